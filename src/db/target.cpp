/*
 * Turns the text that names a user and a database into its parts. A user id is split at an '@'
 * only when what follows parses as a target, so the two parsers share one list of prefixes.
 * MariaDB settings go further, through either a URI reader or a loop over blank-separated words.
 * The helpers there return false and put the reason in a string, which the public entry point
 * turns into a failed status.
 */
#include "db/target.h"

#include <algorithm>
#include <charconv>

#include "db/whole_characters.h"

static bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Prefixes match in lower case only, and the address may come back empty: "sqlite:" alone still
// gives SQLITE.
Target parse_target(std::string_view text) {
  static constexpr struct {
    std::string_view prefix;
    TargetKind kind;
  } kPrefixes[] = {
      {"sqlite:", TargetKind::SQLITE},
      {"odbc:", TargetKind::ODBC},
      {"postgresql:", TargetKind::POSTGRESQL},
      {"mariadb:", TargetKind::MARIADB},
  };
  for (const auto& p : kPrefixes)
    if (starts_with(text, p.prefix)) return {p.kind, std::string(text.substr(p.prefix.size()))};
  return {};
}

// The parts are views into userid, so its text must outlive them. For example, "u/p@x@sqlite:a.db"
// gives u, p@x and sqlite:a.db, while "u/p@x" keeps p@x as the password.
SplitUserid split_userid(std::string_view userid) {
  SplitUserid out;
  std::string_view login = userid;
  const size_t at = userid.rfind('@');
  if (at != std::string_view::npos && parse_target(userid.substr(at + 1)).kind != TargetKind::NONE) {
    out.target = userid.substr(at + 1);
    login = userid.substr(0, at);
  }
  // The first slash divides, so a password may hold '/' but a name may not.
  const size_t slash = login.find('/');
  out.name = login.substr(0, slash);
  out.password = slash == std::string_view::npos ? std::string_view() : login.substr(slash + 1);
  return out;
}

// Takes digits alone, from 1 to most; a sign, a blank, trailing text or an overflow fails. On
// failure number keeps its old value.
static bool parse_number(std::string_view text, unsigned most, unsigned& number) {
  unsigned value = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || parsed.ec != std::errc() || parsed.ptr != text.data() + text.size() || value == 0 ||
      value > most)
    return false;
  number = value;
  return true;
}

static bool parse_port(std::string_view text, unsigned& port) { return parse_number(text, 65535, port); }

// //host[:port]/database; a host in brackets is an IPv6 address.
static bool parse_mariadb_uri(std::string_view uri, MariadbAddress& address, std::string& why) {
  const size_t slash = uri.find('/');
  const std::string_view authority = uri.substr(0, slash);
  const std::string_view database = slash == std::string_view::npos ? std::string_view() : uri.substr(slash + 1);
  // Refused before anything is taken from the URI, and the message leaves the text out because it
  // may hold a password.
  if (authority.find('@') != std::string_view::npos) {
    why = "mariadb: URI: no name or password here, the userid has them";
    return false;
  }
  if (database.find_first_of("/?#") != std::string_view::npos || uri.find_first_of("?#") != std::string_view::npos) {
    why = "mariadb: URI is //host[:port]/database, nothing after it";
    return false;
  }
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    // After the bracket only the end or a ':' may follow, which makes close + 2 below a valid
    // start for the port. In "[::1]:3307" close is 4, the host is "::1" and the port text starts
    // at 6.
    if (close == std::string_view::npos || (close + 1 < authority.size() && authority[close + 1] != ':')) {
      why = "mariadb: URI's host in [ ] is not closed";
      return false;
    }
    address.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && !parse_port(authority.substr(close + 2), address.port)) {
      why = "mariadb: URI's port must be a number from 1 to 65535";
      return false;
    }
  } else {
    // The first colon ends the host, so a bare "::1" leaves ":1" as its port and fails; IPv6 needs
    // the brackets.
    const size_t colon = authority.find(':');
    address.host = authority.substr(0, colon);
    if (colon != std::string_view::npos && !parse_port(authority.substr(colon + 1), address.port)) {
      why = "mariadb: URI's port must be a number from 1 to 65535";
      return false;
    }
  }
  address.database = database;
  return true;
}

// A switch of the client's: alone, or =1, on, true, =0, off, false.
static bool parse_switch(std::string_view key, bool given, std::string_view value, bool& on, std::string& why) {
  // given tells "ssl" from "ssl=": the first means on, the second has an empty value and is
  // refused.
  if (!given || value == "1" || value == "on" || value == "true") {
    on = true;
  } else if (value == "0" || value == "off" || value == "false") {
    on = false;
  } else {
    why = "mariadb: " + std::string(key) + " is 1/0, on/off or true/false";
    return false;
  }
  return true;
}

