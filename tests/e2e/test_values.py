"""Values from server databases read back exactly, on the native PostgreSQL
backend and through psqlODBC (ANSI by data source, Unicode by connection
string); and one consistent view of a SQLite table from the width pass to
the last row."""

import csv
from decimal import Decimal
import datetime
import io
import subprocess
import unittest

from kestrel_e2e import (BANNER, KESTREL, PostgresDir, WorkDir, dbf_records, environment, make_sqlite, progress,
                         psql, run, unique_name)

WARNING = "Warning: %d rows had values cut to their column width\n"


class ServerValues(PostgresDir):

    def setUp(self):
        super().setUp()
        pg = self.pg
        self.userid = "%s/%s" % (pg["user"], pg["password"])
        self.sources = [
            "postgresql:host=%s port=%s dbname=%s" % (pg["host"], pg["port"], pg["database"]),
            "odbc:kestrel_test",
            "odbc:Driver=PostgreSQL Unicode;Server=%s;Port=%s;Database=%s" % (pg["host"], pg["port"], pg["database"]),
        ]

    def unload(self, source, table, fmt, name):
        out = self.path(name)
        status, stdout = run([self.userid, table, out, fmt], source)
        with open(out, "rb") as f:
            return status, stdout, f.read()

    def test_dates_keep_their_century_and_no_date_becomes_another(self):
        # (stored, FIXED text, dBASE date): a value no date form can carry is
        # blanks, and its row is told.
        cases = [
            ("1945-05-08", b"08-MAY-45", datetime.date(1945, 5, 8)),
            ("1900-01-01", b"01-JAN-00", datetime.date(1900, 1, 1)),
            ("2050-01-01", b"01-JAN-50", datetime.date(2050, 1, 1)),
            ("2000-02-29", b"29-FEB-00", datetime.date(2000, 2, 29)),
            ("infinity", b"", None),
            ("-infinity", b"", None),
            ("0044-03-15 BC", b"", None),
            ("10000-01-01", b"", None),
        ]
        for source in self.sources:
            shown = cases
            if source.startswith("odbc:"):
                # psqlODBC itself turns a timestamp's infinity into
                # 9999-12-31 and drops the era of a BC date before any
                # program sees them; KESTREL cannot tell those from real dates.
                shown = [c for c in cases if c[0] not in ("infinity", "0044-03-15 BC")]
            rows = ", ".join("(%d, '%s', '%s')" % (n, stored, stored.replace(" BC", " 12:00:00 BC"))
                             for n, (stored, _, _) in enumerate(shown, 1))
            table = self.pg_table(unique_name("dates"), "CREATE TABLE {name} (n integer, d date, ts timestamp); "
                                  "INSERT INTO {name} VALUES %s;" % rows)
            told = BANNER + "Unloading data\n" + progress(len(shown)) + WARNING % sum(1 for c in shown if not c[1])
            with self.subTest(source=source, format="fixed"):
                status, stdout, data = self.unload(source, table, "fixed", "dates.txt")
                self.assertEqual((status, stdout), (0, told))
                lines = sorted(data.split(b"\n")[:-1], key=lambda line: int(line[:12]))
                self.assertEqual(lines, [b"%-12d%s%s" % (n, text.ljust(10), text.ljust(10))
                                         for n, (_, text, _) in enumerate(shown, 1)])
            with self.subTest(source=source, format="comma"):
                # No date is NULL, so COPY into a table of the same shape
                # takes the whole file.
                status, stdout, _ = self.unload(source, table, "comma", "dates.csv")
                self.assertEqual((status, stdout), (0, told))
                copy = self.pg_table(unique_name("copied"), "CREATE TABLE {name} (n integer, d date, ts timestamp);")
                psql(self.pg, "\\copy %s FROM '%s' WITH (FORMAT csv, HEADER)" % (copy, self.path("dates.csv")))
                loaded = psql(self.pg, "SELECT n, d IS NULL, ts IS NULL FROM %s ORDER BY n" % copy)
                self.assertEqual(loaded, "".join("%d|%s|%s\n" % ((n,) + ("f" if text else "t",) * 2)
                                                 for n, (_, text, _) in enumerate(shown, 1)))
            with self.subTest(source=source, format="dbase"):
                status, stdout, _ = self.unload(source, table, "dbase", "dates.dbf")
                self.assertEqual((status, stdout), (0, told))
                records = sorted(dbf_records(self.path("dates.dbf")), key=lambda r: r[0])
                self.assertEqual(records, [(Decimal(n), date, date) for n, (_, _, date) in enumerate(shown, 1)])

    def test_long_text_and_binary_whole(self):
        # text and bytea have no declared size: the longest value decides,
        # in every format, and COMMA takes any length.
        long_text = "%s" % ("abcdefghij" * 100)
        table = self.pg_table(unique_name("long"), "CREATE TABLE {name} (n integer, t text, b bytea); "
                              "INSERT INTO {name} VALUES (1, '%s', '\\x00ff0010'), (2, 'short', '\\x'), "
                              "(3, NULL, NULL);" % long_text)
        done = BANNER + "Unloading data\n" + progress(3)
        for source in self.sources:
            with self.subTest(source=source, format="comma"):
                status, stdout, data = self.unload(source, table, "comma", "long.csv")
                self.assertEqual((status, stdout), (0, done))
                rows = sorted(list(csv.reader(io.StringIO(data.decode(), newline="")))[1:])
                self.assertEqual(rows, [["1", long_text, "00FF0010"], ["2", "short", ""], ["3", "", ""]])
            with self.subTest(source=source, format="fixed"):
                status, stdout, data = self.unload(source, table, "fixed", "long.txt")
                self.assertEqual((status, stdout), (0, done))
                lines = sorted(data.split(b"\n")[:-1], key=lambda line: int(line[:12]))
                self.assertEqual(lines, [b"%-12d%s%s" % (1, long_text.encode(), b"00FF0010"),
                                         b"%-12d%s%s" % (2, b"short".ljust(1000), b" " * 8),
                                         b"%-12d%s%s" % (3, b" " * 1000, b" " * 8)])

    def test_column_names_whole_in_the_header(self):
        # 63 bytes, the most PostgreSQL keeps, agreeing in their first 30
        # bytes and more; a reader by names keeps every column.
        names = ["c" * 30 + "_" + "x" * 32, "c" * 30 + "_" + "y" * 32, "é" * 31 + "a", "é" * 31 + "b"]
        table = self.pg_table(unique_name("names"), "CREATE TABLE {name} (%s); INSERT INTO {name} VALUES (1, 2, 3, 4);"
                              % ", ".join('"%s" integer' % n for n in names))
        for source in self.sources:
            with self.subTest(source=source):
                status, stdout, data = self.unload(source, table, "comma", "names.csv")
                self.assertEqual((status, stdout), (0, BANNER + "Unloading data\n" + progress(1)))
                self.assertEqual(list(csv.DictReader(io.StringIO(data.decode()))), [dict(zip(names, "1234"))])

    def test_quoted_table_name_with_a_tab(self):
        table = '"%s"' % unique_name("a\tb")
        self.pg_table(table, "CREATE TABLE {name} (v text, n integer); INSERT INTO {name} VALUES ('tab', 1);")
        for source in self.sources:
            for fmt, expected in (("comma", b'v,n\n"tab",1\n'), ("fixed", b"tab" + b"1".ljust(12) + b"\n")):
                with self.subTest(source=source, format=fmt):
                    self.assertEqual(self.unload(source, table, fmt, "tab.txt"),
                                     (0, BANNER + "Unloading data\n" + progress(1), expected))

    def test_comma_loads_back_with_copy(self):
        # NULL of every kind and empty text come back as they were.
        shape = "(n integer, d date, t text, v varchar(10), x numeric(5,2))"
        table = self.pg_table(unique_name("copy"), "CREATE TABLE {name} %s; INSERT INTO {name} VALUES "
                              "(1, '2024-03-18', 'a \"quoted\", text', 'é', 12.5), (2, NULL, '', NULL, NULL), "
                              "(3, NULL, NULL, '', -1);" % shape)
        back = self.pg_table(unique_name("back"), "CREATE TABLE {name} %s;" % shape)
        for source in self.sources:
            with self.subTest(source=source):
                status, _, _ = self.unload(source, table, "comma", "copy.csv")
                self.assertEqual(status, 0)
                psql(self.pg, "TRUNCATE %s; SET DateStyle = 'DMY'; \\copy %s FROM '%s' CSV HEADER" % (
                    back, back, self.path("copy.csv")))
                differ = psql(self.pg, "(TABLE %s EXCEPT TABLE %s) UNION ALL (TABLE %s EXCEPT TABLE %s)" % (
                    table, back, back, table))
                self.assertEqual(differ, "")


