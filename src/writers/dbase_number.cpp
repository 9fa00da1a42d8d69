#include "writers/dbase_number.h"

#include <cstring>

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool dbase_number(const char* value, size_t length, int decimals, char* field) {
  std::memset(field, ' ', length);
  const void* zero = std::memchr(value, '\0', length);
  size_t end = zero ? static_cast<size_t>(static_cast<const char*>(zero) - value) : length;
  while (end > 0 && value[end - 1] == ' ') end--;
  size_t at = 0;
  while (at < end && value[at] == ' ') at++;
  if (at == end) return false;  // NULL: blanks, as fetched

  // [sign] digits [. digits] [e [sign] digits], at least one mantissa digit.
  size_t p = at;
  if (value[p] == '-' || value[p] == '+') p++;
  const size_t int_begin = p;
  while (p < end && is_digit(value[p])) p++;
  const size_t int_end = p;
  size_t frac_begin = p, frac_end = p;
  if (p < end && value[p] == '.') {
    frac_begin = ++p;
    while (p < end && is_digit(value[p])) p++;
    frac_end = p;
  }
  const bool mantissa = int_end > int_begin || frac_end > frac_begin;
  bool exponent = false;
  if (mantissa && p < end && (value[p] == 'e' || value[p] == 'E')) {
    size_t q = p + 1;
    if (q < end && (value[q] == '-' || value[q] == '+')) q++;
    const size_t digits = q;
    while (q < end && is_digit(value[q])) q++;
    exponent = q > digits;
    if (exponent) p = q;
  }
  if (!mantissa || p != end || (exponent && decimals == 0)) return true;  // no number: blanks

  bool fraction = false;
  for (size_t k = frac_begin; k < frac_end; k++) fraction |= value[k] != '0';
  if (decimals > 0 || exponent || frac_begin == int_end) {
    std::memcpy(field, value + at, end - at);
    return false;
  }
  // A field without decimals takes the whole number: the digits before the
  // point, rounded by the first one after it.
  char digits[256];
  size_t n = int_end - int_begin;
  std::memcpy(digits + 1, value + int_begin, n);
  digits[0] = '0';
  n++;
  if (frac_end > frac_begin && value[frac_begin] >= '5') {
    size_t k = n;
    while (k > 0 && digits[k - 1] == '9') digits[--k] = '0';
    if (k > 0) digits[k - 1]++;
  }
  size_t first = 0;
  while (first + 1 < n && digits[first] == '0') first++;
  const bool negative = value[at] == '-' && !(n - first == 1 && digits[first] == '0');
  size_t out = 0;
  if (negative) field[out++] = '-';
  const size_t count = n - first;
  if (out + count > length) return true;  // cannot happen: rounding adds one digit to what fitted
  std::memcpy(field + out, digits + first, count);
  return fraction;
}
