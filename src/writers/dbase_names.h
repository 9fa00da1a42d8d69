// dBASE field names that every reader opens: at most 10 bytes, never half a
// UTF-8 character, never empty, and no two alike without regard to case
// (readers look fields up by name, most of them in one case).
#pragma once

#include <string>
#include <string_view>
#include <vector>

// One field name per column name, in order.  A name is cut to 10 bytes at a
// character boundary, its trailing blanks removed; an empty one becomes
// FIELDn (n the column's number from 1); one that repeats an earlier name
// gets the first free numbered form, cut so that the number fits.
std::vector<std::string> dbase_field_names(const std::vector<std::string_view>& column_names);
