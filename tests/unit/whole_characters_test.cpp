#include "db/whole_characters.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string times(const std::string& text, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += text;
  return out;
}

}  // namespace

TEST(WholeCharacters, CutNeverSplitsACharacter) {
  // é C3 A9, € E2 82 AC, 😀 F0 9F 98 80.
  struct Case {
    std::string text;
    size_t most;
    size_t kept;
  } cases[] = {
      {"abc", 5, 3},
      {"abc", 3, 3},
      {"abc", 2, 2},
      {"abc", 0, 0},
      {"\xc3\xa9", 0, 0},
      {"a\xc3\xa9", 1, 1},
      {"a\xc3\xa9", 2, 1},  // one byte of two
      {"a\xc3\xa9", 3, 3},
      {"a\xc3\xa9z", 3, 3},
      {"\xe2\x82\xac!", 1, 0},
      {"\xe2\x82\xac!", 2, 0},
      {"\xe2\x82\xac!", 3, 3},
      {"x\xf0\x9f\x98\x80", 2, 1},
      {"x\xf0\x9f\x98\x80", 3, 1},
      {"x\xf0\x9f\x98\x80", 4, 1},  // three bytes of four
      {"x\xf0\x9f\x98\x80y", 5, 5},
      // No UTF-8 where it is cut: cut there, whatever the bytes around.
      {"\xc3" "ab", 1, 1},        // a lead byte no continuation follows
      {"ab\xe2\x82z", 3, 3},     // a character broken before the cut
      {"\x80\x80\x80\x80\x80", 3, 3},  // continuations with no lead
      {"a\x80\x80\x80\x80", 4, 4},     // the lead out of reach
      {"\xe0\x80\x80\x80", 2, 2},      // overlong
      {"\xed\xa0\x80\x80", 2, 2},      // a surrogate
      {"\xf4\x90\x80\x80", 3, 3},      // beyond U+10FFFF
      {"\xc0\xaf\xaf", 1, 1},          // C0 starts nothing
      {"\xff\xfe\xfd", 2, 2},
      // A LONG at 241 bytes.
      {times("\xc3\xa9", 200), 241, 240},
      {"a" + times("\xe2\x82\xac", 100), 241, 241},
      {"ab" + times("\xe2\x82\xac", 100), 241, 239},
      {"ab" + times("\xf0\x9f\x98\x80", 100), 241, 238},
  };
  for (const Case& c : cases)
    EXPECT_EQ(whole_characters(c.text, c.most), c.kept) << testing::PrintToString(c.text) << " at " << c.most;
}

TEST(WholeCharacters, UnfinishedCharacterAtTheEnd) {
  struct Case {
    std::string text;
    size_t unfinished;
  } cases[] = {
      {"", 0},
      {"a", 0},
      {"\xc3\xa9", 0},
      {"\xc3", 1},
      {"a\xe2", 1},
      {"a\xe2\x82", 2},
      {"\xf0", 1},
      {"\xf0\x9f", 2},
      {"\xf0\x9f\x98", 3},
      {"\xf0\x9f\x98\x80", 0},
      {"\xe2\x82\xac", 0},
      // Bytes that begin no character are left.
      {"\x80", 0},
      {"a\x80\x80\x80", 0},
      {"\xc0", 0},
      {"\xf5", 0},
      {"\xe0\x80", 0},  // overlong
      {"\xed\xa0", 0},  // a surrogate
      {"\xf4\x90", 0},  // beyond U+10FFFF
      {"\xc3z", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(unfinished_character(c.text), c.unfinished) << testing::PrintToString(c.text);
}
