#include "db/quoted_names.h"

#include <algorithm>

static constexpr std::string_view kSelectFrom = "SELECT * FROM ";

static void append_quoted(std::string& out, std::string_view identifier, char quote) {
  out += quote;
  for (char c : identifier) {
    out += c;
    if (c == quote) out += quote;
  }
  out += quote;
}

std::string with_quoted_names(std::string_view statement, char quote) {
  if (statement.substr(0, kSelectFrom.size()) != kSelectFrom) return std::string(statement);
  std::string out(kSelectFrom);
  std::string_view name = statement.substr(kSelectFrom.size());
  while (!name.empty()) {
    size_t n;
    if (name[0] == '"') {
      // A checked name's quoted identifier holds no double quote.
      n = std::min(name.find('"', 1) + 1, name.size());
      // For "A b" the closing quote is at 4, so n is 5 and the 3 characters between the quotes are
      // passed on.
      append_quoted(out, name.substr(1, n >= 2 ? n - 2 : 0), quote);
    } else if (name[0] == '.') {
      n = 1;
      out += '.';
    } else {
      n = std::min(name.find('.'), name.size());
      append_quoted(out, name.substr(0, n), quote);
    }
    name.remove_prefix(n);
  }
  return out;
}

std::string rows_name(std::string_view statement) {
  std::string table(statement.substr(std::min(statement.size(), kSelectFrom.size())));
  table.erase(std::remove(table.begin(), table.end(), '"'), table.end());
  // Lower-casing makes the clash test ignore ASCII case: KESTREL_ROWS yields kestrel_rows_.
  for (char& c : table) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  std::string name = "kestrel_rows";
  while (name == table) name += '_';
  return name;
}

std::string select_over_rows(std::string_view statement, std::string_view rows, size_t columns) {
  std::string sql = "WITH " + std::string(rows) + "(";
  for (size_t i = 0; i < columns; i++) sql += (i ? ",c" : "c") + std::to_string(i);
  return sql + ") AS (" + std::string(statement) + ") SELECT ";
}

std::string with_floats_widened(std::string_view statement, std::string_view rows, const std::vector<bool>& widened) {
  std::string list;
  for (size_t i = 0; i < widened.size(); i++)
    list += (i ? ",c" : "c") + std::to_string(i) + (widened[i] ? "+0e0" : "");
  return select_over_rows(statement, rows, widened.size()) + list + " FROM " + std::string(rows);
}

std::string hex_literal(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out = "X'";
  for (const char c : text) {
    // Where char is signed, a byte such as 0xE9 would be negative and index before kDigits.
    const auto byte = static_cast<unsigned char>(c);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out + "'";
}
