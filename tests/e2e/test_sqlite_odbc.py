"""A SQLite file read through the SQLite ODBC driver gives the same bytes as
read natively, in every format: the driver's own types (NUMBER(8,2) is text
to it, a NUMBER without a size 255 wide) do not decide the file."""

import glob
import os

from kestrel_e2e import BANNER, WorkDir, make_sqlite, run

# Declared type, then its values as SQL text, one a row.
CASES = [
    ("NUMBER(8,2)", ["1.5", "-99999.99", "12", "'abc'", "123456789012"]),
    ("NUMBER(10)", ["1234567", "-5", "1.0", "1e20"]),
    ("NUMBER", ["0.1", "1e300", "123456789012345678", "-0.0", "'12x'"]),
    ("NUMBER(3,3)", ["0.123"]),
    ("NUMBER(5,-2)", ["12300", "99.5"]),
    ("NUMBER(38,30)", ["1.5", "-0.000001"]),
    ("DECIMAL(5,1)", ["1234.5", "0"]),
    ("NUMERIC", ["1.5", "10", "'x'"]),
    ("INTEGER", ["9223372036854775807", "-9223372036854775807 - 1", "1.5", "'t'"]),
    ("INTEGER(3)", ["12345"]),
    ("SMALLINT", ["7"]),
    ("REAL", ["0.1", "1e-7", "16777217", "'nan'", "1e999"]),
    ("DOUBLE", ["-1.5e-7", "1e16"]),
    ("FLOAT(5)", ["2.5"]),
    ("DATE", ["'1945-05-08'", "'2050-01-01'", "2460388.5", "'not a date'", "'2024-03-18 10:11:12'", "''",
              "x'00'", "'18-MAR-24'"]),
    ("TIMESTAMP", ["'1900-01-01 10:11:12'", "'2049-12-31T00:00:00'"]),
    ("CHAR(3)", ["'ab'", "'é'", "'abcdef'", "12", "1.5"]),
    ("VARCHAR2(10)", ["'hello, \"you\"'", "''", "'  x  '"]),
    ("VARCHAR(12)", ["'ñéüöäßçàè€𝄞x'"]),
    ("TEXT", ["'long text'", "'%s'" % ("x" * 250), "123"]),
    ("CLOB", ["'c'"]),
    ("JSON", ["'{\"a\": 1}'"]),
    ("BOOLEAN", ["1", "0", "'t'"]),
    ("BLOB", ["x'00FF10'", "'text in blob'", "12"]),
    ("RAW(4)", ["x'01020304'", "x'0102030405'"]),
    ("VARBINARY(4)", ["x'00FF10'"]),
    ("LONG", ["'%s'" % ("y" * 300)]),
    ("LONG RAW", ["x'%s'" % ("79" * 300)]),
    ("ROWID", ["'AAAx'"]),
    ("", ["1", "'a'", "1.5"]),
]


def fixture(declared, values):
    rows = ",".join("(%d, %s)" % (n, v) for n, v in enumerate(values + ["NULL"]))
    return "CREATE TABLE t (id INTEGER, v %s); INSERT INTO t VALUES %s;" % (declared, rows)


class SqliteThroughOdbc(WorkDir):
    def setUp(self):
        super().setUp()
        drivers = glob.glob("/usr/lib/*/odbc/libsqlite3odbc.so")
        self.assertTrue(drivers, "the SQLite ODBC driver is missing (libsqliteodbc; scripts/bootstrap installs it)")
        with open(self.path("odbcinst.ini"), "w") as f:
            f.write("[SQLite3]\nDriver=%s\n" % drivers[0])
        open(self.path("odbc.ini"), "w").close()
        self.env = {"ODBCSYSINI": self.dir, "ODBCINI": self.path("odbc.ini")}

    def unload(self, database, fmt, table="t"):
        out = self.path("out." + fmt)
        if os.path.exists(out):
            os.remove(out)
        status, stdout = run(["u/p", table, out, fmt], database, env=self.env)
        if not os.path.exists(out):
            return status, stdout, None
        with open(out, "rb") as f:
            return status, stdout, f.read()

    def check_same(self, table="t"):
        db = self.path("db.sqlite")
        for fmt in ("comma", "fixed", "dbase"):
            with self.subTest(format=fmt):
                native = self.unload("sqlite:" + db, fmt, table)
                self.assertEqual(native[0], 0)
                self.assertTrue(native[1].startswith(BANNER + "Unloading data\n"))
                self.assertEqual(self.unload("odbc:Driver=SQLite3;Database=" + db, fmt, table), native)

    def test_every_declared_type(self):
        for declared, values in CASES:
            with self.subTest(declared=declared):
                if os.path.exists(self.path("db.sqlite")):
                    os.remove(self.path("db.sqlite"))
                make_sqlite(self.path("db.sqlite"), fixture(declared, values))
                self.check_same()

    def test_view_and_attached_names(self):
        # A view's column of a table keeps the table's declaration; an
        # expression has none, natively and through the driver alike.
        make_sqlite(self.path("db.sqlite"), fixture("NUMBER(8,2)", ["1.5", "2"]) +
                    'CREATE VIEW w AS SELECT v, v * 2 AS twice, id FROM t; CREATE TABLE "odd name" (v NUMBER(6,1));'
                    'INSERT INTO "odd name" VALUES (2.25);')
        for table in ("w", "main.t", '"odd name"'):
            with self.subTest(table=table):
                self.check_same(table)
