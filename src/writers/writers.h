// The three output formats.  Each runs the shared row loop with its own row
// body over what the run hands it; the run picks one by its format and
// reports what they tell it.
#pragma once

#include <cstdint>
#include <vector>

#include "db/descriptor.h"
#include "writers/pipeline.h"

struct OutputFile;

// What DESCRIBE said of a column, before its type became a fetch type.
struct DescribedColumn {
  uint8_t type = 0;
  int8_t scale = 0;
  uint8_t precision = 0;  // NUMBER only: 0 for a floating column
};

// What the writers tell the run.  A failure ends the run: those calls do
// not return.
class UnloadReport {
 public:
  [[noreturn]] virtual void write_failed() = 0;
  [[noreturn]] virtual void failed(const char* message) = 0;
  // The end of the row loop, whose PAST_MOST_ROWS is told by
  // past_most_rows; returns only when the rows ended as they should.
  virtual void rows_ended(const LoopResult& result, const char* past_most_rows) = 0;

 protected:
  ~UnloadReport() = default;
};

// A run as the writers see it: the described columns (the descriptor with
// its buffer lengths set, and what DESCRIBE said of each), where the rows
// come from and go.
struct Unload {
  OutputFile& out;
  const SelectDescriptor& columns;
  const std::vector<DescribedColumn>& described;
  bool header = true;  // COMMA: a line of column names first
  BatchSource& rows;
  Formatters workers;
  UnloadReport& report;
};

void unload_comma(const Unload& run);
// FIXED's row body: row `row` of the batch as one line, every value at its
// column's width; true when a zero byte ended a value early.
bool fixed_row(const RowLayout& layout, OutputFile& out, const RowBatch& batch, int row);
void unload_fixed(const Unload& run);
void unload_dbase(const Unload& run);

// Removes trailing blanks (0x20 only) in place.
void trim_blanks(char* text);

// DD-MON-YY text to the 8-character dBASE date YYYYMMDD, or 8 blanks when it
// is no such date.  The result lives in an area of the calling thread until
// its next call.
const char* date_to_dbase(char* text);
