#include <gtest/gtest.h>

#include <string>

#include "writers/dbase_number.h"

TEST(DbaseNumber, WritesWhatReadersTakeAsANumber) {
  struct Case {
    const char* fetched;  // blank-padded to the field's length, as fetched
    int decimals;
    const char* field;
    bool altered;
  } cases[] = {
      {"12      ", 0, "12      ", false},
      {"-123.45 ", 2, "-123.45 ", false},
      {"1.234   ", 2, "1.234   ", false},   // more decimals than declared: readers take it
      {"        ", 0, "        ", false},   // NULL
      {"12.0    ", 0, "12      ", false},   // no fraction to lose
      {"12.     ", 0, "12      ", false},
      {"1.5     ", 0, "2       ", true},
      {"-2.25   ", 0, "-2      ", true},
      {"-2.5    ", 0, "-3      ", true},
      {"99.9    ", 0, "100     ", true},
      {"-0.4    ", 0, "0       ", true},
      {".5      ", 0, "1       ", true},
      {"1e+300  ", 15, "1e+300  ", false},
      {"1e+300  ", 0, "        ", true},
      {"abc     ", 0, "        ", true},
      {"12abc   ", 2, "        ", true},
      {"1,5     ", 1, "        ", true},
      {"-       ", 0, "        ", true},
      {"NaN     ", 15, "        ", true},
      {"Infinity", 15, "        ", true},
  };
  for (const Case& c : cases) {
    const std::string fetched = c.fetched;
    char field[16];
    const bool altered = dbase_number(fetched.c_str(), fetched.size(), c.decimals, field);
    EXPECT_EQ(std::string(field, fetched.size()), c.field) << c.fetched;
    EXPECT_EQ(altered, c.altered) << c.fetched;
  }
}
