"""The ODBC backend end to end: the test PostgreSQL server through psqlODBC
(by data source name and by connection string, ANSI and Unicode driver) and a
SQLite file through the SQLite ODBC driver.  Every file is read back by
Python's csv module, python3-dbf and GDAL's ogrinfo as well as compared byte
for byte."""

import collections
import csv
import datetime
import glob
import io
import os
import re
import secrets
import subprocess
import unittest
from decimal import Decimal


from kestrel_e2e import (BANNER, KESTREL, SEVERE, TITLE_LINE, PostgresDir, WorkDir, dbf_records, make_sqlite,
                         oracle_line, progress, psql, run, start_private_server, unique_name,
                         unload_while_server_stops)

# Decimals of a dBASE field for a floating column.
FLOATING_DECIMALS = 8

# One column of a fixture table: its declared type, its value in each of the
# three rows as SQL text, what the program delivers for each (None for NULL;
# ISO text for dates, which FIXED and COMMA show as DD-MON-YY and dBASE with
# their real year), its buffer length, its kind (N number, C character, D
# date) and its dBASE field as GDAL reads it.
Column = collections.namedtuple("Column", "name type values texts length kind gdal")

UTF8_TEXT = "ñéüöäßçàè€𝄞x"  # 12 characters in 26 bytes
TEXT_200 = "x" * 200

PG_KINDS = [
    Column("id", "integer NOT NULL", ["1", "2", "3"], ["1", "2", "3"], 12, "N", ("Integer64", 12, 0)),
    # Character columns are as wide as their declared characters or their
    # longest value in bytes, whichever is more.
    Column("vc", "varchar(12)", ["'hello, \"you\"'", "'%s'" % UTF8_TEXT, "NULL"],
           ['hello, "you"', UTF8_TEXT, None], 26, "C", ("String", 26, 0)),
    Column("ch", "char(3)", ["'ab'", "'é'", "NULL"], ["ab ", "é  ", None], 4, "C", ("String", 4, 0)),
    Column("v100", "varchar(100)", ["'a@b.c'", "''", "NULL"], ["a@b.c", "", None], 100, "C", ("String", 100, 0)),
    Column("num", "numeric(7,2)", ["-99999.99", "0.5", "NULL"], ["-99999.99", "0.50", None], 9, "N", ("Real", 9, 2)),
    Column("i", "integer", ["-2147483648", "0", "NULL"], ["-2147483648", "0", None], 12, "N", ("Integer64", 12, 0)),
    # Whole numbers of 64 bits in N(20,0): every one of them fits.
    Column("bi", "bigint", ["-9223372036854775808", "9007199254740993", "NULL"],
           ["-9223372036854775808", "9007199254740993", None], 21, "N", ("Real", 20, 0)),
    Column("dp", "double precision", ["0.1", "-1.5e-7", "NULL"], ["0.1", "-0.00000015", None], 42, "N",
           ("Real", 20, FLOATING_DECIMALS)),
    # Dates outside 1950-2049 keep their century in dBASE.
    Column("d", "date", ["'1945-05-08'", "'2050-01-01'", "NULL"], ["1945-05-08", "2050-01-01", None], 10, "D",
           ("Date", 10, 0)),
    Column("ts", "timestamp", ["'1900-01-01 10:11:12'", "'2049-12-31 00:00:00'", "NULL"],
           ["1900-01-01", "2049-12-31", None], 10, "D", ("Date", 10, 0)),
    # text has no declared size: its longest value decides.
    Column("tx", "text", ["'long text'", "'%s'" % TEXT_200, "NULL"], ["long text", TEXT_200, None], 200, "C",
           ("String", 200, 0)),
    # Binary of any kind is hexadecimal, zero bytes included.
    Column("by", "bytea", ["'\\x" + "79" * 100 + "'", "'\\x00ff10'", "NULL"], ["79" * 100, "00FF10", None], 200,
           "C", ("String", 200, 0)),
]

