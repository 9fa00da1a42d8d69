// MariaDB (and MySQL) through MariaDB's own client library.  Rows are read
// with mysql_use_result, one at a time off the connection: memory stays flat
// whatever the table's size, where MariaDB's ODBC driver before 3.1.17 reads
// the whole result first.
//
// Everything is read in one read-only repeatable-read transaction started
// with a consistent snapshot, so the widths measured before the first row
// hold for every row.  A large InnoDB table is read by several connections
// at once, each in a snapshot of its own begun while one lock keeps the
// table's writers out, so that all of them see the same rows.  Values come
// in their text form, in utf8mb4.

#include <fcntl.h>
#include <errmsg.h>
#include <mysql.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "db/backend.h"
#include "db/client_library.h"
#include "db/engine_transactions.h"
#include "db/network_settings.h"
#include "db/quoted_names.h"
#include "db/server_answer.h"
#include "db/target.h"
#include "db/value_text.h"

namespace {

// The binary character set: a string or BLOB column of it holds bytes.
constexpr unsigned kBinaryCharset = 63;
// ER_PARSE_ERROR: the server does not know a statement's syntax.
constexpr unsigned kParseError = 1064;

// How a column's values are taken and measured.
enum class Form : uint8_t { kText, kFloating, kDate, kBytes, kBit };

// "42S02 Table 'db.t' doesn't exist", and a status of its own for each error.
void fail_from(MYSQL* mysql, StatusArea& status) {
  const unsigned number = mysql_errno(mysql);
  const char* state = mysql_sqlstate(mysql);
  std::string message = std::string(state && *state ? state : "HY000") + " " + single_line(mysql_error(mysql));
  status_fail(status, number ? -static_cast<int32_t>(number) : -1, message);
}

bool run(MYSQL* mysql, const std::string& sql) { return mysql_real_query(mysql, sql.data(), sql.size()) == 0; }

// The whole answer of sql, or null where the server refused it.
MYSQL_RES* answer(MYSQL* mysql, const std::string& sql) { return run(mysql, sql) ? mysql_store_result(mysql) : nullptr; }

// The columns of an answer, by name: -1 for one it lacks.
int column_of(MYSQL_RES* res, const char* name) {
  const MYSQL_FIELD* fields = mysql_fetch_fields(res);
  for (unsigned i = 0; i < mysql_num_fields(res); i++)
    if (std::strcmp(fields[i].name, name) == 0) return static_cast<int>(i);
  return -1;
}

bool same_text(const char* value, const char* text) { return value && std::strcmp(value, text) == 0; }

// Key values are integers of up to 64 bits, signed or not: their ranges are
// worked out in 128, so that none wraps.
using KeyValue = __int128;

bool parse_key(const char* text, bool is_unsigned, KeyValue& value) {
  if (!text) return false;
  const char* end = text + std::strlen(text);
  if (is_unsigned) {
    uint64_t v = 0;
    const auto [at, ec] = std::from_chars(text, end, v);
    value = v;
    return ec == std::errc() && at == end;
  }
  int64_t v = 0;
  const auto [at, ec] = std::from_chars(text, end, v);
  value = v;
  return ec == std::errc() && at == end;
}

std::string key_text(KeyValue value) {
  const bool negative = value < 0;
  unsigned __int128 magnitude = negative ? 0 - static_cast<unsigned __int128>(value) : static_cast<unsigned __int128>(value);
  std::string digits;
  do {
    digits += static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  } while (magnitude);
  if (negative) digits += '-';
  return std::string(digits.rbegin(), digits.rend());
}


// A connection with the session every connection of a run has, or null
// with the status failed.
MYSQL* open_connection(const MariadbAddress& address, const std::string& user, const char* password,
                       StatusArea& status);

// A descriptor of the connection's socket that is the program's own, so
// that another thread can shut the socket down without reading the
// library's state, and never a descriptor the library closed and the
// system gave to another file; -1 where none can be had.
int own_socket(MYSQL* mysql) { return fcntl(mysql_get_socket(mysql), F_DUPFD_CLOEXEC, 0); }

constexpr const char* kSnapshot = "START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY";

class MariadbBackend final : public FetchingBackend {
 public:
  // The server, name and password are kept for the connections of a
  // table read in parts.
  MariadbBackend(MYSQL* mysql, MariadbAddress address, std::string user, std::string_view password)
      : mysql_(mysql),
        socket_(own_socket(mysql)),
        address_(std::move(address)),
        user_(std::move(user)),
        password_(std::make_unique<WipedCopy>(password)) {}
  ~MariadbBackend() override {
    stop_rows();
    close_parts();
    mysql_free_result(described_);
    mysql_close(mysql_);
    if (socket_ >= 0) ::close(socket_);
  }

  void plan_parts(int most_parts) override { planned_parts_ = most_parts; }

  // The statement is run once with no rows wanted, which checks it (the
  // table, the privileges) where the program expects it to be prepared and
  // gives its columns.
  void prepare(std::string_view statement, StatusArea& status) override {
    stop_rows();
    close_parts();
    statement_ = rows_statement_ = with_quoted_names(statement, '"');
    if (!in_transaction_ && !locked_) {
      if (planned_parts_ >= 2) begin_parts(status);
      if (status.status_code != STATUS_OK) return;
      if (!in_transaction_) {
        if (!command(kSnapshot, status)) return;
        in_transaction_ = true;
      }
    }
    mysql_free_result(described_);
    described_ = nullptr;
    if (!command((statement_ + " LIMIT 0").c_str(), status)) return;
    described_ = mysql_store_result(mysql_);
    if (!described_) fail_from(mysql_, status);
  }

  // The rows are only sent for at the first FETCH: the width query must
  // run before them on the one connection.
  void open(StatusArea& status) override {
    if (!described_) return status_fail(status, -1, "no statement prepared");
    stop_rows();
    for (size_t k = 0; k < parts_.size(); k++) stop_part(k);
    done_ = false;
  }

  void describe(std::vector<ColumnDescription>& columns, int capacity, int& count, StatusArea& status) override {
    if (!described_) return status_fail(status, -1, "no statement prepared");
    count = static_cast<int>(mysql_num_fields(described_));
    const MYSQL_FIELD* fields = mysql_fetch_fields(described_);
    const int described = count > capacity ? capacity : count;
    columns.assign(static_cast<size_t>(described), ColumnDescription{});
    forms_.assign(static_cast<size_t>(described), Form::kText);
    for (int i = 0; i < described; i++)
      describe_column(fields[i], columns[static_cast<size_t>(i)], forms_[static_cast<size_t>(i)]);
    rows_statement_ = exact_floats(fields, count);
  }

