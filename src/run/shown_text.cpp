#include "run/shown_text.h"

namespace {

// Length of the UTF-8 sequence at text[i], or 0 when no well-formed one
// starts there: an overlong form (E0 80 9B for ESC) is no character, lest a
// lenient terminal read it as the control it spells.
size_t utf8_length(std::string_view text, size_t i) {
  const auto byte = [&text](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  size_t n;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) n = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) n = 3, low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
  else if (lead >= 0xF0 && lead <= 0xF4) n = 4, low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
  else return 0;
  if (i + n > text.size() || byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < n; k++)
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  return n;
}

// Calls emit(offset, length, control) for each character of text.
template <typename Emit>
void each_character(std::string_view text, Emit emit) {
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      emit(i, 1, c < 0x20 || c == 0x7F);
      i++;
      continue;
    }
    if (const size_t n = utf8_length(text, i)) {
      // U+0080-U+009F is C2 80 to C2 9F.
      emit(i, n, c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F);
      i += n;
      continue;
    }
    // A byte of no UTF-8 character: a terminal in an 8-bit mode reads 0x80
    // to 0x9F as controls.
    emit(i, 1, c <= 0x9F);
    i++;
  }
}

}  // namespace

std::string shown_text(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  each_character(text, [&](size_t at, size_t n, bool control) {
    if (control) shown += '?';
    else shown.append(text, at, n);
  });
  return shown;
}

bool has_control_characters(std::string_view text) {
  bool found = false;
  each_character(text, [&](size_t, size_t, bool control) { found |= control; });
  return found;
}
