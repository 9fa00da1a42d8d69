/*
 * Checks which texts pass as a table name, how long a buffer each kind of column gets, and that
 * precision and scale survive being packed into the one word from which a number's length is
 * worked out.
 */
#include <gtest/gtest.h>

#include "run/query.h"

TEST(TableName, AcceptsOneOrTwoIdentifiers) {
  for (const char* name : {"emp", "EMP", "e", "emp_1$#", "scott.emp", "\"my table\"", "\"Owner\".\"Emp\"",
                           "owner.\"x.y\"", "\"a\tb\"", "\"a\nb\"", "\"\x7f\"", "\"\x1b[2J\".emp"})
    EXPECT_TRUE(is_valid_table_name(name)) << name;
}

TEST(TableName, RefusesAnythingElse) {
  for (const char* name : {"", "emp x", "emp; drop table x", "1emp", "_emp", "a.b.c", "emp.", ".emp", "\"\"",
                           "\"unclosed", "emp--", "emp/*", "a\"b\"", "\"a\"b", "emp\n", "emp)"})
    EXPECT_FALSE(is_valid_table_name(name)) << name;
}

// A number takes its precision plus 2, so (8, 2) gives 10; a negative scale adds its zeros, so (5,
// -2) gives 5 + 2 + 2 = 9. RAW doubles, two hexadecimal digits a byte.
TEST(BufferLength, FollowsTheColumnKind) {
  struct Case {
    uint8_t type;
    int32_t word;
    int32_t expected;
  } cases[] = {
      {KIND_CHARACTER, 20, 20},
      {KIND_NUMBER, make_precision_scale(10, 0), 12},
      {KIND_NUMBER, make_precision_scale(8, 2), 10},
      {KIND_NUMBER, make_precision_scale(5, -2), 9},
      {KIND_NUMBER, make_precision_scale(3, 5), 8},
      {KIND_NUMBER, make_precision_scale(0, 0), 42},
      {KIND_NUMBER, make_precision_scale(0, 3), 42},
      {KIND_LONG, 0, 241},
      {KIND_ROWID, 18, 19},
      {KIND_DATE, 9, 10},
      {KIND_RAW, 16, 32},
      {KIND_LONG_RAW, 0, 241},
      {99, 7, 7},
  };
  // int() makes a failure print the type as a number; a uint8_t would print as a character.
  for (const Case& c : cases) EXPECT_EQ(column_buffer_length(c.type, c.word), c.expected) << int(c.type);
}

TEST(PrecisionScale, RoundTripsNegativeScales) {
  const PrecisionScale ps = split_precision_scale(make_precision_scale(5, -2));
  EXPECT_EQ(ps.precision, 5);
  EXPECT_EQ(ps.scale, -2);
}
