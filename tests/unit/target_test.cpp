/*
 * Checks the way from what a user types to a MariaDB connection: the userid is split from its
 * target, the target gives a kind and an address, and the address is parsed into host, port,
 * socket, database and TLS settings. Addresses come in two forms, key=value words and a URI, and
 * both fill the same MariadbAddress. A refused address is reported through the StatusArea, whose
 * text is checked as well as its code. The last test covers the rewriting of a statement's
 * identifiers into the quotes a database takes.
 */
#include <gtest/gtest.h>

#include "db/quoted_names.h"
#include "db/target.h"

// The kind's prefix and its colon go, but the two slashes stay in the address, since they mark it
// as a URI for the address parser.
TEST(Target, MariadbPrefixAndUseridSuffix) {
  const Target t = parse_target("mariadb://db.example:3307/shop");
  EXPECT_EQ(t.kind, TargetKind::MARIADB);
  EXPECT_EQ(t.address, "//db.example:3307/shop");
  // A password may hold an @ itself: of the two here, the second begins the target, and the first
  // stays in "ti@ger".
  const SplitUserid split = split_userid("scott/ti@ger@mariadb:host=h database=shop");
  EXPECT_EQ(split.name, "scott");
  EXPECT_EQ(split.password, "ti@ger");
  EXPECT_EQ(split.target, "mariadb:host=h database=shop");
}

// What is not given stays empty or 0, and port 0 cannot be mistaken for a setting because port=0
// is refused. A key given twice takes its last value, even an empty one. In a URI the brackets
// around an IPv6 host are taken off, so that its colons are not read as the start of a port.
TEST(MariadbAddress, SettingsAndUris) {
  struct Case {
    const char* text;
    const char* host;
    unsigned port;
    const char* socket;
    const char* database;
    unsigned timeout = 0;
  } cases[] = {
      {"", "", 0, "", ""},
      {"host=127.0.0.1 port=3306 database=shop", "127.0.0.1", 3306, "", "shop"},
      {"  socket=/run/mysqld/mysqld.sock   database=a.b ", "", 0, "/run/mysqld/mysqld.sock", "a.b"},
      {"database=x database=y host=", "", 0, "", "y"},
      {"host=h connect_timeout=5", "h", 0, "", "", 5},
      {"//db.example/shop", "db.example", 0, "", "shop"},
      {"//db.example:3307/shop", "db.example", 3307, "", "shop"},
      {"//[::1]:3307/shop", "::1", 3307, "", "shop"},
      {"//[::1]", "::1", 0, "", ""},
      {"///shop", "", 0, "", "shop"},
      {"//h", "h", 0, "", ""},
  };
  for (const Case& c : cases) {
    MariadbAddress a;
    StatusArea status;
    parse_mariadb_address(c.text, a, status);
    // ASSERT leaves the whole test at the first address refused, as the fields of a failed parse
    // would tell nothing.
    ASSERT_EQ(status.status_code, STATUS_OK) << c.text << ": " << status.message_text;
    EXPECT_EQ(a.host, c.host) << c.text;
    EXPECT_EQ(a.port, c.port) << c.text;
    EXPECT_EQ(a.socket, c.socket) << c.text;
    EXPECT_EQ(a.database, c.database) << c.text;
    EXPECT_EQ(a.connect_timeout, c.timeout) << c.text;
  }
}

// A switch given as a bare word counts as on, and the last of two wins, so "ssl ssl=false" ends
// without TLS. A check switched off by =0 does not ask for TLS either.
TEST(MariadbAddress, TlsWords) {
  struct Case {
    const char* text;
    bool required;
    bool verify;
    const char* ca = "";
    const char* capath = "";
    const char* cert = "";
    const char* key = "";
  } cases[] = {
      {"host=h", false, false},
      {"ssl", true, false},
      {"ssl=1", true, false},
      {"ssl=off", false, false},
      {"ssl ssl=false", false, false},
      // Every file or check asks for TLS, as the client's own options do.
      {"ssl-ca=/etc/ca.pem", true, false, "/etc/ca.pem"},
      {"ssl-capath=/etc/ssl/certs", true, false, "", "/etc/ssl/certs"},
      {"ssl-verify-server-cert", true, true},
      {"ssl-verify-server-cert=0", false, false},
      {"host=h ssl-ca=ca ssl-verify-server-cert=true ssl-cert=c.pem ssl-key=k.pem", true, true, "ca", "", "c.pem",
       "k.pem"},
  };
  for (const Case& c : cases) {
    MariadbAddress a;
    StatusArea status;
    parse_mariadb_address(c.text, a, status);
    ASSERT_EQ(status.status_code, STATUS_OK) << c.text << ": " << status.message_text;
    EXPECT_EQ(a.tls.required, c.required) << c.text;
    EXPECT_EQ(a.tls.verify_server_cert, c.verify) << c.text;
    EXPECT_EQ(a.tls.ca, c.ca) << c.text;
    EXPECT_EQ(a.tls.capath, c.capath) << c.text;
    EXPECT_EQ(a.tls.cert, c.cert) << c.text;
    EXPECT_EQ(a.tls.key, c.key) << c.text;
  }
}