  // The server would scan the table twice, and an engine without
  // transactions could show the second scan other rows: the rows are read
  // once, into a local file, and measured there (measured 1.5x faster on
  // InnoDB, the same on MyISAM, with no lock on the table).  A table read
  // in parts is measured in its parts instead, every connection in the one
  // view: their aggregates together cost less than the file's second read.
  bool measures_by_reading() const override { return true; }

  bool measures_in_parts() const override { return parts_.size() >= 2; }

  void longest_values(const std::vector<bool>& wanted, std::vector<int64_t>& longest, StatusArea& status) override {
    // A table of an engine without transactions has no snapshot: the widths
    // and the rows are one view only while writers are kept out, or when
    // both come from one read of the rows.
    if (!transactional(status)) {
      if (status.status_code != STATUS_OK) return;
      const bool locked = lock_table(status);
      if (status.status_code != STATUS_OK) return;
      if (!locked) return measure_stored_rows(wanted, longest, status);
    }
    measure(mysql_, "", wanted, longest, status);
  }

  // Connection k measures a run of the ranges, from its share's first on, by the
  // clustered key: the parts' runs cover every range.
  void longest_in_part(int k, const std::vector<bool>& wanted, std::vector<int64_t>& longest,
                       StatusArea& status) override {
    if (parts_.size() < 2) return longest_values(wanted, longest, status);
    const int64_t count = static_cast<int64_t>(parts_.size());
    const int64_t share = split_.ranges / count + (split_.ranges % count != 0);
    const int64_t from = k * share;
    if (from >= split_.ranges) return;
    const int64_t to = std::min(from + share, split_.ranges);
    std::string where;
    if (from > 0) where = split_.key + " >= " + key_text(split_.first + static_cast<KeyValue>(from) * split_.width);
    if (to < split_.ranges) {
      where += where.empty() ? "" : " AND ";
      where += split_.key + " < " + key_text(split_.first + static_cast<KeyValue>(to) * split_.width);
    }
    measure(parts_[static_cast<size_t>(k)]->mysql, where.empty() ? "" : " WHERE " + where, wanted, longest, status);
  }

  // One row as FETCH once took it: 1403 at the end.
  void fetch_row(RowDelivery& row, StatusArea& status) override {
    if (done_) {
      status.status_code = STATUS_NO_MORE_ROWS;
      return;
    }
    if (stored_) return fetch_stored(row, status);
    if (!rows_) {
      if (!query_rows() || !(rows_ = mysql_use_result(mysql_))) {
        done_ = true;
        return fail_from(mysql_, status);
      }
      // The rows must have the columns the statement was described with,
      // or values would be read past the row.
      if (!answer_has_columns(mysql_num_fields(rows_), static_cast<int64_t>(forms_.size()), status)) {
        stop_rows();
        return;
      }
    }
    const MYSQL_ROW values = mysql_fetch_row(rows_);
    if (!values) {
      done_ = true;
      if (mysql_errno(mysql_) != 0) {
        fail_from(mysql_, status);
        // The connection is gone or out of step; nothing more is read on it.
        broken_ = true;
      } else {
        status.status_code = STATUS_NO_MORE_ROWS;
      }
      mysql_free_result(rows_);
      rows_ = nullptr;
      return;
    }
    const unsigned long* lengths = mysql_fetch_lengths(rows_);
    for (int i = 0; i < static_cast<int>(forms_.size()); i++) deliver(values[i], lengths[i], i, row);
  }

  // Rows are read ahead only where a reader can be freed.
  bool reads_ahead() const override { return socket_ >= 0; }

  // The parts set up at PREPARE, as many as are wanted now; one connection
  // where they were not, or where a part cannot read again from the start.
  int start_reading(int most_parts, StatusArea&) override {
    bool usable = parts_.size() >= 2 && most_parts >= 2 && !done_;
    for (const std::unique_ptr<Part>& part : parts_) usable = usable && !part->broken && !part->rows;
    if (!usable) {
      close_parts();
      return 1;
    }
    while (parts_.size() > static_cast<size_t>(most_parts)) close_part(parts_.size() - 1);
    for (size_t k = 0; k < parts_.size(); k++) {
      parts_[k]->next_range = static_cast<int64_t>(k);
      parts_[k]->state = PartState::kIdle;
    }
    return static_cast<int>(parts_.size());
  }

  RowRead read_part(int k, RowDelivery& row, StatusArea& status) override {
    if (parts_.empty()) return read_row(row, status);
    Part& part = *parts_[static_cast<size_t>(k)];
    if (!part.rows) {
      if (part.next_range >= split_.ranges) return RowRead::NO_MORE;
      // Given up while idle: its connection is whole, and stays so.
      PartState idle = PartState::kIdle;
      if (!part.state.compare_exchange_strong(idle, PartState::kReading)) {
        status_fail(status, -1, "HY008 the reading was given up");
        return RowRead::FAILED;
      }
      if (!run(part.mysql, range_statement(part.next_range)) || !(part.rows = mysql_use_result(part.mysql))) {
        fail_from(part.mysql, status);
        return part_failed(part);
      }
      if (!answer_has_columns(mysql_num_fields(part.rows), static_cast<int64_t>(forms_.size()), status)) {
        stop_part(static_cast<size_t>(k));
        return part_failed(part);
      }
    }
    const MYSQL_ROW values = mysql_fetch_row(part.rows);
    if (!values) {
      const bool failed = mysql_errno(part.mysql) != 0;
      if (failed) fail_from(part.mysql, status);
      mysql_free_result(part.rows);
      part.rows = nullptr;
      if (failed) return part_failed(part);
      // A cancel that came while the range was read shut its socket.
      PartState reading = PartState::kReading;
      if (!part.state.compare_exchange_strong(reading, PartState::kIdle)) part.broken = true;
      part.next_range += static_cast<int64_t>(parts_.size());
      return RowRead::PART_END;
    }
    const unsigned long* lengths = mysql_fetch_lengths(part.rows);
    for (int i = 0; i < static_cast<int>(forms_.size()); i++) deliver(values[i], lengths[i], i, row);
    return RowRead::ROW;
  }

