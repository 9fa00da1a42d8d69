#include "writers/dbase_number.h"

#include <cstring>

#include "writers/number_text.h"

namespace {

// Room for every digit a field can show, the decimals included, and the
// one a carry adds.
constexpr long kMostDigits = 2 * kDbaseNumberWidth + 2;

bool blanks(char* field, size_t width, bool changed) {
  std::memset(field, ' ', width);
  return changed;
}

bool put(char* field, size_t width, const char* text, size_t n) {
  if (n > width) return false;
  std::memcpy(field, text, n);
  std::memset(field + n, ' ', width - n);
  return true;
}

}  // namespace

bool dbase_number(const char* value, int32_t length, size_t width, int decimals, char* field) {
  if (length < 0) return blanks(field, width, false);  // NULL
  size_t end = static_cast<size_t>(length);
  while (end > 0 && value[end - 1] == ' ') end--;
  size_t at = 0;
  while (at < end && value[at] == ' ') at++;
  if (at == end) return blanks(field, width, false);  // no value at all

  NumberText number;
  if (!parse_number_text(value + at, end - at, &number)) return blanks(field, width, true);
  if (decimals < 0) decimals = 0;
  if (decimals > kDbaseNumberWidth) decimals = kDbaseNumberWidth;
  // As it came, when every reader takes it as it is: digits on both sides
  // of a point, no exponent, no more decimals than the field, no point in
  // a field without decimals.
  const bool plain = !number.exponent_form && !number.plus_sign && !number.whole.empty() &&
                     (number.point ? !number.fraction.empty() && decimals > 0 : true);
  if (plain && number.fraction.size() <= static_cast<size_t>(decimals) && put(field, width, value + at, end - at))
    return false;

  // The value's digits without leading zeros, and how many of them stand
  // before the point (at or below 0: zeros after the point come first).
  const size_t all = number.whole.size() + number.fraction.size();
  const auto digit = [&number](size_t k) {
    return k < number.whole.size() ? number.whole[k] : number.fraction[k - number.whole.size()];
  };
  size_t skip = 0;
  while (skip < all && digit(skip) == '0') skip++;
  const long count = static_cast<long>(all - skip);
  const long before_point = count == 0 ? 0 : static_cast<long>(number.whole.size() - skip) + number.exponent;
  if (before_point > static_cast<long>(width) || before_point > kDbaseNumberWidth) return blanks(field, width, true);

  // The result: whole_digits digits before the point and `decimals` after
  // it, in kept[1..]; kept[0] takes a carry.  The value's k-th digit lands
  // at position first + k.
  const long whole_digits = before_point > 0 ? before_point : 0;
  const long positions = whole_digits + decimals;
  const long first = whole_digits - before_point;
  const auto source = [&](long position) {
    const long k = position - first;
    return k >= 0 && k < count ? digit(skip + static_cast<size_t>(k)) : '0';
  };
  char kept[kMostDigits + 1];
  kept[0] = '0';
  for (long p = 0; p < positions; p++) kept[p + 1] = source(p);
  bool rounded = false;
  for (long k = positions - first > 0 ? positions - first : 0; k < count && !rounded; k++)
    rounded = digit(skip + static_cast<size_t>(k)) != '0';
  if (source(positions) >= '5') {  // half away from zero: on the magnitude
    long p = positions;
    while (p > 0 && kept[p] == '9') kept[p--] = '0';
    kept[p]++;
  }

  char text[kMostDigits + 4];
  size_t n = 0;
  bool nonzero = false;
  for (long p = 0; p <= positions; p++) nonzero |= kept[p] != '0';
  if (number.negative && nonzero) text[n++] = '-';
  long p = 0;
  while (p < whole_digits && kept[p] == '0') p++;  // kept[whole_digits] is the units digit
  for (; p <= whole_digits; p++) text[n++] = kept[p];
  if (decimals > 0) {
    text[n++] = '.';
    for (p = whole_digits + 1; p <= positions; p++) text[n++] = kept[p];
  }
  if (!put(field, width, text, n)) return blanks(field, width, true);
  return rounded;
}
