// The embedded default: a SQLite database file, opened read-only so that an
// unload can never change it (the one connection that takes a WAL file's
// write lock is opened for writing, and writes nothing).  SQLite has no
// logins, so any name and password are accepted.
//
// SQLite columns carry only a declared type, so the described kinds come from
// that text (first match wins).  SQLite enforces no declared size, so the
// longest stored values are measured as well.

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "db/backend.h"
#include "db/quoted_names.h"
#include "db/sqlite_types.h"
#include "db/value_text.h"

namespace {

// The file a connection reads: the device and inode of the descriptor its
// main database file was opened on.  A name may lead to another file by the
// time a connection holds its lock (a file renamed over it while the run
// waited), and only the descriptor tells which file the lock and the rows
// are of.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool known = false;
};

bool same_file(const FileIdentity& a, const FileIdentity& b) {
  return a.known && b.known && a.device == b.device && a.inode == b.inode;
}

// A VFS over the default one that keeps a FileIdentity behind each main
// database file it opens.  The default VFS shows no descriptor, but makes
// every open() through its table of system calls: the one it makes for the
// file being opened, on this thread, is the descriptor the file is read by.
namespace watched {

constexpr const char* kName = "kestrel";
sqlite3_vfs* base = nullptr;
sqlite3_vfs vfs;
using OpenCall = int (*)(const char*, int, int);
OpenCall base_open = nullptr;
size_t identity_offset = 0;

struct Opening {
  const char* name = nullptr;
  FileIdentity* identity = nullptr;
};
thread_local Opening opening;

FileIdentity* identity_of(sqlite3_file* file) {
  return reinterpret_cast<FileIdentity*>(reinterpret_cast<char*>(file) + identity_offset);
}

int open_call(const char* path, int flags, int mode) {
  const int fd = base_open(path, flags, mode);
  if (fd >= 0 && opening.identity && std::strcmp(path, opening.name) == 0) {
    struct stat st;
    *opening.identity = ::fstat(fd, &st) == 0 ? FileIdentity{st.st_dev, st.st_ino, true} : FileIdentity{};
  }
  return fd;
}

int open_file(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  FileIdentity* identity = identity_of(file);
  *identity = FileIdentity{};
  // A descriptor kept from a connection closed earlier may be taken again
  // with no open() call: the identity then stays unknown.
  if (name && (flags & SQLITE_OPEN_MAIN_DB)) opening = Opening{name, identity};
  const int rc = base->xOpen(base, name, file, flags, out_flags);
  opening = Opening{};
  if (rc != SQLITE_OK) *identity = FileIdentity{};
  return rc;
}

int remove_file(sqlite3_vfs*, const char* name, int sync_dir) { return base->xDelete(base, name, sync_dir); }
int access_file(sqlite3_vfs*, const char* name, int flags, int* out) { return base->xAccess(base, name, flags, out); }
int full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return base->xFullPathname(base, name, size, out);
}
void* dl_open(sqlite3_vfs*, const char* name) { return base->xDlOpen(base, name); }
void dl_error(sqlite3_vfs*, int size, char* out) { base->xDlError(base, size, out); }
void (*dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) { return base->xDlSym(base, handle, symbol); }
void dl_close(sqlite3_vfs*, void* handle) { base->xDlClose(base, handle); }
int randomness(sqlite3_vfs*, int size, char* out) { return base->xRandomness(base, size, out); }
int sleep_for(sqlite3_vfs*, int microseconds) { return base->xSleep(base, microseconds); }
int current_time(sqlite3_vfs*, double* now) { return base->xCurrentTime(base, now); }
int last_error(sqlite3_vfs*, int size, char* out) { return base->xGetLastError(base, size, out); }
int current_time_int64(sqlite3_vfs*, sqlite3_int64* now) { return base->xCurrentTimeInt64(base, now); }

