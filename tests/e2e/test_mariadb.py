"""The test MariaDB server through the native backend (MariaDB's own client
library, by settings and by URI) and through MariaDB's ODBC driver (by data
source name and by connection string).  Every file is read back by Python's
csv module, python3-dbf and GDAL's ogrinfo as well as compared byte for
byte, through the cases the PostgreSQL driver passes."""

import csv
import datetime
import os
import re
import secrets
import subprocess
import time
import unittest

from kestrel_e2e import (BANNER, KESTREL, SEVERE, TITLE_LINE, MariaDir, dbf_records, maria_odbc_env, maria_sql,
                         oracle_line, progress, read_bytes, run, start_private_maria, stop_maria_now, unique_name,
                         unload_while_server_stops)
from test_odbc import FLOATING_DECIMALS, Column, OdbcCases, kinds_sql

UTF8_TEXT = "ñéüöäßçàè€𝄞x"  # 12 characters in 26 bytes


def integer(name, declared, low, high, length, gdal):
    return Column(name, declared, [low, high, "NULL"], [low, high, None], length, "N", (gdal, min(length, 20), 0))


def text(name, declared, first, second, length):
    """A character column of two values (SQL text), each coming back as it went in."""
    return Column(name, declared, ["'%s'" % first, "'%s'" % second, "NULL"], [first, second, None], length, "C",
                  ("String", length, 0))


def binary(name, declared, first, second, length):
    """A binary column of two values given in hexadecimal, written so."""
    return Column(name, declared, ["x'%s'" % first, "x'%s'" % second, "NULL"], [first.upper(), second.upper(), None],
                  length, "C", ("String", length, 0))


# Every kind a MariaDB table can have, as the README's table of MariaDB
# kinds says they come out.  Character and binary columns are as wide as
# their declared size or their longest value in bytes (binary in its
# hexadecimal form), whichever is more; TEXT, BLOB and JSON declare none.
MARIA_KINDS = [
    integer("id", "INT NOT NULL", "1", "2", 12, "Integer64")._replace(values=["1", "2", "3"], texts=["1", "2", "3"]),
    integer("ti", "TINYINT", "-128", "127", 5, "Integer"),
    integer("tu", "TINYINT UNSIGNED", "255", "0", 5, "Integer"),
    integer("si", "SMALLINT", "-32768", "32767", 7, "Integer"),
    integer("su", "SMALLINT UNSIGNED", "65535", "0", 7, "Integer"),
    integer("mi", "MEDIUMINT", "-8388608", "8388607", 12, "Integer64"),
    integer("iu", "INT UNSIGNED", "4294967295", "0", 12, "Integer64"),
    integer("bi", "BIGINT", "-9223372036854775808", "9007199254740993", 21, "Real"),
    # 20 digits: the widest whole number a dBASE field holds.
    integer("bu", "BIGINT UNSIGNED", "18446744073709551615", "0", 22, "Real"),
    integer("yr", "YEAR", "2024", "1901", 7, "Integer"),
    integer("b1", "BIT(1)", "1", "0", 3, "Integer"),
    Column("de", "DECIMAL(7,2)", ["-99999.99", "0.5", "NULL"], ["-99999.99", "0.50", None], 9, "N", ("Real", 9, 2)),
    Column("fl", "FLOAT", ["1.5", "-2.25", "NULL"], ["1.5", "-2.25", None], 42, "N", ("Real", 20, FLOATING_DECIMALS)),
    Column("db", "DOUBLE", ["0.1", "-1.5e-7", "NULL"], ["0.1", "-0.00000015", None], 42, "N",
           ("Real", 20, FLOATING_DECIMALS)),
    # CHAR comes back without its padding, as the server keeps it.
    text("ch", "CHAR(3)", "ab", "é", 3),
    text("vc", "VARCHAR(12)", 'hello, "you"', UTF8_TEXT, 26),
    text("v100", "VARCHAR(100)", "a@b.c", "", 100),
    text("tt", "TINYTEXT", "tiny", "ü", 4),
    text("tx", "TEXT", "long text", "x" * 200, 200),
    text("mt", "MEDIUMTEXT", "medium", "€", 6),
    text("lt", "LONGTEXT", "longest", "", 7),
    # Braces doubled: the table's SQL text names the table as {name}.
    Column("js", "JSON", ["'{{\"k\": [1, 2]}}'", "'[]'", "NULL"], ['{"k": [1, 2]}', "[]", None], 13, "C",
           ("String", 13, 0)),
    text("en", "ENUM('small','large')", "small", "large", 5),
    text("st", "SET('a','b','c')", "a,c", "", 5),
    binary("tb", "TINYBLOB", "00ff10", "", 6),
    binary("bl", "BLOB", "79" * 100, "5a", 200),
    binary("mb", "MEDIUMBLOB", "7a7a", "", 4),
    binary("lb", "LONGBLOB", "41", "00", 2),
    # Fixed-size binary values come padded with zero bytes.
    binary("bn", "BINARY(3)", "0102", "ff", 6)._replace(texts=["010200", "FF0000", None]),
    binary("vb", "VARBINARY(4)", "01020304", "", 8),
    # A BIT column wider than one bit is its bytes; the driver gives its
    # size in bits.
    Column("b9", "BIT(9)", ["b'100000001'", "b'0'", "NULL"], ["0101", "0000", None], 18, "C", ("String", 18, 0)),
    Column("d", "DATE", ["'1945-05-08'", "'2050-01-01'", "NULL"], ["1945-05-08", "2050-01-01", None], 10, "D",
           ("Date", 10, 0)),
    Column("dt", "DATETIME", ["'1900-01-01 10:11:12'", "'2049-12-31 00:00:00'", "NULL"],
           ["1900-01-01", "2049-12-31", None], 10, "D", ("Date", 10, 0)),
    Column("ts", "TIMESTAMP NULL", ["'1999-12-31 23:59:59'", "'2038-01-19 03:14:07'", "NULL"],
           ["1999-12-31", "2038-01-19", None], 10, "D", ("Date", 10, 0)),
    text("tm", "TIME", "-838:59:59", "00:00:01", 10),
]

