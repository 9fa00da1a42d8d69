"""COMMA files: quoting, trimming, NULL and the header line, read back by
Python's csv module and loaded by PostgreSQL's own COPY."""

import csv
import json
import os
import subprocess
import unittest

from kestrel_e2e import BANNER, KINDS, PostgresDir, WorkDir, progress, psql, read_bytes, run, unique_name

KINDS_COMMA = (
    b"c,v,n,ns,nneg,nf,i,r,d,l,rw,b,lr,rid\n"
    b'"abc","hello world",12345,123.45,1200,12.5,-7,0.25,"15-MAR-92","long text","00FF10","CAFE","ABCDEFGH","AAAB"\n'
    b',,,,,,,,,,,,,\n'
    b'"  lead","tab\t",0,-0.5,-100,-0.001,9223372036854775807,0.3333333333333333,"01-DEC-05","l","","01","XY","r"\n'
)


def sql_text(value):
    return "NULL" if value is None else "'" + value.replace("'", "''") + "'"


def warned(rows):
    return "Warning: %d rows had values cut to their column width\n" % rows if rows else ""


def read_csv(path):
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.reader(f))


class CommaFiles(WorkDir):
    def unload(self, database, table, *extra):
        out = self.path("out.csv")
        status, stdout = run(["u/p", table, out] + list(extra), database)
        return status, stdout, out

    def test_every_column_kind_exactly(self):
        status, stdout, out = self.unload(self.sqlite(KINDS), "kinds")
        # The LONG RAW value of the last row ends at its zero byte: told.
        self.assertEqual((status, stdout), (0, BANNER + "Unloading data\n" + progress(3) + warned(1)))
        self.assertEqual(read_bytes(out), KINDS_COMMA)
        # The same file through a reader of our own choosing: one row per line.
        rows = read_csv(out)
        self.assertEqual(len(rows), 4)
        self.assertTrue(all(len(row) == 14 for row in rows))

    def test_values_read_back_as_written(self):
        # (stored, read back): only trailing blanks go.
        cases = [
            ("plain", "plain"),
            ("a,b", "a,b"),
            ('say "hi"', 'say "hi"'),
            ('"', '"'),
            ('""', '""'),
            ('",', '",'),
            ("line\nbreak", "line\nbreak"),
            ("crlf\r\nend", "crlf\r\nend"),
            ("\n", "\n"),
            ("  lead", "  lead"),
            ("tab\t", "tab\t"),
            ("\ttab first", "\ttab first"),
            ("trail   ", "trail"),
            ('  , "\n\t  ', '  , "\n\t'),
            ("   ", ""),
            ("", ""),
            (None, ""),
        ]
        # A NUMBER column that holds text (SQLite keeps what it cannot convert)
        # must still give one value per column.
        numbers = [("42", "42"), ("1,5", "1,5"), ('7"', '7"'), (None, "")]
        sql = "CREATE TABLE texts (id INTEGER, val VARCHAR2(40), num NUMBER);\n"
        for k, (stored, _) in enumerate(cases):
            num = numbers[k % len(numbers)][0]
            sql += "INSERT INTO texts VALUES (%d, %s, %s);\n" % (k, sql_text(stored), sql_text(num))
        status, stdout, out = self.unload(self.sqlite(sql), "texts")
        self.assertEqual((status, stdout), (0, BANNER + "Unloading data\n" + progress(10, len(cases))))

        rows = read_csv(out)
        self.assertEqual(rows[0], ["id", "val", "num"])
        self.assertEqual(len(rows), len(cases) + 1)
        for k, ((stored, expected), row) in enumerate(zip(cases, rows[1:])):
            with self.subTest(value=stored):
                self.assertEqual(row, [str(k), expected, numbers[k % len(numbers)][1]])
        # Numbers that need no quotes stay bare.
        self.assertIn(b'\n0,"plain",42\n', read_bytes(out))

    def test_one_number_column(self):
        # A NULL alone on its line must not be an empty line, which readers
        # take for a row of no values.
        status, stdout, out = self.unload(self.sqlite("CREATE TABLE u (n NUMBER);\n"
                                                      "INSERT INTO u VALUES (NULL), (7);\n"), "u")
        self.assertEqual(status, 0, stdout)
        self.assertEqual(read_bytes(out), b'n\n""\n7\n')
        self.assertEqual(read_csv(out), [["n"], [""], ["7"]])

    def test_header_names(self):
        thirty = "abcdefghij_klmnopqrst_uvwxyz01"
        forty = "abcdefghij_klmnopqrst_uvwxyz0123456789AB"
        # Names are whole, whatever their length: these agree in their
        # first 30 bytes (and the CJK ones, 3 bytes a character, in 30 and
        # 31), which a reader by names must still tell apart.
        long_names = ["w" * 30 + "_first", "w" * 30 + "_second", "x" * 300 + "1", "x" * 300 + "2"]
        cjk = "顧客番号の識別子顧客番号"
        odd = "a" + cjk[:10]
        sql = ('CREATE TABLE h ("a,b" CHAR(1), "say ""hi""" CHAR(1), "two\nlines" CHAR(1), "plain name" CHAR(1),'
               ' %s CHAR(1), %s CHAR(1), Num NUMBER(3), "%s" CHAR(1), "%s" CHAR(1), %s);\n'
               "INSERT INTO h VALUES ('1', '2', '3', '4', '5', '6', 7, '8', '9', 10, 11, 12, 13);\n" % (
                   thirty, forty, cjk, odd, ", ".join(n + " INTEGER" for n in long_names)))
        status, stdout, out = self.unload(self.sqlite(sql), "h")
        self.assertEqual(status, 0, stdout)
        names = ["a,b", 'say "hi"', "two\nlines", "plain name", thirty, forty, "Num", cjk, odd] + long_names
        header = b'"a,b","say ""hi""","two\nlines",' + ",".join(names[3:]).encode() + b"\n"
        self.assertEqual(read_bytes(out), header + b'"1","2","3","4","5","6",7,"8","9",10,11,12,13\n')
        with open(out, newline="", encoding="utf-8") as f:
            self.assertEqual(list(csv.DictReader(f)), [dict(zip(names, "1 2 3 4 5 6 7 8 9 10 11 12 13".split()))])

    def test_null_empty_text_and_numbers(self):
        # (SQL value of a VARCHAR2 column, of a NUMBER column, the line).
        # NULL of every kind is an empty field, empty text "" (all blanks
        # are empty text once trimmed); a NUMBER column's numbers are bare,
        # the text it holds (SQLite keeps it, a double may be infinite) is
        # quoted like text.
        cases = [
            ("'x'", "42", b'"x",42'),
            ("NULL", "NULL", b","),
            ("''", "NULL", b'"",'),
            ("'   '", "-1.5", b'"",-1.5'),
            ("'a'", "1e300", b'"a",1e+300'),
            ("'b'", "''", b'"b",""'),
            ("'c'", "'abc'", b'"c","abc"'),
            ("'d'", "9e999", b'"d","Infinity"'),
            ("'e'", "-9e999", b'"e","-Infinity"'),
            ("'f'", "'12 '", b'"f",12'),
            ("'g'", "'1 2'", b'"g","1 2"'),
            ("'h'", "'1e'", b'"h","1e"'),
        ]
        sql = "CREATE TABLE t (v VARCHAR2(8), n NUMBER);\n" + "".join(
            "INSERT INTO t VALUES (%s, %s);\n" % (v, n) for v, n, _ in cases)
        status, stdout, out = self.unload(self.sqlite(sql), "t")
        self.assertEqual((status, stdout), (0, BANNER + "Unloading data\n" + progress(10, len(cases))))
        self.assertEqual(read_bytes(out), b"v,n\n" + b"".join(line + b"\n" for _, _, line in cases))
        self.assertEqual(len(read_csv(out)), len(cases) + 1)

        # A NULL of any other kind is empty too.
        kinds = "d DATE, r RAW(2), b BLOB, l LONG, lr LONG RAW, rid ROWID, c CHAR(3)"
        sql = "CREATE TABLE k (%s);\nINSERT INTO k DEFAULT VALUES;\n" % kinds
        status, stdout, out = self.unload(self.sqlite(sql, name="k.sqlite"), "k", "header=no")
        self.assertEqual(status, 0, stdout)
        self.assertEqual(read_bytes(out), b",,,,,,\n")

    def test_zero_bytes_end_a_value_and_are_told(self):
        # (SQL value, what is written); every row with a zero byte counts.
        cases = [
            ("CAST(x'610062' AS TEXT)", b'"a"', 1),
            ("CAST(x'00' AS TEXT)", b'""', 1),
            ("CAST(x'6120200063' AS TEXT)", b'"a"', 1),  # trimmed as any value
            ("'no zero'", b'"no zero"', 0),
        ]
        for column in ("VARCHAR2(8)", "LONG RAW"):
            with self.subTest(column=column):
                sql = "CREATE TABLE z (v %s);\n" % column + "".join(
                    "INSERT INTO z VALUES (%s);\n" % v for v, _, _ in cases)
                status, stdout, out = self.unload(self.sqlite(sql, name=column[:4] + ".sqlite"), "z", "header=no")
                self.assertEqual((status, stdout), (0, BANNER + "Unloading data\n" + progress(len(cases))
                                                    + warned(sum(c for _, _, c in cases))))
                self.assertEqual(read_bytes(out), b"".join(line + b"\n" for _, line, _ in cases))

    def test_table_without_rows(self):
        database = self.sqlite("CREATE TABLE e (a CHAR(3), n NUMBER);")
        for extra, expected in [([], b"a,n\n"), (["comma", "yes"], b"a,n\n"), (["header=no"], b""),
                                (["comma", "no"], b"")]:
            with self.subTest(arguments=extra):
                status, stdout, out = self.unload(database, "e", *extra)
                self.assertEqual((status, stdout), (0, BANNER + "Unloading data\n" + progress(0)))
                self.assertEqual(read_bytes(out), expected)
                os.unlink(out)


