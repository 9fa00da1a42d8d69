#include "writers/dbase_names.h"

#include <set>

#include "db/whole_characters.h"
#include "dbf/dbf.h"

namespace {

// At most `room` bytes of name, never ending inside a character.
std::string_view cut(std::string_view name, size_t room) { return name.substr(0, whole_characters(name, room)); }

std::string_view without_trailing_blanks(std::string_view name) {
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  return name;
}

// Readers fold ASCII letters only, so names are compared that way.
std::string folded(std::string_view name) {
  std::string key(name);
  for (char& c : key)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return key;
}

}  // namespace

std::vector<std::string> dbase_field_names(const std::vector<std::string_view>& column_names) {
  std::vector<std::string> names;
  std::set<std::string> taken;
  for (size_t i = 0; i < column_names.size(); i++) {
    std::string_view column = column_names[i];
    // The name ends at a zero byte, as stored, and its blanks are padding.
    column = without_trailing_blanks(column.substr(0, column.find('\0')));
    std::string name(without_trailing_blanks(cut(column, DBF_NAME_LENGTH)));
    if (name.empty()) {
      column = "FIELD";
      name = "FIELD" + std::to_string(i + 1);
    }
    // At most 256 columns, so a free number is always found.
    for (unsigned number = 1; taken.count(folded(name)); number++) {
      const std::string suffix = std::to_string(number);
      name = std::string(without_trailing_blanks(cut(column, DBF_NAME_LENGTH - suffix.size()))) + suffix;
    }
    taken.insert(folded(name));
    names.push_back(std::move(name));
  }
  return names;
}