# The native backend knows a wide BIT column's size in bytes.
NATIVE_KINDS = [c._replace(length=4, gdal=("String", 4, 0)) if c.name == "b9" else c for c in MARIA_KINDS]


def native_target(maria, form="settings"):
    if form == "uri":
        return "mariadb://%s:%s/%s" % (maria["host"], maria["port"], maria["database"])
    return "mariadb:host=%s port=%s database=%s" % (maria["host"], maria["port"], maria["database"])


def driver_version():
    """The installed MariaDB ODBC driver's version as a tuple, when its
    package says."""
    proc = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "odbc-mariadb"], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True)
    match = re.match(r"(?:\d+:)?(\d+)\.(\d+)\.(\d+)", proc.stdout)
    return tuple(int(n) for n in match.groups()) if proc.returncode == 0 and match else None


class MariaCases(OdbcCases, MariaDir):
    """The test server through the native backend, by settings and by URI,
    and through MariaDB's driver, by the data source of
    scripts/mariadb-server's odbc.ini and by a connection string."""

    def setUp(self):
        super().setUp()
        self.env = maria_odbc_env(self.maria)
        self.userid = "userid=%s/%s" % (self.maria["user"], self.maria["password"])
        self.database = "odbc:kestrel_maria"
        self.connection = "odbc:Driver=MariaDB Unicode;Server=%s;Port=%s;Database=%s" % (
            self.maria["host"], self.maria["port"], self.maria["database"])
        self.native = native_target(self.maria)
        self.sources = [self.native, native_target(self.maria, "uri"), self.database, self.connection]

    def unload(self, userid, table, database, out):
        """(status, stdout, the file's text or None); the file is removed."""
        status, stdout = run(["userid=" + userid, "table=" + table, "file=" + out], database, env=self.env)
        if not os.path.exists(out):
            return status, stdout, None
        with open(out, encoding="utf-8") as f:
            read = f.read()
        os.remove(out)
        return status, stdout, read

    def test_every_kind_in_every_format(self):
        table = self.maria_table(unique_name("kinds"), kinds_sql(MARIA_KINDS, "{name}"))
        for source in self.sources:
            self.check_every_kind(NATIVE_KINDS if source.startswith("mariadb:") else MARIA_KINDS, table, source)

    def test_rows_across_blocks(self):
        for rows in (0, 2500):
            table = self.maria_table(unique_name("rows"), """
                CREATE TABLE {name} (id integer, name varchar(20));
                INSERT INTO {name} SELECT seq, IF(seq %% 7 = 0, NULL, CONCAT('row ', seq))
                FROM seq_1_to_%d WHERE %d;""" % (max(rows, 1), rows))
            for source in self.sources:
                with self.subTest(rows=rows, database=source):
                    self.database = source
                    self.check_rows_across_blocks(table, rows)

    def test_bit_after_null(self):
        # A NULL bit once fetched must not stand for the later bits: with a
        # BLOB beside it a COMMA run reads one row at a time, and a FIXED run
        # of more rows than one block reuses each row of the block.
        small = self.maria_table(unique_name("bit"), """
            CREATE TABLE {name} (id int, b bit(1), t blob);
            INSERT INTO {name} VALUES (1, NULL, x'41'), (2, b'1', x'42'), (3, b'0', x'43');""")
        many = self.maria_table(unique_name("bits"), """
            CREATE TABLE {name} (id int, b bit(1));
            INSERT INTO {name} SELECT seq, IF(seq % 997 = 1, NULL, seq % 2) FROM seq_1_to_2500;""")
        bit = lambda n: b"" if n % 997 == 1 else b"%d" % (n % 2)
        cases = [
            (small, "comma", 3, b'id,b,t\n1,,"41"\n2,1,"42"\n3,0,"43"\n'),
            (many, "fixed", 2500, b"".join(b"%-12d%-3s\n" % (n, bit(n)) for n in range(1, 2501))),
        ]
        for table, fmt, rows, expected in cases:
            for source in (self.native, self.database):
                with self.subTest(format=fmt, database=source):
                    out = self.path("bits." + fmt)
                    self.assertEqual(self.run_odbc([table, out, fmt], source),
                                     (0, BANNER + "Unloading data\n" + progress(*range(10, rows + 1, 10), rows)))
                    self.assertEqual(read_bytes(out), expected)

    def test_column_names_whole_in_the_header(self):
        # 64 characters, the most MariaDB keeps (192 bytes in the € ones),
        # agreeing in their first 30 bytes and more.
        names = ["c" * 30 + "_" + "x" * 33, "c" * 30 + "_" + "y" * 33, "€" * 64, "€" * 63 + "e"]
        table = self.maria_table(unique_name("names"), "CREATE TABLE {name} (%s); INSERT INTO {name} VALUES (1, 2, 3, 4);"
                                 % ", ".join('"%s" int' % n for n in names))
        for source in (self.native, self.database):
            with self.subTest(database=source):
                out = self.path("names.csv")
                self.assertEqual(self.run_odbc([table, out], source), (0, BANNER + "Unloading data\n" + progress(1)))
                with open(out, newline="", encoding="utf-8") as f:
                    self.assertEqual(list(csv.DictReader(f)), [dict(zip(names, "1234"))])

    def test_zero_dates_are_no_dates(self):
        # Allowed where the server is not strict: a date of month or day 0
        # is no date.  It comes out blank in FIXED and DBASE, as NULL in
        # COMMA, and its row is told in the warning line.
        table = self.maria_table(unique_name("zero"), """
            SET SESSION sql_mode = 'ANSI_QUOTES';
            CREATE TABLE {name} (id int, d date, dt datetime);
            INSERT INTO {name} VALUES (1, '0000-00-00', '0000-00-00 00:00:00'),
                (2, '2020-00-15', '2020-02-00 10:00:00'), (3, '2020-02-03', '2020-02-03 04:05:06');""")
        told = BANNER + "Unloading data\n" + progress(3) + "Warning: 2 rows had values cut to their column width\n"
        fixed = b"".join(n.ljust(12) + d.ljust(10) + d.ljust(10) + b"\n"
                         for n, d in ((b"1", b""), (b"2", b""), (b"3", b"03-FEB-20")))
        for fmt, expected, source in ((f, e, s) for f, e in (
                ("comma", b'id,d,dt\n1,,\n2,,\n3,"03-FEB-20","03-FEB-20"\n'), ("fixed", fixed),
                ("dbase", None)) for s in (self.native, self.database)):
            with self.subTest(format=fmt, database=source):
                out = self.path("zero." + ("dbf" if fmt == "dbase" else fmt))
                self.assertEqual(self.run_odbc(["table=" + table, "file=" + out, "format=" + fmt], source), (0, told))
                if expected is None:
                    february = datetime.date(2020, 2, 3)
                    self.assertEqual(dbf_records(out), [(1, None, None), (2, None, None), (3, february, february)])
                else:
                    self.assertEqual(read_bytes(out), expected)

    def test_owner_qualified_table(self):
        table = unique_name("own")
        self.maria_table(table, "CREATE TABLE {name} (a integer); INSERT INTO {name} VALUES (7);", "kestrel_other")
        out = self.path("out.csv")
        for source in self.sources:
            with self.subTest(database=source):
                self.database = source
                status, stdout = self.run_odbc(["table=kestrel_other." + table, "file=" + out])
                self.assertEqual((status, stdout), (0, BANNER + "Unloading data\n" + progress(1)))
                with open(out) as f:
                    self.assertEqual(f.read(), "a\n7\n")

    def test_slow_reader_is_no_fault(self):
        # The run held on its console for longer than the test server waits
        # for a client to take rows (net-write-timeout = 5).  Far more rows
        # than the socket buffers hold, so the server is still sending.
        table = self.maria_table(unique_name("slow"), "CREATE TABLE {name} AS SELECT seq AS id, "
                                 "CONCAT('row ', seq, REPEAT('.', 80)) AS name FROM seq_1_to_400000")
        status, stdout, stderr = unload_while_server_stops(
            self, self.maria, [self.userid, "table=" + table, "file=" + self.path("out.csv")],
            {"KESTREL_DATABASE": self.native}, stop=lambda maria: time.sleep(7))
        self.assertEqual((status, stderr), (0, b""), stdout)
        self.assertTrue(stdout.endswith(progress(400000)), stdout[-300:])

    def test_name_with_hash_is_that_table(self):
        # To MariaDB an unquoted '#' starts a comment: read as it stands,
        # the name would select the table named by what comes before it.
        table = unique_name("hash")
        self.maria_table(table, "CREATE TABLE {name} (a integer); INSERT INTO {name} VALUES (1);")
        self.maria_table('"%s#x"' % table, "CREATE TABLE {name} (a integer); INSERT INTO {name} VALUES (2);")
        out = self.path("out.csv")
        for source in self.sources:
            for name in (table + "#x", self.maria["database"] + "." + table + "#x", '"%s#x"' % table):
                with self.subTest(table=name, database=source):
                    self.assertEqual(self.unload(self.userid[7:], name, source, out)[::2], (0, "a\n2\n"))

    def test_missing_table(self):
        table = unique_name("nosuch")
        for source in self.sources:
            with self.subTest(database=source):
                self.database = source
                self.check_missing_table("table=" + table, "42S02 Table '%s.%s' doesn't exist" % (
                    self.maria["database"], table))

    def test_wrong_password(self):
        wrong = "wrong" + secrets.token_hex(4)
        refused = (255, BANNER + TITLE_LINE + oracle_line(
            "28000 Access denied for user '%s'@'127.0.0.1' (using password: YES)" % self.maria["user"]) +
            "Error connecting to Oracle\n" + SEVERE)
        for source in self.sources:
            with self.subTest(database=source):
                proc = subprocess.run([KESTREL, "userid=%s/%s" % (self.maria["user"], wrong), "table=t",
                                       "file=" + self.path("out.csv")], stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      env=dict(os.environ, KESTREL_DATABASE=source, **self.env))
                self.assertEqual((proc.returncode, proc.stdout.decode()), refused)
                self.assertNotIn(wrong.encode(), proc.stdout + proc.stderr)
                self.assertFalse(os.path.exists(self.path("out.csv")))

    def test_login_cannot_reach_another_database(self):
        # A user that can read a table of the same name in both databases.
        # Short: the whole user id has room for 30 characters.
        user = "k" + secrets.token_hex(2)
        maria_sql(self.maria, "CREATE USER '%s'@'127.0.0.1' IDENTIFIED BY 'p';" % user)
        self.addCleanup(maria_sql, self.maria, "DROP USER '%s'@'127.0.0.1'" % user)
        table = unique_name("inj")
        for database in (self.maria["database"], "kestrel_other"):
            self.maria_table(table, "CREATE TABLE {name} (db text); INSERT INTO {name} VALUES ('%s');"
                                    "GRANT SELECT ON {name} TO '%s'@'127.0.0.1';" % (database, user), database)
        out = self.path("out.csv")
        here = 'db\n"%s"\n' % self.maria["database"]

        # The driver takes the last of two Database attributes: spliced in
        # unquoted, the password below would lead to the other database.
        self.assertEqual(self.unload("/", table, self.connection + ";UID=%s;PWD=p;Database=kestrel_other" % user,
                                     out)[::2], (0, 'db\n"kestrel_other"\n'))
        status, stdout, read = self.unload("%s/p;Database=kestrel_other" % user, table, self.connection, out)
        self.assertEqual((status, read), (255, None))
        self.assertIn("28000 Access denied", stdout)
        # The same characters, and every one that could end or open a value,
        # are the password itself; and a user name may hold them too.
        for password in ("};Database=kestrel_other", "{;Database=kestrel_other", "=;{}}{", "p}",
                         "p database=kestrel_other"):
            with self.subTest(password=password):
                maria_sql(self.maria, "ALTER USER '%s'@'127.0.0.1' IDENTIFIED BY '%s'" % (user, password))
                for source in self.sources:
                    self.assertEqual(self.unload("%s/%s" % (user, password), table, source, out)[::2], (0, here))
        odd_user = "u;{=}" + secrets.token_hex(2)
        maria_sql(self.maria, "CREATE USER '%s'@'127.0.0.1' IDENTIFIED BY 'p'; GRANT SELECT ON %s TO '%s'@'127.0.0.1'"
                  % (odd_user, table, odd_user))
        self.addCleanup(maria_sql, self.maria, "DROP USER '%s'@'127.0.0.1'" % odd_user)
        self.assertEqual(self.unload("%s/p" % odd_user, table, self.connection, out)[::2], (0, here))