  // The library has no cancel that is safe while another thread waits in
  // it.  Shutting the socket down ends that wait: the fetch fails and the
  // reader ends, and the server gives up the query, as in stop_rows.  A
  // part between its ranges waits on nothing: its connection is left whole,
  // to be closed, not cut off, at the end of the run.
  void cancel_reading(int k) override {
    const size_t part = static_cast<size_t>(k);
    if (part < parts_.size()) {
      if (parts_[part]->state.exchange(PartState::kCancelled) != PartState::kReading) return;
      if (part > 0) {
        shutdown(parts_[part]->socket, SHUT_RDWR);
        return;
      }
    }
    shutdown(socket_, SHUT_RDWR);
    cancelled_.store(true, std::memory_order_relaxed);
  }

  void close(StatusArea&) override {
    stop_rows();
    close_parts();
  }

  // Whether the described table's engine keeps transactions: a view, or a
  // table the server does not list, counts as one that does.
  bool transactional(StatusArea& status) {
    const MYSQL_FIELD* field = mysql_num_fields(described_) ? mysql_fetch_field_direct(described_, 0) : nullptr;
    if (!field || !field->db || !field->org_table || !*field->org_table) return true;
    // The names go into the query as hexadecimal literals, so nothing in
    // them is read as SQL.
    const std::string sql = engine_transactions_query(hex_literal(std::string_view(field->db, field->db_length)),
                                                      std::string_view(field->org_table, field->org_table_length));
    if (!command(sql.c_str(), status)) return false;
    MYSQL_RES* res = mysql_store_result(mysql_);
    if (!res) {
      fail_from(mysql_, status);
      return false;
    }
    const MYSQL_ROW row = mysql_num_fields(res) == 1 ? mysql_fetch_row(res) : nullptr;
    const bool keeps = !row || !row[0] || std::strcmp(row[0], "NO") != 0;
    mysql_free_result(res);
    return keeps;
  }

  // As the usual dump tools do for such engines: a read lock on the table
  // for the rest of the run.  The snapshot's transaction ends first, as
  // LOCK TABLES would end it.  False when the server refuses the lock (no
  // LOCK TABLES privilege).
  bool lock_table(StatusArea& status) {
    StatusArea ignored;
    if (in_transaction_ && !command("COMMIT", status)) return false;
    in_transaction_ = false;
    const std::string sql = "LOCK TABLES " + statement_.substr(std::string_view("SELECT * FROM ").size()) + " READ";
    if (!command(sql.c_str(), ignored)) return false;
    locked_ = true;
    return true;
  }

  // Sends the statement of the rows, its floats read exactly.  A server
  // without common tables (MySQL before 8.0) reads its floats as their six
  // digits, as it always did.
  bool query_rows() {
    bool failed = mysql_real_query(mysql_, rows_statement_.data(), rows_statement_.size()) != 0;
    if (failed && mysql_errno(mysql_) == kParseError && rows_statement_ != statement_) {
      rows_statement_ = statement_;
      failed = mysql_real_query(mysql_, statement_.data(), statement_.size()) != 0;
    }
    return !failed;
  }

  // Where no lock can be had, the rows are read once into memory, measured
  // there and delivered from there.
  void measure_stored_rows(const std::vector<bool>& wanted, std::vector<int64_t>& longest, StatusArea& status) {
    if (!query_rows()) return fail_from(mysql_, status);
    rows_ = mysql_store_result(mysql_);
    if (!rows_) return fail_from(mysql_, status);
    stored_ = true;
    if (!answer_has_columns(mysql_num_fields(rows_), static_cast<int64_t>(forms_.size()), status)) return;
    for (size_t i = 0; i < wanted.size(); i++)
      if (wanted[i]) longest[i] = 0;
    while (const MYSQL_ROW values = mysql_fetch_row(rows_)) {
      const unsigned long* lengths = mysql_fetch_lengths(rows_);
      for (size_t i = 0; i < wanted.size(); i++)
        if (wanted[i] && values[i]) longest[i] = std::max(longest[i], static_cast<int64_t>(lengths[i]));
    }
    mysql_data_seek(rows_, 0);
  }

  void fetch_stored(RowDelivery& row, StatusArea& status) {
    const MYSQL_ROW values = mysql_fetch_row(rows_);
    if (!values) {
      done_ = true;
      status.status_code = STATUS_NO_MORE_ROWS;
      return;
    }
    const unsigned long* lengths = mysql_fetch_lengths(rows_);
    for (int i = 0; i < static_cast<int>(forms_.size()); i++) deliver(values[i], lengths[i], i, row);
  }

  // Only read: ending the transaction lets the snapshot go.
  void commit_release(StatusArea& status) override { end_transaction("COMMIT", status); }
  void rollback(StatusArea& status) override { end_transaction("ROLLBACK", status); }

 private:
  // Whether a part's reader is on the wire (from a range's statement to
  // its last row), which a cancel from another thread must know.
  enum class PartState : uint8_t { kIdle, kReading, kCancelled };

  // One connection of a table read in parts: it reads every parts_.size()-th
  // range of the clustered key, from its first on, in a thread of its own.
  // The first is the program's own connection.
  struct Part {
    MYSQL* mysql = nullptr;
    int socket = -1;  // the program's own descriptor of its socket
    MYSQL_RES* rows = nullptr;  // the range being read
    int64_t next_range = 0;
    bool broken = false;
    std::atomic<PartState> state = PartState::kIdle;
  };

  // How a table is split: the statement of a range up to its bounds, the
  // key's first column by position and the order of the whole key.
  struct Split {
    std::string prefix;
    std::string key;
    std::string order;
    KeyValue first = 0;
    KeyValue width = 1;
    int64_t ranges = 0;
  };

  // A range holds what a reader reads ahead of the fetching side, about
  // three batches, so each has its next range read by the time the rows
  // come to it.
  static constexpr int64_t kRangeRows = 3 * RowBatch::kBatchRows;
  static constexpr int64_t kMostRanges = 1 << 20;
  // A table of fewer ranges of rows is read sooner than the connections
  // are set up.
  static constexpr int64_t kLeastRanges = 16;

  RowRead part_failed(Part& part) {
    part.next_range = split_.ranges;
    part.broken = true;
    if (&part == parts_.front().get()) broken_ = true;
    return RowRead::FAILED;
  }

  // A range left unread would be read to its end first: its socket is shut
  // instead, and the connection is fit for nothing more.
  void stop_part(size_t k) {
    Part& part = *parts_[k];
    if (!part.rows) return;
    shutdown(part.socket, SHUT_RDWR);
    mysql_free_result(part.rows);
    part.rows = nullptr;
    part.broken = true;
    if (k == 0) broken_ = true;
  }

