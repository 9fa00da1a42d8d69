"""Every number as its database holds it: no backend cuts or rounds one in
any format, and one value has one spelling on every backend.  Each number is
compared with the database's own text for it; the files are read back by
Python's csv, PostgreSQL's COPY, python3-dbf, GDAL and dbffile (strict)."""

import csv
from decimal import Decimal
import io
import math
import struct
import unittest

from kestrel_e2e import (BANNER, MariaDir, PostgresDir, WorkDir, dbf_records, dbffile_records, maria_odbc_env,
                         maria_sql, progress, psql, read_bytes, run, unique_name)

WARNING = "Warning: %d rows had values cut to their column width\n"
PI_50 = "3.14159265358979323846264338327950288419716939937510"


def comma_rows(data):
    return list(csv.reader(io.StringIO(data.decode())))


def as_float32(text):
    return struct.unpack("f", struct.pack("f", float(text)))[0]


def same_double(ours, theirs):
    """Whether two texts stand for the same double, the sign of a zero and
    NaN included."""
    a, b = float(ours), float(theirs)
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return a == b and math.copysign(1, a) == math.copysign(1, b)


class SqliteNumbers(WorkDir):
    """SQLite keeps what it is given, whatever a column declares."""

    SQL = ("CREATE TABLE t (a NUMBER(3), b NUMBER(5,2), c INTEGER);\n"
           "INSERT INTO t VALUES (1234567, 0.1 + 0.2, 9223372036854775807);\n"
           "INSERT INTO t VALUES (-1234567.25, 12, -9223372036854775808);\n"
           "INSERT INTO t VALUES (12, 1e300, 1);\n")

    def test_numbers_longer_than_their_declaration_are_whole(self):
        database = self.sqlite(self.SQL)
        # What SQLite holds: its own text of an integer, the double of a REAL.
        import sqlite3
        with sqlite3.connect(database[len("sqlite:"):]) as db:
            stored = db.execute("SELECT a, b, c FROM t").fetchall()
        out = self.path("out")
        status, stdout = run(["u/p", "t", out], database)
        self.assertEqual((status, stdout), (0, BANNER + "Unloading data\n" + progress(3)))
        rows = comma_rows(read_bytes(out))
        self.assertEqual(rows[0], ["a", "b", "c"])
        self.assertEqual([r[0] for r in rows[1:]], ["1234567", "-1234567.25", "12"])
        self.assertEqual([r[1] for r in rows[1:]], ["0.30000000000000004", "12", "1e+300"])
        for ours, theirs in zip(rows[1:], stored):
            self.assertEqual([float(v) for v in ours], [float(v) for v in theirs])
            self.assertEqual(ours[2], str(theirs[2]))

        # FIXED: each column as wide as its longest value, nothing cut.
        status, stdout = run(["u/p", "t", out, "fixed"], database)
        self.assertEqual((status, stdout), (0, BANNER + "Unloading data\n" + progress(3)))
        self.assertEqual(read_bytes(out).split(b"\n")[:3], [
            b"1234567    0.300000000000000049223372036854775807  ",
            b"-1234567.2512                 -9223372036854775808 ",
            b"12         1e+300             1                    "])

        # DBASE: decimals beyond the field's are rounded; only 1e300, whose
        # integer digits no field holds, is blanks.  Every row is told.
        out = self.path("out.dbf")
        status, stdout = run(["u/p", "t", out, "dbase"], database)
        self.assertEqual((status, stdout), (0, BANNER + "Unloading data\n" + progress(3) + WARNING % 3))
        fields, records = dbffile_records(out)
        self.assertEqual(fields, [("a", "N", 11, 0), ("b", "N", 19, 2), ("c", "N", 20, 0)])
        self.assertEqual([r[:2] for r in records], [(1234567, 0.3), (-1234567, 12), (12, None)])
        self.assertEqual([r[:2] for r in dbf_records(out)],
                         [(Decimal("1234567"), Decimal("0.30")), (Decimal("-1234567"), Decimal("12.00")),
                          (Decimal("12"), None)])
        self.assertEqual(self.ogr_fields(out)[0], 3)


