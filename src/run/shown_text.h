// Text from a database, or a name a user or a database chose, as a report
// shows it: a control character could retitle, clear or reprogram the
// terminal that shows the report, so each one is shown as '?'.
#pragma once

#include <string>
#include <string_view>

// C0 (0x00-0x1F), DEL, and C1 both as single bytes (0x80-0x9F outside a
// UTF-8 sequence) and as UTF-8 (U+0080-U+009F) each become one '?'.
std::string shown_text(std::string_view text);

// True when shown_text would change something.
bool has_control_characters(std::string_view text);