# The same kinds through the SQLite ODBC driver, read by the declarations
# SQLite keeps, as natively: INTEGER holds 19 digits, NUMERIC(7,2) keeps
# what SQLite stored (0.5), CHAR is not padded, and a type holding LONG is
# LONG (its blob written as the bytes it holds).
SQLITE_WHOLE = ("Real", 20, 0)
SQLITE_KINDS = [
    PG_KINDS[0]._replace(length=21, gdal=SQLITE_WHOLE), PG_KINDS[1],
    Column("ch", "char(3)", ["'ab'", "'é'", "NULL"], ["ab", "é", None], 3, "C", ("String", 3, 0)),
    PG_KINDS[3],
    PG_KINDS[4]._replace(texts=["-99999.99", "0.5", None]),
    PG_KINDS[5]._replace(length=21, gdal=SQLITE_WHOLE),
    # A literal below the smallest integer is a double to SQLite.
    PG_KINDS[6]._replace(values=["-9223372036854775807 - 1", "9007199254740993", "NULL"]),
    PG_KINDS[7], PG_KINDS[8], PG_KINDS[9], PG_KINDS[10],
    Column("rw", "varbinary(4)", ["x'00FF10'", "x'0102030405'", "NULL"], ["00FF10", "0102030405", None], 10, "C",
           ("String", 10, 0)),
    Column("lr", "longvarbinary", ["x'" + "79" * 100 + "'", "x'414243'", "NULL"], ["y" * 100, "ABC", None], 241,
           "C", ("String", 241, 0)),
]


def kinds_sql(columns, name):
    rows = ",\n".join("(%s)" % ", ".join(c.values[r] for c in columns) for r in range(3))
    return "CREATE TABLE %s (%s);\nINSERT INTO %s VALUES %s;" % (
        name, ", ".join('"%s" %s' % (c.name, c.type) for c in columns), name, rows)


MONTHS = ["JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"]


def delivered(column, row):
    """The value's bytes as the program writes them, before any padding."""
    text = column.texts[row]
    if text is None:
        return b""
    if column.kind == "D":
        year, month, day = text.split("-")
        text = "%s-%s-%s" % (day, MONTHS[int(month) - 1], year[2:])
    return text.encode()


def expected_fixed(columns):
    return [b"".join(delivered(c, row).ljust(c.length) for c in columns) for row in range(3)]


def expected_comma(columns):
    """NULL is an empty field, empty text "", numbers bare."""
    header = ",".join(c.name for c in columns)
    lines = [header.encode()]
    for row in range(3):
        fields = []
        for c in columns:
            value = delivered(c, row).rstrip(b" ")
            bare = c.kind == "N" or c.texts[row] is None
            fields.append(value if bare else b'"' + value.replace(b'"', b'""') + b'"')
        lines.append(b",".join(fields))
    return lines


def expected_csv(columns):
    return [[delivered(c, r).decode().rstrip(" ") for c in columns] for r in range(3)]


def expected_records(columns):
    records = []
    for row in range(3):
        record = []
        for c in columns:
            text = c.texts[row]
            if c.kind == "N":
                record.append(None if text is None else Decimal(text))
            elif c.kind == "D":
                record.append(None if text is None else datetime.date.fromisoformat(text))
            else:
                record.append(delivered(c, row).ljust(c.length).decode())
        records.append(tuple(record))
    return records


def by_first_number(lines):
    """Rows in the order of their first value: a server need not return them
    in the order they went in."""
    return sorted(lines, key=lambda line: int(re.match(rb"\s*(\d+)", line).group(1)))


