// PostgreSQL through its own client library.  Rows are streamed in
// single-row mode: memory stays flat whatever the table's size, and client
// and server work at the same time, which a cursor fetched in blocks does not
// allow.
//
// PostgreSQL knows each column's type and modifier before anything is
// fetched, so DESCRIBE needs no pass over the data: varchar(n) and char(n)
// are sized in bytes of the client encoding, numeric(p,s) by its precision
// and scale, text as LONG and bytea as LONG RAW.

#include <libpq-fe.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "db/backend.h"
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

// Widest type of unknown length that still fits a dBASE character field.
constexpr int UNKNOWN_TYPE_WIDTH = 255;

// Bytes a character can take in the client encoding.
int max_char_bytes(const char* encoding) {
  static const char* const kSingleByte[] = {"SQL_ASCII", "LATIN", "WIN", "ISO_8859", "KOI8", "ISO-8859"};
  if (!encoding) return 4;
  for (const char* prefix : kSingleByte)
    if (std::strncmp(encoding, prefix, std::strlen(prefix)) == 0) return 1;
  return 4;
}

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

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// bytea's text form ("\x" and hex digits) back to its bytes, zero-filled past
// them; false when cut.
bool deliver_bytea(char* buffer, int32_t len, const char* text, size_t n) {
  size_t out = 0;
  const size_t cap = static_cast<size_t>(len);
  bool whole = true;
  if (n >= 2 && text[0] == '\\' && text[1] == 'x') {
    for (size_t i = 2; i + 1 < n; i += 2) {
      if (out == cap) {
        whole = false;
        break;
      }
      buffer[out++] = static_cast<char>(hex_value(text[i]) << 4 | hex_value(text[i + 1]));
    }
    std::memset(buffer + out, 0, cap - out);
    return whole;
  }
  return deliver_raw(buffer, len, text, n);  // escape format: taken as it comes
}

class PostgresBackend final : public Backend {
 public:
  explicit PostgresBackend(PGconn* conn) : conn_(conn) {}
  ~PostgresBackend() override {
    PQclear(pending_);
    PQclear(described_);
    PQfinish(conn_);
  }

  void prepare(std::string_view statement, StatusArea& status) override {
    const std::string sql(statement);
    PGresult* res = PQprepare(conn_, "", sql.c_str(), 0, nullptr);
    const bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
    if (!ok) fail_result(res, status);
    PQclear(res);
    if (!ok) return;
    // Described now: once the query streams, the connection takes no other
    // command until the last row.
    PQclear(described_);
    described_ = PQdescribePrepared(conn_, "");
    if (PQresultStatus(described_) != PGRES_COMMAND_OK) {
      fail_result(described_, status);
      PQclear(described_);
      described_ = nullptr;
    }
  }

  void open(StatusArea& status) override {
    done_ = false;
    if (!PQsendQueryPrepared(conn_, "", 0, nullptr, nullptr, nullptr, 0) || !PQsetSingleRowMode(conn_))
      return fail_connection(status);
    // The first result tells whether the query runs at all.
    pending_ = PQgetResult(conn_);
    const ExecStatusType st = pending_ ? PQresultStatus(pending_) : PGRES_FATAL_ERROR;
    if (st != PGRES_SINGLE_TUPLE && st != PGRES_TUPLES_OK) {
      fail_result(pending_, status);
      PQclear(pending_);
      pending_ = nullptr;
      drain();
      done_ = true;
    }
  }