  void close_part(size_t k) {
    stop_part(k);
    if (k > 0) {
      mysql_close(parts_[k]->mysql);
      if (parts_[k]->socket >= 0) ::close(parts_[k]->socket);
    }
    parts_.erase(parts_.begin() + static_cast<std::ptrdiff_t>(k));
  }

  // The further connections go; the program's own stays, its range ended.
  void close_parts() {
    while (!parts_.empty()) close_part(parts_.size() - 1);
  }

  std::string range_statement(int64_t range) const {
    const KeyValue from = split_.first + static_cast<KeyValue>(range) * split_.width;
    std::string where;
    if (range > 0) where = split_.key + " >= " + key_text(from);
    if (range + 1 < split_.ranges) where += (where.empty() ? "" : " AND ") + split_.key + " < " + key_text(from + split_.width);
    return split_.prefix + where + split_.order;
  }

  // Where the table can be read in parts, the further connections log on,
  // one more takes LOCK TABLES ... READ, and every connection begins its
  // snapshot while that lock keeps the table's writers out, so that no
  // writer commits to it between any two of them; the table is checked
  // again under the lock, each part reads it once over no rows (which holds
  // its name to that table until the run ends), and the lock goes.  Writers
  // wait for those few statements only.  Anything refused on the way (a
  // privilege, a lock not had within a second, a setting) means one
  // connection, with the status untouched; the program's own snapshot
  // refused is the failure it would be without parts.
  void begin_parts(StatusArea& status) {
    Split split;
    // Before any connection is made: most tables stop here.
    if (!find_split(split) || socket_ < 0) return;
    const KeptSigpipe kept_sigpipe;
    StatusArea ignored;
    MYSQL* lock = open_connection(address_, user_, password_->c_str(), ignored);
    if (!lock) return;
    std::vector<std::unique_ptr<Part>> parts;
    bool ok = run(lock, "SET SESSION lock_wait_timeout = 1");
    for (int k = 1; ok && k < planned_parts_; k++) {
      auto part = std::make_unique<Part>();
      part->mysql = open_connection(address_, user_, password_->c_str(), ignored);
      if (!part->mysql) break;
      part->socket = own_socket(part->mysql);
      parts.push_back(std::move(part));
      Part& p = *parts.back();
      // A part waits idle between its ranges while the others are read,
      // which a server's idle timeouts must not end (MySQL has only the
      // first); it waits for no lock after the one check under the lock.
      ok = p.socket >= 0 && run(p.mysql, "SET SESSION lock_wait_timeout = 1, wait_timeout = 31536000");
      if (ok) run(p.mysql, "SET SESSION idle_transaction_timeout = 0, idle_readonly_transaction_timeout = 0");
    }
    ok = ok && static_cast<int>(parts.size()) + 1 == planned_parts_;
    // The program's own connection waits no longer for a lock while the
    // table is locked: a DDL statement queued behind the lock would hold it.
    std::string wait;
    if (ok) {
      MYSQL_RES* res = answer(mysql_, "SELECT @@SESSION.lock_wait_timeout");
      const MYSQL_ROW row = res && mysql_num_fields(res) == 1 ? mysql_fetch_row(res) : nullptr;
      KeyValue seconds = 0;
      ok = row && parse_key(row[0], true, seconds);
      if (ok) wait = key_text(seconds);
      mysql_free_result(res);
    }
    ok = ok && run(mysql_, "SET SESSION lock_wait_timeout = 1") &&
         run(lock, "LOCK TABLES " + statement_.substr(std::string_view("SELECT * FROM ").size()) + " READ");
    if (ok) {
      if (!command(kSnapshot, status)) {
        ok = false;
      } else {
        in_transaction_ = true;
        for (std::unique_ptr<Part>& part : parts) ok = ok && run(part->mysql, kSnapshot);
        ok = ok && find_split(split) && same_columns(mysql_, parts, split);
      }
    }
    mysql_close(lock);
    if (!wait.empty() && !run(mysql_, "SET SESSION lock_wait_timeout = " + wait) && status.status_code == STATUS_OK)
      fail_from(mysql_, status);
    if (!ok || status.status_code != STATUS_OK) {
      for (std::unique_ptr<Part>& part : parts) {
        mysql_close(part->mysql);
        if (part->socket >= 0) ::close(part->socket);
      }
      return;
    }
    parts_.push_back(std::make_unique<Part>());
    parts_.back()->mysql = mysql_;
    parts_.back()->socket = socket_;
    for (std::unique_ptr<Part>& part : parts) parts_.push_back(std::move(part));
    split_ = std::move(split);
  }

  // Every part's statement over no rows has the columns the program's own
  // has: the same table, as it was when the lock was taken.
  bool same_columns(MYSQL* own, const std::vector<std::unique_ptr<Part>>& parts, const Split& split) {
    const std::string none = split.prefix + split.key + " < " + key_text(split.first) + split.order;
    MYSQL_RES* reference = answer(own, none);
    bool same = reference != nullptr;
    for (const std::unique_ptr<Part>& part : parts) {
      MYSQL_RES* res = same ? answer(part->mysql, none) : nullptr;
      same = res && mysql_num_fields(res) == mysql_num_fields(reference);
      for (unsigned i = 0; same && i < mysql_num_fields(res); i++) {
        const MYSQL_FIELD& a = *mysql_fetch_field_direct(res, i);
        const MYSQL_FIELD& b = *mysql_fetch_field_direct(reference, i);
        same = a.type == b.type && a.length == b.length && a.decimals == b.decimals && a.charsetnr == b.charsetnr &&
               a.flags == b.flags;
      }
      mysql_free_result(res);
    }
    mysql_free_result(reference);
    return same;
  }

  // Whether the statement's table can be read in parts, and how: a base
  // InnoDB table, not partitioned, whose clustered index (its primary key,
  // or the first unique index of columns that are all NOT NULL, as InnoDB
  // takes it) starts with an integer column among the statement's, that
  // one connection's plan scans in that index's order, large enough for
  // several ranges to each connection.  Each range is read by the key's
  // first column in the order of the whole key, which is that scan's.
  // Bounds come from the key's smallest and largest values; every bound in
  // SQL text is an integer made here, every column named by its position.
  bool find_split(Split& split) {
    MYSQL_RES* described = answer(mysql_, statement_ + " LIMIT 0");
    const bool found = described && find_split(described, split);
    mysql_free_result(described);
    return found;
  }

