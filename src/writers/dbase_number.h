// What goes into a dBASE number field.  Readers refuse a number field that
// holds anything but a number, and a fraction in a field without decimals;
// a database that does not enforce its column types (SQLite) can deliver
// both.
#pragma once

#include <cstddef>

// Writes the fetched text as the field's `length` bytes: a number as it
// came, a fraction in a field without decimals rounded half away from zero,
// and anything that is no number as blanks (as a date that is no date).
// Returns true when the value was changed on the way.
bool dbase_number(const char* value, size_t length, int decimals, char* field);