  void describe(SelectDescriptor& d, StatusArea& status) override {
    const PGresult* res = described_;
    if (!res) return status_fail(status, -1, "no statement prepared");
    const int count = PQnfields(res);
    const int described = count > d.N ? d.N : count;
    d.F = static_cast<int16_t>(count > d.N ? -count : count);
    const int char_bytes = max_char_bytes(pg_encoding_to_char(PQclientEncoding(conn_)));
    kinds_.assign(static_cast<size_t>(described), KIND_CHARACTER);
    floating_.assign(static_cast<size_t>(described), false);
    for (int i = 0; i < described; i++) {
      const char* name = PQfname(res, i);
      descriptor_set_name(d, i, name, static_cast<int>(std::strlen(name)));
      const int mod = PQfmod(res, i);
      ColumnKind kind = KIND_CHARACTER;
      bool floating = false;
      int32_t length;
      switch (PQftype(res, i)) {
        case OID_VARCHAR:
        case OID_BPCHAR:
          if (mod >= 4) {
            length = (mod - 4) * char_bytes;
          } else {
            kind = KIND_LONG;  // no length: as long as text may be
            length = 0;
          }
          break;
        case OID_TEXT:
          kind = KIND_LONG;
          length = 0;
          break;
        case OID_NUMERIC:
          kind = KIND_NUMBER;
          if (mod >= 4) {
            const int precision = ((mod - 4) >> 16) & 0xFFFF;
            const int scale = (((mod - 4) & 0x7FF) ^ 1024) - 1024;
            length = make_precision_scale(precision, scale);
          } else {
            length = make_precision_scale(0, 0);
          }
          break;
        case OID_INT2:
          kind = KIND_NUMBER, length = make_precision_scale(5, 0);
          break;
        case OID_INT4:
          kind = KIND_NUMBER, length = make_precision_scale(10, 0);
          break;
        case OID_INT8:
          kind = KIND_NUMBER, length = make_precision_scale(19, 0);
          break;
        case OID_OID:
          kind = KIND_NUMBER, length = make_precision_scale(10, 0);
          break;
        case OID_FLOAT4:
        case OID_FLOAT8:
          kind = KIND_NUMBER, length = make_precision_scale(0, 0);
          floating = true;
          break;
        case OID_DATE:
        case OID_TIMESTAMP:
        case OID_TIMESTAMPTZ:
          kind = KIND_DATE, length = 9;
          break;
        case OID_BYTEA:
          kind = KIND_LONG_RAW, length = 0;
          break;
        case OID_BOOL:
          length = 1;
          break;
        case OID_UUID:
          length = 36;
          break;
        default:
          length = UNKNOWN_TYPE_WIDTH;
      }
      kinds_[i] = kind;
      floating_[i] = floating;
      // The protocol does not say whether a column permits NULL.
      d.T[i] = static_cast<uint16_t>(kind | NULL_PERMITTED_BIT);
      d.L[i] = length;
    }
  }

  void fetch(SelectDescriptor& d, StatusArea& status) override {
    if (done_) {
      status.status_code = STATUS_NO_MORE_ROWS;
      return;
    }
    PGresult* res = pending_ ? pending_ : PQgetResult(conn_);
    pending_ = nullptr;
    const ExecStatusType st = res ? PQresultStatus(res) : PGRES_TUPLES_OK;
    if (st == PGRES_TUPLES_OK) {
      PQclear(res);
      drain();
      done_ = true;
      status.status_code = STATUS_NO_MORE_ROWS;
      return;
    }
    if (st != PGRES_SINGLE_TUPLE) {
      fail_result(res, status);
      PQclear(res);
      drain();
      done_ = true;
      return;
    }
    bool whole = true;
    const int n = d.N < static_cast<int>(kinds_.size()) ? d.N : static_cast<int>(kinds_.size());
    for (int i = 0; i < n; i++) whole &= deliver(res, i, d.T[i], d.V[i], d.L[i]);
    PQclear(res);
    if (!whole) status.status_code = STATUS_VALUE_CUT;
  }

  void close(StatusArea&) override {
    PQclear(pending_);
    pending_ = nullptr;
    if (!done_) {
      // Stop the server sending the rest of a result nobody will read.
      if (PGcancel* cancel = PQgetCancel(conn_)) {
        char why[256];
        PQcancel(cancel, why, sizeof why);
        PQfreeCancel(cancel);
      }
      drain();
      done_ = true;
    }
  }

  // The one statement run is a query in autocommit: nothing to commit.
  void commit_release(StatusArea&) override {}
  void rollback(StatusArea&) override {}

 private:
  void drain() {
    while (PGresult* r = PQgetResult(conn_)) PQclear(r);
  }

  void fail_connection(StatusArea& status) {
    status_fail(status, sqlstate_code("08006"), tidy_message("08006", PQerrorMessage(conn_)));
  }

  void fail_result(const PGresult* res, StatusArea& status) {
    const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
    const char* text = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    if (!text || PQstatus(conn_) != CONNECTION_OK) {
      text = PQerrorMessage(conn_);
      if (!state) state = "08006";
    }
    status_fail(status, sqlstate_code(state), tidy_message(state, text));
  }