class PostgresNumbers(PostgresDir):
    """One table of every kind of number through the native backend and both
    psqlODBC drivers."""

    COLUMNS = ("id int, n numeric, p numeric, p16 numeric(30,16), r real, d double precision, b boolean, "
               "u uuid, i8 bigint, i2 smallint")
    ROWS = [
        "(1, 12345678901234567890123456789012345678901234567890, %s, %s, 16777216, '-0', true, "
        "'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11', 9223372036854775807, 32767)" % (PI_50, PI_50),
        "(2, 1e-48, -%s, 0.1, 123456.789, 'NaN', false, NULL, -9223372036854775808, -32768)" % PI_50,
        "(3, 'NaN', NULL, NULL, 3.4028235e38, 'Infinity', NULL, NULL, NULL, NULL)",
        "(4, 'Infinity', NULL, NULL, 0.1, '-Infinity', NULL, NULL, NULL, NULL)",
        "(5, '-Infinity', NULL, NULL, '-0', 0.1, NULL, NULL, NULL, NULL)",
    ]

    def setUp(self):
        super().setUp()
        pg = self.pg
        self.userid = "%s/%s" % (pg["user"], pg["password"])
        where = "Server=%s;Port=%s;Database=%s" % (pg["host"], pg["port"], pg["database"])
        self.sources = {
            "native": "postgresql:host=%s port=%s dbname=%s" % (pg["host"], pg["port"], pg["database"]),
            "ansi": "odbc:Driver=PostgreSQL ANSI;" + where,
            "unicode": "odbc:Driver=PostgreSQL Unicode;" + where,
        }
        self.table = self.pg_table(unique_name("nums"), "CREATE TABLE {name} (%s); INSERT INTO {name} VALUES %s;"
                                   % (self.COLUMNS, ", ".join(self.ROWS)))

    def unload(self, source, fmt, table=None):
        out = self.path("%s.%s" % (source, "dbf" if fmt == "dbase" else fmt))
        status, stdout = run([self.userid, table or self.table, out, fmt], self.sources[source])
        return status, stdout, read_bytes(out)

    def test_every_backend_writes_the_same_file(self):
        for fmt in ("comma", "fixed"):
            files = {}
            for source in self.sources:
                with self.subTest(format=fmt, source=source):
                    status, stdout, files[source] = self.unload(source, fmt)
                    self.assertEqual((status, stdout), (0, BANNER + "Unloading data\n" + progress(5)))
            with self.subTest(format=fmt):
                self.assertEqual(files["ansi"], files["native"])
                self.assertEqual(files["unicode"], files["native"])

    def test_each_number_is_the_servers(self):
        text = psql(self.pg, "SELECT id, n::text, p::text, p16::text, r::text, d::text, b::text, u::text, "
                    "i8::text, i2::text FROM %s ORDER BY id" % self.table)
        server = [line.split("|") for line in text.splitlines()]
        _, _, data = self.unload("native", "comma")
        rows = sorted(comma_rows(data)[1:], key=lambda r: int(r[0]))
        self.assertEqual(len(rows), len(server))
        for ours, theirs in zip(rows, server):
            with self.subTest(id=ours[0]):
                for k in (1, 2, 3, 8, 9):  # numeric and integers: the server's own digits
                    self.assertEqual(ours[k], theirs[k])
                if theirs[4]:  # real: the same float, in its shortest text
                    self.assertEqual(as_float32(ours[4]), as_float32(theirs[4]))
                    self.assertLessEqual(len(ours[4]), len(repr(as_float32(theirs[4]))))
                self.assertTrue(same_double(ours[5], theirs[5]), (ours[5], theirs[5]))
                self.assertEqual(ours[6], {"true": "1", "false": "0", "": ""}[theirs[6]])
                self.assertEqual(ours[7], theirs[7])
        self.assertEqual([r[4] for r in rows], ["16777216", "123456.79", "3.4028235e+38", "0.1", "-0"])
        self.assertEqual([r[5] for r in rows], ["-0", "NaN", "Infinity", "-Infinity", "0.1"])

    def test_declarations_past_what_a_width_holds_are_measured(self):
        # PostgreSQL allows a precision past 255 and scales past +-127, more
        # than a column's declared width can carry; and money, which psqlODBC
        # gives as a double, past what a double holds.
        table = self.pg_table(unique_name("wide"), "CREATE TABLE {name} (id int, b numeric(300,0), a numeric(3,200), "
                              "m money); INSERT INTO {name} VALUES (1, ('-' || repeat('9', 300))::numeric, -1.23e-198, "
                              "'92233720368547758.07'), (2, 1, 0, '-92233720368547758.08');")
        server = [line.split("|") for line in psql(
            self.pg, "SELECT id, b::text, a::text, m::text FROM %s ORDER BY id" % table).splitlines()]
        for source in self.sources:
            for fmt in ("comma", "fixed"):
                with self.subTest(source=source, format=fmt):
                    status, stdout, data = self.unload(source, fmt, table)
                    self.assertEqual((status, stdout), (0, BANNER + "Unloading data\n" + progress(2)))
                    if fmt == "comma":
                        rows = sorted(comma_rows(data)[1:], key=lambda r: int(r[0]))
                    else:
                        # Each as wide as its longest value: 301 and 203 characters.
                        rows = sorted(([line[:12].strip(), line[12:313].strip(), line[313:516].strip(),
                                        line[516:].strip()] for line in data.decode().splitlines()),
                                      key=lambda r: int(r[0]))
                    self.assertEqual(rows, server)

    def test_comma_file_loads_into_a_table_of_the_same_shape(self):
        for source in self.sources:
            with self.subTest(source=source):
                _, _, data = self.unload(source, "comma")
                copy = self.pg_table(unique_name("copy"), "CREATE TABLE {name} (%s);" % self.COLUMNS)
                psql(self.pg, "\\copy %s FROM '%s' CSV HEADER" % (copy, self.path("%s.comma" % source)))
                differ = psql(self.pg, "SELECT count(*) FROM ((TABLE %s EXCEPT ALL TABLE %s) UNION ALL "
                              "(TABLE %s EXCEPT ALL TABLE %s)) AS x" % (self.table, copy, copy, self.table))
                self.assertEqual(differ.strip(), "0")

    def test_dbase_fields_every_reader_opens(self):
        status, stdout, _ = self.unload("native", "dbase")
        # n 1e50 is blanks; pi, 1e-48, 123456.789 and 3.4028235e38 as a
        # real (no field holds its integer digits) are told.
        self.assertEqual((status, stdout), (0, BANNER + "Unloading data\n" + progress(5) + WARNING % 5))
        out = self.path("native.dbf")
        fields, records = dbffile_records(out)
        self.assertEqual(fields[1:4], [("n", "N", 20, 8), ("p", "N", 20, 8), ("p16", "N", 20, 15)])
        records = sorted(records, key=lambda r: r[0])
        self.assertEqual([r[2] for r in records], [3.14159265, -3.14159265, None, None, None])
        self.assertEqual([r[3] for r in records[:2]], [3.141592653589793, 0.1])
        python_dbf = sorted(dbf_records(out), key=lambda r: r[0])
        self.assertEqual([r[1] for r in python_dbf], [None, Decimal("0.00000000"), None, None, None])
        self.assertEqual(python_dbf[0][3], Decimal("3.141592653589793"))
        self.assertEqual(self.ogr_fields(out)[0], 5)
        # psqlODBC describes a numeric without precision as numeric(28,6).
        for source in ("ansi", "unicode"):
            with self.subTest(source=source):
                self.unload(source, "dbase")
                fields, _ = dbffile_records(self.path("%s.dbf" % source))
                self.assertEqual(fields[1:4], [("n", "N", 20, 6), ("p", "N", 20, 6), ("p16", "N", 20, 15)])

    def test_arrays_through_odbc_are_read_whole(self):
        table = self.pg_table(unique_name("arr"), "CREATE TABLE {name} (a int[], j json); INSERT INTO {name} "
                              "SELECT array_agg(g), json_agg(g) FROM generate_series(1, 300) g;")
        server = psql(self.pg, "SELECT a::text, j::text FROM %s" % table).rstrip("\n").split("|")
        self.assertEqual(len(server[0]), 1093)
        for source in self.sources:
            for fmt in ("comma", "fixed"):
                with self.subTest(source=source, format=fmt):
                    status, stdout, data = self.unload(source, fmt, table)
                    self.assertEqual((status, stdout), (0, BANNER + "Unloading data\n" + progress(1)))
                    if fmt == "comma":
                        self.assertEqual(comma_rows(data)[1], server)
                    else:
                        self.assertEqual(data[:len(server[0])], server[0].encode())


