// PostgreSQL through its own client library.  Rows are streamed in
// single-row mode, or by COPY where a table is read in parts: memory stays
// flat whatever the table's size, and client and server work at the same
// time, which a cursor fetched in blocks does not allow.
//
// Everything is read in one read-only repeatable-read transaction, so the
// widths measured before the first row hold for every row.  Values come in
// their text form; bytea in hex, dates in ISO form (both set at connect).

#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "db/backend.h"
#include "db/client_library.h"
#include "db/network_settings.h"
#include "db/server_answer.h"
#include "db/value_text.h"

namespace {

// Type OIDs of the built-in types (they never change).
enum : Oid {
  OID_BOOL = 16,
  OID_BYTEA = 17,
  OID_INT8 = 20,
  OID_INT2 = 21,
  OID_INT4 = 23,
  OID_TEXT = 25,
  OID_OID = 26,
  OID_FLOAT4 = 700,
  OID_FLOAT8 = 701,
  OID_BPCHAR = 1042,
  OID_VARCHAR = 1043,
  OID_DATE = 1082,
  OID_TIMESTAMP = 1114,
  OID_TIMESTAMPTZ = 1184,
  OID_NUMERIC = 1700,
  OID_UUID = 2950,
};

// SQLSTATE as a base-36 number, so every state gets its own negative status.
int32_t sqlstate_code(const char* state) {
  int32_t code = 0;
  for (int i = 0; state && i < 5 && state[i]; i++) {
    const char c = state[i];
    code = code * 36 + (c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'Z' ? c - 'A' + 10 : 0);
  }
  return -(code ? code : 1);
}

// "08001 message", the library's prefixes dropped so the message fits.
std::string tidy_message(const char* state, const char* text) {
  std::string message = text ? text : "";
  const auto drop_severity = [&message] {
    for (const char* prefix : {"ERROR:  ", "FATAL:  "})
      if (message.compare(0, std::strlen(prefix), prefix) == 0) message.erase(0, std::strlen(prefix));
  };
  drop_severity();
  // "connection to server at "host" (addr), port N failed: FATAL:  why"
  if (const size_t failed = message.find(" failed: "); message.rfind("connection to server", 0) == 0 &&
                                                       failed != std::string::npos) {
    message.erase(0, failed + 9);
    drop_severity();
  }
  return std::string(state ? state : "08006") + " " + single_line(message);
}

// Named: the unnamed statement would not outlive the other commands sent
// before the rows (a simple query discards it).
constexpr const char* kStatementName = "kestrel_rows";
// Dates and binary values must come in one known form whatever the
// server's settings.  A large table's scan starts at its first block, not
// where another scan of it left off, so that one session gives the rows in
// the order of several.
constexpr const char* kSessionSettings =
    "SET DateStyle = 'ISO, YMD'; SET bytea_output = 'hex'; SET synchronize_seqscans = off";
// A part session queues for its locks behind any DDL waiting for the main
// session's lock, and the main session waits for the part: without a bound
// neither moves.  A part session also idles in its transaction while its
// rows wait for the writer, which a server's idle timeout must not end.
constexpr const char* kPartSessionSettings = "SET lock_timeout = '1s'; SET idle_in_transaction_session_timeout = 0";

// Frees a thread waiting on the connection's query; safe from any thread.
void send_cancel(PGcancel* cancel) {
  if (!cancel) return;
  char why[256];
  PQcancel(cancel, why, sizeof why);
}

// How a column's values are taken and measured.
enum class Form : uint8_t { kText, kFloating, kDate, kBytea, kBoolean, kFixedText };

class PostgresBackend final : public Backend {
 public:
  explicit PostgresBackend(PGconn* conn) : conn_(conn), cancel_(PQgetCancel(conn)) {}
  ~PostgresBackend() override {
    close_parts();
    PQfreeCancel(cancel_);
    PQclear(described_);
    PQfinish(conn_);
  }

  void prepare(std::string_view statement, StatusArea& status) override {
    close_parts();
    if (!in_transaction_) {
      if (!command("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", status)) return;
      in_transaction_ = true;
      // Idle between rows a slow reader has not taken yet is no fault: a
      // role's idle timeout would end the session with every row sent.
      if (!command("SET LOCAL idle_in_transaction_session_timeout = 0", status)) return;
    }
    statement_.assign(statement);
    PGresult* res = PQprepare(conn_, kStatementName, statement_.c_str(), 0, nullptr);
    const bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
    if (!ok) fail_result(res, status);
    PQclear(res);
    if (!ok) return;
    PQclear(described_);
    described_ = PQdescribePrepared(conn_, kStatementName);
    if (PQresultStatus(described_) != PGRES_COMMAND_OK) {
      fail_result(described_, status);
      PQclear(described_);
      described_ = nullptr;
      return;
    }
    relation_ = prepared_relation();
    if (relation_ != InvalidOid) pin_to_relation(status);
  }

  // The statement prepared again on the relation its name found, named with
  // its schema: the widths, the check, the parts and any planning again by
  // the server then read that relation, whatever the search path would find
  // by then.  The run's lock keeps the relation where it is.
  void pin_to_relation(StatusArea& status) {
    const std::string oid = std::to_string(relation_);
    const char* values[1] = {oid.c_str()};
    PGresult* res = PQexecParams(conn_,
                                 "SELECT format('%I.%I', n.nspname, c.relname) FROM pg_class c"
                                 " JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.oid = $1::oid",
                                 1, nullptr, values, nullptr, nullptr, 0);
    const bool found = PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) == 1;
    if (!found) fail_result(res, status);
    const std::string pinned = found ? "SELECT * FROM " + std::string(PQgetvalue(res, 0, 0)) : "";
    PQclear(res);
    if (!found || !command((std::string("DEALLOCATE ") + kStatementName).c_str(), status)) return;
    if (!prepare_as(conn_, kStatementName, pinned, 0, relation_)) {
      // Nothing but a change of the relation in between can make it differ.
      status_fail(status, sqlstate_code("55000"), tidy_message("55000", "the table changed while it was prepared"));
      return;
    }
    statement_ = pinned;
    pinned_name_ = pinned.substr(std::strlen("SELECT * FROM "));
  }

