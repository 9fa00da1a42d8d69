// How one COMMA value or column name is put into the file.
#pragma once

#include <cstddef>

struct OutputFile;

// True when a bare text would not read back as one value: it holds a comma,
// a double quote or a line break.
bool comma_needs_quotes(const char* text, size_t n);

// Appends the text in double quotes, each double quote inside it doubled, so
// that CSV readers get back exactly the text.
void comma_write_quoted(OutputFile& out, const char* text, size_t n);
