#include "writers/fetch_loop.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "db/query.h"
#include "db/statements.h"
#include "db/value_text.h"
#include "db/status_area.h"
#include "run/run_settings.h"
#include "run/signal_error.h"
#include "writers/output_file.h"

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

int64_t run_fetch_loop(RowBody body) {
  SelectDescriptor& d = *select_descriptor;
  OutputFile& out = *run_settings.output_file;
  int64_t rows = 0;
  int64_t rows_cut = 0;
  for (;;) {
    db_fetch(d);
    const int32_t status = status_area.status_code;
    if (status != STATUS_OK && status != STATUS_VALUE_CUT) break;
    if (++rows % 10 == 0) print_count(rows);
    const bool altered = body(out, d);
    if (status == STATUS_VALUE_CUT || altered) rows_cut++;
    if (out.failed) report_write_error();
  }
  if (status_area.status_code != STATUS_NO_MORE_ROWS)
    signal_error(SOURCE_DATABASE, SEVERITY_SEVERE, "Error fetching data");
  print_count(rows);
  if (rows_cut > 0) std::printf("Warning: %" PRId64 " rows had values cut to their column width\n", rows_cut);
  return rows;
}