static bool is_switch(std::string_view key) { return key == "ssl" || key == "ssl-verify-server-cert"; }

// The TLS words, each requiring TLS; ssl=0 says no TLS, which none of the
// others can have.
static bool read_tls_word(std::string_view key, bool given, std::string_view value, MariadbTls& tls, bool& off,
                          std::string& why) {
  if (is_switch(key)) {
    bool on = false;
    if (!parse_switch(key, given, value, on, why)) return false;
    if (key == "ssl") {
      // Kept apart from required, which is also false when no ssl word was given at all.
      off = !on;
      tls.required = on;
    } else {
      tls.verify_server_cert = on;
      // Turning verification off must not undo a requirement set by an earlier word.
      tls.required = tls.required || on;
    }
    return true;
  }
  // Any key not named here lands in tls.key, so callers must first pass the word through
  // is_tls_word.
  std::string* file = key == "ssl-ca" ? &tls.ca : key == "ssl-capath" ? &tls.capath
                    : key == "ssl-cert" ? &tls.cert : &tls.key;
  if (value.empty()) {
    why = "mariadb: " + std::string(key) + "= must name a " + (key == "ssl-capath" ? "folder" : "file");
    return false;
  }
  *file = value;
  tls.required = true;
  return true;
}

static bool is_tls_word(std::string_view key) {
  return is_switch(key) || key == "ssl-ca" || key == "ssl-capath" || key == "ssl-cert" || key == "ssl-key";
}

// Runs once all words are read, since they may come in any order and ssl=0 may stand before or
// after the words it conflicts with.
static bool check_tls(const MariadbTls& tls, bool off, std::string& why) {
  if (off && (tls.verify_server_cert || !tls.ca.empty() || !tls.capath.empty() || !tls.cert.empty() ||
              !tls.key.empty())) {
    why = "mariadb: ssl=0 leaves no TLS for the other ssl settings";
    return false;
  }
  if (tls.cert.empty() != tls.key.empty()) {
    why = "mariadb: ssl-cert= and ssl-key= go together";
    return false;
  }
  return true;
}

static bool read_mariadb_address(std::string_view text, MariadbAddress& address, std::string& why) {
  // Cleared first so that nothing from an earlier parse remains; within one text, a repeated host=
  // keeps its last value.
  address = {};
  if (starts_with(text, "//")) return parse_mariadb_uri(text.substr(2), address, why);
  bool tls_off = false;
  size_t at = 0;
  while (at < text.size()) {
    if (text[at] == ' ') {
      at++;
      continue;
    }
    // With no further blank, find gives npos and the minimum makes the word run to the end of the
    // text.
    const size_t end = std::min(text.find(' ', at), text.size());
    const std::string_view word = text.substr(at, end - at);
    at = end;
    const size_t equals = word.find('=');
    const std::string_view key = word.substr(0, equals);
    // Only the first '=' divides, so a value may itself hold '='. It cannot hold a blank, as there
    // is no quoting.
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : word.substr(equals + 1);
    if (is_tls_word(key)) {
      if (!read_tls_word(key, equals != std::string_view::npos, value, address.tls, tls_off, why)) return false;
      continue;
    }
    // The key alone is shown: the value may be a password put in the wrong place.
    if (equals == std::string_view::npos) {
      why = "mariadb: settings are key=value words";
      return false;
    }
    // Unknown keys must be turned away here, because the chain below ignores a key it does not
    // match.
    if (!(key == "host" || key == "port" || key == "socket" || key == "database" || key == "connect_timeout")) {
      why = "mariadb: unknown setting \"" + std::string(key.substr(0, whole_characters(key, 24))) + "\"";
      return false;
    }
    if (key == "host") {
      address.host = value;
    } else if (key == "socket") {
      address.socket = value;
    } else if (key == "database") {
      address.database = value;
    } else if (key == "port" && !parse_port(value, address.port)) {
      why = "mariadb: port= must be a number from 1 to 65535";
      return false;
    } else if (key == "connect_timeout" && !parse_number(value, 86400, address.connect_timeout)) {
      why = "mariadb: connect_timeout= must be seconds from 1 to 86400";
      return false;
    }
  }
  return check_tls(address.tls, tls_off, why);
}

// The status is touched only on failure, so the caller resets it beforehand.
void parse_mariadb_address(std::string_view text, MariadbAddress& address, StatusArea& status) {
  std::string why;
  if (!read_mariadb_address(text, address, why)) status_fail(status, -1, "HY000 " + why);
}
