// The rows of the open cursor written in the run's format: the writers are
// handed the cursor, the run's settings and threads, and a report that ends
// the run on a failure the way every other failure does.
#pragma once

#include <cstddef>
#include <cstdint>

#include "writers/pipeline.h"

// The rows of select_descriptor's cursor, as FETCH gives them.
class CursorRows final : public BatchSource {
 public:
  int32_t fetch(size_t text_per_row, RowBatch& batch) override;
  bool ready() override;
};

// Reports the end of the row loop: a failure ends the run; otherwise the
// count and a warning of the rows with a value cut.
void report_rows_ended(const LoopResult& result, const char* past_most_rows);

// Writes the cursor's rows to run_settings.output_file.
void unload_rows();
