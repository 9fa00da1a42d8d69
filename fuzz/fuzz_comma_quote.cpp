// COMMA values must read back as written.  The input is a row of values
// (separated by zero bytes, which no written value holds); a leading byte
// says which columns are NUMBER columns, whose numbers are written bare.  The
// line is then read back by an RFC 4180 reader written here, not by the
// program's own code, and must give back exactly the values.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "check.h"
#include "writers/comma_quote.h"
#include "writers/number_text.h"
#include "writers/output_file.h"

namespace {

// RFC 4180 records; a line with nothing on it is one empty field.  Returns
// false on text that is not well formed.
bool read_records(const std::string& text, std::vector<std::vector<std::string>>& records) {
  size_t i = 0;
  while (i < text.size()) {
    std::vector<std::string> record;
    for (;;) {
      std::string field;
      if (i < text.size() && text[i] == '"') {
        i++;
        for (;;) {
          if (i >= text.size()) return false;  // unterminated quote
          if (text[i] == '"') {
            if (i + 1 < text.size() && text[i + 1] == '"') {
              field.push_back('"');
              i += 2;
              continue;
            }
            i++;
            break;
          }
          field.push_back(text[i++]);
        }
      } else {
        while (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r') {
          if (text[i] == '"') return false;  // a quote inside a bare field
          field.push_back(text[i++]);
        }
      }
      record.push_back(field);
      if (i >= text.size()) return false;  // every record ends with its line end
      if (text[i] == ',') {
        i++;
        continue;
      }
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') i++;
      if (text[i] != '\n' && text[i] != '\r') return false;
      i++;
      break;
    }
    records.push_back(record);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Written to /dev/null: what matters stays in the buffer, which these
  // inputs never fill.
  static OutputFile out;
  static const bool opened = output_open(out, "/dev/null");
  FUZZ_CHECK(opened);
  out.used = 0;

  const unsigned number_columns = data[0];
  std::vector<std::string> values(1);
  for (size_t i = 1; i < size; i++) {
    if (data[i] == 0) values.emplace_back();
    else values.back().push_back(static_cast<char>(data[i]));
  }

  for (size_t i = 0; i < values.size(); i++) {
    const std::string& v = values[i];
    if (i) output_put(out, ',');
    // As the writer does: a NUMBER column's numbers bare, all else quoted.
    const bool number = (number_columns >> (i % 8)) & 1;
    if (number && is_number_text(v.data(), v.size())) output_write(out, v.data(), v.size());
    else comma_write_quoted(out, v.data(), v.size());
  }
  output_put(out, '\n');
  FUZZ_CHECK(out.used < out.capacity);

  std::vector<std::vector<std::string>> records;
  FUZZ_CHECK(read_records(std::string(out.buffer, out.used), records));
  FUZZ_CHECK(records.size() == 1);
  FUZZ_CHECK(records[0] == values);
  return 0;
}
