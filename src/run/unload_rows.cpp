/*
 * Hands the open cursor to the writer of the chosen format and turns the way its row loop ended
 * into messages. unload_rows bundles the column descriptions, a CursorRows and a RunReport into
 * one Unload for that writer. Failures reported through RunReport end the process in signal_error,
 * so only a completed loop gets its row count printed.
 */
#include "run/unload_rows.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "db/select_list.h"
#include "db/statements.h"
#include "db/status_area.h"
#include "run/fatal_signals.h"
#include "run/run_settings.h"
#include "run/report_error.h"
#include "writers/output_file.h"
#include "writers/writers.h"

int32_t CursorRows::fetch(size_t text_per_row, RowBatch& batch) {
  // Leaves its outcome in status_area, so no other database call may come before the return.
  db_fetch_rows(*select_descriptor, text_per_row, batch);
  return status_area.status_code;
}

bool CursorRows::ready() { return db_rows_ready(); }

[[noreturn]] static void report_write_error() {
  signal_error(SOURCE_PROGRAM, SEVERITY_ERROR, "Error writing output file %s.", run_settings.file_name);
  // Holds because signal_error does not return for SEVERITY_ERROR; with SEVERITY_CONTINUE,
  // reaching this would be undefined behaviour.
  __builtin_unreachable();
}

void report_rows_ended(const LoopResult& result, const char* past_most_rows) {
  switch (result.end) {
    case LoopEnd::WRITE_FAILED:
      report_write_error();
    case LoopEnd::PAST_MOST_ROWS:
      // The message goes in as an argument, so a percent sign in it is not read as a format.
      signal_error(SOURCE_PROGRAM, SEVERITY_ERROR, "%s", past_most_rows);
      break;
    case LoopEnd::FETCH_FAILED:
      signal_error(SOURCE_DATABASE, SEVERITY_SEVERE, "Error fetching data");
      break;
    case LoopEnd::ROWS_DONE:
      break;
  }
  print_row_count(result.rows);
  if (result.rows_cut > 0)
    std::printf("Warning: %" PRId64 " rows had values cut to their column width\n", result.rows_cut);
}

namespace {

class RunReport final : public UnloadReport {
 public:
  [[noreturn]] void write_failed() override { report_write_error(); }
  [[noreturn]] void failed(const char* message) override {
    signal_error(SOURCE_PROGRAM, SEVERITY_ERROR, "%s", message);
    __builtin_unreachable();
  }
  void rows_ended(const LoopResult& result, const char* past_most_rows) override {
    report_rows_ended(result, past_most_rows);
  }
};

}  // namespace

void unload_rows() {
  const SelectDescriptor& d = *select_descriptor;
  std::vector<DescribedColumn> described;
  // Entry i of column_info must describe the same column as entry i of d.
  for (int i = 0; i < d.N; i++)
    described.push_back({column_info.described_type[i], column_info.described_scale[i], column_info.described_precision[i]});
  CursorRows rows;
  RunReport report;
  const Unload run{*run_settings.output_file, d, described, run_settings.write_header != 0, rows,
                   Formatters{run_settings.threads.workers, start_helper_thread}, report};
  switch (run_settings.format) {
    case COMMA:
      unload_comma(run);
      break;
    case FIXED:
      unload_fixed(run);
      break;
    case DBASE:
      unload_dbase(run);
      break;
  }
}
