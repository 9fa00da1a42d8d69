// What a server hands over is checked against what it described before it is
// used: a server that breaks the protocol, or one out of step with the
// program, must never make it read past a buffer or take a value never sent.
#pragma once

#include <cstddef>
#include <cstdint>

#include "db/status_area.h"

// True when an answer has the columns described; otherwise records the
// mismatch as a failure in status.
[[nodiscard]] bool answer_has_columns(int64_t sent, int64_t described, StatusArea& status);

// The width query's text for one column: a length in bytes, or none (NULL,
// no rows) for 0.  False for anything else, recorded in status.
[[nodiscard]] bool read_longest(const char* text, size_t n, int64_t& value, StatusArea& status);
