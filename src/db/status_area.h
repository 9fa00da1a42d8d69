// The status every database statement leaves behind.  Callers test status_code
// themselves after each statement; message_text is what signal_error prints.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr int32_t STATUS_OK = 0;
inline constexpr int32_t STATUS_NO_MORE_ROWS = 1403;
inline constexpr int32_t STATUS_VALUE_CUT = -1406;
inline constexpr int MESSAGE_TEXT_CAPACITY = 70;

struct StatusArea {
  int32_t status_code = 0;
  uint16_t message_length = 0;
  // Always blank-padded to 70 characters and followed by a zero, so it prints
  // as a string of exactly 70 characters.
  char message_text[MESSAGE_TEXT_CAPACITY + 1] = {};
};

extern StatusArea status_area;

// Clears the area at the start of every statement.
void status_reset(StatusArea& area);

// Records a failure.  The message is cut at 70 bytes (never inside a UTF-8
// sequence) and padded with blanks.  The code is made negative; one that would
// then read as success or as a cut value (0, -1406) becomes -1.
void status_fail(StatusArea& area, int32_t code, std::string_view message);

// A driver's message as one line: line breaks and tabs as blanks, runs of
// blanks as one, none at either end, so the 70 characters hold the message.
std::string single_line(std::string_view text);
