// Which database a run talks to.  Like the client libraries it stands in for,
// the access layer takes this from its own setting (KESTREL_DATABASE), which a
// suffix of the user id (name/password@TARGET) overrides.
#pragma once

#include <string>
#include <string_view>

#include "db/status_area.h"

enum class TargetKind { NONE, SQLITE, ODBC, POSTGRESQL, MARIADB };

struct Target {
  TargetKind kind = TargetKind::NONE;
  std::string address;  // path, DSN, connection string, conninfo or MariaDB settings
};

// Parses "sqlite:PATH", "odbc:...", "postgresql:..." or "mariadb:..."; NONE
// for anything else.
Target parse_target(std::string_view text);

// Where a MariaDB server is, from what follows "mariadb:": blank-separated
// host=, port=, socket=, database= and connect_timeout= words, or a URI
// //host[:port]/database.  Empty fields are left to the client library's
// defaults; connect_timeout 0 to the backend's own.
struct MariadbAddress {
  std::string host;
  unsigned port = 0;
  std::string socket;
  std::string database;
  unsigned connect_timeout = 0;
};

// Fails the status, saying which, for a word or URI part that is none of the
// above; the address then means nothing.
void parse_mariadb_address(std::string_view text, MariadbAddress& address, StatusArea& status);

struct SplitUserid {
  std::string_view name;
  std::string_view password;
  std::string_view target;  // empty when the user id names none
};

// Splits name/password[@TARGET].  Only a last '@' followed by a known target
// prefix counts, so passwords may hold '@'.
SplitUserid split_userid(std::string_view userid);
