// The table name is the only text of the user's that reaches a statement.
// Every name the check accepts must, behind "SELECT * FROM ", stay one table
// reference: no separator, comment or blank outside quotes, and where SQLite
// can hold a table of that name, the statement reads exactly that table.

#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "check.h"
#include "run/query.h"

namespace {

bool is_plain_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c == '#';
}

// Outside double quotes only identifier characters and at most one dot.
void check_shape(std::string_view name) {
  bool quoted = false;
  int dots = 0;
  for (const char c : name) {
    if (c == '"') quoted = !quoted;
    else if (!quoted && c == '.') dots++;
    else if (!quoted) FUZZ_CHECK(is_plain_char(c));
  }
  FUZZ_CHECK(!quoted);
  FUZZ_CHECK(dots <= 1);
}

// The text of a quoted identifier, or the plain one as it is.
std::string unquoted(std::string_view identifier) {
  if (!identifier.empty() && identifier[0] == '"') return std::string(identifier.substr(1, identifier.size() - 2));
  return std::string(identifier);
}

bool exec(sqlite3* db, const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }

// Splits at the dot outside quotes; schema is empty for a one-part name.
void split(std::string_view name, std::string_view& schema, std::string_view& table) {
  bool quoted = false;
  for (size_t i = 0; i < name.size(); i++) {
    if (name[i] == '"') quoted = !quoted;
    else if (!quoted && name[i] == '.') {
      schema = name.substr(0, i);
      table = name.substr(i + 1);
      return;
    }
  }
  schema = {};
  table = name;
}

void check_with_sqlite(std::string_view name) {
  sqlite3* db = nullptr;
  FUZZ_CHECK(sqlite3_open(":memory:", &db) == SQLITE_OK);
  std::string_view schema, table;
  split(name, schema, table);
  const std::string lower_schema = [&] {
    std::string s = unquoted(schema);
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return s;
  }();
  bool made = true;
  if (!schema.empty() && lower_schema != "main" && lower_schema != "temp")
    made = exec(db, "ATTACH ':memory:' AS " + std::string(schema));
  // A keyword or a character SQLite does not take in a bare name makes no
  // table; the statement must then fail or still read one table.
  made = made && exec(db, "CREATE TABLE " + std::string(name) + "(probe)");

  const std::string statement = "SELECT * FROM " + std::string(name);
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db, statement.c_str(), static_cast<int>(statement.size()) + 1, &stmt, &tail);
  if (made) FUZZ_CHECK(rc == SQLITE_OK);
  if (rc == SQLITE_OK) {
    FUZZ_CHECK(stmt != nullptr);
    FUZZ_CHECK(tail == statement.c_str() + statement.size());
    FUZZ_CHECK(sqlite3_stmt_readonly(stmt));
    if (made) {
      FUZZ_CHECK(sqlite3_column_count(stmt) == 1);
      const char* read = sqlite3_column_table_name(stmt, 0);
      FUZZ_CHECK(read != nullptr);
      FUZZ_CHECK(sqlite3_stricmp(read, unquoted(table).c_str()) == 0);
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view whole(reinterpret_cast<const char*>(data), size);
  const bool accepted = is_valid_table_name(whole);
  if (accepted) check_shape(whole);
  // The program hands over a C string: what a command-line word can hold.
  if (!accepted || std::memchr(data, 0, size)) return 0;
  check_with_sqlite(whole);
  return 0;
}