  bool find_split(MYSQL_RES* described, Split& split) {
    const unsigned count = mysql_num_fields(described);
    const MYSQL_FIELD* fields = mysql_fetch_fields(described);
    if (count == 0 || !fields[0].db || !fields[0].org_table || !*fields[0].org_table) return false;
    const std::string_view db(fields[0].db, fields[0].db_length), table(fields[0].org_table, fields[0].org_table_length);
    // Every column from the one table the statement names, by its own name
    // (a view's columns may come from its table).
    for (unsigned i = 0; i < count; i++)
      if (!fields[i].db || !fields[i].org_table || !fields[i].table ||
          std::string_view(fields[i].db, fields[i].db_length) != db ||
          std::string_view(fields[i].org_table, fields[i].org_table_length) != table ||
          std::string_view(fields[i].table, fields[i].table_length) != table)
        return false;
    // The names go into the queries as hexadecimal literals, so nothing in
    // them is read as SQL.
    const std::string where = " WHERE TABLE_SCHEMA = " + hex_literal(db) + " AND TABLE_NAME = " + hex_literal(table);
    MYSQL_RES* res = answer(mysql_, "SELECT ENGINE, TABLE_TYPE, CREATE_OPTIONS FROM information_schema.TABLES" + where);
    MYSQL_ROW row = res && mysql_num_fields(res) == 3 && mysql_num_rows(res) == 1 ? mysql_fetch_row(res) : nullptr;
    const bool innodb = row && row[0] && strcasecmp(row[0], "InnoDB") == 0 && same_text(row[1], "BASE TABLE") &&
                        !(row[2] && std::strstr(row[2], "partitioned"));
    mysql_free_result(res);
    if (!innodb) return false;
    // The indexes in the server's order of them, column by column.
    res = answer(mysql_,
                 "SELECT INDEX_NAME, COLUMN_NAME, NON_UNIQUE, NULLABLE, SUB_PART IS NULL, COLLATION, INDEX_TYPE"
                 " FROM information_schema.STATISTICS" + where);
    if (!res || mysql_num_fields(res) != 7) {
      mysql_free_result(res);
      return false;
    }
    struct Index {
      std::string name;
      std::vector<std::string> columns;
      bool unique_not_null = true;
      bool ordered = true;  // by the whole values, ascending
    };
    std::vector<Index> indexes;
    while ((row = mysql_fetch_row(res))) {
      if (!row[0] || !row[1]) continue;
      if (indexes.empty() || indexes.back().name != row[0]) indexes.push_back(Index{row[0], {}, true, true});
      Index& at = indexes.back();
      at.columns.push_back(row[1]);
      at.unique_not_null = at.unique_not_null && same_text(row[2], "0") && same_text(row[3], "");
      // A column's prefix, a hash or a descending column keeps no order of
      // the whole values the ranges are read by.
      at.ordered = at.ordered && same_text(row[4], "1") && same_text(row[5], "A") && same_text(row[6], "BTREE");
    }
    mysql_free_result(res);
    // The primary key, else the first unique index of NOT NULL columns in
    // the server's order of them, as InnoDB takes it; where that one keeps
    // no order, none is taken.
    const Index* clustered = nullptr;
    for (const Index& candidate : indexes)
      if (candidate.name == "PRIMARY") clustered = &candidate;
    for (const Index& candidate : indexes)
      if (!clustered && candidate.unique_not_null) clustered = &candidate;
    if (!clustered || !clustered->ordered) return false;
    const std::string& index = clustered->name;
    const std::vector<std::string>& columns = clustered->columns;
    std::vector<unsigned> positions;
    for (const std::string& column : columns) {
      unsigned at = count;
      for (unsigned i = 0; i < count; i++)
        if (fields[i].org_name && std::string_view(fields[i].org_name, fields[i].org_name_length) == column) {
          if (at != count) return false;
          at = i;
        }
      if (at == count) return false;  // a column SELECT * does not show
      positions.push_back(at);
    }
    const MYSQL_FIELD& key = fields[positions[0]];
    if (key.type != MYSQL_TYPE_TINY && key.type != MYSQL_TYPE_SHORT && key.type != MYSQL_TYPE_INT24 &&
        key.type != MYSQL_TYPE_LONG && key.type != MYSQL_TYPE_LONGLONG)
      return false;
    const bool is_unsigned = key.flags & UNSIGNED_FLAG;
    // One connection's plan: a scan of the table, which InnoDB makes in the
    // order of its clustered index, or of that index itself, with no other
    // table or step (a covering secondary index would give its own order).
    const std::string whole = exact_floats(fields, static_cast<int>(count));
    int64_t estimate = 0;
    if (!plan_is(whole, "ALL", "", estimate) && !plan_is(whole, "index", index, estimate)) return false;
    int64_t ranges = std::min<int64_t>(estimate / kRangeRows, kMostRanges);
    if (ranges < kLeastRanges) return false;
    const std::string rows = rows_name(statement_);
    const std::string over = select_over_rows(statement_, rows, count);
    split.key = "c" + std::to_string(positions[0]);
    res = answer(mysql_, over + "MIN(" + split.key + "),MAX(" + split.key + ") FROM " + rows);
    row = res && mysql_num_fields(res) == 2 ? mysql_fetch_row(res) : nullptr;
    KeyValue first = 0, last = 0;
    const bool bounded = row && parse_key(row[0], is_unsigned, first) && parse_key(row[1], is_unsigned, last);
    mysql_free_result(res);
    if (!bounded || last < first) return false;
    const KeyValue span = last - first + 1;
    if (span < ranges) ranges = static_cast<int64_t>(span);
    // A first column of few values (of a composite key) makes too few.
    if (ranges < 2 * planned_parts_) return false;
    split.first = first;
    split.width = span / ranges + (span % ranges != 0);
    split.ranges = ranges;
    split.order = " ORDER BY ";
    for (size_t k = 0; k < positions.size(); k++) split.order += (k ? ",c" : "c") + std::to_string(positions[k]);
    split.prefix = over;
    for (unsigned i = 0; i < count; i++)
      split.prefix += (i ? ",c" : "c") + std::to_string(i) + (fields[i].type == MYSQL_TYPE_FLOAT ? "+0e0" : "");
    split.prefix += " FROM " + rows + " WHERE ";
    // A range is read by a range of the clustered index, in its order, not
    // sorted apart: the order is the statement's own either way.
    const std::string middle = split.prefix + split.key + " >= " + key_text(first + split.width) + " AND " +
                               split.key + " < " + key_text(first + 2 * split.width) + split.order;
    int64_t ignored = 0;
    return plan_is(middle, "range", index, ignored);
  }

