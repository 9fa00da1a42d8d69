/*
 * Checks that trim_blanks() cuts trailing spaces only, leaving tabs, newlines and leading spaces
 * alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "writers/writers.h"

TEST(TrimBlanks, RemovesOnlyTrailingBlanks) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"abc   ", "abc"},
      {"   abc", "   abc"},
      {"  a b  ", "  a b"},
      {"abc\t", "abc\t"},
      {"abc\t  ", "abc\t"},
      {"abc \n", "abc \n"},
      {"     ", ""},
      {" ", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    // A copy, since the trimming is done in place; c_str() then shows the text up to its new end.
    std::string text = c.text;
    trim_blanks(text.data());
    EXPECT_STREQ(text.c_str(), c.expected) << '"' << c.text << '"';
  }
}
