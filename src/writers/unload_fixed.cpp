#include <cstring>

#include "writers/fetch_loop.h"
#include "writers/output_file.h"
#include "writers/writers.h"

// Every column at its full fetched width, no separators, no header: the
// value's own bytes, then blanks to the width.  A value ends at a zero byte
// (a text that holds one, or raw bytes), and is filled all the same, so no
// column of a line ever moves.
static bool fixed_row(OutputFile& out, const SelectDescriptor& d) {
  bool altered = false;
  for (int i = 0; i < d.N; i++) {
    const size_t width = static_cast<size_t>(d.L[i]);
    size_t n = d.value_length[i] > 0 ? static_cast<size_t>(d.value_length[i]) : 0;
    if (n > width) n = width;
    if (const void* zero = std::memchr(d.V[i], '\0', n)) {
      n = static_cast<size_t>(static_cast<const char*>(zero) - d.V[i]);
      altered = true;
    }
    output_write(out, d.V[i], n);
    output_fill(out, ' ', width - n);
  }
  output_put(out, '\n');
  return altered;
}

void unload_fixed() { run_fetch_loop(fixed_row); }
