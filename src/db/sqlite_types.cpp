#include "db/sqlite_types.h"

#include <cctype>
#include <cstdlib>
#include <string>

namespace {

bool contains(const std::string& upper, const char* word) { return upper.find(word) != std::string::npos; }

}  // namespace

SqliteDeclaredType classify_sqlite_type(std::string_view declared) {
  SqliteDeclaredType t;
  std::string upper(declared);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  if (contains(upper, "LONG RAW")) t.kind = KIND_LONG_RAW;
  else if (contains(upper, "LONG")) t.kind = KIND_LONG;
  else if (contains(upper, "ROWID")) t.kind = KIND_ROWID;
  else if (contains(upper, "DATE") || contains(upper, "TIMESTAMP")) t.kind = KIND_DATE;
  else if (contains(upper, "BLOB") || contains(upper, "RAW") || contains(upper, "BINARY")) t.kind = KIND_RAW;
  else if (contains(upper, "CHAR") || contains(upper, "CLOB") || contains(upper, "TEXT")) t.kind = KIND_CHARACTER;
  else if (contains(upper, "NUMBER") || contains(upper, "NUMERIC") || contains(upper, "DECIMAL")) t.kind = KIND_NUMBER;
  else if (contains(upper, "INT")) t.kind = KIND_NUMBER, t.integer = true;
  else if (contains(upper, "REAL") || contains(upper, "FLOA") || contains(upper, "DOUB"))
    t.kind = KIND_NUMBER, t.floating = true;

  const size_t open = upper.find('(');
  if (open != std::string::npos) {
    const char* p = upper.c_str() + open + 1;
    char* end = nullptr;
    const long size = std::strtol(p, &end, 10);
    if (end != p && size >= 0) {
      t.size = size > 65535 ? 65535 : static_cast<int>(size);
      while (*end == ' ') end++;
      if (*end == ',') {
        const char* q = end + 1;
        const long scale = std::strtol(q, &end, 10);
        if (end != q) t.scale = static_cast<int>(scale < -128 ? -128 : scale > 127 ? 127 : scale);
      }
    }
  }
  return t;
}

void describe_sqlite_type(const SqliteDeclaredType& t, ColumnDescription& c) {
  c.kind = t.kind;
  if (t.kind == KIND_NUMBER) {
    if (!t.floating) c.precision = t.size > 0 ? t.size : t.integer ? 19 : 0;
    if (!t.floating && t.size > 0) c.scale = t.scale;
  } else {
    c.declared_size = t.size;
  }
}