class MariaStoppedMidFetch(MariaDir):
    """A server of the test's own, stopped while the rows are being fetched."""

    def test_native_server_stopped_mid_fetch(self):
        self.check_stopped_mid_fetch(native_target)

    def test_odbc_server_stopped_mid_fetch(self):
        version = driver_version()
        if version is not None and version < (3, 1, 17):
            self.skipTest("MariaDB's ODBC driver %s reads the whole result before the first row; it streams "
                          "(NO_CACHE) from 3.1.17 on" % ".".join(map(str, version)))
        self.check_stopped_mid_fetch(lambda maria: "odbc:kestrel_maria")

    def check_stopped_mid_fetch(self, target):
        maria = start_private_maria(self)
        # Far more rows than the socket buffers between server and client
        # hold, so that the stop is met while rows are still to come.
        maria_sql(maria, "CREATE TABLE big AS SELECT seq AS id, CONCAT('row ', seq, REPEAT('.', 80)) AS name "
                         "FROM seq_1_to_400000")
        out = self.path("out.csv")
        with open(out, "w") as f:
            f.write("the file as it was\n")
        status, stdout, stderr = unload_while_server_stops(
            self, maria, ["userid=%s/%s" % (maria["user"], maria["password"]), "table=big", "file=" + out],
            dict(maria_odbc_env(maria), KESTREL_DATABASE=target(maria)), stop=stop_maria_now)
        self.assertEqual(status, 255, stdout)
        self.assertRegex(stdout, r"\n%sOracle error occurred: [0-9A-Z]{5} .{64}\nError fetching data\n%s$" %
                         (re.escape(TITLE_LINE), re.escape(SEVERE)))
        self.assertNotIn("400000 rows processed", stdout)
        self.assertEqual(stderr, b"")
        self.assert_file_as_before(out, b"the file as it was\n")


if __name__ == "__main__":
    unittest.main()
