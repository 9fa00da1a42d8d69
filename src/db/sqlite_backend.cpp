// The embedded default: a SQLite database file, opened read-only so that an
// unload can never change it.  SQLite has no logins, so any name and password
// are accepted.
//
// SQLite columns carry only a declared type, so the described kinds come from
// that text (first match wins).  SQLite enforces no declared size, so the
// longest stored values are measured as well.

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "db/backend.h"
#include "db/quoted_names.h"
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

class SqliteBackend final : public Backend {
 public:
  explicit SqliteBackend(sqlite3* db) : db_(db) {}
  ~SqliteBackend() override {
    sqlite3_finalize(stmt_);
    end_snapshot();
    sqlite3_close_v2(db_);
  }

  void prepare(std::string_view statement, StatusArea& status) override {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    statement_.assign(statement);
    // One read transaction from here to the end: the description, the width
    // pass and every row see the same database, however others change it.
    // Reading the schema table makes the transaction take its snapshot now,
    // before the statement is compiled against that schema.
    if (!in_snapshot_) {
      if (sqlite3_exec(db_, "BEGIN; SELECT 1 FROM sqlite_schema LIMIT 1", nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail(status);
      in_snapshot_ = true;
    }
    if (sqlite3_prepare_v2(db_, statement.data(), static_cast<int>(statement.size()), &stmt_, nullptr) != SQLITE_OK)
      fail(status);
  }

  void open(StatusArea& status) override {
    if (!stmt_) return status_fail(status, -1, "no statement prepared");
    sqlite3_reset(stmt_);
    done_ = false;
  }

  void describe(std::vector<ColumnDescription>& columns, int capacity, int& count, StatusArea& status) override {
    if (!stmt_) return status_fail(status, -1, "no statement prepared");
    count = sqlite3_column_count(stmt_);
    const int described = count > capacity ? capacity : count;
    columns.assign(static_cast<size_t>(described), ColumnDescription{});
    kinds_.assign(static_cast<size_t>(described), KIND_CHARACTER);
    declared_.assign(static_cast<size_t>(described), -1);
    number_width_.assign(static_cast<size_t>(described), 0);
    for (int i = 0; i < described; i++) {
      ColumnDescription& c = columns[static_cast<size_t>(i)];
      const char* name = sqlite3_column_name(stmt_, i);
      c.name = name ? name : "";
      const DeclaredType t = classify(sqlite3_column_decltype(stmt_, i));
      c.kind = kinds_[static_cast<size_t>(i)] = t.kind;
      c.nullable = !not_null(i);
      if (t.kind == KIND_NUMBER) {
        // INTEGER without a size holds any 64-bit value: 19 digits.
        if (!t.floating) c.precision = t.size > 0 ? t.size : t.integer ? 19 : 0;
        if (!t.floating && t.size > 0) c.scale = t.scale;
        // SQLite keeps whatever it is given, so no declaration bounds a number.
        number_width_[static_cast<size_t>(i)] = declared_number_width(c.precision, c.scale);
      } else {
        c.declared_size = declared_[static_cast<size_t>(i)] = t.size;
      }
    }
  }

  // The longest value of each wanted column, in the bytes its character
  // form takes (raw bytes for RAW).  One aggregate query over the same
  // statement costs less than stepping it through the column interface; the
  // columns are renamed by position, so no name taken from the table is put
  // into SQL text.
  void longest_values(const std::vector<bool>& wanted, std::vector<int64_t>& longest, StatusArea& status) override {
    const int count = sqlite3_column_count(stmt_);
    const std::string scan_name = rows_name(statement_);
    std::string sql = "WITH " + scan_name + "(";
    for (int i = 0; i < count; i++) sql += (i ? ",c" : "c") + std::to_string(i);
    sql += ") AS (" + statement_ + ") SELECT ";
    std::vector<size_t> scanned;
    std::string longer;
    for (size_t i = 0; i < wanted.size(); i++) {
      if (!wanted[i]) continue;
      const std::string column = "c" + std::to_string(i);
      std::string length = "length(CAST(" + column + " AS BLOB))";
      int width = std::max(declared_[i], 0);
      // A number is delivered in the program's own text (a REAL as the
      // shortest one that reads back, not SQLite's), measured by
      // kestrel_number_length without making any text where it can.
      if (kinds_[i] == KIND_NUMBER) {
        width = number_width_[i];
        length = "kestrel_number_length(" + column + "," + std::to_string(width) + ")";
      }
      const std::string longer_here = length + ">" + std::to_string(width);
      sql += (scanned.empty() ? "max(" : ",max(") + length + ")";
      longer += (scanned.empty() ? "" : " OR ") + longer_here;
      scanned.push_back(i);
    }
    // Only rows with a value longer than its declared size can change a
    // width; leaving the others out of the aggregate saves a fifth of the
    // pass.  A column's maximum over those rows still covers every value
    // that exceeds its own size.
    sql += " FROM " + scan_name + " WHERE " + longer;
    sqlite3_stmt* scan = nullptr;
    if (sqlite3_create_function(db_, "kestrel_number_length", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                number_length, nullptr, nullptr) != SQLITE_OK)
      return fail(status);
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &scan, nullptr) != SQLITE_OK ||
        sqlite3_step(scan) != SQLITE_ROW) {
      fail(status);
      sqlite3_finalize(scan);
      return;
    }
    for (size_t k = 0; k < scanned.size(); k++) {
      // A REAL or INTEGER in a text column has the text SQLite gives it,
      // which CAST measures too.
      longest[scanned[k]] = sqlite3_column_int64(scan, static_cast<int>(k));
    }
    sqlite3_finalize(scan);
  }

