// Which database a run talks to.  Like the client libraries it stands in for,
// the access layer takes this from its own setting (KESTREL_DATABASE), which a
// suffix of the user id (name/password@TARGET) overrides.
#pragma once

#include <string>
#include <string_view>

enum class TargetKind { NONE, SQLITE, ODBC, POSTGRESQL };

struct Target {
  TargetKind kind = TargetKind::NONE;
  std::string address;  // path, DSN, connection string or conninfo
};

// Parses "sqlite:PATH", "odbc:..." or "postgresql:..."; NONE for anything else.
Target parse_target(std::string_view text);

struct SplitUserid {
  std::string_view name;
  std::string_view password;
  std::string_view target;  // empty when the user id names none
};

// Splits name/password[@TARGET].  Only a last '@' followed by a known target
// prefix counts, so passwords may hold '@'.
SplitUserid split_userid(std::string_view userid);