  // Whether EXPLAIN shows sql as one step of the given access type on the
  // given index (empty: none), without a sort; its estimate of the rows.
  bool plan_is(const std::string& sql, const char* type, const std::string& index, int64_t& estimate) {
    MYSQL_RES* res = answer(mysql_, "EXPLAIN " + sql);
    const int type_at = res ? column_of(res, "type") : -1, key_at = res ? column_of(res, "key") : -1;
    const int rows_at = res ? column_of(res, "rows") : -1, extra_at = res ? column_of(res, "Extra") : -1;
    const MYSQL_ROW row = type_at >= 0 && key_at >= 0 && rows_at >= 0 && extra_at >= 0 && mysql_num_rows(res) == 1
                              ? mysql_fetch_row(res)
                              : nullptr;
    KeyValue rows = 0;
    const bool is = row && same_text(row[type_at], type) &&
                    (index.empty() ? !row[key_at] : same_text(row[key_at], index.c_str())) &&
                    !(row[extra_at] && std::strstr(row[extra_at], "filesort")) && parse_key(row[rows_at], true, rows);
    if (is) estimate = rows > INT64_MAX ? INT64_MAX : static_cast<int64_t>(rows);
    mysql_free_result(res);
    return is;
  }

  // One aggregate over the statement's rows on connection mysql, those
  // `where` keeps: the longest value of each wanted column.
  void measure(MYSQL* mysql, const std::string& where, const std::vector<bool>& wanted,
               std::vector<int64_t>& longest, StatusArea& status) const {
    const unsigned count = mysql_num_fields(described_);
    const std::string name = rows_name(statement_);
    // Columns are renamed by position, so no name taken from the table goes
    // into SQL text.
    std::string sql = select_over_rows(statement_, name, count);
    std::vector<size_t> measured;
    for (size_t i = 0; i < wanted.size(); i++) {
      if (!wanted[i]) continue;
      const std::string column = "c" + std::to_string(i);
      // Text is measured as it will arrive, in the connection's character
      // set rather than the column's own.
      const std::string length = forms_[i] == Form::kBytes ? "OCTET_LENGTH(" + column + ")"
                                                           : "OCTET_LENGTH(CONVERT(" + column + " USING utf8mb4))";
      sql += (measured.empty() ? "MAX(" : ",MAX(") + length + ")";
      measured.push_back(i);
    }
    if (measured.empty()) return;
    sql += " FROM " + name + where;
    if (!run(mysql, sql)) return fail_from(mysql, status);
    MYSQL_RES* res = mysql_store_result(mysql);
    MYSQL_ROW values = res ? mysql_fetch_row(res) : nullptr;
    if (!values) {
      if (mysql_errno(mysql)) fail_from(mysql, status);
      else status_fail(status, -1, "08P01 server sent no row of longest values");
      mysql_free_result(res);
      return;
    }
    const unsigned long* lengths = mysql_fetch_lengths(res);
    if (answer_has_columns(mysql_num_fields(res), static_cast<int64_t>(measured.size()), status)) {
      // NULL for no rows: 0
      for (size_t k = 0; k < measured.size(); k++)
        if (!read_longest(values[k], lengths[k], longest[measured[k]], status)) break;
    }
    mysql_free_result(res);
  }

  bool command(const char* sql, StatusArea& status) {
    if (mysql_real_query(mysql_, sql, std::strlen(sql)) == 0) return true;
    fail_from(mysql_, status);
    return false;
  }

  // A result left unread would otherwise be read to its end before the
  // connection can be used again, or closed.  Shutting the socket ends it
  // at once; the server gives up the query and the transaction with it.
  void stop_rows() {
    if (!rows_) return;
    if (!done_ && !stored_) {
      shutdown(mysql_get_socket(mysql_), SHUT_RDWR);
      broken_ = true;
    }
    mysql_free_result(rows_);
    rows_ = nullptr;
    stored_ = false;
    done_ = true;
  }

  void end_transaction(const char* sql, StatusArea& status) {
    stop_rows();
    close_parts();
    // The reader was stopped, and joined, after the socket was shut.
    if (cancelled_.load(std::memory_order_relaxed)) broken_ = true;
    if (!in_transaction_ && !locked_) return;
    if (locked_) sql = "UNLOCK TABLES";
    in_transaction_ = locked_ = false;
    // A connection that is gone has ended the transaction with it, and read
    // nothing to keep.
    if (!broken_) command(sql, status);
  }

  std::string exact_floats(const MYSQL_FIELD* fields, int count) const {
    std::vector<bool> widened(static_cast<size_t>(count));
    for (int i = 0; i < count; i++) widened[static_cast<size_t>(i)] = fields[i].type == MYSQL_TYPE_FLOAT;
    if (std::find(widened.begin(), widened.end(), true) == widened.end()) return statement_;
    return with_floats_widened(statement_, rows_name(statement_), widened);
  }

