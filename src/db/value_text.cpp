#include "db/value_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

void format_date(char out[9], int year, int month, int day) {
  static const char kMonths[] = "JANFEBMARAPRMAYJUNJULAUGSEPOCTNOVDEC";
  const int yy = ((year % 100) + 100) % 100;
  out[0] = static_cast<char>('0' + day / 10);
  out[1] = static_cast<char>('0' + day % 10);
  out[2] = '-';
  std::memcpy(out + 3, kMonths + 3 * (month - 1), 3);
  out[6] = '-';
  out[7] = static_cast<char>('0' + yy / 10);
  out[8] = static_cast<char>('0' + yy % 10);
}

size_t format_int64(char out[24], int64_t value) {
  return static_cast<size_t>(std::to_chars(out, out + 24, value).ptr - out);
}

// Stored amounts mostly have a few decimals.  The fewest decimals d for
// which round(value * 10^d) / 10^d gives back value exactly is the shortest
// plain form, and costs a few multiplications instead of a general
// shortest-digits search.  Division by an exact power of ten rounds like
// parsing the text would, so the check is exact.
static size_t format_few_decimals(char* out, double value) {
  static const double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
  constexpr double kExactLimit = 9007199254740992.0;  // 2^53
  if (!(value > -kExactLimit && value < kExactLimit)) return 0;
  for (int d = 0; d < 10; d++) {
    const double scaled = value * kPow10[d];
    if (!(scaled > -kExactLimit && scaled < kExactLimit)) return 0;
    const int64_t m = static_cast<int64_t>(scaled < 0 ? scaled - 0.5 : scaled + 0.5);
    if (static_cast<double>(m) / kPow10[d] != value) continue;
    char digits[24];
    const uint64_t magnitude = m < 0 ? 0 - static_cast<uint64_t>(m) : static_cast<uint64_t>(m);
    size_t n = static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, magnitude).ptr - digits);
    size_t at = 0;
    if (m < 0) out[at++] = '-';
    if (n <= static_cast<size_t>(d)) {  // 0.05: leading zeros before the digits
      out[at++] = '0';
      out[at++] = '.';
      for (size_t z = n; z < static_cast<size_t>(d); z++) out[at++] = '0';
      std::memcpy(out + at, digits, n);
      return at + n;
    }
    const size_t whole = n - static_cast<size_t>(d);
    std::memcpy(out + at, digits, whole);
    at += whole;
    if (d > 0) {
      out[at++] = '.';
      std::memcpy(out + at, digits + whole, static_cast<size_t>(d));
      at += static_cast<size_t>(d);
    }
    return at;
  }
  return 0;
}

// NaN, the infinities and -0, which no digits of their own tell; 0 for
// any other value.
template <class Real>
static size_t format_special(char* out, Real value) {
  const char* text = nullptr;
  if (std::isnan(value)) text = "NaN";
  else if (std::isinf(value)) text = value < 0 ? "-Infinity" : "Infinity";
  else if (value == 0 && std::signbit(value)) text = "-0";
  if (!text) return 0;
  const size_t n = std::strlen(text);
  std::memcpy(out, text, n);
  return n;
}

// Past 1e21 plain notation only spells out the binary value's digits.
template <class Real>
static size_t format_plain_or_shortest(char* out, size_t capacity, Real value, int32_t width) {
  auto r = std::to_chars(out, out + capacity, value, std::chars_format::fixed);
  if (r.ec == std::errc() && r.ptr - out <= width && std::fabs(value) < Real(1e21)) return static_cast<size_t>(r.ptr - out);
  r = std::to_chars(out, out + capacity, value);
  return r.ec == std::errc() ? static_cast<size_t>(r.ptr - out) : 0;
}

size_t format_double(char* out, size_t capacity, double value, int32_t width) {
  if (const size_t n = format_special(out, value)) return n;
  if (capacity >= 32) {
    const size_t n = format_few_decimals(out, value);
    if (n > 0 && n <= static_cast<size_t>(width)) return n;
  }
  return format_plain_or_shortest(out, capacity, value, width);
}

size_t format_float(char* out, size_t capacity, float value, int32_t width) {
  if (const size_t n = format_special(out, value)) return n;
  return format_plain_or_shortest(out, capacity, value, width);
}

static bool digits(const char* p, int count, int* value) {
  int v = 0;
  for (int i = 0; i < count; i++) {
    if (p[i] < '0' || p[i] > '9') return false;
    v = v * 10 + (p[i] - '0');
  }
  *value = v;
  return true;
}

bool parse_double(const char* text, size_t n, double* value) {
  // from_chars takes "nan" and "inf" in any case, and "infinity"; not a
  // leading '+', which no server writes.
  const auto parsed = std::from_chars(text, text + n, *value);
  if (parsed.ec != std::errc() || parsed.ptr != text + n) return false;
  // "nan(...)" is from_chars' alone.
  return !std::isnan(*value) || n == 3;
}

int days_in_month(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

bool parse_iso_date(const char* text, size_t n, int* year, int* month, int* day) {
  if (n < 10 || text[4] != '-' || text[7] != '-') return false;
  if (!digits(text, 4, year) || !digits(text + 5, 2, month) || !digits(text + 8, 2, day)) return false;
  if (n > 10 && text[10] != ' ' && text[10] != 'T') return false;
  // PostgreSQL marks dates before year 1 with a trailing " BC".
  size_t end = n;
  while (end > 10 && text[end - 1] == ' ') end--;
  if (end >= 13 && std::memcmp(text + end - 3, " BC", 3) == 0) return false;
  return *month >= 1 && *month <= 12 && *day >= 1 && *day <= days_in_month(*year, *month);
}

bool julian_day_to_date(double jd, int* year, int* month, int* day) {
  // The range SQLite's own date functions accept: years 0000 to 9999.
  if (!(jd >= 1721059.5 && jd < 5373484.5)) return false;
  const long z = static_cast<long>(std::floor(jd + 0.5));
  const long alpha = static_cast<long>((z - 1867216.25) / 36524.25);
  const long a = z + 1 + alpha - alpha / 4;
  const long b = a + 1524;
  const long c = static_cast<long>((b - 122.1) / 365.25);
  const long d = static_cast<long>(365.25 * c);
  const long e = static_cast<long>((b - d) / 30.6001);
  *day = static_cast<int>(b - d - static_cast<long>(30.6001 * e));
  *month = static_cast<int>(e < 14 ? e - 1 : e - 13);
  *year = static_cast<int>(*month > 2 ? c - 4716 : c - 4715);
  return true;
}
