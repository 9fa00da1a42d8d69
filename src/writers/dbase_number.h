// What goes into a dBASE number field.  Readers refuse a number field that
// holds anything but a number, or more characters than its width, and read
// digits past the field's decimals each their own way; a database that does
// not enforce its column types (SQLite) delivers all of these.
#pragma once

#include <cstddef>
#include <cstdint>

// The widest number field the strict readers accept.
inline constexpr int kDbaseNumberWidth = 20;

// Writes the fetched value (length bytes; negative for NULL) as the field's
// `width` bytes: a number as it came when it fits, one with more decimals
// than the field rounded half away from zero to them, and anything that is
// no number or does not fit as blanks (as a date that is no date).  Returns
// true when the value was changed on the way.
bool dbase_number(const char* value, int32_t length, size_t width, int decimals, char* field);