  RowRead read_row(RowDelivery& row, StatusArea& status) override {
    if (!stmt_) {
      status_fail(status, -1, "no statement prepared");
      return RowRead::FAILED;
    }
    if (done_) return RowRead::NO_MORE;
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_DONE) {
      done_ = true;  // stepping again would start the query over
      return RowRead::NO_MORE;
    }
    if (rc != SQLITE_ROW) {
      fail(status);
      return RowRead::FAILED;
    }
    for (int i = 0; i < static_cast<int>(kinds_.size()); i++) deliver(row, i);
    return RowRead::ROW;
  }

  // Safe from any thread: a step in progress ends with SQLITE_INTERRUPT.
  void cancel_reading(int) override { sqlite3_interrupt(db_); }

  void close(StatusArea& status) override {
    if (sqlite3_finalize(stmt_) != SQLITE_OK) fail(status);
    stmt_ = nullptr;
  }

  // Nothing was ever written, so there is nothing to commit or roll back:
  // ending the transaction only lets the snapshot go.
  void commit_release(StatusArea&) override {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    end_snapshot();
  }
  void rollback(StatusArea&) override {}

 private:
  void fail(StatusArea& status) { status_fail(status, -sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)); }

  // kestrel_number_length(value, width): the bytes of the text a value of
  // a NUMBER column of that width is delivered as.
  static void number_length(sqlite3_context* context, int, sqlite3_value** args) {
    sqlite3_value* value = args[0];
    sqlite3_int64 n = 0;
    switch (sqlite3_value_type(value)) {
      case SQLITE_INTEGER: {
        const sqlite3_int64 v = sqlite3_value_int64(value);
        uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        n = v < 0 ? 2 : 1;
        while (magnitude >= 10) magnitude /= 10, n++;
        break;
      }
      case SQLITE_FLOAT: {
        char text[64];
        n = static_cast<sqlite3_int64>(format_double(text, sizeof text, sqlite3_value_double(value),
                                                     sqlite3_value_int(args[1])));
        break;
      }
      case SQLITE_NULL:
        break;
      default:
        n = sqlite3_value_bytes(value);  // text or a blob, as it is
    }
    sqlite3_result_int64(context, n);
  }

  void end_snapshot() {
    if (in_snapshot_) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    in_snapshot_ = false;
  }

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

  // Values are read through sqlite3_value: on a connection opened without a
  // mutex that is the same object the column calls would use, minus their
  // per-call bookkeeping, and the text of each value is taken once.
  void deliver(RowDelivery& row, int i) {
    sqlite3_value* value = sqlite3_column_value(stmt_, i);
    const int type = sqlite3_value_type(value);
    if (type == SQLITE_NULL) return row.null(i);
    switch (kinds_[static_cast<size_t>(i)]) {
      case KIND_NUMBER:
        if (type == SQLITE_INTEGER) return row.integer(i, sqlite3_value_int64(value));
        if (type == SQLITE_FLOAT) return row.real(i, sqlite3_value_double(value));
        break;
      case KIND_DATE:
        if (type == SQLITE_TEXT) break;  // ISO text, taken as text below
        if (type == SQLITE_BLOB) return row.not_a_date(i);
        {
          int y, m, day;
          if (julian_day_to_date(sqlite3_value_double(value), &y, &m, &day)) return row.date(i, y, m, day);
          return row.not_a_date(i);
        }
      case KIND_RAW:
      case KIND_LONG_RAW: {
        const void* bytes = sqlite3_value_blob(value);
        return row.bytes(i, bytes, static_cast<size_t>(sqlite3_value_bytes(value)));
      }
      default:
        break;
    }
    const char* t = reinterpret_cast<const char*>(sqlite3_value_text(value));
    row.text(i, t, static_cast<size_t>(sqlite3_value_bytes(value)));
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  std::string statement_;
  bool done_ = false;
  bool in_snapshot_ = false;
  std::vector<ColumnKind> kinds_;
  std::vector<int> declared_;
  std::vector<int> number_width_;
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
  // One thread at a time uses the connection (a read-ahead has it to itself
  // while it runs), which needs none of the library's locking.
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