class OdbcCases:
    """The cases every ODBC source must pass.  A subclass sets the database
    text (self.database), the environment (self.env) and the user id."""

    userid = "u/p"

    def run_odbc(self, args, database=None):
        return run([self.userid] + list(args), database or self.database, env=self.env)

    def check_every_kind(self, columns, table, database=None):
        done = BANNER + "Unloading data\n" + progress(3)
        for fmt in ("fixed", "comma", "dbase"):
            with self.subTest(database=database or self.database, format=fmt):
                out = self.path("kinds." + ("dbf" if fmt == "dbase" else fmt))
                status, stdout = self.run_odbc([table, out, fmt], database)
                self.assertEqual((status, stdout), (0, done))
                with open(out, "rb") as f:
                    data = f.read()
                if fmt == "fixed":
                    self.assertEqual(by_first_number(data.split(b"\n")[:-1]), expected_fixed(columns))
                    self.assertTrue(data.endswith(b"\n"))
                elif fmt == "comma":
                    lines = data.split(b"\n")
                    self.assertEqual([lines[0]] + by_first_number(lines[1:-1]), expected_comma(columns))
                    rows = list(csv.reader(io.StringIO(data.decode(), newline="")))
                    self.assertEqual(rows[0], [c.name for c in columns])
                    self.assertEqual(sorted(rows[1:], key=lambda r: int(r[0])), expected_csv(columns))
                else:
                    self.assertEqual(sorted(dbf_records(out, codepage="utf8"), key=lambda r: r[0]), expected_records(columns))
                    self.assertEqual(self.ogr_fields(out), (3, [(c.name,) + c.gdal for c in columns]))

    def check_rows_across_blocks(self, table, rows):
        # More rows than one block holds, NULLs among them.
        out = self.path("rows.csv")
        status, stdout = self.run_odbc([table, out])
        self.assertEqual((status, stdout),
                         (0, BANNER + "Unloading data\n" + progress(*range(10, rows + 1, 10), rows)))
        with open(out, newline="") as f:
            got = sorted(list(csv.reader(f))[1:], key=lambda r: int(r[0]))
        self.assertEqual(got, [[str(g), "" if g % 7 == 0 else "row %d" % g] for g in range(1, rows + 1)])

    def check_logins(self, refusal, sources):
        """A wrong password refused with the server's refusal (a format for
        the role's name), the right one typed at the prompt taken, through
        every source; neither password shows in any output."""
        table = self.pg_table(unique_name("login"), "CREATE TABLE {name} (a integer); INSERT INTO {name} VALUES (1);")
        refused = (255, BANNER + TITLE_LINE + oracle_line(refusal % self.pg["user"]) +
                   "Error connecting to Oracle\n" + SEVERE)
        wrong = "wrong" + secrets.token_hex(4)
        cases = [
            ("userid=%s/%s" % (self.pg["user"], wrong), b"", refused),
            # The password from the prompt, not echoed: standard input is no terminal.
            ("userid=" + self.pg["user"], (self.pg["password"] + "\n").encode(),
             (0, BANNER + "Password: Unloading data\n" + progress(1))),
        ]
        for source in sources:
            for userid, stdin, expected in cases:
                with self.subTest(database=source, userid=userid.split("/")[0]):
                    proc = subprocess.run([KESTREL, userid, table, self.path("out.csv")], input=stdin,
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                          env=dict(os.environ, KESTREL_DATABASE=source))
                    self.assertEqual((proc.returncode, proc.stdout.decode()), expected)
                    for secret in (wrong, self.pg["password"]):
                        self.assertNotIn(secret.encode(), proc.stdout + proc.stderr)

    def table_in_both_databases(self, password):
        """A role of the given password, and a table of one name in the test
        database and in kestrel_other that it may read, each holding its
        database's name: a run that reached the wrong database shows it.
        Returns (role, table)."""
        role = "k" + secrets.token_hex(2)
        psql(self.pg, "DROP ROLE IF EXISTS %s; CREATE ROLE %s LOGIN PASSWORD $$%s$$;" % (role, role, password))
        self.addCleanup(psql, self.pg, "DROP ROLE %s" % role)
        table = unique_name("inj")
        for database in (self.pg["database"], "kestrel_other"):
            self.pg_table(table, "CREATE TABLE {name} (db text); INSERT INTO {name} VALUES ('%s');"
                                 "GRANT SELECT ON {name} TO %s;" % (database, role), database)
        return role, table

    def check_missing_table(self, table, message):
        out = self.path("out.csv")
        status, stdout = self.run_odbc([table, out])
        self.assertEqual(status, 255)
        self.assertEqual(stdout, BANNER + "Unloading data\n" + TITLE_LINE + oracle_line(message) +
                         "Error preparing statement\n" + SEVERE)
        self.assertFalse(os.path.exists(out))


