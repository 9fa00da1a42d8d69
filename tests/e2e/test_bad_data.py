"""Values a database should not hold but SQLite does: zero bytes and broken
UTF-8 in text, text in NUMBER columns, dates that are no dates, a text of a
million characters, and the widest record there is.  Every run ends with
status 0 and files that readers we did not write accept, or with a clear
report."""

import csv
import datetime
import re
import struct
import subprocess
import unittest

import dbf

from kestrel_e2e import BANNER, ERROR, TITLE_LINE, WorkDir, dbf_records, progress, read_bytes, run

FILE_NAMES = {"FIXED": "out.txt", "COMMA": "out.csv", "DBASE": "out.dbf"}


def read_csv(path):
    # A value of a million characters is beyond the reader's default limit;
    # bytes that are no UTF-8 come back as they were written.
    csv.field_size_limit(1 << 30)
    with open(path, newline="", encoding="utf-8", errors="surrogateescape") as f:
        return list(csv.reader(f))



def text(data):
    """What python3-dbf gives for the bytes of a C field."""
    return data.decode("cp437")


class BadData(WorkDir):

    made = 0

    def unload(self, sql, table, fmt):
        self.made += 1
        database = self.sqlite(sql, name="d%d.sqlite" % self.made)
        out = self.path(FILE_NAMES[fmt])
        status, stdout = run(["u/p", table, out, fmt], database)
        return status, stdout, out

    def check_run(self, sql, table, rows, fmt, changed=0):
        """Runs the unload; changed is the number of rows the run must report
        as having values it could not write as they came."""
        status, stdout, out = self.unload(sql, table, fmt)
        warning = "Warning: %d rows had values cut to their column width\n" % changed if changed else ""
        self.assertEqual((status, stdout),
                         (0, BANNER + "Unloading data\n" + progress(*range(10, rows + 1, 10), rows) + warning))
        return out

    def read_dbf(self, path):
        """The records, or a failure that says python3-dbf refused them."""
        try:
            return dbf_records(path, codepage="cp437", decimal_numbers=False)
        except (ValueError, dbf.DbfError) as e:
            self.fail("python3-dbf refuses the file: %s" % e)

    def check_gdal(self, path, rows):
        """GDAL reads every value of the file without a word on stderr."""
        proc = subprocess.run(["ogrinfo", "-ro", "-al", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual((proc.returncode, proc.stderr.decode(errors="replace")), (0, ""))
        self.assertEqual(int(re.search(rb"^Feature Count: (\d+)$", proc.stdout, re.M).group(1)), rows)

    def test_zero_bytes_and_broken_utf8_in_text(self):
        # (the value's storage class, its bytes)
        cases = [
            ("TEXT", b"a\0b"),
            ("BLOB", b"\0"),         # a blob in a text column
            ("BLOB", b"\0\xff"),
            ("TEXT", b"\xff\xfeA"),  # no UTF-8 at all
            ("TEXT", b"\xc3"),       # half a character
            ("TEXT", b"\xed\xa0\x80"),  # an encoded surrogate
            ("TEXT", b"\xc0\xaf"),   # an overlong "/"
            ("TEXT", "café".encode()),
        ]
        sql = "CREATE TABLE t (v VARCHAR2(6), k INTEGER);\n" + "".join(
            "INSERT INTO t VALUES (%s, %d);\n" % ("CAST(x'%s' AS TEXT)" % data.hex() if kind == "TEXT"
                                                  else "x'%s'" % data.hex(), k)
            for k, (kind, data) in enumerate(cases))
        # A value ends at its first zero byte; the bytes before it are
        # written unchanged, valid UTF-8 or not.
        written = [data.split(b"\0")[0] for _, data in cases]

        zero_bytes = sum(1 for _, data in cases if b"\0" in data)

        out = self.check_run(sql, "t", len(cases), "FIXED", zero_bytes)
        # FIXED fills such a value to its width from its zero byte on: the
        # columns after it stay in place, and the row is told.
        self.assertEqual(read_bytes(out), b"".join(w.ljust(6) + b"%-21d\n" % k for k, w in enumerate(written)))

        out = self.check_run(sql, "t", len(cases), "COMMA", zero_bytes)
        self.assertEqual(read_csv(out), [["v", "k"]] + [[w.decode("utf-8", "surrogateescape"), str(k)]
                                                         for k, w in enumerate(written)])

        out = self.check_run(sql, "t", len(cases), "DBASE", zero_bytes)
        # DBASE fills the field to its length, so the record keeps its layout.
        self.assertEqual(self.read_dbf(out), [(text(w.ljust(6)), k) for k, w in enumerate(written)])
        self.check_gdal(out, len(cases))

    def test_numbers_in_text_and_text_in_number_columns(self):
        # (n: a NUMBER(6) value, t: a VARCHAR2 value, and how each reads as text)
        cases = [
            ("12", "42", "12", "42"),
            ("'abc'", "-1.5", "abc", "-1.5"),
            ("'a,b'", "1e300", "a,b", "1.0e+300"),
            ("'x\"y'", "0", 'x"y', "0"),
            ("'l1' || char(10) || 'l2'", "'007'", "l1\nl2", "007"),
            ("'c' || char(13) || 'r'", "NULL", "c\rr", ""),
            ("''", "'  12'", "", "  12"),
        ]
        sql = "CREATE TABLE t (k INTEGER, n NUMBER(6), t VARCHAR2(10));\n" + "".join(
            "INSERT INTO t VALUES (%d, %s, %s);\n" % (k, n, t) for k, (n, t, _, _) in enumerate(cases))

        out = self.check_run(sql, "t", len(cases), "FIXED")
        self.assertEqual(read_bytes(out), b"".join(
            b"%-21d%-8s%-10s\n" % (k, n.encode(), t.encode()) for k, (_, _, n, t) in enumerate(cases)))

        # COMMA: one value per column, whatever a NUMBER column holds.
        out = self.check_run(sql, "t", len(cases), "COMMA")
        self.assertEqual(read_csv(out), [["k", "n", "t"]] + [[str(k), n, t] for k, (_, _, n, t) in enumerate(cases)])

        # DBASE: an N field holds a number or nothing.  A NUMBER value that
        # is no number is left blank, as a DATE value that is no date is, and
        # the run says how many rows lost a value that way; the numbers and
        # the texts of text columns come back as they were.
        out = self.check_run(sql, "t", len(cases), "DBASE", changed=5)
        self.assertEqual(self.read_dbf(out), [(k, int(n) if n == "12" else None, text(t.encode().ljust(10)))
                                            for k, (_, _, n, t) in enumerate(cases)])
        self.check_gdal(out, len(cases))

    def test_fractions_in_a_column_without_decimals(self):
        # The column says 0 decimals, SQLite keeps 1.5 all the same: the N
        # field must still hold a value of its own form, rounded or blank
        # as its writer decides, for the readers to accept the file.
        sql = ("CREATE TABLE t (k INTEGER, n NUMBER(6));\n"
               "INSERT INTO t VALUES (1, 12);\nINSERT INTO t VALUES (1.5, -2.25);\n")
        # Rounded to the field's whole numbers, and told.
        out = self.check_run(sql, "t", 2, "DBASE", changed=1)
        self.assertEqual(self.read_dbf(out), [(1, 12), (2, -2)])
        self.check_gdal(out, 2)

    def test_dates_that_are_no_dates(self):
        # Stored values that no date form can carry: blanks in FIXED and
        # DBASE, an empty field as NULL in COMMA (so loaders take the line),
        # never some other date, and each row told.  Empty text is no value
        # at all: an empty field too, and not told.
        told = ["'31-FEB-92'", "'29-FEB-01'", "'00-JAN-92'", "'AB-MAR-CD'", "'15-mar-92'", "'1-MAR-92'",
                "'2005-13-45'", "'1992-02-30'", "'0000-01-01'", "'2024-03-18 BC'",
                "42",  # a day number before any date
                "-1", "1e300", "x'41'"]
        empty = ["''", "'  '"]
        cases = told + empty
        sql = "CREATE TABLE t (k INTEGER, d DATE);\n" + "".join(
            "INSERT INTO t VALUES (%d, %s);\n" % (k, value) for k, value in enumerate(cases))
        # A date for contrast, in the same column.
        sql += "INSERT INTO t VALUES (%d, '28-FEB-01');\n" % len(cases)
        rows = len(cases) + 1

        out = self.check_run(sql, "t", rows, "FIXED", len(told))
        self.assertEqual(read_bytes(out), b"".join(b"%-21d%-10s\n" % (k, b"") for k in range(len(cases)))
                         + b"%-21d28-FEB-01 \n" % len(cases))

        out = self.check_run(sql, "t", rows, "COMMA", len(told))
        self.assertEqual(read_bytes(out), b"k,d\n" + b"".join(b"%d,\n" % k for k in range(len(cases)))
                         + b'%d,"28-FEB-01"\n' % len(cases))
        self.assertEqual(read_csv(out), [["k", "d"]] + [[str(k), ""] for k in range(len(cases))]
                         + [[str(len(cases)), "28-FEB-01"]])

        # DBASE: such a date is an empty date field.
        out = self.check_run(sql, "t", rows, "DBASE", len(told))
        data = read_bytes(out)
        header_length, record_length = struct.unpack_from("<HH", data, 8)
        self.assertEqual(record_length, 1 + 20 + 8)
        dates = [data[at + 21:at + 29] for at in range(header_length, len(data) - 1, record_length)]
        self.assertEqual(dates, [b" " * 8] * len(cases) + [b"20010228"])
        self.assertEqual([d for _, d in self.read_dbf(out)], [None] * len(cases) + [datetime.date(2001, 2, 28)])
        self.check_gdal(out, rows)

    def test_text_of_a_million_characters(self):
        big = 'ab"c,' * 200000
        sql = ("CREATE TABLE t (k INTEGER, v TEXT);\n"
               "INSERT INTO t VALUES (1, replace(printf('%.200000c', 'x'), 'x', 'ab\"c,'));\n"
               "INSERT INTO t VALUES (2, 'short');\n")

        # FIXED and COMMA take it whole.
        out = self.check_run(sql, "t", 2, "FIXED")
        self.assertEqual(read_bytes(out), b"%-21d" % 1 + big.encode() + b"\n" + b"%-21d" % 2
                         + b"short".ljust(len(big)) + b"\n")
        out = self.check_run(sql, "t", 2, "COMMA")
        self.assertEqual(read_csv(out), [["k", "v"], ["1", big], ["2", "short"]])

        # No dBASE field is wider than 255: the run says so, and an earlier
        # file stays as it was.
        earlier = b"an earlier unload\r\n"
        self.put_file(self.path("out.dbf"), earlier)
        status, stdout, out = self.unload(sql, "t", "DBASE")
        self.assertEqual((status, stdout), (254, BANNER + "Unloading data\n" + TITLE_LINE
                                            + "Error creating dBASE file\n" + ERROR))
        self.assert_file_as_before(out, earlier)

    def test_widest_record(self):
        # 256 columns of 255 bytes: a dBASE record of 1 + 256 x 255 = 65,281
        # bytes, the most a 16-bit record length holds with this layout.
        columns = 256
        values = [b"%03d" % i + bytes([65 + i % 26]) * 252 for i in range(columns)]
        sql = "CREATE TABLE w (%s);\nINSERT INTO w VALUES (%s);\nINSERT INTO w VALUES (%s);\n" % (
            ", ".join("c%d CHAR(255)" % i for i in range(columns)),
            ", ".join("'%s'" % v.decode() for v in values), ", ".join(["NULL"] * columns))

        out = self.check_run(sql, "w", 2, "FIXED")
        self.assertEqual(read_bytes(out), b"".join(values) + b"\n" + b" " * (255 * columns) + b"\n")

        out = self.check_run(sql, "w", 2, "COMMA")
        self.assertEqual(read_csv(out), [["c%d" % i for i in range(columns)], [v.decode() for v in values],
                                         [""] * columns])

        out = self.check_run(sql, "w", 2, "DBASE")
        data = read_bytes(out)
        header_length, record_length = struct.unpack_from("<HH", data, 8)
        self.assertEqual((header_length, record_length), (32 * columns + 33, 65281))
        self.assertEqual(len(data), header_length + 2 * record_length + 1)
        self.assertEqual(self.read_dbf(out), [tuple(text(v) for v in values), tuple(" " * 255 for _ in values)])
        self.check_gdal(out, 2)


if __name__ == "__main__":
    unittest.main()
