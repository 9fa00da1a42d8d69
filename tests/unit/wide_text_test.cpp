#include "db/wide_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Delivered {
  std::string text;
  bool whole;
};

// The UTF-8 in a buffer of len bytes, blank-filled after it as a value is.
Delivered deliver(const std::u16string& units, int32_t len) {
  std::string buffer(static_cast<size_t>(len) + 1, '#');
  bool whole = true;
  const size_t n = utf16_to_utf8(buffer.data(), static_cast<size_t>(len), reinterpret_cast<const uint16_t*>(units.data()),
                                 units.size(), &whole);
  EXPECT_LE(n, static_cast<size_t>(len));
  EXPECT_EQ(buffer.substr(n), std::string(static_cast<size_t>(len) - n, '#') + "#") << "wrote past the value";
  buffer.replace(n, static_cast<size_t>(len) - n, static_cast<size_t>(len) - n, ' ');
  buffer.pop_back();
  return {buffer, whole};
}

TEST(Utf16ToUtf8, EncodesEveryLengthOfCharacter) {
  // One, two, three and four bytes; the last from a surrogate pair.
  const Delivered d = deliver(u"a\u00e9\u20ac\U0001D11E", 12);
  EXPECT_EQ(d.text, "a\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E  ");
  EXPECT_TRUE(d.whole);
}

TEST(Utf16ToUtf8, FillsExactlyAndBlankFillsEmpty) {
  EXPECT_EQ(deliver(u"\u20ac", 3).text, "\xE2\x82\xAC");
  EXPECT_TRUE(deliver(u"\u20ac", 3).whole);
  EXPECT_EQ(deliver(u"", 2).text, "  ");
  EXPECT_TRUE(deliver(u"", 2).whole);
}

TEST(Utf16ToUtf8, CutsBeforeACharacterThatDoesNotFit) {
  const struct {
    std::u16string units;
    int32_t len;
    std::string text;
  } cases[] = {
      {u"ab", 1, "a"},
      {u"a\u20ac", 3, "a  "},                            // the euro needs three bytes, two are left
      {u"\U0001D11E", 3, "   "},                          // a pair is cut whole, never in half
      {u"\u00e9\u00e9", 3, "\xC3\xA9 "},
  };
  for (const auto& c : cases) {
    const Delivered d = deliver(c.units, c.len);
    EXPECT_EQ(d.text, c.text);
    EXPECT_FALSE(d.whole);
  }
}

TEST(Utf16ToUtf8, LoneSurrogatesBecomeReplacementCharacters) {
  const std::u16string high_then_letter = {0xD834, u'x'};
  const std::u16string low_alone = {0xDD1E};
  const std::u16string high_at_end = {u'x', 0xD834};
  EXPECT_EQ(deliver(high_then_letter, 4).text, "\xEF\xBF\xBDx");
  EXPECT_EQ(deliver(low_alone, 3).text, "\xEF\xBF\xBD");
  EXPECT_EQ(deliver(high_at_end, 4).text, "x\xEF\xBF\xBD");
}

}  // namespace
