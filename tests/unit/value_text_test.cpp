/*
 * Checks the conversion between floating-point values and text in both directions. Formatting must
 * give the shortest digits that read back as the same value, plain where possible and with an
 * exponent otherwise; parsing must take the special values and refuse anything left over.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <cstdlib>
#include <random>
#include <string>

#include "db/value_text.h"

// The formatter returns the length it wrote, so the string is built from that count and not from a
// terminator.
static std::string text_of(double v, int width = 42) {
  char out[64];
  return std::string(out, format_double(out, sizeof out, v, width));
}

TEST(FormatDouble, PlainShortestForms) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {12.5, "12.5"},   {0.05, "0.05"}, {-0.05, "-0.05"}, {100.0, "100"},      {-123456.78, "-123456.78"},
      {0.1, "0.1"},     {3.25, "3.25"}, {0.0, "0"},       {1e15, "1000000000000000"}, {1.0 / 3, "0.3333333333333333"},
      {1e300, "1e+300"}, {1e-7, "0.0000001"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_of(c.value), c.text) << c.value;
}

// Odd rounds use amounts of whole cents up to a billion either way, even rounds arbitrary doubles
// within a million. The fixed seed makes a failure repeatable.
TEST(FormatDouble, EveryTextReadsBackAsTheSameDouble) {
  std::mt19937_64 random(7);
  std::uniform_int_distribution<int64_t> cents(-100000000000, 100000000000);
  std::uniform_real_distribution<double> any(-1e6, 1e6);
  for (int i = 0; i < 200000; i++) {
    const bool amount = i % 2;
    const double v = amount ? static_cast<double>(cents(random)) / 100 : any(random);
    const std::string t = text_of(v);
    EXPECT_EQ(std::strtod(t.c_str(), nullptr), v) << t;
    // Amounts take the short cut for few decimals, which must give the same
    // shortest text as the general conversion it stands in for.
    if (amount) {
      char shortest[64];
      const auto r = std::to_chars(shortest, shortest + sizeof shortest, v, std::chars_format::fixed);
      EXPECT_EQ(t, std::string(shortest, r.ptr)) << v;
    }
  }
}

// The first value needs 14 characters against a width of 10, but its exponent form would be longer
// still, so it stays plain. 3.4e38 takes an exponent even at width 42, where its 39 digits would
// fit.
TEST(FormatDouble, FallsBackToAnExponentWhenPlainDoesNotFit) {
  EXPECT_EQ(text_of(123456789012.5, 10), "123456789012.5");  // no shorter form: cut later
  EXPECT_EQ(text_of(1.5e20, 10), "1.5e+20");
  EXPECT_EQ(text_of(3.4e38), "3.4e+38");
}

TEST(FormatDouble, SpecialsAndTheSignOfZero) {
  EXPECT_EQ(text_of(-0.0), "-0");
  EXPECT_EQ(text_of(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(text_of(std::numeric_limits<double>::infinity()), "Infinity");
  EXPECT_EQ(text_of(-std::numeric_limits<double>::infinity()), "-Infinity");
}

// A float is spelled as the shortest text that reads back as the same float,
// never as the double it widens to.
TEST(FormatFloat, ShortestTextOfTheFloat) {
  // 1e-7f shows the width at work: "0.0000001" needs 9 characters, so at width 5 it turns into
  // "1e-07", which fits exactly.
  struct Case {
    float value;
    int width;
    const char* text;
  } cases[] = {
      {16777216.0f, 42, "16777216"}, {123456.789f, 42, "123456.79"}, {3.4028235e38f, 42, "3.4028235e+38"},
      {0.1f, 42, "0.1"},             {-0.0f, 42, "-0"},              {1e-7f, 42, "0.0000001"},
      {1e-7f, 5, "1e-07"},           {std::numeric_limits<float>::infinity(), 42, "Infinity"},
  };
  for (const Case& c : cases) {
    char out[64];
    EXPECT_EQ(std::string(out, format_float(out, sizeof out, c.value, c.width)), c.text) << c.value;
  }
}

TEST(ParseDouble, NumbersAndTheSpecialsServersSend) {
  double v = 0;
  for (const char* text : {"1.5", "-0", "1e-07", "NaN", "nan", "Infinity", "-Infinity", "inf", "-inf"})
    EXPECT_TRUE(parse_double(text, std::strlen(text), &v)) << text;
  // -0.0 compares equal to 0.0, so only the sign bit can tell them apart. The comma makes the
  // parse run before v is read.
  EXPECT_TRUE(std::signbit((parse_double("-0", 2, &v), v)));
  // strtod would accept " 1" and "nan(1)"; here both are refused, as is 1e999, which is too large
  // for a double and must not turn into infinity.
  for (const char* text : {"", "abc", "1.5x", " 1", "nan(1)", "1e999"})
    EXPECT_FALSE(parse_double(text, std::strlen(text), &v)) << text;
}
