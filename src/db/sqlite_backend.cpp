// The embedded default: a SQLite database file, opened read-only so that an
// unload can never change it.  SQLite has no logins, so any name and password
// are accepted.
//
// SQLite columns carry only a declared type, so the described kinds come from
// that text (first match wins), and a character column is as wide as the
// longer of its declared size and its longest stored value: SQLite enforces
// no declared size, and a column sized by declaration alone would cut values.

#include <sqlite3.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "db/backend.h"
#include "db/value_text.h"

namespace {

struct DeclaredType {
  ColumnKind kind = KIND_CHARACTER;
  int size = -1;       // first number in parentheses, -1 when none
  int scale = 0;       // second number, NUMBER only
  bool integer = false;
  bool floating = false;
};

bool contains(const std::string& upper, const char* word) { return upper.find(word) != std::string::npos; }

DeclaredType classify(const char* decltype_text) {
  DeclaredType t;
  std::string upper = decltype_text ? decltype_text : "";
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

bool needs_scan(ColumnKind kind) { return kind == KIND_CHARACTER || kind == KIND_RAW; }

class SqliteBackend final : public Backend {
 public:
  explicit SqliteBackend(sqlite3* db) : db_(db) {}
  ~SqliteBackend() override {
    sqlite3_finalize(stmt_);
    sqlite3_close_v2(db_);
  }

  void prepare(std::string_view statement, StatusArea& status) override {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    statement_.assign(statement);
    if (sqlite3_prepare_v2(db_, statement.data(), static_cast<int>(statement.size()), &stmt_, nullptr) != SQLITE_OK)
      fail(status);
  }

  void open(StatusArea& status) override {
    if (!stmt_) return status_fail(status, -1, "no statement prepared");
    sqlite3_reset(stmt_);
    done_ = false;
  }

  void describe(SelectDescriptor& d, StatusArea& status) override {
    if (!stmt_) return status_fail(status, -1, "no statement prepared");
    const int count = sqlite3_column_count(stmt_);
    const int described = count > d.N ? d.N : count;
    d.F = static_cast<int16_t>(count > d.N ? -count : count);
    kinds_.assign(static_cast<size_t>(described), KIND_CHARACTER);
    std::vector<int> sizes(static_cast<size_t>(described), 0);
    bool scan = false;

    for (int i = 0; i < described; i++) {
      const char* name = sqlite3_column_name(stmt_, i);
      descriptor_set_name(d, i, name ? name : "", name ? static_cast<int>(std::strlen(name)) : 0);
      const DeclaredType t = classify(sqlite3_column_decltype(stmt_, i));
      kinds_[i] = t.kind;
      d.T[i] = static_cast<uint16_t>(t.kind | (not_null(i) ? 0 : NULL_PERMITTED_BIT));
      switch (t.kind) {
        case KIND_NUMBER:
          if (t.floating) d.L[i] = make_precision_scale(0, 0);
          else if (t.size > 0) d.L[i] = make_precision_scale(t.size, t.scale);
          else d.L[i] = make_precision_scale(t.integer ? 19 : 0, 0);
          break;
        case KIND_DATE:
          d.L[i] = 9;
          break;
        case KIND_ROWID:
          d.L[i] = 18;
          break;
        default:
          d.L[i] = t.size > 0 ? t.size : 0;
          sizes[i] = d.L[i];
          scan = scan || needs_scan(t.kind);
      }
    }
    if (scan && !scan_widths(count, sizes, status)) return;
    for (int i = 0; i < described; i++)
      if (needs_scan(kinds_[i])) d.L[i] = sizes[i] > 0 ? sizes[i] : 1;
  }

  void fetch(SelectDescriptor& d, StatusArea& status) override {
    if (!stmt_) return status_fail(status, -1, "no statement prepared");
    if (done_) {
      status.status_code = STATUS_NO_MORE_ROWS;
      return;
    }
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_DONE) {
      done_ = true;  // stepping again would start the query over
      status.status_code = STATUS_NO_MORE_ROWS;
      return;
    }
    if (rc != SQLITE_ROW) return fail(status);
    bool whole = true;
    const int n = d.N < static_cast<int>(kinds_.size()) ? d.N : static_cast<int>(kinds_.size());
    for (int i = 0; i < n; i++) whole &= deliver(i, d.T[i], d.V[i], d.L[i]);
    if (!whole) status.status_code = STATUS_VALUE_CUT;
  }

  void close(StatusArea& status) override {
    if (sqlite3_finalize(stmt_) != SQLITE_OK) fail(status);
    stmt_ = nullptr;
  }

  // Nothing was ever written, so there is nothing to commit or roll back.
  void commit_release(StatusArea&) override {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
  void rollback(StatusArea&) override {}

 private:
  void fail(StatusArea& status) { status_fail(status, -sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)); }

  bool not_null(int i) {
    const char* db = sqlite3_column_database_name(stmt_, i);
    const char* table = sqlite3_column_table_name(stmt_, i);
    const char* column = sqlite3_column_origin_name(stmt_, i);
    int not_null = 0;
    if (!db || !table || !column) return false;
    if (sqlite3_table_column_metadata(db_, db, table, column, nullptr, nullptr, &not_null, nullptr, nullptr) != SQLITE_OK)
      return false;
    return not_null != 0;
  }

  // The longest value of each character and RAW column, in the bytes its
  // character form takes.  One aggregate query over the same statement
  // costs less than stepping it through the column interface; the columns
  // are renamed by position, so no name taken from the table is ever put
  // into SQL text.
  bool scan_widths(int count, std::vector<int>& sizes, StatusArea& status) {
    std::string sql = "WITH kestrel_scan(";
    for (int i = 0; i < count; i++) sql += (i ? ",c" : "c") + std::to_string(i);
    sql += ") AS (" + statement_ + ") SELECT ";
    std::vector<int> scanned;
    std::string longer;
    for (int i = 0; i < static_cast<int>(kinds_.size()); i++) {
      if (!needs_scan(kinds_[i])) continue;
      const std::string bytes = "length(CAST(c" + std::to_string(i) + " AS BLOB))";
      sql += (scanned.empty() ? "max(" : ",max(") + bytes + ")";
      longer += (scanned.empty() ? "" : " OR ") + bytes + ">" + std::to_string(sizes[static_cast<size_t>(i)]);
      scanned.push_back(i);
    }
    // Only rows with a value longer than its declared size can change a
    // width; leaving the others out of the aggregate saves a fifth of the
    // pass.  A column's maximum over those rows still covers every value
    // that exceeds its own size.
    sql += " FROM kestrel_scan WHERE " + longer;
    sqlite3_stmt* scan = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &scan, nullptr) != SQLITE_OK ||
        sqlite3_step(scan) != SQLITE_ROW) {
      fail(status);
      sqlite3_finalize(scan);
      return false;
    }
    for (size_t k = 0; k < scanned.size(); k++) {
      const sqlite3_int64 longest = sqlite3_column_int64(scan, static_cast<int>(k));
      int& size = sizes[static_cast<size_t>(scanned[k])];
      if (longest > size) size = longest > 0x7FFFFFF ? 0x7FFFFFF : static_cast<int>(longest);
    }
    sqlite3_finalize(scan);
    return true;
  }

  // Values are read through sqlite3_value: on a connection opened without a
  // mutex that is the same object the column calls would use, minus their
  // per-call bookkeeping, and the text of each value is taken once.
  bool deliver(int i, uint16_t fetch_type, char* buffer, int32_t len) {
    sqlite3_value* value = sqlite3_column_value(stmt_, i);
    const int type = sqlite3_value_type(value);
    if (fetch_type == FETCH_AS_RAW) {
      if (type == SQLITE_NULL) return deliver_raw(buffer, len, nullptr, 0);
      const void* bytes = sqlite3_value_blob(value);
      return deliver_raw(buffer, len, bytes, static_cast<size_t>(sqlite3_value_bytes(value)));
    }
    if (type == SQLITE_NULL) return deliver_text(buffer, len, nullptr, 0);
    char text[64];
    switch (kinds_[i]) {
      case KIND_NUMBER:
        if (type == SQLITE_INTEGER) return deliver_text(buffer, len, text, format_int64(text, sqlite3_value_int64(value)));
        if (type == SQLITE_FLOAT)
          return deliver_text(buffer, len, text, format_double(text, sizeof text, sqlite3_value_double(value), len));
        break;
      case KIND_DATE: {
        int y, m, day;
        bool ok;
        if (type == SQLITE_TEXT) {
          const char* t = reinterpret_cast<const char*>(sqlite3_value_text(value));
          ok = parse_iso_date(t, static_cast<size_t>(sqlite3_value_bytes(value)), &y, &m, &day);
        } else {
          ok = type != SQLITE_BLOB && julian_day_to_date(sqlite3_value_double(value), &y, &m, &day);
        }
        if (ok) {
          format_date(text, y, m, day);
          return deliver_text(buffer, len, text, 9);
        }
        break;
      }
      case KIND_RAW: {
        const void* bytes = sqlite3_value_blob(value);
        return deliver_hex(buffer, len, bytes, static_cast<size_t>(sqlite3_value_bytes(value)));
      }
      default:
        break;
    }
    const char* t = reinterpret_cast<const char*>(sqlite3_value_text(value));
    return deliver_text(buffer, len, t, static_cast<size_t>(sqlite3_value_bytes(value)));
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  std::string statement_;
  bool done_ = false;
  std::vector<ColumnKind> kinds_;
};

