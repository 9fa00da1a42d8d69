// Where the program cuts text to a number of bytes (a LONG value, a
// message, a column or field name), the cut never splits a UTF-8
// character: half of one makes readers that check their input refuse the
// whole file, not just the value.  Text that is no UTF-8 where it is cut is
// cut where it is, so that no more than the bytes of one character are lost.
#pragma once

#include <cstddef>
#include <string_view>

// Length of the well-formed UTF-8 character that starts at text[i] (2 to 4
// bytes), or 0 when none does: ASCII, a byte that starts no character, an
// overlong form, a surrogate, or a character that text ends inside of.
size_t utf8_length(std::string_view text, size_t i);

// How many bytes of text to keep when it may take at most `most`: all of
// it when it fits, otherwise `most`, less the 1 to 3 bytes of a character
// the cut would split.
size_t whole_characters(std::string_view text, size_t most);

// Of text that something else has already cut at its end, the 1 to 3 bytes
// at the end that begin a character it does not hold whole; 0 when it ends
// in a whole one, or in bytes that begin no character.
size_t unfinished_character(std::string_view text);
