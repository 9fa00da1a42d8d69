/*
 * Splits a number in one pass from left to right; whole and fraction are views into the caller's
 * text, so they last only as long as it does.
 */
#include "writers/number_text.h"

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool parse_number_text(const char* text, size_t n, NumberText* number) {
  constexpr long kExponentLimit = 100000;
  *number = NumberText{};
  size_t p = 0;
  if (p < n && (text[p] == '-' || text[p] == '+')) {
    number->negative = text[p] == '-';
    number->plus_sign = text[p] == '+';
    p++;
  }
  const size_t whole_begin = p;
  while (p < n && is_digit(text[p])) p++;
  number->whole = std::string_view(text + whole_begin, p - whole_begin);
  if (p < n && text[p] == '.') {
    number->point = true;
    const size_t fraction_begin = ++p;
    while (p < n && is_digit(text[p])) p++;
    number->fraction = std::string_view(text + fraction_begin, p - fraction_begin);
  }
  // One side may be empty, as in 5. or .5, but a lone sign or point is no number.
  if (number->whole.empty() && number->fraction.empty()) return false;
  if (p < n && (text[p] == 'e' || text[p] == 'E')) {
    number->exponent_form = true;
    p++;
    bool negative = false;
    if (p < n && (text[p] == '-' || text[p] == '+')) negative = text[p++] == '-';
    const size_t digits = p;
    long exponent = 0;
    // Digits past the limit are consumed but not added, so the exponent stops at 999999 at most.
    for (; p < n && is_digit(text[p]); p++)
      if (exponent < kExponentLimit) exponent = exponent * 10 + (text[p] - '0');
    if (p == digits) return false;
    number->exponent = negative ? -exponent : exponent;
  }
  // Anything left over, even a trailing blank, refuses the text, with *number already filled.
  return p == n;
}
