/*
 * Checks a server's column count and longest-value text, turning a mismatch into a false return
 * and a status failure coded -1.
 */
#include "db/server_answer.h"

#include <charconv>
#include <string>

namespace {

// The SQLSTATE of a protocol violation.
constexpr const char* kProtocolState = "08P01";

}  // namespace

bool answer_has_columns(int64_t sent, int64_t described, StatusArea& status) {
  if (sent == described) return true;
  status_fail(status, -1,
              std::string(kProtocolState) + " server sent " + std::to_string(sent) + " columns for " +
                  std::to_string(described) + " described");
  return false;
}

bool read_longest(const char* text, size_t n, int64_t& value, StatusArea& status) {
  value = 0;
  if (!text) return true;
  const std::from_chars_result r = std::from_chars(text, text + n, value);
  // The whole text must be digits: "12" gives 12, while "12x", " 12", "-1", an empty non-null text
  // or a number past int64_t is refused.
  if (n > 0 && r.ec == std::errc() && r.ptr == text + n && value >= 0) return true;
  status_fail(status, -1, std::string(kProtocolState) + " server sent no length for a column's longest value");
  return false;
}
