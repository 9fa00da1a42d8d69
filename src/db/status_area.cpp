/*
 * Keeps one shared record of how the last statement ended: a reset clears it, and a failure
 * overwrites code and message together, so the latest failure stays.
 */
#include "db/status_area.h"

#include <cstring>

#include "db/whole_characters.h"

StatusArea status_area;

static void set_message(StatusArea& area, std::string_view message) {
  const size_t n = whole_characters(message, MESSAGE_TEXT_CAPACITY);
  std::memcpy(area.message_text, message.data(), n);
  std::memset(area.message_text + n, ' ', MESSAGE_TEXT_CAPACITY - n);
  area.message_text[MESSAGE_TEXT_CAPACITY] = '\0';
  area.message_length = static_cast<uint16_t>(n);
}

// A fresh area holds zeros, not blanks, so testing the first character makes the first reset fill
// it.
void status_reset(StatusArea& area) {
  area.status_code = STATUS_OK;
  // FETCH resets the area once a row: skip the blank fill when it is clean.
  if (area.message_length != 0 || area.message_text[0] != ' ') set_message(area, "");
}

void status_fail(StatusArea& area, int32_t code, std::string_view message) {
  if (code > 0) code = -code;
  if (code == STATUS_OK || code == STATUS_VALUE_CUT) code = -1;
  area.status_code = code;
  set_message(area, message);
}

std::string single_line(std::string_view text) {
  std::string line;
  bool blank = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // The blank is only owed here and written before the next other character, so none ends the
      // line.
      blank = !line.empty();
      continue;
    }
    if (blank) line += ' ';
    blank = false;
    line += c;
  }
  return line;
}
