#include <cstring>

#include "db/select_list.h"
#include "writers/pipeline.h"
#include "writers/output_file.h"
#include "writers/writers.h"

// Every column at its full fetched width, no separators, no header: the
// value's own bytes, then blanks to the width.  A value ends at a zero byte
// (a text that holds one, or raw bytes), and is filled all the same, so no
// column of a line ever moves.
static bool fixed_row(OutputFile& out, const RowBatch& batch, int row) {
  bool altered = false;
  const RowShape& shape = batch.shape();
  for (int i = 0; i < shape.columns(); i++) {
    const BatchValue& v = batch.value(row, i);
    const char* value = batch.bytes(v);
    const size_t width = static_cast<size_t>(shape.width[static_cast<size_t>(i)]);
    size_t n = v.length > 0 ? static_cast<size_t>(v.length) : 0;
    if (n > width) n = width;
    if (const void* zero = std::memchr(value, '\0', n)) {
      n = static_cast<size_t>(static_cast<const char*>(zero) - value);
      altered = true;
    }
    output_write(out, value, n);
    output_fill(out, ' ', width - n);
  }
  output_put(out, '\n');
  return altered;
}

void unload_fixed() {
  const SelectDescriptor& d = *select_descriptor;
  size_t line = 1;
  for (int i = 0; i < d.N; i++) line += static_cast<size_t>(d.L[i]);
  run_fetch_loop(fixed_row, line);
}
