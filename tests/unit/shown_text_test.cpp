#include <gtest/gtest.h>

#include <string>

#include "run/shown_text.h"

TEST(ShownText, ControlCharactersBecomeQuestionMarks) {
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain text", "plain text"},
      {"", ""},
      {std::string("a\0b", 3), "a?b"},
      {"a\tb\nc\rd", "a?b?c?d"},
      {"\x1b]0;title\x07", "?]0;title?"},
      {"del\x7f", "del?"},
      // C1 as UTF-8 (U+0080, U+009B, U+009F): one '?' for the character.
      {"\xc2\x80x\xc2\x9b[2J\xc2\x9f", "?x?[2J?"},
      // Printable neighbours stay: U+00A0, U+00E9, U+20AC, U+1D11E.
      {"\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e", "\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e"},
      // Continuation bytes in C1's range inside a character are no controls.
      {"\xc4\x81\xe2\x80\x9c", "\xc4\x81\xe2\x80\x9c"},
      // A lone C1 byte is a control to an 8-bit terminal; other lone bytes stay.
      {"a\x9b" "2J", "a?2J"},
      {"\x85", "?"},
      {"\xe9t\xe9", "\xe9t\xe9"},
      // A sequence cut short is lone bytes.
      {"\xc2", "\xc2"},
      {"\xe2\x82", "\xe2?"},
      // Overlong forms are no characters: their C1-range bytes are lone.
      {"\xe0\x80\x9b", "\xe0??"},
      {"\xc0\x9b", "\xc0?"},
      {"\xf0\x80\x80\x9b", "\xf0???"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shown_text(c.text), c.shown) << testing::PrintToString(c.text);
    EXPECT_EQ(has_control_characters(c.text), c.shown != c.text) << testing::PrintToString(c.text);
  }
}
