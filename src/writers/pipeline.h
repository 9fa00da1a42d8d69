// The one row loop of all three writers: batches of rows fetched, formatted
// (on this thread or by workers), and written in their order with a
// progress line every ten rows, the final count, and the checks that a
// fetch or a write failure ends the run.
#pragma once

#include <cstddef>
#include <cstdint>

#include "db/row_batch.h"
#include "run/thread_plan.h"

struct OutputFile;

// Writes row `row` of the batch.  Returns true when a value could not be
// written as it was fetched, which the run then reports like a value cut
// to its width.  A body has no side effects beyond `out`: batches are
// formatted by several threads at once.
using RowBody = bool (*)(OutputFile& out, const RowBatch& batch, int row);

// Returns the number of rows written.  text_per_row bounds the bytes body
// writes for one row (0: no bound beyond twice its values' bytes and a few
// per value).  A row beyond most_rows ends the run with the message
// past_most_rows, before it is written.
int64_t run_fetch_loop(RowBody body, size_t text_per_row, int64_t most_rows = INT64_MAX,
                       const char* past_most_rows = nullptr);

// How the loop ended, once every thread it started is joined; the status
// area holds a fetch failure's status.
enum class LoopEnd { ROWS_DONE, FETCH_FAILED, WRITE_FAILED, PAST_MOST_ROWS };
struct LoopResult {
  LoopEnd end = LoopEnd::ROWS_DONE;
  int64_t rows = 0;      // rows written, or counted before the end came
  int64_t rows_cut = 0;  // rows with a value cut or not written as fetched
};
// The loop alone, without its reports, with the workers `plan` gives, into
// `out`, from select_descriptor's cursor (its readers were planned before
// DESCRIBE).
LoopResult run_pipeline(RowBody body, size_t text_per_row, int64_t most_rows, const ThreadPlan& plan,
                        OutputFile& out);

// Reports a failed write of the output file; does not return.
[[noreturn]] void report_write_error();
