// What a SQLite declared type says of a column, by the rules the program
// reads it with, wherever the declaration comes from (SQLite itself, or the
// SQLite ODBC driver's description of it).
#pragma once

#include <string_view>

#include "db/backend.h"

struct SqliteDeclaredType {
  ColumnKind kind = KIND_CHARACTER;
  int size = -1;       // first number in parentheses, -1 when none
  int scale = 0;       // second number, NUMBER only
  bool integer = false;
  bool floating = false;
};

// The first match wins, so LONG RAW before LONG and RAW.
SqliteDeclaredType classify_sqlite_type(std::string_view declared);

// A column's description from its declared type, as native SQLite gives it:
// the kind, and a NUMBER's precision and scale (INTEGER without a size holds
// any 64-bit value: 19 digits; a floating type has none) or another kind's
// declared size.
void describe_sqlite_type(const SqliteDeclaredType& t, ColumnDescription& c);