  // Prepares `sql` on conn as `name` and checks it gives the prepared
  // statement's columns, every one from `relation` (the prepared relation,
  // or the leaf of it that sql reads); the server's refusal, if any, into
  // *refusal.
  bool prepare_as(PGconn* conn, const char* name, const std::string& sql, int parameters, Oid relation,
                  StatusArea* refusal = nullptr) {
    PGresult* res = PQprepare(conn, name, sql.c_str(), parameters, nullptr);
    bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
    if (!ok && refusal) fail_result(res, *refusal, conn);
    PQclear(res);
    if (!ok) return false;
    res = PQdescribePrepared(conn, name);
    ok = PQresultStatus(res) == PGRES_COMMAND_OK && as_described(res, relation);
    PQclear(res);
    return ok;
  }

  // A statement shown by the server gives the prepared statement's
  // columns, every one from `relation`.
  bool as_described(const PGresult* res, Oid relation) const {
    bool ok = PQnfields(res) == PQnfields(described_);
    for (int i = 0; ok && i < PQnfields(res); i++)
      ok = PQftable(res, i) == relation && PQftype(res, i) == PQftype(described_, i) &&
           PQfmod(res, i) == PQfmod(described_, i) && std::strcmp(PQfname(res, i), PQfname(described_, i)) == 0;
    return ok;
  }

  // The rows are only sent for at the first FETCH, since a streaming query
  // takes the connection and the widths are measured before it.  Starting
  // the query in a cursor here makes the server check it (privileges
  // included) where the program expects it to be opened.
  void open(StatusArea& status) override {
    close_parts();
    done_ = false;
    started_ = false;
    if (!command(("DECLARE kestrel_check NO SCROLL CURSOR FOR " + statement_).c_str(), status)) return;
    command("CLOSE kestrel_check", status);
  }

  void describe(std::vector<ColumnDescription>& columns, int capacity, int& count, StatusArea& status) override {
    const PGresult* res = described_;
    if (!res) return status_fail(status, -1, "no statement prepared");
    count = PQnfields(res);
    const int described = count > capacity ? capacity : count;
    columns.assign(static_cast<size_t>(described), ColumnDescription{});
    forms_.assign(static_cast<size_t>(described), Form::kText);
    for (int i = 0; i < described; i++) {
      ColumnDescription& c = columns[static_cast<size_t>(i)];
      Form& form = forms_[static_cast<size_t>(i)];
      c.name = PQfname(res, i);
      // The protocol does not say whether a column permits NULL.
      c.nullable = true;
      const int mod = PQfmod(res, i);
      switch (PQftype(res, i)) {
        case OID_VARCHAR:
        case OID_BPCHAR:
          if (mod >= 4) c.declared_size = mod - 4;
          break;
        case OID_NUMERIC:
          c.kind = KIND_NUMBER;
          // Without a precision a numeric holds any number of digits.
          if (mod >= 4) {
            c.precision = ((mod - 4) >> 16) & 0xFFFF;
            c.scale = (((mod - 4) & 0x7FF) ^ 1024) - 1024;
            c.bounded = true;
          }
          break;
        case OID_INT2:
          c.kind = KIND_NUMBER, c.precision = 5, c.bounded = true;
          break;
        case OID_INT4:
        case OID_OID:
          c.kind = KIND_NUMBER, c.precision = 10, c.bounded = true;
          break;
        case OID_INT8:
          c.kind = KIND_NUMBER, c.precision = 19, c.bounded = true;
          break;
        case OID_FLOAT4:
        case OID_FLOAT8:
          c.kind = KIND_NUMBER, form = Form::kFloating, c.bounded = true;
          c.single_float = PQftype(res, i) == OID_FLOAT4;
          break;
        case OID_DATE:
        case OID_TIMESTAMP:
        case OID_TIMESTAMPTZ:
          c.kind = KIND_DATE, form = Form::kDate;
          break;
        case OID_BYTEA:
          c.kind = KIND_RAW, form = Form::kBytea;
          break;
        case OID_BOOL:
          // 't' or 'f' on the wire, 1 or 0 as every loader reads a boolean.
          c.kind = KIND_NUMBER, c.precision = 1, c.bounded = true, form = Form::kBoolean;
          break;
        case OID_UUID:
          c.declared_size = 36, form = Form::kFixedText;
          break;
        default:
          break;  // text, unsized varchar and every other type: their text form
      }
    }
  }

  void longest_values(const std::vector<bool>& wanted, std::vector<int64_t>& longest, StatusArea& status) override {
    const int count = PQnfields(described_);
    // The server measures in its own encoding; where the client's differs,
    // the text is measured as it will arrive.
    const char* server = PQparameterStatus(conn_, "server_encoding");
    const char* client = PQparameterStatus(conn_, "client_encoding");
    const bool same_encoding = server && client && std::strcmp(server, client) == 0;
    std::string sql = "SELECT ";
    std::vector<size_t> measured;
    for (size_t i = 0; i < wanted.size(); i++) {
      if (!wanted[i]) continue;
      const std::string column = "c" + std::to_string(i);
      std::string length;
      switch (forms_[i]) {
        case Form::kFixedText:
          continue;  // its text has one length, the declared one
        case Form::kBytea:
          length = "octet_length(" + column + ")";
          break;
        default:
          length = same_encoding ? "octet_length(" + column + "::text)"
                                 : "octet_length(convert_to(" + column + "::text, pg_client_encoding()))";
          // char(n) keeps its padding in the text it is sent as.
          if (same_encoding && PQftype(described_, static_cast<int>(i)) == OID_BPCHAR)
            length = "octet_length(" + column + ")";
      }
      sql += (measured.empty() ? "max(" : ", max(") + length + ")";
      measured.push_back(i);
    }
    if (measured.empty()) return;
    // Columns are renamed by position, so no name taken from the table goes
    // into SQL text.
    sql += " FROM (" + statement_ + ") AS kestrel_rows(";
    for (int i = 0; i < count; i++) sql += (i ? ", c" : "c") + std::to_string(i);
    sql += ")";
    PGresult* res = PQexec(conn_, sql.c_str());
    if (PQresultStatus(res) != PGRES_TUPLES_OK || PQntuples(res) != 1) {
      fail_result(res, status);
      PQclear(res);
      return;
    }
    if (answer_has_columns(PQnfields(res), static_cast<int64_t>(measured.size()), status)) {
      for (size_t k = 0; k < measured.size(); k++) {
        const int column = static_cast<int>(k);
        // NULL for no rows: 0
        const char* text = PQgetisnull(res, 0, column) ? nullptr : PQgetvalue(res, 0, column);
        if (!read_longest(text, static_cast<size_t>(PQgetlength(res, 0, column)), longest[measured[k]], status)) break;
      }
    }
    PQclear(res);
  }