  void describe_column(const MYSQL_FIELD& field, ColumnDescription& c, Form& form) const {
    c.name.assign(field.name, field.name_length);
    c.nullable = !(field.flags & NOT_NULL_FLAG);
    const bool binary = field.charsetnr == kBinaryCharset;
    const bool is_unsigned = field.flags & UNSIGNED_FLAG;
    // The server keeps every number within its declaration.
    c.bounded = true;
    c.single_float = field.type == MYSQL_TYPE_FLOAT;
    switch (field.type) {
      case MYSQL_TYPE_TINY:
        c.kind = KIND_NUMBER, c.precision = 3;
        break;
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_YEAR:
        c.kind = KIND_NUMBER, c.precision = 5;
        break;
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_LONG:
        c.kind = KIND_NUMBER, c.precision = 10;
        break;
      case MYSQL_TYPE_LONGLONG:
        c.kind = KIND_NUMBER, c.precision = is_unsigned ? 20 : 19;
        break;
      case MYSQL_TYPE_DECIMAL:
      case MYSQL_TYPE_NEWDECIMAL:
        // The length counts the digits, the point and, unless unsigned, the sign.
        c.kind = KIND_NUMBER;
        c.scale = static_cast<int>(field.decimals);
        c.precision = static_cast<int>(field.length) - (field.decimals > 0 ? 1 : 0) - (is_unsigned ? 0 : 1);
        break;
      case MYSQL_TYPE_FLOAT:
      case MYSQL_TYPE_DOUBLE:
        c.kind = KIND_NUMBER, form = Form::kFloating;
        break;
      case MYSQL_TYPE_BIT:
        // The length is in bits; a single bit is a number, wider ones their bytes.
        if (field.length <= 1) {
          c.kind = KIND_NUMBER, c.precision = 1, form = Form::kBit;
        } else {
          c.kind = KIND_RAW, form = Form::kBytes;
          c.declared_size = static_cast<int32_t>((field.length + 7) / 8);
        }
        break;
      case MYSQL_TYPE_DATE:
      case MYSQL_TYPE_NEWDATE:
      case MYSQL_TYPE_DATETIME:
      case MYSQL_TYPE_TIMESTAMP:
        c.kind = KIND_DATE, form = Form::kDate;
        break;
      case MYSQL_TYPE_TIME:
        // Its text, in as many characters as the type shows.
        c.declared_size = static_cast<int32_t>(field.length);
        break;
      case MYSQL_TYPE_STRING:
      case MYSQL_TYPE_VAR_STRING:
      case MYSQL_TYPE_VARCHAR:
      case MYSQL_TYPE_ENUM:
      case MYSQL_TYPE_SET:
        if (binary) {
          c.kind = KIND_RAW, form = Form::kBytes;
          c.declared_size = static_cast<int32_t>(std::min<unsigned long>(field.length, INT32_MAX));
        } else {
          // The length is in bytes of the connection's character set.
          const MARIADB_CHARSET_INFO* charset = mariadb_get_charset_by_nr(field.charsetnr);
          const unsigned most = charset && charset->char_maxlen ? charset->char_maxlen : 1;
          c.declared_size = static_cast<int32_t>(std::min<unsigned long>(field.length / most, INT32_MAX));
        }
        break;
      case MYSQL_TYPE_JSON:
        break;  // MySQL's, sent in the binary character set: text all the same
      default:
        // The TEXT and BLOB families, MariaDB's JSON and anything else: sized
        // by their values alone.
        if (binary) c.kind = KIND_RAW, form = Form::kBytes;
        break;
    }
  }

  void deliver(const char* value, unsigned long n, int i, RowDelivery& row) const {
    if (!value) return row.null(i);
    switch (forms_[static_cast<size_t>(i)]) {
      case Form::kBytes:
        return row.bytes(i, value, n);
      case Form::kBit:
        return row.text(i, n > 0 && value[n - 1] ? "1" : "0", 1);
      case Form::kFloating:
        return row.real_text(i, value, n);
      case Form::kDate:
        return row.date_text(i, value, n);
      default:
        return row.text(i, value, n);
    }
  }

  MYSQL* mysql_;
  const int socket_;  // -1 where no descriptor of it could be had
  std::atomic<bool> cancelled_ = false;
  std::string statement_;
  // What the rows are read with: the statement, or it with its FLOAT
  // columns widened.
  std::string rows_statement_;
  MYSQL_RES* described_ = nullptr;
  MYSQL_RES* rows_ = nullptr;
  bool in_transaction_ = false;
  // A read lock on the table in place of the transaction.
  bool locked_ = false;
  // rows_ is a result read whole, in memory.
  bool stored_ = false;
  bool done_ = true;
  bool broken_ = false;
  std::vector<Form> forms_;
  const MariadbAddress address_;
  const std::string user_;
  const std::unique_ptr<WipedCopy> password_;
  int planned_parts_ = 1;
  // A table read in parts: a connection for each, the first the program's
  // own, and how the ranges are read.
  std::vector<std::unique_ptr<Part>> parts_;
  Split split_;
};

// Keepalives rather than a read timeout, which would also end a slow but
// live width query.

void keep_alive(MYSQL* mysql) {
  const int fd = mysql_get_socket(mysql);
  const int on = 1;
  // A local socket has no keepalive; the calls fail there and change nothing.
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepaliveIdleSeconds, sizeof kKeepaliveIdleSeconds);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepaliveIntervalSeconds, sizeof kKeepaliveIntervalSeconds);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepaliveCount, sizeof kKeepaliveCount);
}

