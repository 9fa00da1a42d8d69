#include "db/status_area.h"

#include <gtest/gtest.h>

#include <string>

// The message is cut at 70 bytes, never inside a character, and no more
// than a character's bytes go: bytes that are no UTF-8 are cut where they
// are.  Blanks fill it to 70.
TEST(StatusArea, MessageCutAtACharacterAndPadded) {
  struct Case {
    std::string message;
    std::string kept;
  } cases[] = {
      {"short", "short"},
      {std::string(70, 'm'), std::string(70, 'm')},
      {std::string(69, 'm') + "\xc3\xa9", std::string(69, 'm')},
      {std::string(68, 'm') + "\xe2\x82\xac", std::string(68, 'm')},
      {std::string(67, 'm') + "\xf0\x9f\x98\x80" + "more", std::string(67, 'm')},
      {std::string(60, 'm') + std::string(15, '\x80'), std::string(60, 'm') + std::string(10, '\x80')},
  };
  for (const Case& c : cases) {
    StatusArea area;
    status_fail(area, -1, c.message);
    EXPECT_EQ(area.message_length, c.kept.size()) << c.message;
    EXPECT_EQ(std::string(area.message_text), c.kept + std::string(70 - c.kept.size(), ' ')) << c.message;
  }
}
