// The select list of the run's one cursor: the descriptor DESCRIBE fills,
// and what DESCRIBE said of each column once its types are fetch types.
#pragma once

#include <cstdint>

#include "db/descriptor.h"

// What DESCRIBE said of each column, kept after the descriptor's types have
// been turned into fetch types; the run hands it to the writers.
struct ColumnInfo {
  uint8_t described_type[MAX_SELECT_COLUMNS] = {};
  int8_t described_scale[MAX_SELECT_COLUMNS] = {};
  // NUMBER only: 0 for a floating column, declared without a precision.
  uint8_t described_precision[MAX_SELECT_COLUMNS] = {};
};

extern ColumnInfo column_info;
// Lives from prepare_query to finish_query.
extern SelectDescriptor* select_descriptor;

// The buffer length a column of this described kind gets; length_word is
// what DESCRIBE put in L.
int32_t column_buffer_length(uint8_t type, int32_t length_word);

// After DESCRIBE, with N set to the columns found: keeps each column's
// described kind (and a NUMBER's precision and scale) in `info`, and turns
// its T and L into the fetch type and the width the rows are fetched by.
// No value buffer V[i] is taken: the rows come in batches, which hold their
// own values, so none of a column's whole width (a long value's, say).
void take_fetch_types(SelectDescriptor& d, ColumnInfo& info);