  // A table large enough is read by several sessions at once.
  int start_reading(int most_parts, StatusArea& status) override {
    if (done_) return 1;
    if (most_parts > kMostParts) most_parts = kMostParts;
    if (most_parts >= 2 && start_parts(most_parts, status)) return static_cast<int>(parts_.size());
    if (status.status_code != STATUS_OK) done_ = true;
    return 1;
  }

  RowRead read_part(int part, RowDelivery& row, StatusArea& status) override {
    if (parts_.empty()) return read_row(row, status);
    return read_part(*parts_[static_cast<size_t>(part)], row, status);
  }

  void cancel_reading(int part) override {
    if (parts_.empty()) {
      send_cancel(cancel_);
      cancelled_ = true;
      return;
    }
    Part& p = *parts_[static_cast<size_t>(part)];
    send_cancel(p.cancel);
    p.cancelled = true;
  }

  void close(StatusArea&) override {
    const bool had_parts = !parts_.empty();
    // With parts, each session's own query was ended there.
    close_parts();
    if (had_parts) done_ = true;
    if (started_ && !done_) {
      // Stop the server sending the rest of a result nobody will read.
      if (!cancelled_) send_cancel(cancel_);
      drain();
    }
    done_ = true;
    cancelled_ = false;
  }

  // Only read: ending the transaction lets the snapshot go.
  void commit_release(StatusArea& status) override { end_transaction("COMMIT", status); }
  void rollback(StatusArea& status) override { end_transaction("ROLLBACK", status); }

 private:
  // One session of a table read in several: it reads every parts_.size()-th
  // range of blocks, from its first on, in a thread of its own.  The first
  // session is the program's own connection.
  // A session reads its ranges by COPY: the server sends each row's values
  // by the same output functions as for a query, but as one line the client
  // takes without a result object of its own.
  struct Part {
    PGconn* conn = nullptr;
    PGcancel* cancel = nullptr;
    bool cancelled = false;
    bool own_connection = false;
    bool streaming = false;  // a COPY sent whose rows are not all taken
    int64_t next_range = 0;
    // A row's values in its line: where each starts, its length, NULL.
    std::vector<size_t> starts, lengths;
    std::vector<char> nulls;
  };

  // A relation whose blocks the parts read by ranges: the table itself, or
  // one leaf of a partitioned or inheritance tree, read apart from its
  // children.  Its ranges follow those of the leaves before it.
  struct Leaf {
    Oid relation = InvalidOid;
    std::string select;  // its rows, as the table's columns
    std::string qualified_name;  // with its schema, as the server quotes it
    std::string name;    // its statement over $1 <= ctid < $2 is prepared as, in every session
    std::string guard;   // what its COPY adds to hold it to the relation
    int64_t first_range = 0;
    int64_t ranges = 1;
  };

  // A leaf's rows between two ctids, $1 and $2: the statement each session
  // prepares, to take its locks and show its columns before any row.
  static std::string ranged(const Leaf& leaf) { return leaf.select + " WHERE ctid >= $1::tid AND ctid < $2::tid"; }

  // One range of the table's rows: a leaf and the ctids it is read between.
  struct Range {
    const Leaf* leaf;
    std::string from, to;
  };

  // A range holds about as many rows as a session reads ahead, so that a
  // session has its range read by the time FETCH comes to it.
  static constexpr int64_t kRangeBlocks = 32;
  // Sessions past eight gave no more rows a second (COPY sessions too).
  static constexpr int kMostParts = 8;

  // Range `index` of range_count_.  A leaf's last range is open: the leaf
  // may have grown since its size was taken, by rows this snapshot does
  // not see, but nothing is lost; so a leaf empty then has one range too.
  Range range_at(int64_t index) const {
    const Leaf& leaf = *(std::upper_bound(leaves_.begin(), leaves_.end(), index,
                                          [](int64_t i, const Leaf& l) { return i < l.first_range; }) -
                         1);
    const int64_t local = index - leaf.first_range;
    return Range{&leaf, "(" + std::to_string(local * kRangeBlocks) + ",0)",
                 local + 1 == leaf.ranges ? std::string("(4294967295,0)")
                                          : "(" + std::to_string((local + 1) * kRangeBlocks) + ",0)"};
  }

  // Splits the table into ranges of blocks by ctid when what it holds can
  // be read so (find_leaves), it is large enough, and the snapshot may be
  // exported; false (with the status untouched) to read it in one session.
  // Every session reads the relations the statement was prepared on, by
  // their names as they were then, checked by OID.  Whatever a part session
  // cannot have (a lock behind a queued DDL, a privilege, a setting) means
  // one session, decided before any row.
  bool start_parts(int parts_wanted, StatusArea& status) {
    if (parts_wanted < 2 || PQserverVersion(conn_) < 140000) return false;
    if (relation_ == InvalidOid) return false;
    leaves_.clear();
    int64_t blocks = 0;
    if (!find_leaves(blocks, status) || blocks < 4 * kRangeBlocks * parts_wanted) {
      leaves_.clear();
      return false;
    }
    PGresult* res = PQexec(conn_, "SELECT pg_export_snapshot()");
    if (PQresultStatus(res) != PGRES_TUPLES_OK) {
      fail_result(res, status);
      PQclear(res);
      return false;
    }
    if (PQntuples(res) != 1 || !answer_has_columns(PQnfields(res), 1, status)) {
      PQclear(res);
      return false;
    }
    const std::string snapshot = PQgetvalue(res, 0, 0);
    PQclear(res);
    for (Leaf& leaf : leaves_)
      if (!copy_guard(leaf, status)) return false;
    parts_.push_back(std::make_unique<Part>());
    parts_.back()->conn = conn_;
    parts_.back()->cancel = cancel_;
    const std::vector<PGconn*> sessions = open_sessions(snapshot, parts_wanted - 1);
    if (sessions.empty()) {
      // Read in one session after all.
      close_parts();
      return false;
    }
    for (PGconn* conn : sessions) {
      parts_.push_back(std::make_unique<Part>());
      parts_.back()->conn = conn;
      parts_.back()->cancel = PQgetCancel(conn);
      parts_.back()->own_connection = true;
    }
    // The main session last: the others have shown the statements work.
    if (!prepare_own_parts(status)) {
      close_parts();
      return false;
    }
    started_ = true;
    range_count_ = leaves_.back().first_range + leaves_.back().ranges;
    for (size_t k = 0; k < parts_.size(); k++) parts_[k]->next_range = static_cast<int64_t>(k);
    return true;
  }

