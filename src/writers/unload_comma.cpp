// Values separated by commas, trailing blanks removed, everything but numbers
// in double quotes.  A double quote inside a quoted value is doubled, so
// that CSV readers get back exactly the value that was written.

#include <cstdint>
#include <cstring>

#include "db/query.h"
#include "run/run_settings.h"
#include "writers/comma_quote.h"
#include "writers/fetch_loop.h"
#include "writers/output_file.h"
#include "writers/writers.h"

// Column names are written bare unless they would not read back as one name.
static void write_column_header(OutputFile& out, const SelectDescriptor& d) {
  for (int i = 0; i < d.N; i++) {
    char name[COLUMN_NAME_LENGTH + 1];
    int n = 0;
    while (n < COLUMN_NAME_LENGTH && d.S[i][n] != '\0') {
      name[n] = d.S[i][n];
      n++;
    }
    name[n] = '\0';
    trim_blanks(name);
    if (i) output_put(out, ',');
    const size_t len = std::strlen(name);
    if (comma_needs_quotes(name, len)) comma_write_quoted(out, name, len);
    else output_write(out, name, len);
  }
  output_put(out, '\n');
}

// The value's length once its trailing blanks are gone; a value ends at its
// first zero byte.  The blank padding of the fetch is skipped eight bytes at
// a time, as it is most of a typical buffer.
static size_t trimmed_length(const char* value, size_t length) {
  constexpr uint64_t kBlanks = 0x2020202020202020ULL;
  size_t n = length;
  for (uint64_t word; n >= 8; n -= 8) {
    std::memcpy(&word, value + n - 8, 8);
    if (word != kBlanks) break;
  }
  while (n > 0 && value[n - 1] == ' ') n--;
  if (const void* zero = std::memchr(value, '\0', n)) {
    n = static_cast<size_t>(static_cast<const char*>(zero) - value);
    while (n > 0 && value[n - 1] == ' ') n--;
  }
  return n;
}

static bool comma_row(OutputFile& out, const SelectDescriptor& d) {
  for (int i = 0; i < d.N; i++) {
    char* value = d.V[i];
    value[d.L[i]] = '\0';
    const size_t n = trimmed_length(value, static_cast<size_t>(d.L[i]));
    if (i) output_put(out, ',');
    // A number is bare, unless it would not read back as one value: text
    // in the column, or the only value of a row left empty, which would
    // make an empty line, a row of no values at all.
    if (column_info.described_type[i] == KIND_NUMBER && !comma_needs_quotes(value, n) && (n > 0 || d.N > 1))
      output_write(out, value, n);
    else
      comma_write_quoted(out, value, n);
  }
  output_put(out, '\n');
  return false;
}

void unload_comma() {
  OutputFile& out = *run_settings.output_file;
  if (run_settings.write_header) {
    write_column_header(out, *select_descriptor);
    if (out.failed) report_write_error();
  }
  run_fetch_loop(comma_row);
}
