#include "run/arguments.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "db/target.h"
#include "run/run_settings.h"

namespace {

enum Keyword { KEY_USERID = 1, KEY_TABLE, KEY_FILE, KEY_FORMAT, KEY_HEADER };

// Same order as Keyword, because lookup returns the index plus one and store uses the keyword
// minus one to name the argument.
const char* const kKeywords[] = {"USERID", "TABLE", "FILE", "FORMAT", "HEADER"};
// Same order as UnloadFormat: "dbase" matches index 2, lookup gives 3, and that is cast to DBASE.
const char* const kFormats[] = {"COMMA", "FIXED", "DBASE"};

char fold(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Whole string against whole string, folding only the ASCII letters.
bool same_word(std::string_view a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; i++)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

int lookup(std::string_view word, const char* const* table, int count) {
  for (int i = 0; i < count; i++)
    if (same_word(word, table[i])) return i + 1;
  return 0;
}

// Copies value into a field of the given capacity; false when it does not fit.
bool store(std::string_view value, char* field, int capacity, int keyword) {
  // The capacity leaves out the terminator, for which the fields have one extra byte: a user id of
  // 30 characters fits, one of 31 is refused and the field stays untouched.
  if (value.size() > static_cast<size_t>(capacity)) {
    std::printf("Value of %s is longer than %d characters\n", kKeywords[keyword - 1], capacity);
    return false;
  }
  std::memcpy(field, value.data(), value.size());
  field[value.size()] = '\0';
  return true;
}

// Keeps the password out of the process listing, its length too: blanks
// or stars in its place would tell it.  What follows it moves up over it,
// the rest of this argument and every later one the system laid out end to
// end behind it (argv follows them), and the bytes freed at the end become
// zeros, which a listing does not show.
void hide_password(int argc, char** argv, int position, char* value) {
  const SplitUserid parts = split_userid(value);
  if (parts.password.empty()) return;
  char* password = value + (parts.password.data() - value);
  const size_t n = parts.password.size();
  char* end = value + std::strlen(value) + 1;
  int last = position;
  for (; last + 1 < argc && argv[last + 1] == end; last++) end += std::strlen(end) + 1;
  std::memmove(password, password + n, static_cast<size_t>(end - (password + n)));
  for (int k = position + 1; k <= last; k++) argv[k] -= n;
  explicit_bzero(end - n, n);
}

}  // namespace

void show_syntax() {
  std::printf(
      "Syntax: KESTREL [argument=value] [...]\n"
      "arguments - \n"
      "\tuserid\t\tOracle userid to for connection\n"
      "\ttable\t\tTable name to unload\n"
      "\tfile\t\tName of file to create\n"
      "\tformat\t\tFile format to create (comma = default, fixed, dBASE)\n"
      "\theader\t\tInsert table structure header (yes = default, no)\n");
}

int parse_arguments(int argc, char** argv) {
  if (argc < 3) {
    std::printf("Not enough arguments.\n");
    show_syntax();
    return 1;
  }
  bool error = false;
  for (int position = 1; position < argc; position++) {
    char* arg = argv[position];
    const char* equals = std::strchr(arg, '=');
    int keyword;
    char* value;
    if (equals) {
      const std::string_view name(arg, static_cast<size_t>(equals - arg));
      keyword = lookup(name, kKeywords, 5);
      if (!keyword) {
        std::printf("Unrecognized argument \"%.*s\"\n", static_cast<int>(name.size()), name.data());
        error = true;
        continue;
      }
      value = arg + (equals - arg) + 1;
    } else {
      keyword = position;
      value = arg;
    }
    switch (keyword) {
      case KEY_USERID:
        if (store(value, run_settings.userid.text, USERID_CAPACITY, keyword))
          run_settings.userid.length = static_cast<uint16_t>(std::strlen(value));
        else
          error = true;
        hide_password(argc, argv, position, value);
        break;
      case KEY_TABLE:
        error |= !store(value, run_settings.table_name, TABLE_NAME_CAPACITY, keyword);
        break;
      case KEY_FILE:
        error |= !store(value, run_settings.file_name, FILE_NAME_CAPACITY, keyword);
        break;
      case KEY_FORMAT:
        if (const int format = lookup(value, kFormats, 3)) {
          run_settings.format = static_cast<UnloadFormat>(format);
        } else {
          std::printf("Unrecognized file format \"%s\"\n", value);
          error = true;
        }
        break;
      case KEY_HEADER:
        if (value[0] == 'n' || value[0] == 'N') run_settings.write_header = 0;
        break;
      default:
        break;  // a bare word past the fifth position
    }
  }
  if (error) {
    show_syntax();
    return 1;
  }
  return 0;
}
