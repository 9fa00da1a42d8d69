/*
 * Converts UTF-16 to UTF-8 one character at a time, joining surrogate pairs first and checking the
 * room left before any byte is written, so the output never ends inside a character.
 */
#include "db/wide_text.h"

#include <cstring>

static bool is_high(uint32_t u) { return u >= 0xD800 && u < 0xDC00; }
static bool is_low(uint32_t u) { return u >= 0xDC00 && u < 0xE000; }

size_t utf16_to_utf8(char* buffer, size_t cap, const uint16_t* units, size_t count, bool* whole) {
  size_t out = 0;
  *whole = true;
  for (size_t i = 0; i < count; i++) {
    uint32_t c = units[i];
    if (is_high(c) && i + 1 < count && is_low(units[i + 1])) {
      // Each half carries 10 bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
      i++;
    } else if (is_high(c) || is_low(c)) {
      c = 0xFFFD;
    }
    const size_t n = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    if (out + n > cap) {
      *whole = false;
      break;
    }
    char* p = buffer + out;
    if (n == 1) {
      p[0] = static_cast<char>(c);
    } else {
      // Lead byte: n high bits set, then the top bits of the character.
      static const unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
      // Fills from the last byte back, six bits each; what remains in c fits the lead byte.
      for (size_t k = n - 1; k > 0; k--, c >>= 6) p[k] = static_cast<char>(0x80 | (c & 0x3F));
      p[0] = static_cast<char>(kLead[n] | c);
    }
    out += n;
  }
  return out;
}
