// Wide character text, as ODBC drivers deliver it, into the UTF-8 that the
// program writes.
#pragma once

#include <cstddef>
#include <cstdint>

// UTF-16 code units into at most cap bytes of UTF-8; returns the bytes
// written.  Stops before a character that does not fit whole and then sets
// *whole to false.  A lone surrogate becomes U+FFFD.  Allocates nothing.
size_t utf16_to_utf8(char* buffer, size_t cap, const uint16_t* units, size_t count, bool* whole);
