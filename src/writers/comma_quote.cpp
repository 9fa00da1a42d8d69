/*
 * Tests a text for quoting and writes the quoted form straight to the output, run by run.
 */
#include "writers/comma_quote.h"

#include <cstring>

#include "writers/output_file.h"

bool comma_needs_quotes(const char* text, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (text[i] == ',' || text[i] == '"' || text[i] == '\n' || text[i] == '\r') return true;
  return false;
}

void comma_write_quoted(OutputFile& out, const char* text, size_t n) {
  output_put(out, '"');
  while (const void* q = std::memchr(text, '"', n)) {
    // The run takes in the quote it found, so the one put after it doubles it: a"b goes out as a""
    // and then b.
    const size_t upto = static_cast<size_t>(static_cast<const char*>(q) - text) + 1;
    output_write(out, text, upto);
    output_put(out, '"');
    text += upto;
    n -= upto;
  }
  output_write(out, text, n);
  output_put(out, '"');
}