// Registers the VFS once; false where the default VFS cannot be watched,
// and then no connection's file is known.
bool install() {
  static const bool installed = [] {
    base = sqlite3_vfs_find(nullptr);
    if (!base || base->iVersion < 3 || !base->xGetSystemCall || !base->xSetSystemCall) return false;
    base_open = reinterpret_cast<OpenCall>(base->xGetSystemCall(base, "open"));
    if (!base_open) return false;
    vfs = sqlite3_vfs{};
    vfs.iVersion = 2;
    identity_offset = (static_cast<size_t>(base->szOsFile) + alignof(FileIdentity) - 1) / alignof(FileIdentity) *
                      alignof(FileIdentity);
    vfs.szOsFile = static_cast<int>(identity_offset + sizeof(FileIdentity));
    vfs.mxPathname = base->mxPathname;
    vfs.zName = kName;
    vfs.xOpen = open_file;
    vfs.xDelete = remove_file;
    vfs.xAccess = access_file;
    vfs.xFullPathname = full_pathname;
    vfs.xDlOpen = base->xDlOpen ? dl_open : nullptr;
    vfs.xDlError = base->xDlError ? dl_error : nullptr;
    vfs.xDlSym = base->xDlSym ? dl_sym : nullptr;
    vfs.xDlClose = base->xDlClose ? dl_close : nullptr;
    vfs.xRandomness = randomness;
    vfs.xSleep = sleep_for;
    vfs.xCurrentTime = current_time;
    vfs.xGetLastError = base->xGetLastError ? last_error : nullptr;
    vfs.xCurrentTimeInt64 = base->xCurrentTimeInt64 ? current_time_int64 : nullptr;
    if (base->xSetSystemCall(base, "open", reinterpret_cast<sqlite3_syscall_ptr>(open_call)) != SQLITE_OK)
      return false;
    if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) {
      base->xSetSystemCall(base, "open", reinterpret_cast<sqlite3_syscall_ptr>(base_open));
      return false;
    }
    return true;
  }();
  return installed;
}

// The file db's main database was opened on; unknown unless it was opened
// through the watched VFS by an open() of its own.
FileIdentity identity(sqlite3* db) {
  sqlite3_vfs* of = nullptr;
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_VFS_POINTER, &of) != SQLITE_OK || of != &vfs ||
      sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file || !file->pMethods)
    return FileIdentity{};
  return *identity_of(file);
}

// Opens path read-only (or for writing, never creating it), through the
// watched VFS where there is one.
int open_database(const char* path, sqlite3** db, bool for_writing = false) {
  const int access = for_writing ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
  return sqlite3_open_v2(path, db, access | SQLITE_OPEN_NOMUTEX, install() ? kName : nullptr);
}

}  // namespace watched

// How long a run waits for another process's write lock before it fails.
constexpr int kBusyWaitMilliseconds = 5000;

// Connections in a read transaction, each closed with it unless taken.
class Views {
 public:
  Views() = default;
  Views(const Views&) = delete;
  Views& operator=(const Views&) = delete;
  Views(Views&& other) noexcept : dbs_(std::move(other.dbs_)) { other.dbs_.clear(); }
  Views& operator=(Views&& other) noexcept {
    if (this != &other) {
      clear();
      dbs_ = std::move(other.dbs_);
      other.dbs_.clear();
    }
    return *this;
  }
  ~Views() { clear(); }

  void add(sqlite3* db) { dbs_.push_back(db); }
  size_t size() const { return dbs_.size(); }
  bool empty() const { return dbs_.empty(); }
  sqlite3* take(size_t k) { return std::exchange(dbs_[k], nullptr); }
  void clear() {
    for (sqlite3* db : dbs_) {
      if (!db) continue;
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_close_v2(db);
    }
    dbs_.clear();
  }

 private:
  std::vector<sqlite3*> dbs_;
};