class SqliteOdbc(OdbcCases, WorkDir):
    """The SQLite ODBC driver, named by a connection string, with an ODBC
    set-up of the test's own."""

    def setUp(self):
        super().setUp()
        drivers = glob.glob("/usr/lib/*/odbc/libsqlite3odbc.so")
        self.assertTrue(drivers, "the SQLite ODBC driver is missing (libsqliteodbc; scripts/bootstrap installs it)")
        with open(self.path("odbcinst.ini"), "w") as f:
            f.write("[SQLite3]\nDriver=%s\n" % drivers[0])
        open(self.path("odbc.ini"), "w").close()
        self.env = {"ODBCSYSINI": self.dir, "ODBCINI": self.path("odbc.ini")}
        self.database = "odbc:Driver=SQLite3;Database=" + self.path("db.sqlite")

    def test_every_kind_in_every_format(self):
        make_sqlite(self.path("db.sqlite"), kinds_sql(SQLITE_KINDS, "kinds"))
        self.check_every_kind(SQLITE_KINDS, "kinds")

    def test_rows_across_blocks(self):
        for rows in (0, 2500):
            with self.subTest(rows=rows):
                make_sqlite(self.path("db.sqlite"), """
                    DROP TABLE IF EXISTS t; CREATE TABLE t (id integer, name varchar(20));
                    WITH RECURSIVE s(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM s WHERE g < %d)
                    INSERT INTO t SELECT g, CASE WHEN g %% 7 = 0 THEN NULL ELSE 'row ' || g END FROM s WHERE %d;
                    """ % (max(rows, 1), rows))
                self.check_rows_across_blocks("t", rows)

    def test_long_column_names_whole(self):
        # Longer than a first description of the column takes.
        names = ["x" * 300 + "1", "x" * 300 + "2"]
        make_sqlite(self.path("db.sqlite"), "CREATE TABLE t (%s integer, %s integer); INSERT INTO t VALUES (1, 2);"
                    % tuple(names))
        out = self.path("out.csv")
        self.assertEqual(self.run_odbc(["t", out]), (0, BANNER + "Unloading data\n" + progress(1)))
        with open(out, newline="") as f:
            self.assertEqual(list(csv.DictReader(f)), [{names[0]: "1", names[1]: "2"}])

    def test_missing_table(self):
        make_sqlite(self.path("db.sqlite"), "CREATE TABLE t (a integer);")
        self.check_missing_table("nosuch", "HY000 no such table: nosuch (1)")

    def test_unknown_data_source(self):
        status, stdout = self.run_odbc(["t", self.path("out.csv")], "odbc:nosuch")
        self.assertEqual((status, stdout), (255, BANNER + TITLE_LINE + oracle_line(
            "IM002 Data source name not found and no default driver specified") +
            "Error connecting to Oracle\n" + SEVERE))


