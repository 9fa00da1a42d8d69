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

// TLS to a MariaDB server, in the words of the server's own client: ssl
// (TLS or no logon), ssl-ca=, ssl-capath=, ssl-cert=, ssl-key= and
// ssl-verify-server-cert.  Every word that is not off requires TLS, as it
// would otherwise be dropped without a word against a server that offers none.
struct MariadbTls {
  bool required = false;
  // The certificate's chain and its name for the host connected to; without
  // it, a CA file or folder still checks the chain.
  bool verify_server_cert = false;
  std::string ca;
  std::string capath;
  // The client's own certificate, for a user that must show one.
  std::string cert;
  std::string key;
};

// Where a MariaDB server is and how to talk to it, from what follows
// "mariadb:": blank-separated host=, port=, socket=, database=,
// connect_timeout= and the TLS words, or a URI //host[:port]/database.  Empty
// fields are left to the client library's defaults; connect_timeout 0 to the
// backend's own.  Every connection a run opens to the server is made with it.
struct MariadbAddress {
  std::string host;
  unsigned port = 0;
  std::string socket;
  std::string database;
  unsigned connect_timeout = 0;
  MariadbTls tls;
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