// The key's 24 bytes work out so: 23 letters and a 2-byte character make 25, so the character goes
// whole; 22 letters and the character make 24, so it stays and "bc" goes. That literal is split
// before "bc" because the compiler would otherwise read those letters as more hexadecimal digits
// of \xa9.
TEST(MariadbAddress, RefusesWhatItDoesNotKnow) {
  struct Case {
    const char* text;
    const char* why;
  } cases[] = {
      {"host=h user=scott", "unknown setting \"user\""},
      {"password=x", "unknown setting \"password\""},
      {"Host=h", "unknown setting \"Host\""},
      // The key shown is cut at 24 bytes, never inside a character.
      {"aaaaaaaaaaaaaaaaaaaaaaa\xc3\xa9=1", "unknown setting \"aaaaaaaaaaaaaaaaaaaaaaa\""},
      {"aaaaaaaaaaaaaaaaaaaaaa\xc3\xa9" "bc=1", "unknown setting \"aaaaaaaaaaaaaaaaaaaaaa\xc3\xa9\""},
      {"shop", "key=value"},
      {"host = h", "key=value"},
      {"port=0", "port= must be a number"},
      {"port=65536", "port= must be a number"},
      {"port=33o6", "port= must be a number"},
      {"port=", "port= must be a number"},
      {"connect_timeout=0", "connect_timeout= must be seconds"},
      {"connect_timeout=5s", "connect_timeout= must be seconds"},
      {"//scott:tiger@h/shop", "no name or password"},
      {"//h:x/shop", "port must be a number"},
      {"//h:/shop", "port must be a number"},
      {"//[::1/shop", "not closed"},
      {"//[::1]x/shop", "not closed"},
      {"//h/shop?ssl=0", "nothing after it"},
      {"//h/shop/more", "nothing after it"},
      {"ssl=yes", "ssl is 1/0, on/off or true/false"},
      {"ssl=", "ssl is 1/0, on/off or true/false"},
      {"ssl-verify-server-cert=2", "ssl-verify-server-cert is 1/0"},
      {"ssl-ca=", "ssl-ca= must name a file"},
      {"ssl-ca", "ssl-ca= must name a file"},
      {"ssl-capath=", "ssl-capath= must name a folder"},
      {"ssl=0 ssl-ca=ca.pem", "ssl=0 leaves no TLS"},
      {"ssl-verify-server-cert ssl=0", "ssl=0 leaves no TLS"},
      {"ssl-cert=c.pem", "ssl-cert= and ssl-key= go together"},
      {"ssl-key=k.pem", "ssl-cert= and ssl-key= go together"},
      {"ssl-mode=REQUIRED", "unknown setting \"ssl-mode\""},
  };
  for (const Case& c : cases) {
    MariadbAddress a;
    StatusArea status;
    parse_mariadb_address(c.text, a, status);
    const std::string message(status.message_text);
    EXPECT_NE(status.status_code, STATUS_OK) << c.text;
    // Position 0, not merely found: the message has to begin with the SQLSTATE.
    EXPECT_EQ(message.find("HY000 "), 0u) << message;
    // Whole within the message: what follows it is only the fill.
    EXPECT_NE(message.find(c.why), std::string::npos) << c.text << ": " << message;
    // The area is filled with blanks to its fixed length, so a blank at the end shows that the
    // message was shorter than the area and lost nothing to the cut.
    EXPECT_EQ(message.back(), ' ') << message;
  }
}

// Each part of a dotted name is quoted by itself, as one pair around "db.t#x" would name a single
// table. Names already in double quotes change to the quote asked for, and that quote inside a
// name is doubled: a`b becomes `a``b`. Keywords and the * stay bare.
TEST(QuotedNames, EveryIdentifierInTheDatabasesQuotes) {
  const struct {
    const char* statement;
    char quote;
    const char* quoted;
  } cases[] = {
      {"SELECT * FROM t#x", '`', "SELECT * FROM `t#x`"},
      {"SELECT * FROM db.t#x", '`', "SELECT * FROM `db`.`t#x`"},
      {"SELECT * FROM \"a`b\".\"c d\"", '`', "SELECT * FROM `a``b`.`c d`"},
      {"SELECT * FROM emp", '"', "SELECT * FROM \"emp\""},
      {"SELECT * FROM \"Mixed\"", '"', "SELECT * FROM \"Mixed\""},
  };
  for (const auto& c : cases) EXPECT_EQ(with_quoted_names(c.statement, c.quote), c.quoted) << c.statement;
}