class MariaNumbers(MariaDir):
    """MariaDB natively and through its ODBC driver."""

    def setUp(self):
        super().setUp()
        maria = self.maria
        self.userid = "%s/%s" % (maria["user"], maria["password"])
        self.native = "mariadb:host=%s port=%s database=%s" % (maria["host"], maria["port"], maria["database"])

    def unload(self, table, fmt, odbc=False):
        out = self.path("%s.%s" % ("odbc" if odbc else "native", "dbf" if fmt == "dbase" else fmt))
        status, stdout = run([self.userid, table, out, fmt], "odbc:kestrel_maria" if odbc else self.native,
                             env=maria_odbc_env(self.maria) if odbc else None)
        return status, stdout, read_bytes(out)

    def test_floats_read_back_as_the_same_float(self):
        table = self.maria_table(unique_name("fl"), "CREATE TABLE {name} (id int, f float); INSERT INTO {name} "
                                 "VALUES (1, 16777216), (2, 123456.789), (3, 3.4028234e38), (4, 0.1), (5, -1e-7);")
        # The server's exact text of each stored float: widened to a double.
        server = [line.split("\t") for line in maria_sql(
            self.maria, "SELECT id, CAST(f AS DOUBLE) FROM %s ORDER BY id" % table).splitlines()]
        for odbc in (False, True):
            with self.subTest(odbc=odbc):
                status, stdout, data = self.unload(table, "comma", odbc)
                self.assertEqual((status, stdout), (0, BANNER + "Unloading data\n" + progress(5)))
                rows = sorted(comma_rows(data)[1:], key=lambda r: int(r[0]))
                self.assertEqual([r[1] for r in rows], ["16777216", "123456.79", "3.4028235e+38", "0.1", "-0.0000001"])
                self.assertEqual([as_float32(r[1]) for r in rows], [as_float32(s[1]) for s in server])

    def test_native_and_odbc_write_the_same_file(self):
        table = self.maria_table(unique_name("nums"), (
            "CREATE TABLE {name} (id int, d double, dec65 decimal(65,30), b bool, u bigint unsigned, i bigint, "
            "t tinyint, f float); INSERT INTO {name} VALUES "
            "(1, 0.1, %s, true, 18446744073709551615, -9223372036854775808, -128, 16777216), "
            "(2, 1e308, -0.000000000000000000000000000001, false, 0, 9223372036854775807, 127, 123456.789), "
            "(3, -2.2250738585072014e-308, NULL, NULL, NULL, NULL, NULL, NULL);") % PI_50)
        server = [line.split("\t") for line in maria_sql(
            self.maria, "SELECT id, d, dec65, b, u, i, t FROM %s ORDER BY id" % table).splitlines()]
        for fmt in ("comma", "fixed", "dbase"):
            with self.subTest(format=fmt):
                native = self.unload(table, fmt)
                odbc = self.unload(table, fmt, odbc=True)
                self.assertEqual(native[:2], (0, BANNER + "Unloading data\n" + progress(3)
                                              + (WARNING % 3 if fmt == "dbase" else "")))
                if fmt == "dbase":  # the header's date aside
                    self.assertEqual(native[2][:1] + native[2][4:], odbc[2][:1] + odbc[2][4:])
                else:
                    self.assertEqual(odbc, native)
        rows = sorted(comma_rows(self.unload(table, "comma")[2])[1:], key=lambda r: int(r[0]))
        for ours, theirs in zip(rows, server):
            theirs = ["" if v == "NULL" else v for v in theirs]
            self.assertTrue(same_double(ours[1], theirs[1]), (ours[1], theirs[1]))
            self.assertEqual(ours[2:7], theirs[2:])
        fields, records = dbffile_records(self.path("native.dbf"))
        self.assertEqual(fields[2], ("dec65", "N", 20, 15))
        self.assertEqual(sorted(records)[0][2], 3.141592653589793)


if __name__ == "__main__":
    unittest.main()
