// Query preparation and column description: "SELECT * FROM " and the table,
// prepared, opened and described, with a value buffer sized for every column.
#pragma once

#include <cstdint>
#include <string_view>

#include "db/descriptor.h"

inline constexpr int STATEMENT_TEXT_CAPACITY = 64;

struct StatementText {
  uint16_t length = 0;
  char text[STATEMENT_TEXT_CAPACITY] = {};
};

// What DESCRIBE said of each column, kept after the descriptor's types have
// been turned into fetch types: the writers take a column's kind from here.
struct ColumnInfo {
  uint8_t described_type[MAX_SELECT_COLUMNS] = {};
  int8_t described_scale[MAX_SELECT_COLUMNS] = {};
  // NUMBER only: 0 for a floating column, declared without a precision.
  uint8_t described_precision[MAX_SELECT_COLUMNS] = {};
};

extern StatementText statement_text;
extern ColumnInfo column_info;
// Lives from prepare_query to finish_query.
extern SelectDescriptor* select_descriptor;

// One identifier, or two joined by "." (owner, table); each either plain (a
// letter, then letters, digits, _ $ #) or quoted (one or more characters other
// than the double quote and control characters, between double quotes).  Nothing else may reach the
// statement text.
bool is_valid_table_name(std::string_view name);

// The buffer length a column of this described kind gets; length_word is
// what DESCRIBE put in L.
int32_t column_buffer_length(uint8_t type, int32_t length_word);

void prepare_query();
void finish_query();
