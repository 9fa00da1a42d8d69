// DATE text to a dBASE date.  The result is always 8 characters, either all
// blanks or a real calendar date; and a date comes only from text that is
// exactly the fetched DD-MON-YY form of that date, blanks after it.

#include <cstdint>
#include <cstring>
#include <string>

#include "check.h"
#include "db/value_text.h"
#include "writers/writers.h"

namespace {

// The calendar written out again on purpose: the oracle must not share the
// code it checks.
int reference_days(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

int number(const char* p, int digits) {
  int v = 0;
  for (int i = 0; i < digits; i++) v = v * 10 + (p[i] - '0');
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Zero-terminated, as the fetch buffer is; a zero inside ends it early.
  std::string text(reinterpret_cast<const char*>(data), size);
  const std::string before = text.c_str();
  const char* result = date_to_dbase(text.data());

  FUZZ_CHECK(std::strlen(result) == 8);
  if (std::strcmp(result, "        ") == 0) return 0;
  for (int i = 0; i < 8; i++) FUZZ_CHECK(result[i] >= '0' && result[i] <= '9');
  const int year = number(result, 4), month = number(result + 4, 2), day = number(result + 6, 2);
  FUZZ_CHECK(year >= 1950 && year <= 2049);
  FUZZ_CHECK(month >= 1 && month <= 12);
  FUZZ_CHECK(day >= 1 && day <= reference_days(year, month));

  char fetched[9];
  format_date(fetched, year, month, day);
  FUZZ_CHECK(before.size() >= 9 && std::memcmp(before.data(), fetched, 9) == 0);
  FUZZ_CHECK(before.find_first_not_of(' ', 9) == std::string::npos);
  return 0;
}