// How long a run waits for another process's write lock before it fails.
constexpr int kBusyWaitMilliseconds = 5000;

}  // namespace

std::unique_ptr<Backend> sqlite_connect(std::string_view path, const Login&, StatusArea& status) {
  const std::string file(path);
  struct stat st;
  if (file.empty() || ::stat(file.c_str(), &st) != 0) {
    status_fail(status, -14, "SQLite database not found: " + file);
    return nullptr;
  }
  // A FIFO would hold the open forever, a folder fail as an I/O error, a
  // device read as no database at all.
  if (!S_ISREG(st.st_mode)) {
    status_fail(status, -14, "SQLite database is not a regular file: " + file);
    return nullptr;
  }
  sqlite3* db = nullptr;
  // A single-threaded reader needs none of the library's locking.
  const int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    status_fail(status, -rc, db ? sqlite3_errmsg(db) : "cannot open SQLite database");
    sqlite3_close_v2(db);
    return nullptr;
  }
  // A writer holds its lock for the length of a transaction: wait that out,
  // as the shell does with a timeout, rather than fail at once.
  sqlite3_busy_timeout(db, kBusyWaitMilliseconds);
  auto backend = std::make_unique<SqliteBackend>(db);
  if (const char* name = sqlite3_db_filename(db, "main")) backend->database_file = name;
  return backend;
}
