#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "db/descriptor.h"
#include "writers/dbase_number.h"

using namespace std::literals;

TEST(DbaseNumber, WritesWhatReadersTakeAsANumber) {
  struct Case {
    std::string_view fetched;  // the value's own bytes; NULL when null
    bool null;
    size_t width;
    int decimals;
    const char* field;
    bool altered;
  } cases[] = {
      {"12"sv, false, 8, 0, "12      ", false},
      {"-123.45"sv, false, 8, 2, "-123.45 ", false},
      {"1.2"sv, false, 8, 2, "1.2     ", false},  // fewer decimals: as it came
      {{}, true, 8, 0, "        ", false},
      {""sv, false, 8, 0, "        ", false},
      {"12   "sv, false, 4, 0, "12  ", false},  // blanks are no digits
      {"12.0"sv, false, 8, 0, "12      ", false},  // no fraction to lose
      {"12."sv, false, 8, 0, "12      ", false},
      {"1.5"sv, false, 8, 0, "2       ", true},
      {"-2.25"sv, false, 8, 0, "-2      ", true},
      {"-2.5"sv, false, 8, 0, "-3      ", true},
      {"99.9"sv, false, 8, 0, "100     ", true},
      {"-0.4"sv, false, 8, 0, "0       ", true},
      {".5"sv, false, 8, 0, "1       ", true},
      // More decimals than the field: rounded half away from zero, on the
      // decimal digits, not through a double (1.235 is 1.23499... there).
      {"1.23456789"sv, false, 11, 2, "1.23       ", true},
      {"1.235"sv, false, 11, 2, "1.24       ", true},
      {"-1.235"sv, false, 11, 2, "-1.24      ", true},
      {"1.2349999"sv, false, 11, 2, "1.23       ", true},
      {"9.995"sv, false, 11, 2, "10.00      ", true},
      {"-0.004"sv, false, 11, 2, "0.00       ", true},
      {"0.005"sv, false, 11, 2, "0.01       ", true},
      {"1.230000"sv, false, 11, 2, "1.23       ", false},  // only zeros go
      {"0.30000000000000004"sv, false, 20, 8, "0.30000000          ", true},
      {"1.5e-07"sv, false, 20, 8, "0.00000015          ", false},
      {"2.5E3"sv, false, 20, 8, "2500.00000000       ", false},
      {"1e-20"sv, false, 20, 8, "0.00000000          ", true},
      {"+7"sv, false, 4, 0, "7   ", false},
      // Whole numbers of a 64-bit column, exactly.
      {"9007199254740993"sv, false, 20, 0, "9007199254740993    ", false},
      {"-9223372036854775808"sv, false, 20, 0, "-9223372036854775808", false},
      {"18446744073709551615"sv, false, 20, 0, "18446744073709551615", false},
      // No field of the column holds it: blanks, never another number.
      {"123456"sv, false, 5, 0, "     ", true},
      {"99999.5"sv, false, 5, 0, "     ", true},  // rounding makes it one digit longer
      {"123456789012.5"sv, false, 20, 8, "123456789012.5      ", false},  // fits as it came
      {"123456789012.123456789"sv, false, 20, 8, "                    ", true},
      {"1e+300"sv, false, 20, 8, "                    ", true},
      {"1e+300"sv, false, 20, 0, "                    ", true},
      {"1e-99999999999"sv, false, 20, 8, "0.00000000          ", true},
      {"abc"sv, false, 8, 0, "        ", true},
      {"12abc"sv, false, 8, 2, "        ", true},
      {"1,5"sv, false, 8, 1, "        ", true},
      {"-"sv, false, 8, 0, "        ", true},
      {"1e"sv, false, 8, 0, "        ", true},
      {"1\0" "2"sv, false, 8, 0, "        ", true},
      {"inf"sv, false, 20, 8, "                    ", true},
      {"NaN"sv, false, 20, 8, "                    ", true},
  };
  for (const Case& c : cases) {
    const int32_t length = c.null ? kNullValue : static_cast<int32_t>(c.fetched.size());
    char field[kDbaseNumberWidth];
    const bool altered = dbase_number(c.fetched.data(), length, c.width, c.decimals, field);
    const std::string shown = c.null ? "NULL" : std::string(c.fetched);
    EXPECT_EQ(std::string(field, c.width), c.field) << shown << " in " << c.width;
    EXPECT_EQ(altered, c.altered) << shown;
  }
}
