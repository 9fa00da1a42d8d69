#include "run/shown_text.h"

#include "db/whole_characters.h"

namespace {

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
    // An overlong form (E0 80 9B for ESC) is no character, lest a lenient
    // terminal read it as the control it spells.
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
