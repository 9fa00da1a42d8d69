#include <cstring>

#include "writers/output_file.h"
#include "writers/writers.h"

bool write_padded(OutputFile& out, const char* value, int32_t value_length, size_t width) {
  size_t n = value_length > 0 ? static_cast<size_t>(value_length) : 0;
  if (n > width) n = width;
  const void* zero = std::memchr(value, '\0', n);
  if (zero) n = static_cast<size_t>(static_cast<const char*>(zero) - value);
  output_write(out, value, n);
  output_fill(out, ' ', width - n);
  return zero != nullptr;
}