  // The relations that hold the table's rows, in the order one session
  // reads them, into leaves_ with their total of blocks; false (the status
  // untouched unless the server failed) to read in one session.
  //
  // An ordinary table without children is its own one leaf, read when the
  // role may read it whole (column privileges cannot cover ctid).  A
  // partitioned table or a parent of inheritance children is read leaf by
  // leaf as the server's own plan for the statement appends them: only a
  // plain Append of whole scans of ordinary tables of the tree, and only
  // where a leaf read apart gives what the parent gives of it - no
  // row-level security on the parent or any leaf (the parent's policies
  // hold for its leaves' rows only when read through it, and a leaf's only
  // when read alone), every leaf readable by the role itself, none
  // temporary.  Each leaf is read by the table's own column list, so a leaf
  // whose columns lie in another order, or that has dropped or extra ones,
  // gives the table's columns.
  bool find_leaves(int64_t& blocks, StatusArea& status) {
    const std::string oid = std::to_string(relation_);
    const char* values[2] = {oid.c_str(), nullptr};
    PGresult* res = PQexecParams(
        conn_,
        "SELECT c.relkind = 'r' AND NOT c.relhassubclass AND has_table_privilege(c.oid, 'SELECT'),"
        " c.relkind IN ('r', 'p') AND c.relhassubclass AND NOT c.relrowsecurity,"
        " c.relpersistence <> 't' AND NOT pg_is_in_recovery() AND has_function_privilege('pg_export_snapshot()', "
        "'EXECUTE'), pg_relation_size(c.oid) / current_setting('block_size')::bigint"
        " FROM pg_class c WHERE c.oid = $1::oid",
        1, nullptr, values, nullptr, nullptr, 0);
    if (PQresultStatus(res) != PGRES_TUPLES_OK) {
      fail_result(res, status);
      PQclear(res);
      return false;
    }
    const bool found = PQntuples(res) == 1 && PQnfields(res) == 4 && std::strcmp(PQgetvalue(res, 0, 2), "t") == 0;
    const bool table = found && std::strcmp(PQgetvalue(res, 0, 0), "t") == 0;
    const bool tree = found && std::strcmp(PQgetvalue(res, 0, 1), "t") == 0;
    blocks = table ? std::strtoll(PQgetvalue(res, 0, 3), nullptr, 10) : 0;
    PQclear(res);
    if (table) {
      add_leaf(relation_, statement_, pinned_name_, blocks);
      return true;
    }
    if (!tree) return false;
    // A server that will not show or read the plan is no failure of the
    // run, which then reads in one session in a transaction as it was.
    if (!command("SAVEPOINT kestrel_leaves", status)) return false;
    StatusArea refusal;
    const bool readable = leaves_in_plan(blocks, refusal);
    StatusArea after;
    if (refusal.status_code != STATUS_OK && !command("ROLLBACK TO SAVEPOINT kestrel_leaves", after)) {
      status = refusal;
      return false;
    }
    return command("RELEASE SAVEPOINT kestrel_leaves", status) && readable;
  }

