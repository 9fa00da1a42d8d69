// A dBASE number field from any fetched text.  The field is always its
// width in bytes: blanks, or a plain decimal number (left-aligned, no more
// decimals than the field) that equals the value when nothing was said to
// change, and is the value rounded half away from zero to the field's
// decimals otherwise.  The check works on its own fixed-point grid, not on
// the writer's digits.

#include <cstdint>
#include <cstring>
#include <string>

#include "check.h"
#include "writers/dbase_number.h"

namespace {

// Digits 10^(kWhole-1) down to 10^-kFraction: room for every value a field
// shows and for inputs whose exponent stays within kLimit.
constexpr int kWhole = 120;
constexpr int kFraction = 120;
constexpr int kLimit = 50;

struct Fixed {
  bool negative = false;
  uint8_t digit[kWhole + kFraction] = {};  // most significant first
};

bool digit(char c) { return c >= '0' && c <= '9'; }

// Plain or exponent decimal text onto the grid; false when it is no number
// or its exponent is beyond the grid.
bool to_fixed(const std::string& text, Fixed* out, bool* exponent_form) {
  *out = Fixed{};
  *exponent_form = false;
  size_t p = 0;
  if (p < text.size() && (text[p] == '-' || text[p] == '+')) out->negative = text[p++] == '-';
  std::string digits;
  long point = -1;
  for (; p < text.size(); p++) {
    if (digit(text[p])) digits.push_back(text[p]);
    else if (text[p] == '.' && point < 0) point = static_cast<long>(digits.size());
    else break;
  }
  if (digits.empty()) return false;
  if (point < 0) point = static_cast<long>(digits.size());
  long exponent = 0;
  if (p < text.size() && (text[p] == 'e' || text[p] == 'E')) {
    *exponent_form = true;
    p++;
    bool minus = false;
    if (p < text.size() && (text[p] == '-' || text[p] == '+')) minus = text[p++] == '-';
    if (p == text.size()) return false;
    for (; p < text.size() && digit(text[p]); p++)
      if (exponent < 100000) exponent = exponent * 10 + (text[p] - '0');
    if (minus) exponent = -exponent;
  }
  if (p != text.size()) return false;
  if (exponent > kLimit || exponent < -kLimit || digits.size() > 60) return false;
  // digits[k] stands for 10^(point + exponent - 1 - k).
  for (size_t k = 0; k < digits.size(); k++) {
    const long power = point + exponent - 1 - static_cast<long>(k);
    const long at = kWhole - 1 - power;
    FUZZ_CHECK(at >= 0 && at < kWhole + kFraction);
    out->digit[at] = static_cast<uint8_t>(digits[k] - '0');
  }
  return true;
}

bool is_zero(const Fixed& f) {
  for (uint8_t d : f.digit)
    if (d) return false;
  return true;
}

// -1, 0, 1 as |a| is below, equal to or above |b|.
int compare_magnitude(const Fixed& a, const Fixed& b) {
  return std::memcmp(a.digit, b.digit, sizeof a.digit) < 0 ? -1 : std::memcmp(a.digit, b.digit, sizeof a.digit) > 0;
}

// |a| - |b| for |a| >= |b|.
Fixed subtract_magnitude(const Fixed& a, const Fixed& b) {
  Fixed r;
  int borrow = 0;
  for (int i = kWhole + kFraction - 1; i >= 0; i--) {
    int d = a.digit[i] - b.digit[i] - borrow;
    borrow = d < 0;
    r.digit[i] = static_cast<uint8_t>(d < 0 ? d + 10 : d);
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  const size_t width = 1 + in.byte() % kDbaseNumberWidth;
  const int decimals = in.byte() % 24;
  const bool null = in.byte() == 0xFF;
  const std::string value = in.text(in.n);
  char field[kDbaseNumberWidth + 1];
  field[width] = '\x7F';  // nothing is written past the width
  const bool changed = dbase_number(value.data(), null ? -1 : static_cast<int32_t>(value.size()), width, decimals, field);
  FUZZ_CHECK(field[width] == '\x7F');

  size_t n = width;
  while (n > 0 && field[n - 1] == ' ') n--;
  std::string trimmed = value;
  while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
  while (!trimmed.empty() && trimmed.front() == ' ') trimmed.erase(trimmed.begin());
  if (null || trimmed.empty()) {
    FUZZ_CHECK(n == 0 && !changed);
    return 0;
  }
  const std::string written(field, n);
  if (n == 0) {
    FUZZ_CHECK(changed);  // a value was there, and is gone
    return 0;
  }
  // A plain number: [-]digits[.digits], no more decimals than the field.
  size_t p = written[0] == '-' ? 1 : 0;
  const size_t whole = p;
  while (p < n && digit(written[p])) p++;
  FUZZ_CHECK(p > whole);
  if (p < n) {
    FUZZ_CHECK(written[p] == '.' && decimals > 0);
    const size_t fraction = ++p;
    while (p < n && digit(written[p])) p++;
    FUZZ_CHECK(p == n && p - fraction <= static_cast<size_t>(decimals) && p > fraction);
  }

  Fixed in_value, out_value;
  bool exponent_form, ignored;
  FUZZ_CHECK(to_fixed(written, &out_value, &ignored));
  if (!to_fixed(trimmed, &in_value, &exponent_form)) return 0;  // beyond the grid: the form alone is checked
  const bool in_zero = is_zero(in_value), out_zero = is_zero(out_value);
  if (!out_zero) FUZZ_CHECK(out_value.negative == in_value.negative);
  const int order = compare_magnitude(in_value, out_value);
  if (!changed) {
    FUZZ_CHECK(order == 0);
    return 0;
  }
  // Rounded: the distance to the value is at most half a unit of the last
  // decimal, and a tie went away from zero.
  FUZZ_CHECK(order != 0 || in_zero);
  const Fixed distance = order > 0 ? subtract_magnitude(in_value, out_value) : subtract_magnitude(out_value, in_value);
  Fixed half;
  half.digit[kWhole + decimals] = 5;
  const int against_half = compare_magnitude(distance, half);
  FUZZ_CHECK(against_half < 0 || (against_half == 0 && order < 0));
  return 0;
}
