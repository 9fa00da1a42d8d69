#include "writers/fetch_loop.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "db/query.h"
#include "db/read_ahead.h"
#include "db/statements.h"
#include "db/value_text.h"
#include "db/status_area.h"
#include "run/run_settings.h"
#include "run/signal_error.h"
#include "writers/output_file.h"
#include "writers/row_blocks.h"

void report_write_error() {
  signal_error(SOURCE_PROGRAM, SEVERITY_ERROR, "Error writing output file %s.", run_settings.file_name);
  __builtin_unreachable();
}

// "%6ld rows processed\n", written without printf: it comes every ten rows.
static void print_count(int64_t rows) {
  static const char kTail[] = " rows processed\n";
  char line[32 + sizeof kTail];
  char digits[24];
  const size_t n = format_int64(digits, rows);
  size_t at = 0;
  for (size_t pad = n; pad < 6; pad++) line[at++] = ' ';
  std::memcpy(line + at, digits, n);
  at += n;
  std::memcpy(line + at, kTail, sizeof kTail - 1);
  std::fwrite(line, 1, at + sizeof kTail - 1, stdout);
}

namespace {

// Workers beyond a few find nothing to do: the fetch, one row at a time,
// is what they wait for.
constexpr int kMostWorkers = 6;

struct Tally {
  int64_t rows = 0;
  int64_t rows_cut = 0;
};

// The count of one more row and its progress line; a row beyond most_rows
// ends the run, after stop_first() has stopped what the caller started.
template <typename Stop>
void count_row(Tally& tally, int64_t most_rows, const char* past_most_rows, Stop stop_first) {
  if (++tally.rows % 10 == 0) print_count(tally.rows);
  if (tally.rows > most_rows) {
    stop_first();
    signal_error(SOURCE_PROGRAM, SEVERITY_ERROR, "%s", past_most_rows);
  }
}

// After a row is written: its cut, and a failed write ends the run.
template <typename Stop>
void tally_row(Tally& tally, bool cut, const OutputFile& out, Stop stop_first) {
  if (cut) tally.rows_cut++;
  if (out.failed) {
    stop_first();
    report_write_error();
  }
}

// The rows fetched, formatted and written by one thread: the path of a
// process that may use one core (or two, the other reading ahead).
void fetch_and_write(RowBody body, int64_t most_rows, const char* past_most_rows, Tally& tally) {
  SelectDescriptor& d = *select_descriptor;
  OutputFile& out = *run_settings.output_file;
  const auto nothing = [] {};
  for (;;) {
    db_fetch(d);
    const int32_t status = status_area.status_code;
    if (status != STATUS_OK && status != STATUS_VALUE_CUT) break;
    count_row(tally, most_rows, past_most_rows, nothing);
    const bool altered = body(out, d);
    tally_row(tally, status == STATUS_VALUE_CUT || altered, out, nothing);
  }
}

// The same rows in blocks: this thread fetches them and copies each block
// out of the descriptor, workers format blocks at the same time, and this
// thread writes the blocks in their order, row by row, with the progress
// lines, the checks and the failure points of the single-threaded path.
// A row too long for a block, or one for which no memory is left, is
// written from the descriptor by this thread once the blocks before it are
// out.  Every report that ends the run comes after the workers are joined.
void fetch_format_and_write(FormatWorkers& workers, RowBody body, size_t row_width, int64_t most_rows,
                            const char* past_most_rows, Tally& tally) {
  SelectDescriptor& d = *select_descriptor;
  OutputFile& out = *run_settings.output_file;
  const auto stop = [&] { workers.stop(); };
  int64_t filled = 0;
  int64_t written = 0;
  const auto write_block = [&](int64_t index) {
    workers.wait_formatted(index);
    const RowBlock& block = workers.block(index);
    // Text a worker found no memory for is formatted here, straight into
    // the file.
    const bool formatted = !block.text.failed;
    size_t start = 0;
    for (int r = 0; r < block.rows; r++) {
      count_row(tally, most_rows, past_most_rows, stop);
      bool altered;
      if (formatted) {
        const size_t end = block.row_end[static_cast<size_t>(r)];
        output_write(out, block.text.buffer + start, end - start);
        start = end;
        altered = block.altered[static_cast<size_t>(r)];
      } else {
        altered = block.write_row(r, body, d, out);
      }
      tally_row(tally, block.fetched_cut[static_cast<size_t>(r)] || altered, out, stop);
    }
  };
  RowBlock* block = nullptr;  // the block being filled, not yet handed over
  const auto take_block = [&] {
    if (filled - written == workers.block_count()) write_block(written++);
    block = &workers.block(filled);
    return block->clear(d.N);
  };
  const auto submit = [&] {
    if (block && block->rows > 0) workers.submit(filled++);
    block = nullptr;
    while (written < filled && workers.is_formatted(written)) write_block(written++);
  };
  for (;;) {
    db_fetch(d);
    const int32_t status = status_area.status_code;
    if (status != STATUS_OK && status != STATUS_VALUE_CUT) break;
    const bool cut = status == STATUS_VALUE_CUT;
    if (!block || !block->add_row(d, cut, row_width)) {
      submit();
      if (!take_block() || !block->add_row(d, cut, row_width)) {
        block = nullptr;
        while (written < filled) write_block(written++);
        count_row(tally, most_rows, past_most_rows, stop);
        const bool altered = body(out, d);
        tally_row(tally, cut || altered, out, stop);
        continue;
      }
    }
    if (block->full()) submit();
  }
  submit();
  while (written < filled) write_block(written++);
  workers.stop();
}

}  // namespace

int64_t run_fetch_loop(RowBody body, size_t row_width, int64_t most_rows, const char* past_most_rows) {
  Tally tally;
  size_t widest_row = 0;
  for (int i = 0; i < select_descriptor->N; i++) widest_row += static_cast<size_t>(select_descriptor->L[i]);
  leave_room_for_rows(widest_row);
  // With two cores the second is the backend's read-ahead: workers beside
  // it would only take turns with this thread, and copying the rows out for
  // them costs more than formatting them here.
  const int wanted = usable_cores() - 2;
  if (wanted > 0) {
    const int count = wanted < kMostWorkers ? wanted : kMostWorkers;
    FormatWorkers workers(body, *select_descriptor, count, 2 * count + 2);
    if (workers.threads() > 0) {
      fetch_format_and_write(workers, body, row_width, most_rows, past_most_rows, tally);
    } else {
      fetch_and_write(body, most_rows, past_most_rows, tally);
    }
  } else {
    fetch_and_write(body, most_rows, past_most_rows, tally);
  }
  if (status_area.status_code != STATUS_NO_MORE_ROWS)
    signal_error(SOURCE_DATABASE, SEVERITY_SEVERE, "Error fetching data");
  print_count(tally.rows);
  if (tally.rows_cut > 0)
    std::printf("Warning: %" PRId64 " rows had values cut to their column width\n", tally.rows_cut);
  return tally.rows;
}
