// Wide character text, as ODBC drivers deliver it, into the UTF-8 that the
// program writes.
#pragma once

#include <cstddef>
#include <cstdint>

// UTF-16 code units into a buffer of len bytes, blank-filled.  Stops before
// a character that does not fit whole; false when anything was left out.  A
// lone surrogate becomes U+FFFD.  Allocates nothing.
bool deliver_utf16(char* buffer, int32_t len, const uint16_t* units, size_t count);

// The same into at most cap bytes, nothing filled; returns the bytes written.
size_t utf16_to_utf8(char* buffer, size_t cap, const uint16_t* units, size_t count, bool* whole);