class OneSnapshot(WorkDir):

    def test_a_view_redefined_during_the_run_changes_nothing(self):
        # The run is held mid-table by its own standard output, which is not
        # read while the view is redefined with its columns swapped; the
        # widths and every row still come from the view as it was.
        rows = 200000
        make_sqlite(self.path("db.sqlite"), """
            PRAGMA journal_mode = WAL;
            CREATE TABLE t (a TEXT, b TEXT);
            WITH RECURSIVE s(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM s WHERE g < %d)
            INSERT INTO t SELECT 'xxxxx', 'yyyyyyyyyyyyyyyyyyyy' FROM s;
            CREATE VIEW v AS SELECT a, b FROM t;""" % rows)
        out = self.path("v.txt")
        proc = subprocess.Popen([KESTREL, "u/p", "v", out, "fixed"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=environment("sqlite:" + self.path("db.sqlite")))
        first = proc.stdout.read(4096)
        self.assertIn(b"rows processed", first)
        import sqlite3
        con = sqlite3.connect(self.path("db.sqlite"))
        con.executescript("DROP VIEW v; CREATE VIEW v AS SELECT b AS a, a || a AS b FROM t;")
        con.close()
        rest = proc.stdout.read()
        proc.stderr.read()
        self.assertEqual(proc.wait(), 0)
        self.assertTrue((first + rest).endswith(progress(rows).encode()))
        with open(out, "rb") as f:
            lines = f.read().split(b"\n")
        self.assertEqual(lines[:-1], [b"xxxxx" + b"y" * 20] * rows)

    def test_table_names_like_the_width_pass_own(self):
        for table in ("kestrel_scan", "kestrel_scan_", '"kestrel_scan"', "main.kestrel_scan", "kestrel_rows",
                      "KESTREL_ROWS", "kestrel_rows_"):
            with self.subTest(table=table):
                make_sqlite(self.path("db.sqlite"), """
                    DROP TABLE IF EXISTS kestrel_scan; DROP TABLE IF EXISTS kestrel_scan_;
                    DROP TABLE IF EXISTS kestrel_rows; DROP TABLE IF EXISTS kestrel_rows_;
                    CREATE TABLE kestrel_scan (a TEXT); INSERT INTO kestrel_scan VALUES ('abc'), ('de');
                    CREATE TABLE kestrel_scan_ (a TEXT); INSERT INTO kestrel_scan_ VALUES ('abc'), ('de');
                    CREATE TABLE kestrel_rows (a TEXT); INSERT INTO kestrel_rows VALUES ('abc'), ('de');
                    CREATE TABLE kestrel_rows_ (a TEXT); INSERT INTO kestrel_rows_ VALUES ('abc'), ('de');""")
                out = self.path("t.txt")
                status, stdout = run(["u/p", table, out, "fixed"], "sqlite:" + self.path("db.sqlite"))
                self.assertEqual((status, stdout), (0, BANNER + "Unloading data\n" + progress(2)))
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), b"abc\nde \n")


if __name__ == "__main__":
    unittest.main()
