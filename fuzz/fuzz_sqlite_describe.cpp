// The SQLite backend on any declared types and any stored values.  The input
// builds a table (declared types from a list or made up, NOT NULL or not) and
// a few rows of values of every storage class; the database is written to a
// file, since the backend opens only files, and is then described through
// the statement set and its rows fetched in batches, as a run does.  A
// second, independent connection reads the same image to say what each
// value must be.
//
// Checked: no value longer than its column's width L[i]; every fetch's
// status 0 or 1403; text, RAW and LONG RAW values exact (blank- or zero-
// filled to the width), numbers that read back as the stored number; and a
// row marked cut exactly when some value of it did not fit.

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "db/descriptor.h"
#include "db/row_batch.h"
#include "db/select_list.h"
#include "db/statements.h"
#include "db/status_area.h"
#include "db/whole_characters.h"
#include "writers/output_file.h"
#include "writers/writers.h"

namespace {

const char* const kTypes[] = {
    "",           "INTEGER",     "INT",          "BIGINT",          "INT(5)",    "NUMBER",          "NUMBER(10)",
    "NUMBER(8,2)", "NUMBER(5,-2)", "NUMBER(3,5)", "NUMERIC(0)",      "DECIMAL(300,200)", "NUMBER(1)", "REAL",
    "FLOAT",      "DOUBLE PRECISION", "TEXT",     "CHAR(5)",         "VARCHAR(300)", "VARCHAR2(70000)", "CLOB",
    "DATE",       "DATETIME",    "TIMESTAMP",    "BLOB",            "RAW(4)",    "BINARY(2)",       "LONG",
    "LONG RAW",   "ROWID",       "FLOATING POINT", "CHARINT",       "BOOLEAN",   "NUMBER(2,1)",     "REAL(3)",
};

std::string signed_number(Reader& in) {
  const uint8_t pick = in.byte();
  if (pick < 128) return std::to_string(static_cast<int>(pick) - 20);
  if (pick < 192) return std::to_string(static_cast<int32_t>(in.u64()));
  return std::to_string(in.u64());  // past what strtol takes
}

std::string declared_type(Reader& in) {
  const uint8_t pick = in.byte();
  constexpr size_t count = sizeof kTypes / sizeof kTypes[0];
  if (pick < 192) return kTypes[pick % count];
  std::string type;
  for (int words = 1 + pick % 3; words > 0; words--) {
    if (!type.empty()) type += ' ';
    for (int letters = 1 + in.byte() % 8; letters > 0; letters--) type += static_cast<char>('A' + in.byte() % 26);
  }
  if (in.byte() & 1) {
    type += "(" + signed_number(in);
    if (in.byte() & 1) type += "," + signed_number(in);
    type += ")";
  }
  return type;
}

void bind_value(Reader& in, sqlite3_stmt* insert, int column) {
  switch (in.byte() % 9) {
    case 0:
      sqlite3_bind_null(insert, column);
      break;
    case 1:
      sqlite3_bind_int64(insert, column, static_cast<int64_t>(in.u64()));
      break;
    case 2:
      sqlite3_bind_int64(insert, column, static_cast<int8_t>(in.byte()));
      break;
    case 3: {
      const uint64_t bits = in.u64();
      double value;
      std::memcpy(&value, &bits, sizeof value);
      sqlite3_bind_double(insert, column, value);
      break;
    }
    case 4: {  // a short fraction
      const int high = static_cast<int8_t>(in.byte());
      const int low = in.byte();
      sqlite3_bind_double(insert, column, (high * 1000 + low) / 64.0);
      break;
    }
    case 5: {
      const std::string s = in.text(in.byte() % 48);
      sqlite3_bind_text(insert, column, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
      break;
    }
    case 6: {
      const std::string s = in.text(in.byte() % 48);
      sqlite3_bind_blob(insert, column, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
      break;
    }
    case 7: {  // ISO-8601 text, a real date or nearly one
      const int year = in.byte() * 40;
      const int month = in.byte() % 14;
      const int day = in.byte() % 33;
      const bool time = in.byte() & 1;
      char text[32];
      const int length = std::snprintf(text, sizeof text, "%04d-%02d-%02d%s", year, month, day, time ? " 12:34:56" : "");
      sqlite3_bind_text(insert, column, text, length, SQLITE_TRANSIENT);
      break;
    }
    case 8: {  // a Julian day number
      int quarters = 0;
      for (int i = 0; i < 3; i++) quarters = quarters << 8 | in.byte();
      sqlite3_bind_double(insert, column, 1721059.5 + quarters * 0.25);
      break;
    }
  }
}

const std::string& database_path() {
  static const std::string path = [] {
    // Memory-backed when the machine has it: a database is made every run.
    const char* dir = std::getenv("TMPDIR");
    if (!dir || !*dir) dir = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string p = std::string(dir) + "/kestrel-fuzz-" + std::to_string(getpid()) + ".db";
    setenv("KESTREL_DATABASE", ("sqlite:" + p).c_str(), 1);
    return p;
  }();
  return path;
}

// The database file's bytes, which the reference connection reads too.
std::vector<unsigned char> image;

// False when SQLite refuses the table the input describes.  The table is
// made in memory and its image written out in one go: making it in the file
// costs most of a run in locks, journal checks and small writes.
bool build_database(Reader& in, int& columns) {
  sqlite3* db = nullptr;
  FUZZ_CHECK(sqlite3_open(":memory:", &db) == SQLITE_OK);
  const uint8_t shape = in.byte();
  // Now and then more columns than a select list may have.
  columns = shape == 0xFF ? MAX_SELECT_COLUMNS + 1 : 1 + shape % 8;
  std::string create = "CREATE TABLE t(";
  for (int i = 0; i < columns; i++) {
    if (i) create += ", ";
    // The wide table only has to be refused: plain columns keep it cheap.
    if (columns > 8) {
      create += "c" + std::to_string(i);
      continue;
    }
    // Names up to past the 30 characters a name area holds.
    create += '"' + std::string(1 + in.byte() % 36, 'n') + std::to_string(i) + "\" ";
    create += declared_type(in);
    if (in.byte() % 4 == 0) create += " NOT NULL";
  }
  create += ")";
  bool ok = sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  if (ok && columns <= 8) {
    std::string sql = "INSERT INTO t VALUES(?";
    for (int i = 1; i < columns; i++) sql += ",?";
    sql += ")";
    sqlite3_stmt* insert = nullptr;
    // A made-up type can make a generated column, which takes no value.
    sqlite3_prepare_v2(db, sql.c_str(), -1, &insert, nullptr);
    for (int rows = insert ? in.byte() % 6 : 0; rows > 0; rows--) {
      for (int i = 1; i <= columns; i++) bind_value(in, insert, i);
      sqlite3_step(insert);  // a NULL in a NOT NULL column just leaves the row out
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
  }
  if (ok) {
    sqlite3_int64 size = 0;
    unsigned char* bytes = sqlite3_serialize(db, "main", &size, 0);
    FUZZ_CHECK(bytes != nullptr);
    image.assign(bytes, bytes + size);
    sqlite3_free(bytes);
    const int fd = ::open(database_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0);
    const bool written = ::write(fd, image.data(), image.size()) == static_cast<ssize_t>(image.size());
    ::close(fd);
    if (!written) ::unlink(database_path().c_str());
    FUZZ_CHECK(written);
  }
  sqlite3_close(db);
  return ok;
}

std::string hex(const void* bytes, size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < n; i++) {
    const unsigned char b = static_cast<const unsigned char*>(bytes)[i];
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

bool is_fetched_date(const std::string& v) {
  static const char kMonths[] = "JANFEBMARAPRMAYJUNJULAUGSEPOCTNOVDEC";
  if (v.size() < 9 || v.find_first_not_of(' ', 9) != std::string::npos) return false;
  auto digit = [&](size_t i) { return v[i] >= '0' && v[i] <= '9'; };
  if (!digit(0) || !digit(1) || v[2] != '-' || v[6] != '-' || !digit(7) || !digit(8)) return false;
  const int day = (v[0] - '0') * 10 + (v[1] - '0');
  for (int m = 0; m < 12; m++)
    if (std::memcmp(v.data() + 3, kMonths + 3 * m, 3) == 0) return day >= 1 && day <= 31;
  return false;
}

// Text delivered as the fetch delivers it: cut to len, never inside a
// character, then blank-filled.
std::string padded(std::string value, size_t len) {
  value.resize(whole_characters(value, len));
  value.resize(len, ' ');
  return value;
}

// Checks column i of the current row against what the reference connection
// reads; returns whether the value had to be cut.
bool check_value(sqlite3_stmt* ref, int i, uint8_t kind, uint8_t precision, uint16_t fetch_type, const char* v,
                 int32_t len, int32_t value_length) {
  const std::string got(v, static_cast<size_t>(len));
  const size_t cap = static_cast<size_t>(len);
  const int storage = sqlite3_column_type(ref, i);
  if (fetch_type == FETCH_AS_RAW) {
    const void* blob = sqlite3_column_blob(ref, i);
    std::string want(static_cast<const char*>(blob ? blob : ""), static_cast<size_t>(sqlite3_column_bytes(ref, i)));
    const bool cut = want.size() > cap;
    want.resize(cap, '\0');
    FUZZ_CHECK(got == want);
    return cut;
  }
  if (storage == SQLITE_NULL) {
    FUZZ_CHECK(got == std::string(cap, ' '));
    FUZZ_CHECK(value_length == kNullValue);
    return false;
  }
  // A DATE value that is no date (empty text too) comes as NULL does.
  const bool no_date = kind == KIND_DATE && value_length == kNullValue;
  FUZZ_CHECK(no_date || (value_length >= 0 && static_cast<size_t>(value_length) <= cap));
  // Past the delivered bytes there is only the fill.
  FUZZ_CHECK(got.find_first_not_of(' ', no_date ? 0 : static_cast<size_t>(value_length)) == std::string::npos);
  if (kind == KIND_RAW) {
    const void* blob = sqlite3_column_blob(ref, i);
    // Described from the longest value: a RAW value always fits.
    FUZZ_CHECK(got == padded(hex(blob, static_cast<size_t>(sqlite3_column_bytes(ref, i))), cap));
    return false;
  }
  if (kind == KIND_NUMBER && (storage == SQLITE_INTEGER || storage == SQLITE_FLOAT)) {
    const size_t end = got.find_last_not_of(' ');
    const std::string text = end == std::string::npos ? "" : got.substr(0, end + 1);
    FUZZ_CHECK(text.find(' ') == std::string::npos);
    char* stop = nullptr;
    bool exact;
    if (storage == SQLITE_INTEGER) {
      errno = 0;
      const long long n = std::strtoll(text.c_str(), &stop, 10);
      exact = !text.empty() && *stop == '\0' && errno == 0 && n == sqlite3_column_int64(ref, i);
    } else {
      const double d = std::strtod(text.c_str(), &stop);
      exact = !text.empty() && *stop == '\0' && d == sqlite3_column_double(ref, i);
    }
    // A floating column has room for every integer and double.
    if (precision == 0) FUZZ_CHECK(exact);
    return !exact;
  }
  const char* text = reinterpret_cast<const char*>(sqlite3_column_text(ref, i));
  const std::string value(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(ref, i)));
  if (kind == KIND_DATE) {
    if (is_fetched_date(got)) return false;
    // A value that is no date is never some other date: blanks, as NULL,
    // and told, unless it was empty text, which holds no date to lose.
    FUZZ_CHECK(got == std::string(cap, ' '));
    FUZZ_CHECK(no_date);
    const bool empty_text = storage == SQLITE_TEXT && value.find_first_not_of(' ') == std::string::npos;
    return !empty_text;
  }
  FUZZ_CHECK(got == padded(value, cap));
  // Described from the longest value: a character value always fits.
  if (kind == KIND_CHARACTER) FUZZ_CHECK(value.size() <= cap);
  return value.size() > cap;
}

// A value as a FIXED line shows it: its bytes, then the fill to the width.
std::string filled(const RowBatch& batch, int row, int i, uint16_t fetch_type, int32_t width) {
  const BatchValue& v = batch.value(row, i);
  const size_t n = v.length > 0 ? static_cast<size_t>(v.length) : 0;
  FUZZ_CHECK(n <= static_cast<size_t>(width));
  std::string out(n ? batch.bytes(v) : "", n);
  out.resize(static_cast<size_t>(width), fetch_type == FETCH_AS_RAW ? '\0' : ' ');
  return out;
}

// The row as FIXED's own row body writes it: each value to its first zero
// byte, blanks to its column's width, one line.
void check_fixed_line(const RowBatch& batch, int row, const SelectDescriptor& d) {
  static MemoryText line;
  line.clear();
  const bool ended_early = fixed_row(RowLayout{}, line.file(), batch, row);
  std::string want;
  bool zero_seen = false;
  for (int i = 0; i < d.N; i++) {
    const BatchValue& v = batch.value(row, i);
    const std::string value(v.length > 0 ? batch.bytes(v) : "", v.length > 0 ? static_cast<size_t>(v.length) : 0);
    const size_t zero = value.find('\0');
    zero_seen |= zero != std::string::npos;
    want += value.substr(0, zero);
    want.resize(want.size() + static_cast<size_t>(d.L[i]) - std::min(value.size(), zero), ' ');
  }
  want += '\n';
  FUZZ_CHECK(!line.failed() && std::string(line.data(), line.size()) == want);
  FUZZ_CHECK(ended_early == zero_seen);
}

void unload(int columns) {
  db_connect("fuzz/fuzz");
  // The open connection holds the file: its name goes at once, so that no
  // run, however it ends, leaves a database behind.
  ::unlink(database_path().c_str());
  FUZZ_CHECK(status_area.status_code == STATUS_OK);
  SelectDescriptor* descriptor = alloc_descriptor(MAX_SELECT_COLUMNS, COLUMN_NAME_LENGTH, 0);
  FUZZ_CHECK(descriptor != nullptr);
  SelectDescriptor& d = *descriptor;
  d.N = MAX_SELECT_COLUMNS;
  static const char kStatement[] = "SELECT * FROM t";
  db_prepare(kStatement);
  FUZZ_CHECK(status_area.status_code == STATUS_OK);
  db_open();
  FUZZ_CHECK(status_area.status_code == STATUS_OK);
  db_describe(d);
  FUZZ_CHECK(status_area.status_code == STATUS_OK);
  if (columns > MAX_SELECT_COLUMNS) {
    FUZZ_CHECK(d.F == -columns);
    free_descriptor(descriptor);
    db_commit_release();
    return;
  }
  FUZZ_CHECK(d.F == columns);
  d.N = d.F;

  std::vector<bool> null_permitted(static_cast<size_t>(d.N));
  for (int i = 0; i < d.N; i++) {
    FUZZ_CHECK(d.C[i] >= 0 && d.C[i] <= COLUMN_NAME_LENGTH);
    null_permitted[i] = split_null_flag(d.T[i]).null_permitted;
  }
  ColumnInfo info;
  take_fetch_types(d, info);
  const uint8_t* kind = info.described_type;
  const uint8_t* precision = info.described_precision;
  for (int i = 0; i < d.N; i++) {
    FUZZ_CHECK(kind[i] == KIND_CHARACTER || kind[i] == KIND_NUMBER || kind[i] == KIND_LONG ||
               kind[i] == KIND_ROWID || kind[i] == KIND_DATE || kind[i] == KIND_RAW || kind[i] == KIND_LONG_RAW);
    FUZZ_CHECK(d.L[i] >= 1);
  }

  sqlite3* reference = nullptr;
  FUZZ_CHECK(sqlite3_open(":memory:", &reference) == SQLITE_OK);
  FUZZ_CHECK(sqlite3_deserialize(reference, "main", image.data(), static_cast<sqlite3_int64>(image.size()),
                                 static_cast<sqlite3_int64>(image.size()), SQLITE_DESERIALIZE_READONLY) == SQLITE_OK);
  // table_xinfo, not table_info: a made-up type can make a generated column,
  // which only the former lists, and which SELECT * reads like any other.
  sqlite3_stmt* ref = nullptr;
  FUZZ_CHECK(sqlite3_prepare_v2(reference, "PRAGMA table_xinfo(t)", -1, &ref, nullptr) == SQLITE_OK);
  for (int i = 0; i < d.N; i++) {
    FUZZ_CHECK(sqlite3_step(ref) == SQLITE_ROW);
    FUZZ_CHECK(null_permitted[i] == (sqlite3_column_int(ref, 3) == 0));
    const std::string name = reinterpret_cast<const char*>(sqlite3_column_text(ref, 1));
    const size_t shown = name.size() < COLUMN_NAME_LENGTH ? name.size() : COLUMN_NAME_LENGTH;
    FUZZ_CHECK(static_cast<size_t>(d.C[i]) == shown && std::memcmp(d.S[i], name.data(), shown) == 0);
    FUZZ_CHECK(d.full_name[i] == name);
  }
  sqlite3_finalize(ref);
  FUZZ_CHECK(sqlite3_prepare_v2(reference, kStatement, -1, &ref, nullptr) == SQLITE_OK);

  RowBatch batch;
  for (int fetches = 0;; fetches++) {
    FUZZ_CHECK(fetches <= 8);
    db_fetch_rows(d, 0, batch);
    const int32_t status = status_area.status_code;
    FUZZ_CHECK(status == STATUS_OK || status == STATUS_NO_MORE_ROWS);
    for (int r = 0; r < batch.rows(); r++) {
      FUZZ_CHECK(sqlite3_step(ref) == SQLITE_ROW);
      bool cut = false;
      for (int i = 0; i < d.N; i++) {
        const std::string value = filled(batch, r, i, d.T[i], d.L[i]);
        cut |= check_value(ref, i, kind[i], precision[i], d.T[i], value.data(), d.L[i], batch.value(r, i).length);
      }
      FUZZ_CHECK(batch.row_cut(r) == cut);
      check_fixed_line(batch, r, d);
    }
    if (status == STATUS_NO_MORE_ROWS) {
      FUZZ_CHECK(sqlite3_step(ref) == SQLITE_DONE);
      break;
    }
  }
  // The end of the rows stays the end: fetching on does not start over.
  db_fetch_rows(d, 0, batch);
  FUZZ_CHECK(status_area.status_code == STATUS_NO_MORE_ROWS && batch.rows() == 0);

  sqlite3_finalize(ref);
  sqlite3_close(reference);
  free_descriptor(descriptor);
  db_close();
  FUZZ_CHECK(status_area.status_code == STATUS_OK);
  db_commit_release();
  FUZZ_CHECK(status_area.status_code == STATUS_OK);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  int columns = 0;
  if (build_database(in, columns)) unload(columns);
  return 0;
}
