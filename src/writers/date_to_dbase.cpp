#include <cstring>

#include "db/value_text.h"
#include "writers/writers.h"

// One area per thread: rows are formatted by several at once.
static thread_local char date_area[9];

static bool two_digits(const char* p, size_t n) {
  return n == 2 && p[0] >= '0' && p[0] <= '9' && p[1] >= '0' && p[1] <= '9';
}

const char* date_to_dbase(char* text) {
  static const char* const kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                        "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  std::memcpy(date_area, "        ", 9);
  char* first = std::strchr(text, '-');
  if (!first) return date_area;
  char* second = std::strchr(first + 1, '-');
  if (!second) return date_area;
  const char* day = text;
  const size_t day_len = static_cast<size_t>(first - text);
  const char* month = first + 1;
  const size_t month_len = static_cast<size_t>(second - month);
  const char* year = second + 1;
  size_t year_len = std::strlen(year);
  while (year_len > 0 && year[year_len - 1] == ' ') year_len--;

  int number = 0;
  for (int m = 0; m < 12; m++)
    if (month_len == 3 && std::memcmp(month, kMonths[m], 3) == 0) number = m + 1;
  if (!number || !two_digits(day, day_len) || !two_digits(year, year_len)) return date_area;
  // Text that only looks like a date (a DATE column of a database that does
  // not check its values) must not give a day the month does not have.
  const int full_year = (year[0] < '5' ? 2000 : 1900) + (year[0] - '0') * 10 + (year[1] - '0');
  const int day_number = (day[0] - '0') * 10 + (day[1] - '0');
  if (day_number < 1 || day_number > days_in_month(full_year, number)) return date_area;

  // Two-digit years 00-49 belong to this century, 50-99 to the last.
  date_area[0] = year[0] < '5' ? '2' : '1';
  date_area[1] = year[0] < '5' ? '0' : '9';
  date_area[2] = year[0];
  date_area[3] = year[1];
  date_area[4] = static_cast<char>('0' + number / 10);
  date_area[5] = static_cast<char>('0' + number % 10);
  date_area[6] = day[0];
  date_area[7] = day[1];
  return date_area;
}
