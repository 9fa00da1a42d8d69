// The run's one query: "SELECT * FROM " and the table, prepared, opened and
// described, then unloaded by the writer of the run's format.
#pragma once

#include <cstdint>
#include <string_view>

#include "db/select_list.h"

inline constexpr int STATEMENT_TEXT_CAPACITY = 64;

struct StatementText {
  uint16_t length = 0;
  char text[STATEMENT_TEXT_CAPACITY] = {};
};

extern StatementText statement_text;

// One identifier, or two joined by "." (owner, table); each either plain (a
// letter, then letters, digits, _ $ #) or quoted (one or more characters other
// than the double quote and control characters, between double quotes).  Nothing else may reach the
// statement text.
bool is_valid_table_name(std::string_view name);

void prepare_query();
void finish_query();