def pg_copy(pg, table, path):
    """Loads a COMMA file into a table with PostgreSQL's own CSV reader."""
    with open(path, "rb") as f:
        proc = subprocess.run(
            [os.path.join(pg["bin"], "psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", pg["host"], "-p", pg["port"],
             "-U", pg["user"], "-d", pg["database"], "-c", "COPY %s FROM STDIN (FORMAT csv, HEADER true)" % table],
            stdin=f, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=dict(os.environ, PGPASSWORD=pg["password"]),
            timeout=120)
    return proc.returncode, proc.stderr.decode(errors="replace")


class CommaIntoPostgres(PostgresDir):
    """A COMMA file loads into a table of the same shape with COPY: NULL
    as NULL, empty text as '', every other value as it was stored."""

    def test_copy_loads_every_kind_and_null(self):
        # (column in SQLite, in PostgreSQL, values, how PostgreSQL shows them)
        columns = [
            ("v VARCHAR2(10)", "v varchar(10)", ["'x'", "NULL", "''", "'a,\"b\"'"], ["x", None, "", 'a,"b"']),
            ("t TEXT", "t text", ["'line' || char(10) || 'break'", "''", "NULL", "'  '"],
             ["line\nbreak", "", None, ""]),
            ("n NUMBER(8,2)", "n numeric(8,2)", ["1.25", "NULL", "-3", "0"], ["1.25", None, "-3.00", "0.00"]),
            ("f NUMBER", "f double precision", ["0.1", "-2.5e-7", "NULL", "1e300"], ["0.1", "-2.5e-07", None, "1e+300"]),
            ("i INTEGER", "i bigint", ["9007199254740993", "NULL", "-1", "0"], ["9007199254740993", None, "-1", "0"]),
            # Text that is no date loads as NULL (and its row is told).
            ("d DATE", "d date", ["'1992-03-15'", "NULL", "'2005-12-01 08:30:00'", "'no date'"],
             ["1992-03-15", None, "2005-12-01", None]),
            # Empty text holds no date: NULL too, and not told.
            ("s TIMESTAMP", "s timestamp", ["''", "'   '", "'2024-01-01'", "NULL"],
             [None, None, "2024-01-01 00:00:00", None]),
            ("b BLOB", "b text", ["x'00ff'", "NULL", "x''", "x'0a'"], ["00FF", None, "", "0A"]),
            ("l LONG", "l text", ["'long'", "NULL", "''", "'z'"], ["long", None, "", "z"]),
        ]
        rows = len(columns[0][2])
        sql = "CREATE TABLE s (k INTEGER, %s);\n" % ", ".join(c[0] for c in columns) + "".join(
            "INSERT INTO s VALUES (%d, %s);\n" % (r, ", ".join(c[2][r] for c in columns)) for r in range(rows))
        out = self.path("out.csv")
        status, stdout = run(["u/p", "s", out], self.sqlite(sql))
        self.assertEqual((status, stdout), (0, BANNER + "Unloading data\n" + progress(rows) + warned(1)))

        table = self.pg_table(unique_name("comma_copy"),
                              "CREATE TABLE {name} (k integer, %s);" % ", ".join(c[1] for c in columns))
        self.assertEqual(pg_copy(self.pg, table, out), (0, ""))
        # One JSON array a row, so that NULL and '' cannot look alike.
        shown = psql(self.pg, "SELECT json_build_array(%s) FROM %s ORDER BY k;" % (
            ", ".join("%s::text" % c[1].split()[0] for c in columns), table))
        self.assertEqual([json.loads(line) for line in shown.splitlines()],
                         [[c[3][r] for c in columns] for r in range(rows)])

if __name__ == "__main__":
    unittest.main()
