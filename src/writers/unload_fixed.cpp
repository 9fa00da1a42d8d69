#include <cstring>

#include "writers/pipeline.h"
#include "writers/output_file.h"
#include "writers/write_padded.h"
#include "writers/writers.h"

// Every column at its full fetched width, no separators, no header: the
// value's own bytes, then blanks to the width.  A value ends at a zero byte
// (a text that holds one, or raw bytes), and is filled all the same, so no
// column of a line ever moves.
bool fixed_row(const RowLayout&, OutputFile& out, const RowBatch& batch, int row) {
  bool altered = false;
  const RowShape& shape = batch.shape();
  for (int i = 0; i < shape.columns(); i++) {
    const BatchValue& v = batch.value(row, i);
    altered |= write_padded(out, batch.bytes(v), v.length, static_cast<size_t>(shape.width[static_cast<size_t>(i)]));
  }
  output_put(out, '\n');
  return altered;
}

void unload_fixed(const Unload& run) {
  const SelectDescriptor& d = run.columns;
  RowFormat format;
  format.body = fixed_row;
  format.text_per_row = 1;
  for (int i = 0; i < d.N; i++) format.text_per_row += static_cast<size_t>(d.L[i]);
  run.report.rows_ended(run_pipeline(format, run.rows, run.workers, run.out), nullptr);
}