  // The leaves of the tree, from the plan of the very statement one
  // session runs, into leaves_; false where it is not one they can be read
  // by, with `refusal` set where the server failed.
  bool leaves_in_plan(int64_t& blocks, StatusArea& refusal) {
    PGresult* res =
        PQexec(conn_, (std::string("EXPLAIN (VERBOSE, FORMAT JSON) EXECUTE ") + kStatementName).c_str());
    const bool planned = PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) == 1 && PQnfields(res) == 1;
    if (PQresultStatus(res) != PGRES_TUPLES_OK) fail_result(res, refusal);
    const std::string plan = planned ? PQgetvalue(res, 0, 0) : "";
    PQclear(res);
    if (!planned) return false;
    const std::string oid = std::to_string(relation_);
    const char* values[2] = {plan.c_str(), oid.c_str()};
    // The plan goes back to the server as a parameter, to be read by it.
    // The nodes in path order are the scans in the order the Append runs
    // them (an Append within one is read into it, as the executor would).
    // An Append that is parallel or leaves out subplans is no plain one:
    // it stays a node of its own, which no leaf can be.
    res = PQexecParams(
        conn_,
        "WITH RECURSIVE node(plan, path) AS ("
        "  SELECT ($1::json) -> 0 -> 'Plan', ARRAY[]::int[]"
        "  UNION ALL"
        "  SELECT child.plan, node.path || child.n::int"
        "  FROM node, json_array_elements(node.plan -> 'Plans') WITH ORDINALITY AS child(plan, n)"
        "  WHERE node.plan ->> 'Node Type' = 'Append' AND node.plan ->> 'Parallel Aware' = 'false'"
        "  AND coalesce(node.plan ->> 'Subplans Removed', '0') = '0'),"
        " tree(relation) AS ("
        "  SELECT $2::oid"
        "  UNION"
        "  SELECT i.inhrelid FROM pg_inherits i JOIN tree ON i.inhparent = tree.relation),"
        " scan AS ("
        "  SELECT path, plan FROM node"
        "  WHERE NOT (plan ->> 'Node Type' = 'Append' AND plan ->> 'Parallel Aware' = 'false'"
        "  AND coalesce(plan ->> 'Subplans Removed', '0') = '0'))"
        " SELECT coalesce(c.oid IN (SELECT relation FROM tree) AND c.relkind = 'r' AND c.relpersistence <> 't'"
        "  AND NOT c.relrowsecurity AND has_table_privilege(c.oid, 'SELECT')"
        "  AND scan.plan ->> 'Node Type' = 'Seq Scan' AND scan.plan ->> 'Parallel Aware' = 'false'"
        "  AND coalesce(scan.plan ->> 'Parent Relationship', 'Member') = 'Member'"
        "  AND scan.plan -> 'Plans' IS NULL AND scan.plan -> 'Filter' IS NULL"
        "  AND count(*) OVER (PARTITION BY c.oid) = 1, false),"
        " c.oid, format('%I.%I', n.nspname, c.relname),"
        " pg_relation_size(c.oid) / current_setting('block_size')::bigint,"
        " (SELECT string_agg(format('%I', a.attname), ', ' ORDER BY a.attnum) FROM pg_attribute a"
        "  WHERE a.attrelid = $2::oid AND a.attnum > 0 AND NOT a.attisdropped)"
        " FROM scan LEFT JOIN pg_namespace n ON n.nspname = scan.plan ->> 'Schema'"
        " LEFT JOIN pg_class c ON c.relnamespace = n.oid AND c.relname = scan.plan ->> 'Relation Name'"
        " ORDER BY scan.path",
        2, nullptr, values, nullptr, nullptr, 0);
    if (PQresultStatus(res) != PGRES_TUPLES_OK) {
      fail_result(res, refusal);
      PQclear(res);
      return false;
    }
    bool readable = PQntuples(res) >= 1 && PQnfields(res) == 5;
    for (int k = 0; readable && k < PQntuples(res); k++) {
      readable = std::strcmp(PQgetvalue(res, k, 0), "t") == 0;
      if (!readable) break;
      const int64_t leaf_blocks = std::strtoll(PQgetvalue(res, k, 3), nullptr, 10);
      add_leaf(static_cast<Oid>(std::strtoul(PQgetvalue(res, k, 1), nullptr, 10)),
               std::string("SELECT ") + PQgetvalue(res, k, 4) + " FROM ONLY " + PQgetvalue(res, k, 2),
               PQgetvalue(res, k, 2), leaf_blocks);
      blocks += leaf_blocks;
    }
    PQclear(res);
    return readable;
  }

  // `name`: the leaf's, with its schema, quoted as the server quotes it.
  void add_leaf(Oid relation, std::string select, const std::string& name, int64_t blocks) {
    Leaf leaf;
    leaf.relation = relation;
    leaf.select = std::move(select);
    leaf.qualified_name = name;
    leaf.name = "kestrel_part_" + std::to_string(leaves_.size());
    leaf.first_range = leaves_.empty() ? 0 : leaves_.back().first_range + leaves_.back().ranges;
    leaf.ranges = blocks > kRangeBlocks ? (blocks + kRangeBlocks - 1) / kRangeBlocks : 1;
    leaves_.push_back(std::move(leaf));
  }

  // The leaves' statements on the program's own connection, in its
  // transaction, with the setting that keeps it alive while it idles
  // between ranges: a refusal must not leave the transaction aborted, to
  // fail the rows read in one session after it with no word of why.  False
  // with the status untouched for a refusal the transaction came back from;
  // otherwise the refusal itself is the status.
  bool prepare_own_parts(StatusArea& status) {
    if (!command("SAVEPOINT kestrel_parts", status)) return false;
    StatusArea refusal;
    if (command("SET LOCAL idle_in_transaction_session_timeout = 0", refusal)) {
      bool prepared = true;
      for (const Leaf& leaf : leaves_)
        if (!(prepared = prepare_as(conn_, leaf.name.c_str(), ranged(leaf), 2, leaf.relation, &refusal))) break;
      if (prepared) return command("RELEASE SAVEPOINT kestrel_parts", status);
      // Prepared, but not on the relation the run reads.
      if (refusal.status_code == STATUS_OK)
        status_fail(refusal, sqlstate_code("55000"), tidy_message("55000", "the table changed while it was prepared"));
    }
    StatusArea after;
    if (!command("ROLLBACK TO SAVEPOINT kestrel_parts", after) || !command("RELEASE SAVEPOINT kestrel_parts", after))
      status = refusal;
    return false;
  }

  // The relation every column of the prepared statement comes from, as the
  // server resolved its name then; InvalidOid when there is none.
  Oid prepared_relation() const {
    const int count = PQnfields(described_);
    const Oid relation = count > 0 ? PQftable(described_, 0) : InvalidOid;
    for (int i = 1; i < count; i++)
      if (PQftable(described_, i) != relation) return InvalidOid;
    return relation;
  }

  // `count` more sessions with the same connection settings (libpq reports
  // the ones it used), reading the exported snapshot; none when any step of
  // any fails.  They log on at once, each waiting on the server in turn
  // with the others: one after the other, the logons took longer than a
  // million rows.  Each runs each leaf's statement once on no rows, so that
  // every lock it takes (the indexes the planner opens too) is had or
  // refused here.
  std::vector<PGconn*> open_sessions(const std::string& snapshot, int count) {
    std::vector<PGconn*> conns;
    const auto fail = [&conns] {
      for (PGconn* conn : conns) PQfinish(conn);
      return std::vector<PGconn*>();
    };
    PQconninfoOption* options = PQconninfo(conn_);
    if (!options) return conns;
    std::vector<const char*> keys, values;
    int timeout_seconds = kConnectTimeoutSeconds;
    for (PQconninfoOption* o = options; o->keyword; o++) {
      if (!o->val) continue;
      keys.push_back(o->keyword);
      values.push_back(o->val);
      if (std::strcmp(o->keyword, "connect_timeout") == 0) timeout_seconds = std::atoi(o->val);
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    for (int k = 0; k < count; k++) {
      PGconn* conn = PQconnectStartParams(keys.data(), values.data(), 0);
      if (!conn) break;
      conns.push_back(conn);
      if (PQstatus(conn) == CONNECTION_BAD) break;
    }
    for (PQconninfoOption* o = options; o->keyword; o++)
      if (o->val) explicit_bzero(o->val, std::strlen(o->val));
    PQconninfoFree(options);
    if (static_cast<int>(conns.size()) < count || !logged_on(conns, timeout_seconds, thread_start)) return fail();
    char* literal = PQescapeLiteral(conn_, snapshot.c_str(), snapshot.size());
    const std::string setup = std::string(kSessionSettings) + "; " + kPartSessionSettings +
                              "; BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY; SET TRANSACTION SNAPSHOT " +
                              (literal ? literal : "''");
    PQfreemem(literal);
    for (PGconn* conn : conns) {
      PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
      if (!PQsendQuery(conn, setup.c_str())) return fail();
    }
    bool ok = true;
    for (PGconn* conn : conns) {
      while (PGresult* res = PQgetResult(conn)) {
        ok = ok && PQresultStatus(res) == PGRES_COMMAND_OK;
        PQclear(res);
      }
    }
    // Every leaf's statement prepared, shown and run on no rows, sent to
    // every session at once in a pipeline: one round trip for them all.
    for (PGconn* conn : conns) {
      ok = ok && PQenterPipelineMode(conn);
      for (size_t l = 0; ok && l < leaves_.size(); l++) {
        const Leaf& leaf = leaves_[l];
        const char* none[2] = {"(0,0)", "(0,0)"};
        ok = PQsendPrepare(conn, leaf.name.c_str(), ranged(leaf).c_str(), 2, nullptr) &&
             PQsendDescribePrepared(conn, leaf.name.c_str()) &&
             PQsendQueryPrepared(conn, leaf.name.c_str(), 2, none, nullptr, nullptr, 0);
      }
      ok = ok && PQpipelineSync(conn);
    }
    for (size_t k = 0; ok && k < conns.size(); k++) {
      for (size_t l = 0; ok && l < leaves_.size(); l++) {
        ok = pipelined(conns[k], PGRES_COMMAND_OK, nullptr) &&
             pipelined(conns[k], PGRES_COMMAND_OK, &leaves_[l]) && pipelined(conns[k], PGRES_TUPLES_OK, nullptr);
      }
      PGresult* res = ok ? PQgetResult(conns[k]) : nullptr;
      ok = ok && PQresultStatus(res) == PGRES_PIPELINE_SYNC && PQexitPipelineMode(conns[k]);
      PQclear(res);
    }
    return ok ? conns : fail();
  }

  // The next result of a pipeline and the end of it: true when it has
  // `expected` status and, for a leaf's statement shown, its columns.
  bool pipelined(PGconn* conn, ExecStatusType expected, const Leaf* shown) {
    PGresult* res = PQgetResult(conn);
    const bool ok = PQresultStatus(res) == expected && (!shown || as_described(res, shown->relation));
    PQclear(res);
    if (!res) return false;
    PGresult* end = PQgetResult(conn);
    PQclear(end);
    return ok && !end;
  }

  // Drives the logons begun to their end; false when one fails or they
  // take longer than the connect timeout (0 or less: no bound, as libpq
  // takes it).  Each logon has a thread of its own: the client's share of
  // a password exchange is work of its own, which one thread did session
  // after session while the others waited.
  static bool logged_on(const std::vector<PGconn*>& conns, int timeout_seconds, const ThreadStart& start) {
    const int64_t deadline = timeout_seconds > 0 ? monotonic_ms() + int64_t{timeout_seconds} * 1000 : -1;
    std::vector<char> done(conns.size(), 0);
    std::vector<size_t> here;
    here.reserve(conns.size());
    // Reserved, so that no thread started is lost to a failed push.
    std::vector<std::thread> threads;
    threads.reserve(conns.size());
    for (size_t k = 0; k < conns.size(); k++) {
      try {
        threads.push_back(
            start_thread(start, [&conns, &done, deadline, k] { done[k] = logged_on(conns[k], deadline); }));
      } catch (const std::exception&) {
        here.push_back(k);  // a logon without a thread is driven here
      }
    }
    for (const size_t k : here) done[k] = logged_on(conns[k], deadline);
    for (std::thread& t : threads) t.join();
    return std::all_of(done.begin(), done.end(), [](char d) { return d != 0; });
  }

  static bool logged_on(PGconn* conn, int64_t deadline) {
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    for (;;) {
      if (state == PGRES_POLLING_OK) return true;
      pollfd fd{PQsocket(conn), static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
      const int64_t left = deadline < 0 ? -1 : deadline - monotonic_ms();
      if (deadline >= 0 && left <= 0) return false;
      const int ready = ::poll(&fd, 1, left < 0 ? -1 : static_cast<int>(left));
      if (ready < 0 && errno != EINTR) return false;
      // A socket a logon moves on to is asked about again in the next round.
      if (ready <= 0 || fd.revents == 0) continue;
      state = PQconnectPoll(conn);
      if (state == PGRES_POLLING_FAILED) return false;
    }
  }

  static int64_t monotonic_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
  }

  // A COPY finds its table by name each time it is sent, and nothing locks
  // a schema's name: the rows must come from the relation prepared, or the
  // COPY fails.  The name is resolved as the statement is parsed, so the
  // check is a constant the planner folds, and only a mismatch divides by
  // zero - which nothing else in the statement can.
  bool copy_guard(Leaf& leaf, StatusArea& status) {
    char* name = PQescapeLiteral(conn_, leaf.qualified_name.c_str(), leaf.qualified_name.size());
    if (!name) {
      fail_connection(status);
      return false;
    }
    leaf.guard = std::string(" AND CASE WHEN ") + name + "::regclass = " + std::to_string(leaf.relation) +
                 "::oid THEN true ELSE 1 / 0 = 0 END";
    PQfreemem(name);
    return true;
  }

  RowRead read_part(Part& part, RowDelivery& row, StatusArea& status) {
    if (!part.streaming) {
      if (part.next_range >= range_count_) return RowRead::NO_MORE;
      // The range's bounds are numbers the program makes: they go into the
      // text as they stand, since COPY takes no parameters.
      const Range range = range_at(part.next_range);
      const std::string sql = "COPY (" + range.leaf->select + " WHERE ctid >= '" + range.from + "' AND ctid < '" +
                              range.to + "'" + range.leaf->guard + ") TO STDOUT";
      if (!PQsendQuery(part.conn, sql.c_str())) {
        fail_connection(status, part.conn);
        return fail_part(part);
      }
      PGresult* res = PQgetResult(part.conn);
      const bool copying = PQresultStatus(res) == PGRES_COPY_OUT;
      if (!copying) fail_copy(res, status, part.conn);
      PQclear(res);
      if (!copying) {
        drain(part.conn);
        return fail_part(part);
      }
      part.streaming = true;
    }
    char* taken = nullptr;
    const int n = PQgetCopyData(part.conn, &taken, 0);
    if (n > 0) {
      const std::unique_ptr<char, decltype(&PQfreemem)> line(taken, PQfreemem);
      const bool parsed = copy_values(part, line.get(), static_cast<size_t>(n));
      if (!parsed || !answer_has_columns(static_cast<int>(part.starts.size()), static_cast<int64_t>(forms_.size()), status)) {
        if (!parsed) status_fail(status, -1, "a row of COPY text without its line end");
        cancel_and_drain_copy(part.conn);
        part.streaming = false;
        return fail_part(part);
      }
      for (size_t i = 0; i < part.starts.size(); i++) {
        if (part.nulls[i]) row.null(static_cast<int>(i));
        else deliver_text(static_cast<int>(i), line.get() + part.starts[i], part.lengths[i], row);
      }
      return RowRead::ROW;
    }
    // The COPY's end, or its failure: its result says which.
    part.streaming = false;
    PGresult* res = n == -1 ? PQgetResult(part.conn) : nullptr;
    const bool done = res && PQresultStatus(res) == PGRES_COMMAND_OK;
    if (!done) fail_copy(res, status, part.conn);
    PQclear(res);
    drain(part.conn);
    if (!done) return fail_part(part);
    part.next_range += static_cast<int64_t>(parts_.size());
    return RowRead::PART_END;
  }

  RowRead fail_part(Part& part) {
    part.next_range = range_count_;
    return RowRead::FAILED;
  }

  // The guard's division by zero is the table found again by name.
  void fail_copy(const PGresult* res, StatusArea& status, PGconn* conn) {
    const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
    if (state && std::strcmp(state, "22012") == 0)
      return status_fail(status, sqlstate_code("55000"),
                         tidy_message("55000", "the table's name found another table while it was read"));
    fail_result(res, status, conn);
  }

  // One line of COPY's text format read into the part's values, its
  // escapes undone in place (a value never grows by it): tab between values,
  // \N alone for NULL, a backslash before b f n r t v, before one to three
  // octal digits or x and one or two hex digits, or before any other byte
  // that stands for itself.  False for a line without its line feed.
  static bool copy_values(Part& part, char* line, size_t n) {
    if (n == 0 || line[n - 1] != '\n') return false;
    const char* const end = line + n - 1;
    const char* r = line;
    char* w = line;
    part.starts.clear();
    part.lengths.clear();
    part.nulls.clear();
    for (;;) {
      const char* const raw = r;
      char* const start = w;
      for (;;) {
        // Text without escapes stays where it is: only what follows an
        // escape moves back.
        const char* stop = r;
        while (stop < end && *stop != '\t' && *stop != '\\') stop++;
        if (w != r) std::memmove(w, r, static_cast<size_t>(stop - r));
        w += stop - r;
        r = stop;
        if (r == end || *r == '\t') break;
        if (++r == end) {
          *w++ = '\\';  // a backslash that ends the line stands for itself
          break;
        }
        const char c = *r++;
        switch (c) {
          case 'b': *w++ = '\b'; break;
          case 'f': *w++ = '\f'; break;
          case 'n': *w++ = '\n'; break;
          case 'r': *w++ = '\r'; break;
          case 't': *w++ = '\t'; break;
          case 'v': *w++ = '\v'; break;
          case 'x':
            if (r < end && std::isxdigit(static_cast<unsigned char>(*r))) {
              int value = hex_value(*r++);
              if (r < end && std::isxdigit(static_cast<unsigned char>(*r))) value = value * 16 + hex_value(*r++);
              *w++ = static_cast<char>(value);
            } else {
              *w++ = 'x';
            }
            break;
          default:
            if (c >= '0' && c <= '7') {
              int value = c - '0';
              for (int k = 0; k < 2 && r < end && *r >= '0' && *r <= '7'; k++) value = value * 8 + (*r++ - '0');
              *w++ = static_cast<char>(value);
            } else {
              *w++ = c;
            }
        }
      }
      // \N is NULL only as the whole value; a backslash and N in the data
      // come as \\N.
      part.nulls.push_back(r - raw == 2 && raw[0] == '\\' && raw[1] == 'N');
      part.starts.push_back(static_cast<size_t>(start - line));
      part.lengths.push_back(static_cast<size_t>(w - start));
      if (r == end) return true;
      r++;  // the tab
    }
  }

  static int hex_value(char c) {
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
  }

  static void cancel_and_drain_copy(PGconn* conn) {
    if (PGcancel* cancel = PQgetCancel(conn)) {
      char why[256];
      PQcancel(cancel, why, sizeof why);
      PQfreeCancel(cancel);
    }
    drain_copy(conn);
  }

  // What is left of a COPY, then its result.
  static void drain_copy(PGconn* conn) {
    char* line = nullptr;
    while (PQgetCopyData(conn, &line, 0) > 0) PQfreemem(line);
    while (PGresult* r = PQgetResult(conn)) PQclear(r);
  }

  // Closes the part sessions; the program's own connection stays, its
  // query ended.  Their threads are stopped, each busy one cancelled, by
  // then.
  void close_parts() {
    for (std::unique_ptr<Part>& part : parts_) {
      if (part->own_connection) {
        PQfreeCancel(part->cancel);
        PQfinish(part->conn);
      } else if (part->streaming) {
        if (!part->cancelled) send_cancel(part->cancel);
        drain_copy(part->conn);
      }
    }
    parts_.clear();
  }

  RowRead read_row(RowDelivery& row, StatusArea& status) override {
    if (done_) return RowRead::NO_MORE;
    if (!started_ && !start_rows(status)) return RowRead::FAILED;
    PGresult* res = PQgetResult(conn_);
    const RowRead read = take_result(conn_, res, row, status);
    if (read != RowRead::ROW) done_ = true;
    return read;
  }

  // The next result of a streaming query on conn, taken (res is cleared):
  // ROW with the row delivered; NO_MORE at the result's end, or FAILED with
  // the status set, both with what was left of the result drained.
  RowRead take_result(PGconn* conn, PGresult* res, RowDelivery& row, StatusArea& status) {
    const ExecStatusType st = res ? PQresultStatus(res) : PGRES_TUPLES_OK;
    if (!from_prepared_relation(res, status)) {
      PQclear(res);
      drain(conn);
      return RowRead::FAILED;
    }
    if (st == PGRES_TUPLES_OK) {
      PQclear(res);
      drain(conn);
      return RowRead::NO_MORE;
    }
    if (st != PGRES_SINGLE_TUPLE || !row_as_described(res, status)) {
      // An error ended the result; a row of another shape did not.
      if (st != PGRES_SINGLE_TUPLE) fail_result(res, status, conn);
      PQclear(res);
      if (st == PGRES_SINGLE_TUPLE) cancel_and_drain(conn);
      else drain(conn);
      return RowRead::FAILED;
    }
    for (int i = 0; i < static_cast<int>(forms_.size()); i++) deliver(res, i, row);
    PQclear(res);
    return RowRead::ROW;
  }

  // A statement planned again (the server does on a catalog change) finds
  // its table by name again, and the search path may find another by now:
  // every result, the last with no row too, must come from the relation
  // the statement was prepared on.
  bool from_prepared_relation(const PGresult* res, StatusArea& status) {
    const ExecStatusType st = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
    if (relation_ == InvalidOid || (st != PGRES_TUPLES_OK && st != PGRES_SINGLE_TUPLE) || PQnfields(res) == 0 ||
        PQftable(res, 0) == relation_)
      return true;
    status_fail(status, sqlstate_code("55000"),
                tidy_message("55000", "the table's name found another table while it was read"));
    return false;
  }

  bool command(const char* sql, StatusArea& status) {
    PGresult* res = PQexec(conn_, sql);
    const bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
    if (!ok) fail_result(res, status);
    PQclear(res);
    return ok;
  }

  void end_transaction(const char* sql, StatusArea& status) {
    if (!in_transaction_) return;
    close(status);
    in_transaction_ = false;
    command(sql, status);
  }

  // Rows are streamed in single-row mode: memory stays flat whatever the
  // table's size, and client and server work at the same time, which a
  // cursor fetched in blocks does not allow.
  bool start_rows(StatusArea& status) {
    started_ = true;
    if (!PQsendQueryPrepared(conn_, kStatementName, 0, nullptr, nullptr, nullptr, 0) || !PQsetSingleRowMode(conn_)) {
      fail_connection(status);
      done_ = true;
      return false;
    }
    return true;
  }

  void drain(PGconn* conn = nullptr) {
    while (PGresult* r = PQgetResult(conn ? conn : conn_)) PQclear(r);
  }

  // Stops the server sending the rest of a result nobody will read.
  static void cancel_and_drain(PGconn* conn) {
    if (PGcancel* cancel = PQgetCancel(conn)) {
      char why[256];
      PQcancel(cancel, why, sizeof why);
      PQfreeCancel(cancel);
    }
    while (PGresult* r = PQgetResult(conn)) PQclear(r);
  }

  // A row of another shape than described (the table changed under a
  // server out of step, or no real server) would be read past its columns.
  bool row_as_described(const PGresult* res, StatusArea& status) const {
    return answer_has_columns(PQnfields(res), static_cast<int64_t>(forms_.size()), status);
  }

  void fail_connection(StatusArea& status, PGconn* conn = nullptr) {
    status_fail(status, sqlstate_code("08006"), tidy_message("08006", PQerrorMessage(conn ? conn : conn_)));
  }

  void fail_result(const PGresult* res, StatusArea& status, PGconn* conn = nullptr) {
    if (!conn) conn = conn_;
    const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
    const char* text = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    if (!text || PQstatus(conn) != CONNECTION_OK) {
      text = PQerrorMessage(conn);
      if (!state) state = "08006";
    }
    status_fail(status, sqlstate_code(state), tidy_message(state, text));
  }

  void deliver(const PGresult* res, int i, RowDelivery& row) {
    if (PQgetisnull(res, 0, i)) return row.null(i);
    deliver_text(i, PQgetvalue(res, 0, i), static_cast<size_t>(PQgetlength(res, 0, i)), row);
  }

  // A value's text, as a query's result or COPY gives it, by its column's form.
  void deliver_text(int i, const char* text, size_t n, RowDelivery& row) {
    switch (forms_[static_cast<size_t>(i)]) {
      case Form::kBytea:
        // "\x" and two digits a byte (bytea_output is set to hex).
        if (n >= 2 && text[0] == '\\' && text[1] == 'x') return row.hex_digits(i, text + 2, n - 2);
        return row.bytes(i, text, n);
      case Form::kFloating:
        return row.real_text(i, text, n);
      case Form::kBoolean:
        return row.text(i, n > 0 && text[0] == 't' ? "1" : "0", 1);
      case Form::kDate:
        return row.date_text(i, text, n);
      default:
        return row.text(i, text, n);
    }
  }

  PGconn* conn_;
  PGcancel* const cancel_;  // made at connect, so no thread need touch conn_ to cancel
  std::string statement_;
  PGresult* described_ = nullptr;
  bool in_transaction_ = false;
  bool started_ = false;
  bool done_ = true;
  std::vector<Form> forms_;
  bool cancelled_ = false;  // the one session's query, by cancel_reading
  std::vector<std::unique_ptr<Part>> parts_;
  Oid relation_ = InvalidOid;  // what the statement was prepared on
  std::vector<Leaf> leaves_;  // what the parts read, in one session's order
  int64_t range_count_ = 0;
  std::string pinned_name_;  // the relation's name, with its schema
};

}  // namespace


