"""FIXED output: every column at its buffer width, the width each column kind
gets, how values read as text, values cut to their width, zero bytes, and
the progress lines of the fetch loop."""

import unittest

from kestrel_e2e import BANNER, WorkDir, progress, read_bytes, run


def sql_literal(value):
    if value is None:
        return "NULL"
    if isinstance(value, bytes):
        return "x'%s'" % value.hex()
    if isinstance(value, str):
        return "'%s'" % value.replace("'", "''")
    return repr(value)


def one_column(declared, values, table="T"):
    """SQL text for a table of one column C with the given values, in order."""
    sql = "CREATE TABLE %s (C %s);" % (table, declared)
    for v in values:
        sql += "INSERT INTO %s VALUES (%s);" % (table, sql_literal(v))
    return sql


class FixedFile(WorkDir):

    made = 0

    def unload(self, sql, table="T", database=None):
        if database is None:
            self.made += 1
            database = self.sqlite(sql, name="t%d.db" % self.made)
        db = database
        status, out = run(["USERID=u/p", "TABLE=" + table, "FILE=out", "FORMAT=FIXED"], database=db, cwd=self.dir)
        return status, out, read_bytes(self.path("out"))

    def check(self, sql, expected_file, rows, table="T", warning=0):
        status, out, data = self.unload(sql, table)
        tail = "Warning: %d rows had values cut to their column width\n" % warning if warning else ""
        counts = list(range(10, rows + 1, 10)) + [rows]
        self.assertEqual(out, BANNER + "Unloading data\n" + progress(*counts) + tail)
        self.assertEqual(status, 0)
        self.assertEqual(data, expected_file)


class ColumnWidths(FixedFile):

    def test_every_column_kind_at_its_width(self):
        # (declared type, width, value, its text in the file).
        columns = [
            ("CHAR(20)", 20, "  ab  ", b"  ab  "),
            ("NUMBER(10)", 12, -1234567890, b"-1234567890"),
            ("NUMBER(8,2)", 10, -123456.78, b"-123456.78"),
            ("NUMBER(5,-2)", 9, -1234500, b"-1234500"),
            ("NUMBER(3,5)", 8, 0.00123, b"0.00123"),
            ("NUMBER", 42, 3.25, b"3.25"),
            ("INTEGER", 21, 9223372036854775807, b"9223372036854775807"),
            ("REAL", 42, 0.5, b"0.5"),
            ("LONG", 241, "long text", b"long text"),
            ("ROWID", 19, "AAAAB0AAEAAAAHMAAA", b"AAAAB0AAEAAAAHMAAA"),
            ("DATE", 10, "2024-03-05", b"05-MAR-24"),
            ("RAW(16)", 32, b"\x00\xff\x10\xab", b"00FF10AB"),
            ("LONG RAW", 241, b"Z" * 200, b"Z" * 200),
            ("CHAR(3)", 3, "end", b"end"),
        ]
        sql = "CREATE TABLE T (%s);" % ", ".join("C%d %s" % (i, c[0]) for i, c in enumerate(columns))
        sql += "INSERT INTO T VALUES (%s);" % ", ".join(sql_literal(c[2]) for c in columns)
        sql += "INSERT INTO T DEFAULT VALUES;"  # every column NULL
        values = b"".join(text.ljust(width) for _, width, _, text in columns) + b"\n"
        # NULL is blanks at full width, whatever the kind.
        nulls = b" " * sum(width for _, width, _, _ in columns) + b"\n"
        self.check(sql, values + nulls, 2)

    def test_character_width_from_the_longest_stored_value(self):
        cases = [
            ("CHAR(5)", ["ab", None], 5),
            ("CHAR(5)", ["abcdefghij", "x"], 10),
            ("VARCHAR(2)", ["\u00e9\u00e9\u00e9"], 6),  # bytes, not characters
            ("TEXT", ["abc", None], 3),
            ("", ["abcd"], 4),
            ("", [None, None], 1),
            ("CLOB", [12345], 5),
            ("RAW(2)", [b"\x01\x02\x03\x04", b"\xfe"], 8),
            ("BLOB", [b"\xca\xfe", None], 4),
        ]
        for declared, values, width in cases:
            with self.subTest(declared=declared, values=values):
                lines = []
                for v in values:
                    if isinstance(v, bytes):
                        text = v.hex().upper().encode()
                    else:
                        text = b"" if v is None else str(v).encode()
                    lines.append(text.ljust(width) + b"\n")
                self.check(one_column(declared, values), b"".join(lines), len(values))


