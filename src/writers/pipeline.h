// The one row loop of all three writers: batches of rows fetched, formatted
// (on this thread or by workers), and written in their order with a
// progress line every ten rows.  Everything it reads comes in by argument:
// the rows from a BatchSource, the columns as a RowLayout, the threads it
// may start; its end goes back to the caller to report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "db/read_ahead.h"
#include "db/row_batch.h"

struct OutputFile;

// What a row body knows of a column beyond the batch: what DESCRIBE said of
// it and the field the writer made for it.  Made once per run, before the
// first row, and only read after, by every formatting thread.
struct ColumnLayout {
  uint8_t kind = 0;          // the described type
  uint8_t field_length = 0;  // DBASE number fields: the field's width
  uint8_t decimals = 0;      // and its decimals
};
using RowLayout = std::vector<ColumnLayout>;

// Writes row `row` of the batch.  Returns true when a value could not be
// written as it was fetched, which the run then reports like a value cut
// to its width.  It touches nothing but `out`: batches are formatted by
// several threads at once.
using RowBody = bool (*)(const RowLayout& layout, OutputFile& out, const RowBatch& batch, int row);

// How the rows are formatted.  text_per_row bounds the bytes body writes
// for one row (0: no bound beyond twice its values' bytes and a few per
// value).  A row beyond most_rows ends the loop before it is written.
struct RowFormat {
  RowBody body = nullptr;
  RowLayout layout;
  size_t text_per_row = 0;
  int64_t most_rows = INT64_MAX;
};

// Where the rows come from: the open cursor in a run.
class BatchSource {
 public:
  // The next rows into batch, none taking more than text_per_row bytes of
  // text.  Returns 0 when more may follow, 1403 once the last row is in
  // the batch or before, or the failure that came after the batch's rows.
  virtual int32_t fetch(size_t text_per_row, RowBatch& batch) = 0;
  // False while the next fetch would wait for a reading thread.
  virtual bool ready() = 0;

 protected:
  ~BatchSource() = default;
};

struct Formatters {
  int count = 0;      // worker threads wanted (0: this thread formats)
  ThreadStart start;  // how each is started; empty: a plain std::thread
};

// How the loop ended, once every thread it started is joined; of a fetch
// failure the source's own status says more.
enum class LoopEnd { ROWS_DONE, FETCH_FAILED, WRITE_FAILED, PAST_MOST_ROWS };
struct LoopResult {
  LoopEnd end = LoopEnd::ROWS_DONE;
  int64_t rows = 0;      // rows written, or counted before the end came
  int64_t rows_cut = 0;  // rows with a value cut or not written as fetched
};

// Writes every row `rows` gives into `out`, in their order, as `format`
// says, until the rows end or a fetch, a write or most_rows ends them;
// returns once every thread it started is joined.
LoopResult run_pipeline(const RowFormat& format, BatchSource& rows, const Formatters& workers, OutputFile& out);

// "%6ld rows processed\n" on standard output.
void print_row_count(int64_t rows);