std::unique_ptr<Backend> postgres_connect(std::string_view conninfo, const Login& login, StatusArea& status) {
  // The user's string is expanded after the defaults, so that whatever it
  // sets wins; name and password come after it as parameters of their own,
  // so nothing in them is ever parsed as conninfo.  postgresql://host/db is
  // a URI as it stands.
  const std::string target = conninfo.substr(0, 2) == "//" ? "postgresql:" + std::string(conninfo) : std::string(conninfo);
  const std::string user(login.name);
  const WipedCopy password(login.password);
  const std::string default_timeout = std::to_string(kConnectTimeoutSeconds), idle = std::to_string(kKeepaliveIdleSeconds),
                    interval = std::to_string(kKeepaliveIntervalSeconds), count = std::to_string(kKeepaliveCount);
  // Unless the connection string or PGCONNECT_TIMEOUT says otherwise.
  const char* timeout = std::getenv("PGCONNECT_TIMEOUT") ? nullptr : default_timeout.c_str();
  const char* keys[] = {"connect_timeout", "keepalives", "keepalives_idle", "keepalives_interval",
                        "keepalives_count", "dbname", "user", "password", "fallback_application_name", nullptr};
  const char* values[] = {timeout,
                          "1",
                          idle.c_str(),
                          interval.c_str(),
                          count.c_str(),
                          target.c_str(),
                          user.empty() ? nullptr : user.c_str(),
                          password.empty() ? nullptr : password.c_str(),
                          "kestrel",
                          nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 1);
  if (!conn || PQstatus(conn) != CONNECTION_OK) {
    status_fail(status, sqlstate_code("08001"), tidy_message("08001", conn ? PQerrorMessage(conn) : "out of memory"));
    PQfinish(conn);
    return nullptr;
  }
  // The server's notices (a shutdown warning, say) are no business of the
  // console, where only the program's own reports go.
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  PGresult* res = PQexec(conn, kSessionSettings);
  const bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
  PQclear(res);
  if (!ok) {
    status_fail(status, sqlstate_code("08001"), tidy_message("08001", PQerrorMessage(conn)));
    PQfinish(conn);
    return nullptr;
  }
  return std::make_unique<PostgresBackend>(conn);
}
