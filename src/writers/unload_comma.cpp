// Values separated by commas, trailing blanks removed, everything but numbers
// in double quotes.  A double quote inside a quoted value is doubled, so
// that CSV readers get back exactly the value that was written.

#include <cstring>

#include "db/query.h"
#include "run/run_settings.h"
#include "writers/fetch_loop.h"
#include "writers/output_file.h"
#include "writers/writers.h"

static bool needs_quotes(const char* text, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (text[i] == ',' || text[i] == '"' || text[i] == '\n' || text[i] == '\r') return true;
  return false;
}

static void write_quoted(OutputFile& out, const char* text, size_t n) {
  output_put(out, '"');
  while (const void* q = std::memchr(text, '"', n)) {
    const size_t upto = static_cast<size_t>(static_cast<const char*>(q) - text) + 1;
    output_write(out, text, upto);
    output_put(out, '"');
    text += upto;
    n -= upto;
  }
  output_write(out, text, n);
  output_put(out, '"');
}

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
    if (needs_quotes(name, len)) write_quoted(out, name, len);
    else output_write(out, name, len);
  }
  output_put(out, '\n');
}

static void comma_row(OutputFile& out, const SelectDescriptor& d) {
  for (int i = 0; i < d.N; i++) {
    char* value = d.V[i];
    value[d.L[i]] = '\0';
    // Trim from the first zero byte back, as the value ends there.
    const void* zero = std::memchr(value, '\0', static_cast<size_t>(d.L[i]) + 1);
    size_t n = static_cast<size_t>(static_cast<const char*>(zero) - value);
    while (n > 0 && value[n - 1] == ' ') n--;
    if (i) output_put(out, ',');
    // A number is written bare, unless the column holds text that would not
    // read back as one value.
    if (column_info.described_type[i] == KIND_NUMBER && !needs_quotes(value, n)) output_write(out, value, n);
    else write_quoted(out, value, n);
  }
  output_put(out, '\n');
}

void unload_comma() {
  OutputFile& out = *run_settings.output_file;
  if (run_settings.write_header) {
    write_column_header(out, *select_descriptor);
    if (out.failed) report_write_error();
  }
  run_fetch_loop(comma_row);
}
