// Values separated by commas, trailing blanks removed, everything but numbers
// in double quotes.  A double quote inside a quoted value is doubled, so
// that CSV readers get back exactly the value that was written.  NULL, and
// a date that no date form can carry, is an empty field and empty text "",
// so that loaders tell the two apart and load the line.

#include <cstdint>
#include <cstring>
#include <string>

#include "writers/comma_quote.h"
#include "writers/pipeline.h"
#include "writers/number_text.h"
#include "writers/output_file.h"
#include "writers/writers.h"

// Column names are written whole, as the database gave them, so that two
// names that agree in their first 30 bytes stay two; bare unless they would
// not read back as one name.
static void write_column_header(OutputFile& out, const SelectDescriptor& d) {
  for (int i = 0; i < d.N; i++) {
    std::string name = d.full_name[i];
    trim_blanks(name.data());
    const size_t len = std::strlen(name.c_str());
    if (i) output_put(out, ',');
    if (comma_needs_quotes(name.data(), len)) comma_write_quoted(out, name.data(), len);
    else output_write(out, name.data(), len);
  }
  output_put(out, '\n');
}

// The work is in proportion to the value's own bytes: its length comes
// with it, and the blank fill behind it is never looked at (the buffers of
// a COMMA run also grow from row to row).
static bool comma_row(const RowLayout& layout, OutputFile& out, const RowBatch& batch, int row) {
  bool altered = false;
  const int columns = batch.shape().columns();
  for (int i = 0; i < columns; i++) {
    if (i) output_put(out, ',');
    const BatchValue& v = batch.value(row, i);
    if (v.length == kNullValue) {
      // Alone on its line an empty field would be an empty line, which
      // readers take for no row at all.
      if (columns == 1) output_write(out, "\"\"", 2);
      continue;
    }
    const char* value = batch.bytes(v);
    size_t n = static_cast<size_t>(v.length);
    if (const void* zero = std::memchr(value, '\0', n)) {
      n = static_cast<size_t>(static_cast<const char*>(zero) - value);
      altered = true;
    }
    while (n > 0 && value[n - 1] == ' ') n--;
    // A number is bare; text in a NUMBER column is text, and an empty
    // value in quotes is not NULL.
    if (layout[static_cast<size_t>(i)].kind == KIND_NUMBER && n > 0 && is_number_text(value, n))
      output_write(out, value, n);
    else
      comma_write_quoted(out, value, n);
  }
  output_put(out, '\n');
  return altered;
}

void unload_comma(const Unload& run) {
  if (run.header) {
    write_column_header(run.out, run.columns);
    if (run.out.failed) run.report.write_failed();
  }
  RowFormat format;
  format.body = comma_row;
  for (int i = 0; i < run.columns.N; i++) format.layout.push_back({run.described[static_cast<size_t>(i)].type});
  run.report.rows_ended(run_pipeline(format, run.rows, run.workers, run.out), nullptr);
}
