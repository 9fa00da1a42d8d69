/*
 * Checks which texts read_longest() takes as a length: plain digits up to INT64_MAX, with a null
 * pointer read as 0 but an empty text refused.
 */
#include "db/server_answer.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(ReadLongest, LengthsAndWhatIsNoLength) {
  struct Case {
    const char* text;
    bool read;
    int64_t value;
  };
  const Case cases[] = {
      {nullptr, true, 0},  // NULL: a table without rows
      {"0", true, 0},
      {"150", true, 150},
      {"9223372036854775807", true, INT64_MAX},
      {"", false, 0},
      {"-5", false, 0},
      {"5x", false, 0},
      {" 5", false, 0},
      {"9223372036854775808", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "NULL");
    StatusArea status;
    // No accepted case expects -1, so a success that never stored its result fails below.
    int64_t value = -1;
    EXPECT_EQ(read_longest(c.text, c.text ? std::strlen(c.text) : 0, value, status), c.read);
    if (c.read) {
      EXPECT_EQ(value, c.value);
      EXPECT_EQ(status.status_code, STATUS_OK);
    } else {
      EXPECT_LT(status.status_code, 0);
    }
  }
}

}  // namespace