  bool deliver(const PGresult* res, int i, uint16_t fetch_type, char* buffer, int32_t len) {
    const bool null = PQgetisnull(res, 0, i);
    const char* text = null ? nullptr : PQgetvalue(res, 0, i);
    const size_t n = null ? 0 : static_cast<size_t>(PQgetlength(res, 0, i));
    if (fetch_type == FETCH_AS_RAW) {
      if (kinds_[i] == KIND_LONG_RAW) return deliver_bytea(buffer, len, text, n);
      return deliver_raw(buffer, len, text, n);
    }
    if (!null && floating_[i]) {
      // The same text as every other backend gives a double, whatever the
      // server's float format ("1e-07" becomes 0.0000001).
      double value;
      const auto parsed = std::from_chars(text, text + n, value);
      if (parsed.ec == std::errc() && parsed.ptr == text + n && std::isfinite(value)) {
        char number[64];
        return deliver_text(buffer, len, number, format_double(number, sizeof number, value, len));
      }
    }
    if (!null && kinds_[i] == KIND_DATE) {
      int y, m, day;
      if (parse_iso_date(text, n, &y, &m, &day)) {
        char date[9];
        format_date(date, y, m, day);
        return deliver_text(buffer, len, date, 9);
      }
    }
    return deliver_text(buffer, len, text, n);
  }

  PGconn* conn_;
  PGresult* pending_ = nullptr;
  PGresult* described_ = nullptr;
  bool done_ = true;
  std::vector<ColumnKind> kinds_;
  std::vector<bool> floating_;
};

}  // namespace

// A server that takes the connection and never answers would hold the run
// forever: the connection must be made within this time, unless the
// connection string or PGCONNECT_TIMEOUT says otherwise.
constexpr const char* kConnectTimeoutSeconds = "30";
// A server that vanishes while the run waits for rows is noticed after about
// two minutes of silence: 60 s, then five probes 10 s apart.
constexpr const char* kKeepaliveIdleSeconds = "60";
constexpr const char* kKeepaliveIntervalSeconds = "10";
constexpr const char* kKeepaliveCount = "5";

std::unique_ptr<Backend> postgres_connect(std::string_view conninfo, const Login& login, StatusArea& status) {
  // The user's string is expanded after the defaults, so that whatever it
  // sets wins; name and password come after it as parameters of their own,
  // so nothing in them is ever parsed as conninfo.  postgresql://host/db is
  // a URI as it stands.
  const std::string target = conninfo.substr(0, 2) == "//" ? "postgresql:" + std::string(conninfo) : std::string(conninfo);
  const std::string user(login.name), password(login.password);
  const char* timeout = std::getenv("PGCONNECT_TIMEOUT") ? nullptr : kConnectTimeoutSeconds;
  const char* keys[] = {"connect_timeout", "keepalives", "keepalives_idle", "keepalives_interval",
                        "keepalives_count", "dbname", "user", "password", "fallback_application_name", nullptr};
  const char* values[] = {timeout,
                          "1",
                          kKeepaliveIdleSeconds,
                          kKeepaliveIntervalSeconds,
                          kKeepaliveCount,
                          target.c_str(),
                          user.empty() ? nullptr : user.c_str(),
                          password.empty() ? nullptr : password.c_str(),
                          "kestrel",
                          nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 1);
  explicit_bzero(const_cast<char*>(password.data()), password.size());
  if (!conn || PQstatus(conn) != CONNECTION_OK) {
    status_fail(status, sqlstate_code("08001"), tidy_message("08001", conn ? PQerrorMessage(conn) : "out of memory"));
    PQfinish(conn);
    return nullptr;
  }
  // The server's notices (a shutdown warning, say) are no business of the
  // console, where only the program's own reports go.
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  // Dates must come in one known form whatever the server's settings.
  PGresult* res = PQexec(conn, "SET DateStyle = 'ISO, YMD'");
  const bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
  PQclear(res);
  if (!ok) {
    status_fail(status, sqlstate_code("08001"), tidy_message("08001", PQerrorMessage(conn)));
    PQfinish(conn);
    return nullptr;
  }
  return std::make_unique<PostgresBackend>(conn);
}
