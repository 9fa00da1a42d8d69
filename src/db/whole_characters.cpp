#include "db/whole_characters.h"

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// What a lead byte promises: the character's length, and the range its
// second byte must lie in so that the form is neither overlong nor a
// surrogate nor beyond U+10FFFF.  Length 0: no lead byte.
struct Lead {
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
};

Lead lead_of(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return {2};
  if (c >= 0xE0 && c <= 0xEF) return {3, static_cast<unsigned char>(c == 0xE0 ? 0xA0 : 0x80),
                                      static_cast<unsigned char>(c == 0xED ? 0x9F : 0xBF)};
  if (c >= 0xF0 && c <= 0xF4) return {4, static_cast<unsigned char>(c == 0xF0 ? 0x90 : 0x80),
                                      static_cast<unsigned char>(c == 0xF4 ? 0x8F : 0xBF)};
  return {};
}

unsigned char byte_at(std::string_view text, size_t i) { return static_cast<unsigned char>(text[i]); }

}  // namespace

size_t utf8_length(std::string_view text, size_t i) {
  const Lead lead = lead_of(byte_at(text, i));
  if (lead.length == 0 || i + lead.length > text.size()) return 0;
  if (byte_at(text, i + 1) < lead.low || byte_at(text, i + 1) > lead.high) return 0;
  for (size_t k = 2; k < lead.length; k++)
    if (!is_continuation(byte_at(text, i + k))) return 0;
  return lead.length;
}

size_t whole_characters(std::string_view text, size_t most) {
  if (text.size() <= most) return text.size();
  // The character the cut falls in starts at most 3 bytes before it.
  for (size_t back = 1; back <= 3 && back <= most; back++) {
    const size_t start = most - back;
    if (is_continuation(byte_at(text, start))) continue;
    return utf8_length(text, start) > back ? start : most;
  }
  return most;
}

size_t unfinished_character(std::string_view text) {
  for (size_t back = 1; back <= 3 && back <= text.size(); back++) {
    const size_t start = text.size() - back;
    if (is_continuation(byte_at(text, start))) continue;
    const Lead lead = lead_of(byte_at(text, start));
    if (lead.length <= back) return 0;
    if (back >= 2 && (byte_at(text, start + 1) < lead.low || byte_at(text, start + 1) > lead.high)) return 0;
    return back;
  }
  return 0;
}