// The write lock of a WAL database, held by a connection of its own that
// writes nothing: it only begins a write transaction and rolls it back.
class WriteLock {
 public:
  WriteLock() = default;
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  ~WriteLock() { release(); }

  // Takes the lock of the file `reference` is, waiting out a writer's
  // transaction as the run waits for one; false where it cannot be had.
  // A file or folder the run may not write is opened by no connection
  // for writing, and a -shm it may not write gives no write lock.
  bool take(const std::string& file, const FileIdentity& reference) {
    const size_t slash = file.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    if (::access(folder.c_str(), W_OK) != 0) return false;
    if (watched::open_database(file.c_str(), &db_, true) != SQLITE_OK || sqlite3_db_readonly(db_, "main") != 0 ||
        !same_file(watched::identity(db_), reference)) {
      release();
      return false;
    }
    // Closed while the run's other connections are open, it would not
    // checkpoint anyway; so that it never writes the file, it may not.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_busy_timeout(db_, kBusyWaitMilliseconds);
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      release();
      return false;
    }
    return true;
  }

  bool held() const { return db_ != nullptr; }

  void release() {
    if (!db_) return;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Begins a read transaction on db and takes its view now: a statement's
// first step, here over the schema table, is what takes it.
bool begin_view(sqlite3* db) {
  return sqlite3_exec(db, "BEGIN; SELECT 1 FROM sqlite_schema LIMIT 1", nullptr, nullptr, nullptr) == SQLITE_OK;
}

class SqliteBackend final : public Backend {
 public:
  explicit SqliteBackend(sqlite3* db) : db_(db) {}
  ~SqliteBackend() override {
    close_parts();
    waiting_.clear();
    sqlite3_finalize(stmt_);
    end_snapshot();
    sqlite3_close_v2(db_);
  }

  void prepare(std::string_view statement, StatusArea& status) override {
    close_parts();
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    statement_.assign(statement);
    // One read transaction from here to the end: the description, the width
    // pass and every row see the same database, however others change it.
    // Reading the schema table makes the transaction take its snapshot now,
    // before the statement is compiled against that schema.
    if (!in_snapshot_) {
      waiting_.clear();
      // A WAL file's further connections take their views now, all while
      // the write lock keeps every commit out; once they have, writers go
      // on and the views stay.  A later connection would see their commits.
      WriteLock lock;
      if (expected_parts_ >= 2 && may_split_in_wal()) lock.take(database_file, watched::identity(db_));
      if (!begin_view(db_)) return fail(status);
      in_snapshot_ = true;
      if (sqlite3_prepare_v2(db_, statement.data(), static_cast<int>(statement.size()), &stmt_, nullptr) != SQLITE_OK)
        return fail(status);
      if (lock.held()) waiting_ = views_beside(expected_parts_ - 1);
      return;
    }
    if (sqlite3_prepare_v2(db_, statement.data(), static_cast<int>(statement.size()), &stmt_, nullptr) != SQLITE_OK)
      fail(status);
  }

  void plan_parts(int most_parts) override { expected_parts_ = most_parts; }

  // From the first row again, in the same snapshot: the parts keep their
  // connections and locks, and start again at their first ranges.
  void open(StatusArea& status) override {
    if (!stmt_) return status_fail(status, -1, "no statement prepared");
    for (size_t k = 0; k < parts_.size(); k++) {
      sqlite3_reset(parts_[k].stmt);
      parts_[k].in_range = false;
      parts_[k].next_range = static_cast<int64_t>(k);
    }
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
      const char* declared = sqlite3_column_decltype(stmt_, i);
      describe_sqlite_type(classify_sqlite_type(declared ? declared : ""), c);
      kinds_[static_cast<size_t>(i)] = c.kind;
      c.nullable = !not_null(i);
      // SQLite keeps whatever it is given, so no declaration bounds a number.
      if (c.kind == KIND_NUMBER) number_width_[static_cast<size_t>(i)] = declared_number_width(c.precision, c.scale);
      else declared_[static_cast<size_t>(i)] = c.declared_size;
    }
  }

  // One aggregate query over every row of the statement.
  void longest_values(const std::vector<bool>& wanted, std::vector<int64_t>& longest, StatusArea& status) override {
    measure(db_, statement_, nullptr, wanted, longest, status);
  }

  // Part k measures its share of the rowids, a run of them from the first
  // on, on its own connection: the parts' shares cover every rowid.
  bool measures_in_parts() const override { return true; }

  void longest_in_part(int k, const std::vector<bool>& wanted, std::vector<int64_t>& longest,
                       StatusArea& status) override {
    if (parts_.empty()) return longest_values(wanted, longest, status);
    using Wide = unsigned __int128;
    const Wide count = parts_.size();
    const Wide share = (static_cast<Wide>(rowid_span_) + count - 1) / count;
    const Wide offset = static_cast<Wide>(k) * share;
    if (offset >= rowid_span_) return;
    const Wide end = offset + share < rowid_span_ ? offset + share : rowid_span_;
    const int64_t bounds[2] = {
        static_cast<int64_t>(static_cast<uint64_t>(first_rowid_) + static_cast<uint64_t>(offset)),
        static_cast<Wide>(k) + 1 == count ? INT64_MAX
                                          : static_cast<int64_t>(static_cast<uint64_t>(first_rowid_) +
                                                                 static_cast<uint64_t>(end - 1))};
    measure(parts_[static_cast<size_t>(k)].db, part_statement_, bounds, wanted, longest, status);
  }

  // One connection's width pass over the whole table is slower than the
  // rows read once into a local file, measured on the way (0.85x the time
  // on one core).  A table read in parts is measured in its parts instead:
  // four connections' passes cost less than the file's second read (FIXED
  // on 15 cores 1.4x COMMA's time against 1.6x).
  bool measures_by_reading() const override { return true; }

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
    for (int i = 0; i < static_cast<int>(kinds_.size()); i++) deliver(stmt_, row, i);
    return RowRead::ROW;
  }

  // A large table is read by several connections at once, each by ranges
  // of its rowids, where every connection can be shown to read the same
  // database: in a rollback journal, each takes its shared lock while this
  // connection still holds the one it took at PREPARE, so no write can
  // commit in between, and every lock is held to the end; in WAL, each
  // took its view at PREPARE while the write lock was held.  A WAL
  // database whose write lock could not be had, a table that is no plain
  // rowid table or is not scanned in rowid order, and a small one are read
  // by this connection alone, as is a table whose lock a writer's pending
  // commit withholds or whose file another connection cannot be shown to
  // open.  Rows read again from the start are read by the parts they were
  // read by.
  int start_reading(int most_parts, StatusArea& status) override {
    if (most_parts > kMostParts) most_parts = kMostParts;
    if (static_cast<int>(parts_.size()) > most_parts) close_parts();
    if (most_parts >= 2 && !done_ && parts_.empty()) start_parts(most_parts);
    (void)status;
    return parts_.empty() ? 1 : static_cast<int>(parts_.size());
  }

  RowRead read_part(int k, RowDelivery& row, StatusArea& status) override {
    if (parts_.empty()) return read_row(row, status);
    Part& part = parts_[static_cast<size_t>(k)];
    if (!part.in_range) {
      if (part.next_range >= range_count_) return RowRead::NO_MORE;
      // Offsets from the first rowid, in 128 bits so that none wraps; the
      // bounds are inclusive and the last range ends at INT64_MAX, so no
      // rowid is left out however the widths round.
      using Wide = unsigned __int128;
      const Wide offset = static_cast<Wide>(part.next_range) * range_width_;
      if (offset >= rowid_span_) {  // past the last rowid: nothing to read
        part.next_range += static_cast<int64_t>(parts_.size());
        return RowRead::PART_END;
      }
      const Wide end = offset + range_width_ < rowid_span_ ? offset + range_width_ : rowid_span_;
      const int64_t from = static_cast<int64_t>(static_cast<uint64_t>(first_rowid_) + static_cast<uint64_t>(offset));
      const int64_t to = part.next_range + 1 == range_count_
                             ? INT64_MAX
                             : static_cast<int64_t>(static_cast<uint64_t>(first_rowid_) + static_cast<uint64_t>(end - 1));
      sqlite3_reset(part.stmt);
      if (sqlite3_bind_int64(part.stmt, 1, from) != SQLITE_OK || sqlite3_bind_int64(part.stmt, 2, to) != SQLITE_OK) {
        fail(status, part.db);
        return RowRead::FAILED;
      }
      part.in_range = true;
    }
    const int rc = sqlite3_step(part.stmt);
    if (rc == SQLITE_DONE) {
      part.in_range = false;
      part.next_range += static_cast<int64_t>(parts_.size());
      return RowRead::PART_END;
    }
    if (rc != SQLITE_ROW) {
      fail(status, part.db);
      part.next_range = range_count_;
      return RowRead::FAILED;
    }
    for (int i = 0; i < static_cast<int>(kinds_.size()); i++) deliver(part.stmt, row, i);
    return RowRead::ROW;
  }

  // Safe from any thread: a step in progress ends with SQLITE_INTERRUPT.
  // A reader waits on no lock, every one it needs being held since the
  // snapshot began, only on its own work: a view that computes long.
  void cancel_reading(int k) override {
    sqlite3_interrupt(parts_.empty() ? db_ : parts_[static_cast<size_t>(k)].db);
  }

  void close(StatusArea& status) override {
    close_parts();
    waiting_.clear();
    if (sqlite3_finalize(stmt_) != SQLITE_OK) fail(status);
    stmt_ = nullptr;
  }

  // Nothing was ever written, so there is nothing to commit or roll back:
  // ending the transaction only lets the snapshot go.
  void commit_release(StatusArea&) override {
    close_parts();
    waiting_.clear();
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    end_snapshot();
  }
  void rollback(StatusArea&) override {}

 private:
  // The longest value of each wanted column, in the bytes its character
  // form takes (raw bytes for RAW), over the rows of `rows` on connection
  // db, the rowids from bounds[0] to bounds[1] where it takes them.  One
  // aggregate query over the same statement costs less than stepping it
  // through the column interface; the columns are renamed by position, so
  // no name taken from the table is put into SQL text.
  void measure(sqlite3* db, const std::string& rows, const int64_t* bounds, const std::vector<bool>& wanted,
               std::vector<int64_t>& longest, StatusArea& status) {
    const int count = sqlite3_column_count(stmt_);
    const std::string scan_name = rows_name(statement_);
    std::string sql = select_over_rows(rows, scan_name, static_cast<size_t>(count));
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
    if (sqlite3_create_function(db, "kestrel_number_length", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                number_length, nullptr, nullptr) != SQLITE_OK)
      return fail(status, db);
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &scan, nullptr) != SQLITE_OK ||
        (bounds && (sqlite3_bind_int64(scan, 1, bounds[0]) != SQLITE_OK ||
                    sqlite3_bind_int64(scan, 2, bounds[1]) != SQLITE_OK)) ||
        sqlite3_step(scan) != SQLITE_ROW) {
      fail(status, db);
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

  void fail(StatusArea& status, sqlite3* db = nullptr) {
    if (!db) db = db_;
    status_fail(status, -sqlite3_extended_errcode(db), sqlite3_errmsg(db));
  }

  struct Part {
    sqlite3* db = nullptr;  // this connection for part 0
    sqlite3_stmt* stmt = nullptr;
    int64_t next_range = 0;
    bool in_range = false;
  };

  // A range holds what a reader reads ahead of the fetching side, about
  // three batches: each reader then has its next range read by the time
  // the rows come to it, instead of waiting with a full ring while another
  // part's long range is handed over.
  static constexpr int64_t kRangeBytes = 3 * static_cast<int64_t>(RowBatch::kBatchBytes);
  static constexpr int64_t kMostRangeRowids = 3 * RowBatch::kBatchRows;
  static constexpr int64_t kLeastRangeRowids = 100;
  static constexpr int64_t kMostRanges = 1 << 22;
  // A database file smaller than this is read faster than parts are set up.
  static constexpr int64_t kSmallestSplitBytes = 16 << 20;
  // Connections past eight gave no more rows a second.
  static constexpr int kMostParts = 8;

  // The first of a single-row, single-column integer answer of sql on db.
  static bool query_int(sqlite3* db, const char* sql, int64_t& value) {
    sqlite3_stmt* q = nullptr;
    bool ok = sqlite3_prepare_v2(db, sql, -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW &&
              sqlite3_column_type(q, 0) == SQLITE_INTEGER;
    if (ok) value = sqlite3_column_int64(q, 0);
    sqlite3_finalize(q);
    return ok;
  }

  // Of the names SQLite knows the rowid by, one no column of stmt's
  // takes; empty when the columns take all three.
  static std::string rowid_name(sqlite3_stmt* stmt) {
    for (const char* name : {"_rowid_", "rowid", "oid"}) {
      bool taken = false;
      for (int i = 0; i < sqlite3_column_count(stmt); i++)
        taken |= sqlite3_stricmp(sqlite3_column_name(stmt, i), name) == 0;
      if (!taken) return name;
    }
    return {};
  }

  // The database's journal mode; empty where it cannot be read.
  std::string journal_mode() const {
    sqlite3_stmt* query = nullptr;
    std::string mode;
    if (sqlite3_prepare_v2(db_, "PRAGMA journal_mode", -1, &query, nullptr) == SQLITE_OK &&
        sqlite3_step(query) == SQLITE_ROW) {
      const char* m = reinterpret_cast<const char*>(sqlite3_column_text(query, 0));
      if (m) mode = m;
    }
    sqlite3_finalize(query);
    return mode;
  }

  // Before any view is taken: the file is in WAL and the checks of
  // start_parts that need no view hold, so that no run takes the write lock
  // for a table it never splits.  start_parts makes them again in the view.
  // Nothing here waits: a rollback file a writer holds locked is no WAL
  // file, and the run's wait for its lock is the one of its view.
  bool may_split_in_wal() const {
    sqlite3_busy_timeout(db_, 0);
    const bool may = wal_checks_hold();
    sqlite3_busy_timeout(db_, kBusyWaitMilliseconds);
    return may;
  }

  bool wal_checks_hold() const {
    int64_t pages = 0, page_size = 0;
    if (sqlite3_stricmp(journal_mode().c_str(), "wal") != 0 || !query_int(db_, "PRAGMA page_count", pages) ||
        !query_int(db_, "PRAGMA page_size", page_size) || pages * page_size < kSmallestSplitBytes)
      return false;
    sqlite3_stmt* stmt = nullptr;
    const bool named = sqlite3_prepare_v2(db_, statement_.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
                       !rowid_name(stmt).empty();
    sqlite3_finalize(stmt);
    return named && scanned_in_rowid_order();
  }

  // `count` further connections, each in a view of its own taken now, of
  // the file this one reads; none unless every one is.
  Views views_beside(int count) const {
    const FileIdentity reference = watched::identity(db_);
    Views views;
    for (int k = 0; k < count; k++) {
      sqlite3* db = nullptr;
      const bool ok = watched::open_database(database_file.c_str(), &db) == SQLITE_OK && begin_view(db) &&
                      same_file(watched::identity(db), reference);
      views.add(db);
      if (!ok) return Views{};
    }
    return views;
  }

  // The table is scanned in its rowid order by the plain statement: the
  // order the parts give their rows in.
  bool scanned_in_rowid_order() const {
    sqlite3_stmt* plan = nullptr;
    const std::string sql = "EXPLAIN QUERY PLAN " + statement_;
    int steps = 0;
    bool plain_scan = false;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &plan, nullptr) == SQLITE_OK) {
      while (sqlite3_step(plan) == SQLITE_ROW) {
        steps++;
        const char* detail = reinterpret_cast<const char*>(sqlite3_column_text(plan, 3));
        plain_scan = detail && std::strncmp(detail, "SCAN ", 5) == 0 && !std::strstr(detail, " USING ") &&
                     !std::strstr(detail, "VIRTUAL");
      }
    }
    sqlite3_finalize(plan);
    return steps == 1 && plain_scan;
  }

  void start_parts(int wanted) {
    // The connections that took this one's view at PREPARE: in WAL, the
    // only ones that can read it.  The ones not taken are closed here.
    Views waiting = std::move(waiting_);
    int64_t pages = 0, page_size = 0;
    if (!query_int(db_, "PRAGMA page_count", pages) || !query_int(db_, "PRAGMA page_size", page_size)) return;
    if (pages * page_size < kSmallestSplitBytes) return;
    if (waiting.empty()) {
      const std::string mode = journal_mode();
      if (mode.empty() || sqlite3_stricmp(mode.c_str(), "wal") == 0) return;
    } else if (static_cast<size_t>(wanted) > waiting.size() + 1) {
      wanted = static_cast<int>(waiting.size()) + 1;
    }
    const std::string rowid = rowid_name(stmt_);
    if (rowid.empty() || !scanned_in_rowid_order()) return;
    part_statement_ = statement_ + " WHERE " + rowid + " >= ?1 AND " + rowid + " <= ?2";
    const std::string& part_statement = part_statement_;
    // Each alone, so that SQLite reads them off the ends of the table's
    // b-tree instead of scanning it.
    const std::string from = statement_.substr(std::string_view("SELECT *").size());
    int64_t first = 0, last = 0;
    const bool have_bounds = query_int(db_, ("SELECT min(" + rowid + ")" + from).c_str(), first) &&
                             query_int(db_, ("SELECT max(" + rowid + ")" + from).c_str(), last);
    if (!have_bounds || last < first) return;
    const uint64_t span = static_cast<uint64_t>(last) - static_cast<uint64_t>(first) + 1;
    // The file's bytes a rowid stand for, however sparse the rowids.
    const uint64_t file_bytes = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
    const uint64_t per_rowid = span ? file_bytes / span + 1 : 1;
    uint64_t range_rowids = static_cast<uint64_t>(kRangeBytes) / per_rowid;
    if (range_rowids > static_cast<uint64_t>(kMostRangeRowids)) range_rowids = kMostRangeRowids;
    if (range_rowids < static_cast<uint64_t>(kLeastRangeRowids)) range_rowids = kLeastRangeRowids;
    // Four ranges a part at least, so that the parts end together: a table
    // too small for every part wanted is read by as many as it has room for.
    if (span / range_rowids / 4 < static_cast<uint64_t>(wanted)) wanted = static_cast<int>(span / range_rowids / 4);
    if (wanted < 2) return;
    // No more ranges than the file has pages: every range costs a seek,
    // empty or not, and rowids far apart would otherwise make millions of
    // empty ones.
    uint64_t ranges = span / range_rowids;
    if (ranges > static_cast<uint64_t>(pages)) ranges = static_cast<uint64_t>(pages);
    if (ranges > kMostRanges) ranges = kMostRanges;
    const uint64_t width = span / ranges + (span % ranges != 0);
    // The file this connection holds its lock on and reads, whatever its
    // name leads to now: the one every part must read.
    const FileIdentity reference = watched::identity(db_);
    if (!reference.known) return;
    std::vector<Part> parts(static_cast<size_t>(wanted));
    bool ok = sqlite3_prepare_v2(db_, part_statement.c_str(), -1, &parts[0].stmt, nullptr) == SQLITE_OK;
    parts[0].db = db_;
    for (size_t k = 1; ok && k < parts.size(); k++) {
      if (!waiting.empty()) {
        parts[k].db = waiting.take(k - 1);
      } else {
        // No busy wait: a writer's pending commit holds new locks off, and
        // it waits for this run's lock in turn.  The part opens the file
        // by its name, which another file may have been renamed over since.
        ok = watched::open_database(database_file.c_str(), &parts[k].db) == SQLITE_OK && begin_view(parts[k].db) &&
             same_file(watched::identity(parts[k].db), reference);
      }
      ok = ok && sqlite3_prepare_v2(parts[k].db, part_statement.c_str(), -1, &parts[k].stmt, nullptr) == SQLITE_OK;
    }
    parts_ = std::move(parts);
    if (!ok) return close_parts();
    first_rowid_ = first;
    range_width_ = width;
    rowid_span_ = span;
    range_count_ = static_cast<int64_t>(ranges);
    for (size_t k = 0; k < parts_.size(); k++) parts_[k].next_range = static_cast<int64_t>(k);
  }

  void close_parts() {
    for (size_t k = 0; k < parts_.size(); k++) {
      sqlite3_finalize(parts_[k].stmt);
      if (k > 0 && parts_[k].db) {
        sqlite3_exec(parts_[k].db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close_v2(parts_[k].db);
      }
    }
    parts_.clear();
  }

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
  void deliver(sqlite3_stmt* stmt, RowDelivery& row, int i) {
    sqlite3_value* value = sqlite3_column_value(stmt, i);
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
        return row.held_bytes(i, bytes, static_cast<size_t>(sqlite3_value_bytes(value)));
      }
      default:
        break;
    }
    // SQLite keeps the value until the statement steps again.
    const char* t = reinterpret_cast<const char*>(sqlite3_value_text(value));
    row.held_text(i, t, static_cast<size_t>(sqlite3_value_bytes(value)));
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  std::string statement_;
  bool done_ = false;
  bool in_snapshot_ = false;
  std::vector<ColumnKind> kinds_;
  std::vector<int> declared_;
  std::vector<int> number_width_;
  std::vector<Part> parts_;
  // Connections in this one's view, opened at PREPARE for parts to come.
  Views waiting_;
  int expected_parts_ = 1;
  std::string part_statement_;  // the statement over a range of rowids, ?1 to ?2
  int64_t first_rowid_ = 0;
  uint64_t range_width_ = 0;
  uint64_t rowid_span_ = 0;  // last - first + 1
  int64_t range_count_ = 0;
};

// The reason first: the message is cut to its room, and a long path would
// leave none for it.
void cannot_open(StatusArea& status, const std::string& file, int system_error) {
  status_fail(status, -14,
              std::string("SQLite database cannot be opened: ") + std::strerror(system_error) + ": " + file);
}

}  // namespace

std::unique_ptr<Backend> sqlite_connect(std::string_view path, const Login&, StatusArea& status) {
  const std::string file(path);
  struct stat st;
  if (file.empty() || ::stat(file.c_str(), &st) != 0) {
    // A file that is there but may not be reached (a folder on its path the
    // user cannot enter) is no missing file: the system says why.
    if (file.empty() || errno == ENOENT)
      status_fail(status, -14, "SQLite database not found: " + file);
    else
      cannot_open(status, file, errno);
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
  const int rc = watched::open_database(file.c_str(), &db);
  if (rc != SQLITE_OK) {
    const int system_error = db ? sqlite3_system_errno(db) : 0;
    if ((rc & 0xff) == SQLITE_CANTOPEN && system_error != 0)
      cannot_open(status, file, system_error);
    else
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