const char* or_null(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

// A local file handler that opens nothing: an option file may allow what
// MYSQL_OPT_LOCAL_INFILE forbade (local-infile, a local directory), and it
// is read at connect, after the program's own options.
int refuse_local_file(void**, const char*, void*) { return 1; }
int read_no_local_file(void*, char*, unsigned) { return -1; }
void end_no_local_file(void*) {}
int no_local_file_error(void*, char* message, unsigned size) {
  std::snprintf(message, size, "the client sends no local file");
  return CR_UNKNOWN_ERROR;
}

// CR_SSL_CONNECTION_ERROR, the library's number for a TLS failure.
constexpr int kTlsError = 2026;

// TLS as the target asks for it.  Without verification the library falls
// back to no TLS against a server that offers none (see tls_refused).
bool ask_for_tls(MYSQL* mysql, const MariadbTls& tls, StatusArea& status) {
  if (!tls.required) return true;
  const my_bool on = 1;
  bool failed = mysql_options(mysql, MYSQL_OPT_SSL_ENFORCE, &on) != 0;
  if (tls.verify_server_cert) failed = failed || mysql_options(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on) != 0;
  for (const auto& [option, value] :
       {std::pair{MYSQL_OPT_SSL_CA, &tls.ca}, std::pair{MYSQL_OPT_SSL_CAPATH, &tls.capath},
        std::pair{MYSQL_OPT_SSL_CERT, &tls.cert}, std::pair{MYSQL_OPT_SSL_KEY, &tls.key}})
    if (!value->empty()) failed = failed || mysql_options(mysql, option, value->c_str()) != 0;
  if (failed) status_fail(status, -1, "HY000 the client library cannot use TLS");
  return !failed;
}

// A connection without TLS that the target required: the library took the
// server's word that it has none.  The rows are not read over it.
bool tls_refused(MYSQL* mysql, const MariadbTls& tls, StatusArea& status) {
  if (!tls.required || mysql_get_ssl_cipher(mysql)) return false;
  status_fail(status, -kTlsError, "HY000 TLS/SSL error: SSL is required, but the server does not support it");
  return true;
}

// What the connection was made with must be what the target gave: the
// library applies the option files inside mysql_real_connect, after the
// program's own options, so a file's setting would replace a target's word.
// The CAs the target names are all it trusts, so a file may add neither a CA
// file nor a folder to them.  A word the target leaves out a file may give.
// Returns the target's word that a file changed, or nullptr.
const char* changed_by_option_files(MYSQL* mysql, const MariadbAddress& address) {
  if (address.connect_timeout) {
    unsigned used = 0;
    if (mysql_get_optionv(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &used) != 0 || used != address.connect_timeout)
      return "connect_timeout";
  }
  const MariadbTls& tls = address.tls;
  if (!tls.required) return nullptr;
  for (const auto& [option, word, given] :
       {std::tuple{MYSQL_OPT_SSL_ENFORCE, "ssl", true},
        std::tuple{MYSQL_OPT_SSL_VERIFY_SERVER_CERT, "ssl-verify-server-cert", tls.verify_server_cert}}) {
    my_bool on = 0;
    if (given && (mysql_get_optionv(mysql, option, &on) != 0 || !on)) return word;
  }
  const bool names_cas = !tls.ca.empty() || !tls.capath.empty();
  for (const auto& [option, word, value, given] :
       {std::tuple{MYSQL_OPT_SSL_CA, "ssl-ca", &tls.ca, names_cas},
        std::tuple{MYSQL_OPT_SSL_CAPATH, "ssl-capath", &tls.capath, names_cas},
        std::tuple{MYSQL_OPT_SSL_CERT, "ssl-cert", &tls.cert, !tls.cert.empty()},
        std::tuple{MYSQL_OPT_SSL_KEY, "ssl-key", &tls.key, !tls.key.empty()}}) {
    const char* used = nullptr;
    if (given && (mysql_get_optionv(mysql, option, &used) != 0 || *value != (used ? used : ""))) return word;
  }
  return nullptr;
}

MYSQL* open_connection(const MariadbAddress& address, const std::string& user, const char* password,
                       StatusArea& status) {
  MYSQL* mysql = mysql_init(nullptr);
  if (!mysql) {
    status_fail(status, -1, "HY001 out of memory");
    return nullptr;
  }
  const unsigned timeout = address.connect_timeout ? address.connect_timeout : unsigned{kConnectTimeoutSeconds};
  // A server may ask the client to send it any file the client can read:
  // never.
  const unsigned local_infile = 0;
  if (mysql_options(mysql, MYSQL_OPT_LOCAL_INFILE, &local_infile) != 0) {
    status_fail(status, -1, "HY000 the client library cannot refuse to send local files");
    mysql_close(mysql);
    return nullptr;
  }
  // The widths are measured in utf8mb4 and the values written as UTF-8:
  // a session in any other character set is refused, not read.
  if (mysql_options(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4") != 0) {
    status_fail(status, -1, "HY001 out of memory");
    mysql_close(mysql);
    return nullptr;
  }
  mysql_options(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_set_local_infile_handler(mysql, refuse_local_file, read_no_local_file, end_no_local_file,
                                 no_local_file_error, nullptr);
  // The user's option files ([client] and the library's own groups), read
  // at connect as the client reads them: what the target and the user id
  // leave empty (the name, the password, the address) they may give.
  mysql_options(mysql, MYSQL_READ_DEFAULT_GROUP, "client");
  if (!ask_for_tls(mysql, address.tls, status)) {
    mysql_close(mysql);
    return nullptr;
  }
  // Name and password are arguments of their own: nothing in them is parsed.
  // A socket without a host is a local one, whatever host an option file names.
  const char* host = address.host.empty() && !address.socket.empty() ? "localhost" : or_null(address.host);
  // The options are kept after a failed connect too, to be read back: where
  // a file changed the target's words, that is the reason to give.
  MYSQL* connected = mysql_real_connect(mysql, host, or_null(user), password && *password ? password : nullptr,
                                        or_null(address.database), address.port, or_null(address.socket),
                                        CLIENT_REMEMBER_OPTIONS);
  // The logon has already been made as the file said: a time waited cannot
  // be put back, nor a check skipped made.  Nothing is read over it.
  if (const char* word = changed_by_option_files(mysql, address)) {
    status_fail(status, std::strcmp(word, "connect_timeout") == 0 ? -1 : -kTlsError,
                std::string("HY000 an option file changes the target's ") + word);
    mysql_close(mysql);
    return nullptr;
  }
  if (!connected) {
    fail_from(mysql, status);
    mysql_close(mysql);
    return nullptr;
  }
  if (tls_refused(mysql, address.tls, status)) {
    mysql_close(mysql);
    return nullptr;
  }
  keep_alive(mysql);
  // An option file may ask for reconnects, which would leave the run's
  // session and its snapshot without a word.
  const my_bool no_reconnect = 0;
  mysql_options(mysql, MYSQL_OPT_RECONNECT, &no_reconnect);
  // A server may keep a character set of its own whatever the handshake
  // asked for (one that knows no utf8mb4, or one told to ignore the
  // client's): asked again, it takes utf8mb4 or says why not.
  if (mysql_set_character_set(mysql, "utf8mb4") != 0) {
    fail_from(mysql, status);
    mysql_close(mysql);
    return nullptr;
  }
  // Table names may be quoted as in standard SQL (ANSI_QUOTES): without it a
  // double-quoted name would be a string, in which a backslash escapes the
  // quote that ends it.  The server gives up on a client that takes no rows
  // for net_write_timeout (a minute by default); a slow reader of the output
  // is no fault, so it waits as long as it can.  The snapshot is taken at the
  // first PREPARE.
  for (const char* sql : {"SET SESSION sql_mode = CONCAT(@@sql_mode, ',ANSI_QUOTES')",
                          "SET SESSION net_write_timeout = 31536000",
                          "SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ"}) {
    if (mysql_real_query(mysql, sql, std::strlen(sql)) != 0) {
      fail_from(mysql, status);
      mysql_close(mysql);
      return nullptr;
    }
  }
  return mysql;
}

}  // namespace

std::unique_ptr<Backend> maria_connect(std::string_view target, const Login& login, StatusArea& status) {
  const KeptSigpipe kept_sigpipe;
  MariadbAddress address;
  parse_mariadb_address(target, address, status);
  if (status.status_code != STATUS_OK) return nullptr;
  std::string user(login.name);
  const WipedCopy password(login.password);
  MYSQL* mysql = open_connection(address, user, password.c_str(), status);
  if (!mysql) return nullptr;
  return std::make_unique<MariadbBackend>(mysql, std::move(address), std::move(user), login.password);
}
