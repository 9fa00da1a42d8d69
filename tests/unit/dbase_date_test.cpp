#include <gtest/gtest.h>

#include <string>

#include "writers/writers.h"

TEST(DateToDbase, ConvertsFetchedDatesOrGivesBlanks) {
  struct Case {
    const char* fetched;  // as the fetch leaves it: DD-MON-YY and blanks up to 10
    const char* expected;
  } cases[] = {
      {"15-MAR-92 ", "19920315"},
      {"01-DEC-05 ", "20051201"},
      {"31-DEC-49 ", "20491231"},  // the last year of this century's half
      {"01-JAN-50 ", "19500101"},  // the first of the last century's
      {"29-FEB-00 ", "20000229"},
      {"07-JUL-99", "19990707"},  // no trailing blank at all
      {"15-Mar-92 ", "        "},  // month names are capitals only
      {"15-MARCH-92", "        "},
      {"15MAR92   ", "        "},
      {"15-MAR92  ", "        "},
      {"5-MAR-92  ", "        "},
      {"15-MAR-1992", "        "},
      {"15-MAR-9  ", "        "},
      {"15-MAR-A2 ", "        "},
      {"AB-MAR-92 ", "        "},
      {"          ", "        "},
      {"", "        "},
  };
  for (const Case& c : cases) {
    std::string text = c.fetched;
    EXPECT_EQ(std::string(date_to_dbase(text.data())), c.expected) << '"' << c.fetched << '"';
  }
}

TEST(DateToDbase, AFailedDateLeavesNoDigitsOfTheLastOne) {
  std::string good = "15-MAR-92 ";
  std::string bad = "15-Mar-92 ";
  ASSERT_STREQ(date_to_dbase(good.data()), "19920315");
  EXPECT_STREQ(date_to_dbase(bad.data()), "        ");
}
