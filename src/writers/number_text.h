// The text of a number as a database delivers it: [sign] digits [. digits]
// [e [sign] digits], with at least one digit before the exponent.  Anything
// else in a NUMBER column (SQLite keeps 'abc', a double gives "inf") is text.
#pragma once

#include <cstddef>
#include <string_view>

struct NumberText {
  bool negative = false;
  bool plus_sign = false;
  bool point = false;          // a decimal point was written
  bool exponent_form = false;  // an exponent was written
  std::string_view whole;      // digits before the point
  std::string_view fraction;   // digits after it
  long exponent = 0;           // saturates far beyond any field's width
};

// False when the n bytes are no number.
bool parse_number_text(const char* text, size_t n, NumberText* number);

inline bool is_number_text(const char* text, size_t n) {
  NumberText ignored;
  return parse_number_text(text, n, &ignored);
}
