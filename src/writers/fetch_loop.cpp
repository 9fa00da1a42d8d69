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

// The rows fetched, formatted and written by one thread: the path of a
// process that may use one core (or two, the other reading ahead).
void fetch_and_write(RowBody body, int64_t most_rows, const char* past_most_rows, Tally& tally) {
  SelectDescriptor& d = *select_descriptor;
  OutputFile& out = *run_settings.output_file;
  for (;;) {
    db_fetch(d);
    const int32_t status = status_area.status_code;
    if (status != STATUS_OK && status != STATUS_VALUE_CUT) break;
    if (++tally.rows % 10 == 0) print_count(tally.rows);
    if (tally.rows > most_rows) signal_error(SOURCE_PROGRAM, SEVERITY_ERROR, "%s", past_most_rows);
    const bool altered = body(out, d);
    if (status == STATUS_VALUE_CUT || altered) tally.rows_cut++;
    if (out.failed) report_write_error();
  }
}

// The same rows in blocks: this thread fetches them and copies each block
// out of the descriptor, workers format blocks at the same time, and this
// thread writes the blocks in their order, row by row, with the progress
// lines, the checks and the failure points of the single-threaded path.
// Every report that ends the run comes after the workers are joined.
void fetch_format_and_write(RowBody body, int64_t most_rows, const char* past_most_rows, int workers_wanted,
                            Tally& tally) {
  SelectDescriptor& d = *select_descriptor;
  OutputFile& out = *run_settings.output_file;
  FormatWorkers workers(body, d, workers_wanted, 2 * workers_wanted + 2);
  int64_t filled = 0;
  int64_t written = 0;
  const auto write_block = [&](int64_t index) {
    workers.wait_formatted(index);
    const RowBlock& block = workers.block(index);
    if (block.text.failed) {
      workers.stop();
      report_write_error();
    }
    size_t start = 0;
    for (int r = 0; r < block.rows; r++) {
      if (++tally.rows % 10 == 0) print_count(tally.rows);
      if (tally.rows > most_rows) {
        workers.stop();
        signal_error(SOURCE_PROGRAM, SEVERITY_ERROR, "%s", past_most_rows);
      }
      const size_t end = block.row_end[static_cast<size_t>(r)];
      output_write(out, block.text.buffer + start, end - start);
      start = end;
      if (block.fetched_cut[static_cast<size_t>(r)] || block.altered[static_cast<size_t>(r)]) tally.rows_cut++;
      if (out.failed) {
        workers.stop();
        report_write_error();
      }
    }
  };
  for (bool more = true; more;) {
    if (filled - written == workers.block_count()) write_block(written++);
    RowBlock& block = workers.block(filled);
    block.clear(d.N);
    while (!block.full()) {
      db_fetch(d);
      const int32_t status = status_area.status_code;
      if (status != STATUS_OK && status != STATUS_VALUE_CUT) {
        more = false;
        break;
      }
      block.add_row(d, status == STATUS_VALUE_CUT);
    }
    if (block.rows > 0) workers.submit(filled++);
    while (written < filled && workers.is_formatted(written)) write_block(written++);
  }
  while (written < filled) write_block(written++);
  workers.stop();
}

}  // namespace

int64_t run_fetch_loop(RowBody body, int64_t most_rows, const char* past_most_rows) {
  Tally tally;
  // With two cores the second is the backend's read-ahead: workers beside
  // it would only take turns with this thread, and copying the rows out for
  // them costs more than formatting them here.
  const int workers = usable_cores() - 2;
  if (workers > 0) {
    fetch_format_and_write(body, most_rows, past_most_rows, workers < kMostWorkers ? workers : kMostWorkers, tally);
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