class ValueText(FixedFile):

    def test_dates_read_as_day_month_year(self):
        cases = [
            ("2024-03-05", b"05-MAR-24 "),
            ("1999-12-31 23:59:59", b"31-DEC-99 "),
            ("2000-01-01T10:00:00.123", b"01-JAN-00 "),
            ("2024-02-29", b"29-FEB-24 "),
            (2460000.5, b"25-FEB-23 "),
            (None, b"          "),
            # No such date: blanks, never another date, and told.
            ("2023-02-29", b"          "),
            ("soon", b"          "),
        ] + [("2001-%02d-15" % m, b"15-%s-01 " % name)
             for m, name in enumerate([b"JAN", b"FEB", b"MAR", b"APR", b"MAY", b"JUN",
                                       b"JUL", b"AUG", b"SEP", b"OCT", b"NOV", b"DEC"], 1)]
        for declared in ("DATE", "DATETIME", "TIMESTAMP"):
            with self.subTest(declared=declared):
                self.check(one_column(declared, [v for v, _ in cases]),
                           b"".join(text + b"\n" for _, text in cases), len(cases), warning=2)

    def test_raw_as_upper_case_hex(self):
        values = [b"\x00\x01\xab\xcd\xef\xff", b"\x7f\x80", b"", None]
        self.check(one_column("RAW(6)", values),
                   b"0001ABCDEFFF\n7F80        \n            \n            \n", len(values))

    def test_zero_bytes_never_shift_a_line(self):
        # (the value's bytes, what its 6 columns hold, whether it is told): a
        # value ends at a zero byte and is filled to its width all the same,
        # so the column after it stays where it is.
        cases = [
            (b"a\0b", b"a     ", True),
            (b"\0", b"      ", True),
            (b"abcde\0", b"abcde ", True),
            (b"ab  ", b"ab    ", False),
            (b"", b"      ", False),
        ]
        for declared in ("VARCHAR2(6)", "LONG RAW"):
            with self.subTest(declared=declared):
                width = 241 if declared == "LONG RAW" else 6
                sql = "CREATE TABLE T (C %s, K CHAR(2));" % declared + "".join(
                    "INSERT INTO T VALUES (%s, 'k%d');" % ("x'%s'" % data.hex() if declared == "LONG RAW"
                                                           else "CAST(x'%s' AS TEXT)" % data.hex(), k)
                    for k, (data, _, _) in enumerate(cases))
                self.check(sql, b"".join(text.ljust(width) + b"k%d\n" % k for k, (_, text, _) in enumerate(cases)),
                           len(cases), warning=sum(told for _, _, told in cases))

    def test_long_raw_filled_to_its_width(self):
        # Raw bytes, line feeds included; nothing of a longer earlier value
        # shows behind a shorter later one.
        values = [b"abcdef", b"xy", b"\n\xff", None, b"\x01"]
        self.check(one_column("LONG RAW", values),
                   b"".join((v or b"").ljust(241) + b"\n" for v in values), len(values))

    def test_blanks_and_control_characters_kept(self):
        values = ["  a", "a  ", "\ta\t", "a\rb", ""]
        self.check(one_column("CHAR(4)", values), b"  a \na   \n\ta\t \na\rb \n    \n", len(values))


class CutValues(FixedFile):

    def test_values_cut_to_their_width_and_told(self):
        cases = [
            # (declared, values, lines written, rows cut)
            ("LONG", ["x" * 241], [b"x" * 241], 0),
            ("LONG", ["x" * 242], [b"x" * 241], 1),
            ("LONG", ["y" * 1000, "short", "z" * 300], [b"y" * 241, b"short".ljust(241), b"z" * 241], 2),
            ("LONG RAW", [b"R" * 300, b"ab"], [b"R" * 241, b"ab".ljust(241)], 1),
            # SQLite keeps a number longer than its declaration: never cut.
            ("NUMBER(3)", [123456, -999, 12], [b"123456", b"-999  ", b"12    "], 0),
            ("DATE", ["no date at all"], [b" " * 10], 1),
        ]
        for declared, values, lines, cut in cases:
            with self.subTest(declared=declared, values=[repr(v)[:12] for v in values]):
                self.check(one_column(declared, values), b"".join(l + b"\n" for l in lines), len(values),
                           warning=cut)

    def test_a_row_with_two_cut_values_counts_once(self):
        sql = "CREATE TABLE T (A LONG, B LONG); INSERT INTO T VALUES ('%s', '%s');" % ("a" * 250, "b" * 250)
        self.check(sql, b"a" * 241 + b"b" * 241 + b"\n", 1, warning=1)


class RowCounts(FixedFile):

    def test_progress_every_ten_rows_and_at_the_end(self):
        cases = [(0, [0]), (1, [1]), (9, [9]), (10, [10, 10]), (11, [10, 11]), (25, [10, 20, 25])]
        for rows, counts in cases:
            with self.subTest(rows=rows):
                db = self.sqlite(one_column("CHAR(3)", ["%03d" % i for i in range(rows)]), name="r%d.db" % rows)
                status, out, data = self.unload(None, database=db)
                self.assertEqual(out, BANNER + "Unloading data\n" + progress(*counts))
                self.assertEqual(status, 0)
                self.assertEqual(data, b"".join(b"%03d\n" % i for i in range(rows)))

    def test_counts_of_seven_digits_are_wider(self):
        rows = 1000000
        db = self.sqlite("CREATE TABLE T (C CHAR(1));"
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d)"
                         "INSERT INTO T SELECT 'x' FROM n;" % rows)
        status, out, data = self.unload(None, database=db)
        self.assertEqual(out, BANNER + "Unloading data\n" + progress(*range(10, rows + 1, 10), rows))
        self.assertTrue(out.endswith("\n999990 rows processed\n1000000 rows processed\n1000000 rows processed\n"))
        self.assertEqual(status, 0)
        self.assertEqual(data, b"x\n" * rows)


if __name__ == "__main__":
    unittest.main()
