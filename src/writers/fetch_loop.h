// The fetch loop all three writers share: FETCH until the end of the rows,
// a progress line every ten rows, the final count, and the checks that a
// fetch or a write failure ends the run.
#pragma once

#include <cstdint>

#include "db/descriptor.h"

struct OutputFile;

// Writes one row (value_cut says which values the fetch cut).  Returns true
// when a value could not be written as it was fetched, which the run then
// reports like a value cut to its width.  A body has no side effects beyond
// `out`: with more than one core the rows are formatted by several threads
// at once, a block of rows each, and a body reads a value only up to its
// value_length.
using RowBody = bool (*)(OutputFile& out, const SelectDescriptor& d);

// Returns the number of rows written.  A row beyond most_rows ends the run
// with the message past_most_rows, before it is written.
int64_t run_fetch_loop(RowBody body, int64_t most_rows = INT64_MAX, const char* past_most_rows = nullptr);

// Reports a failed write of the output file; does not return.
[[noreturn]] void report_write_error();
