// A value as FIXED and DBASE lay it out; inline, as it runs for every value.
#pragma once

#include <cstdint>
#include <cstring>

#include "writers/output_file.h"

// The value's bytes up to a zero byte and at most `width` of them, then
// blanks to the width, so that every line or record keeps its layout.  True
// when a zero byte ended the value early.
inline bool write_padded(OutputFile& out, const char* value, int32_t value_length, size_t width) {
  size_t n = value_length > 0 ? static_cast<size_t>(value_length) : 0;
  if (n > width) n = width;
  const void* zero = std::memchr(value, '\0', n);
  if (zero) n = static_cast<size_t>(static_cast<const char*>(zero) - value);
  output_write(out, value, n);
  output_fill(out, ' ', width - n);
  return zero != nullptr;
}