class PostgresOdbc(OdbcCases, PostgresDir):
    """psqlODBC against the test server: by the data source of scripts/pg-server's
    odbc.ini (ANSI driver, rows read through a cursor) and by a connection
    string (Unicode driver, the whole result read at once)."""

    def setUp(self):
        super().setUp()
        self.env = {}
        self.userid = "%s/%s" % (self.pg["user"], self.pg["password"])
        self.database = "odbc:kestrel_test"
        self.connection = "odbc:Driver=PostgreSQL Unicode;Server=%s;Port=%s;Database=%s" % (
            self.pg["host"], self.pg["port"], self.pg["database"])
        self.sources = [self.database, self.connection]

    def test_every_kind_in_every_format(self):
        table = self.pg_table(unique_name("kinds"), kinds_sql(PG_KINDS, "{name}"))
        for source in self.sources:
            self.check_every_kind(PG_KINDS, table, source)

    def test_rows_across_blocks(self):
        for rows in (0, 2500):
            table = self.pg_table(unique_name("rows"), """
                CREATE TABLE {name} (id integer, name varchar(20));
                INSERT INTO {name} SELECT g, CASE WHEN g %% 7 = 0 THEN NULL ELSE 'row ' || g END
                FROM generate_series(1, %d) g;""" % rows)
            for source in self.sources:
                with self.subTest(rows=rows, database=source):
                    self.database = source
                    self.check_rows_across_blocks(table, rows)

    def test_owner_qualified_table(self):
        table = self.pg_table(unique_name("own"), "CREATE TABLE {name} (a integer); INSERT INTO {name} VALUES (7);")
        out = self.path("out.csv")
        status, stdout = self.run_odbc(["public." + table, out])
        self.assertEqual((status, stdout), (0, BANNER + "Unloading data\n" + progress(1)))
        with open(out) as f:
            self.assertEqual(f.read(), "a\n7\n")

    def test_missing_table(self):
        # psqlODBC parses a statement only when it runs or is described;
        # PREPARE asks for its columns so that this fails where it should.
        table = unique_name("nosuch")
        for source in self.sources:
            with self.subTest(database=source):
                self.database = source
                self.check_missing_table(table, '42P01 ERROR: relation "%s" does not exist; '
                                                'No query has been executed with that handle' % table)

    def test_logins(self):
        self.check_logins('08001 FATAL: password authentication failed for user "%s"', self.sources)

    def test_password_cannot_reach_another_database(self):
        role, table = self.table_in_both_databases("p")
        test_db = "odbc:Driver=PostgreSQL ANSI;Server=%s;Port=%s;Database=%s" % (
            self.pg["host"], self.pg["port"], self.pg["database"])
        out = self.path("out.csv")

        def unload(userid, database=test_db):
            status, stdout = run(["userid=" + userid, table, out], database)
            if not os.path.exists(out):
                return status, stdout, None
            with open(out) as f:
                read = f.read()
            os.remove(out)
            return status, stdout, read

        # The driver takes the last of two Database attributes: unquoted, the
        # password below would lead to the other database.
        self.assertEqual(unload("/", test_db + ";UID=%s;PWD=p;Database=kestrel_other" % role)[2],
                         'db\n"kestrel_other"\n')
        status, stdout, read = unload("%s/p;Database=kestrel_other" % role)
        self.assertEqual((status, read), (255, None))
        self.assertIn("password authentication failed", stdout)
        # The same characters, and a brace, are the password itself.
        password = "};Database=kestrel_other"
        psql(self.pg, "ALTER ROLE %s PASSWORD '%s'" % (role, password))
        self.assertEqual(unload("%s/%s" % (role, password))[::2], (0, 'db\n"%s"\n' % self.pg["database"]))


class PostgresStoppedMidFetch(PostgresDir):
    """A server of the test's own, stopped while the rows are being fetched."""

    def test_server_stopped_mid_fetch(self):
        pg, env = start_private_server(self)
        psql(pg, "CREATE TABLE big AS SELECT g AS id, 'row ' || g AS name FROM generate_series(1, 50000) g")
        # The data source reads the rows through a cursor, 10000 at a time:
        # the program waits inside its first block while the server stops,
        # and the failure comes from its next round trip.  (Stopped in the
        # middle of an answer, psqlODBC 13 itself can crash.)
        out = self.path("out.csv")
        status, stdout, stderr = unload_while_server_stops(
            self, pg, ["userid=%s/%s" % (pg["user"], pg["password"]), "big", out],
            dict(env, KESTREL_DATABASE="odbc:kestrel_test"))
        self.assertEqual(status, 255, stdout)
        self.assertRegex(stdout, r"\n%sOracle error occurred: [0-9A-Z]{5} .{64}\nError fetching data\n%s$" %
                         (re.escape(TITLE_LINE), re.escape(SEVERE)))
        self.assertIn(" 10000 rows processed\n", stdout)
        self.assertNotIn("50000 rows processed", stdout)
        self.assertEqual(stderr, b"")
        self.assert_file_as_before(out, None)

if __name__ == "__main__":
    unittest.main()
