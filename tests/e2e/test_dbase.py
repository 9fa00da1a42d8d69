"""DBASE files: fields, records and the header, read back by python3-dbf and
GDAL's ogrinfo, and checked byte by byte against the dBASE III layout."""

import datetime
import os
import re
import struct
import subprocess
import unittest
from decimal import Decimal


from kestrel_e2e import BANNER, ERROR, KINDS, TITLE_LINE, WorkDir, dbf_records, progress, read_bytes, run

# (name, type, length, decimals) as stored in the descriptors.
KINDS_FIELDS = [
    ("c", "C", 6, 0), ("v", "C", 12, 0), ("n", "N", 7, 0), ("ns", "N", 10, 2), ("nneg", "N", 9, 0),
    ("nf", "N", 20, 8), ("i", "N", 20, 0), ("r", "N", 20, 8), ("d", "D", 8, 0), ("l", "C", 241, 0),
    ("rw", "C", 6, 0), ("b", "C", 4, 0), ("lr", "C", 241, 0), ("rid", "C", 19, 0),
]

# The GDAL field type each of those reads as.
KINDS_GDAL_TYPES = ["String", "String", "Integer", "Real", "Integer", "Real", "Real", "Real", "Date", "String",
                    "String", "String", "String", "String"]

KINDS_RECORDS = [
    ("abc   ", "hello world ", Decimal("12345"), Decimal("123.45"), Decimal("1200"), Decimal("12.5"),
     Decimal("-7"), Decimal("0.25"), datetime.date(1992, 3, 15), "long text".ljust(241), "00FF10", "CAFE",
     "ABCDEFGH".ljust(241), "AAAB".ljust(19)),
    (" " * 6, " " * 12, None, None, None, None, None, None, None, " " * 241, " " * 6, " " * 4, " " * 241, " " * 19),
    ("  lead", "tab\t".ljust(12), Decimal("0"), Decimal("-0.5"), Decimal("-100"), Decimal("-0.001"),
     Decimal("9223372036854775807"), Decimal("0.33333333"), datetime.date(2005, 12, 1), "l".ljust(241),
     " " * 6, "01  ", "XY".ljust(241), "r".ljust(19)),
]


def warned(rows):
    return "Warning: %d rows had values cut to their column width\n" % rows if rows else ""


class DbaseFiles(WorkDir):
    def unload(self, database, table, name="out.dbf"):
        out = self.path(name)
        status, stdout = run(["u/p", table, out, "dbase"], database)
        return status, stdout, out

    def layout(self, path, rows):
        """Checks the file against the dBASE III layout; returns the fields
        as (name, type, length, decimals) and the records as bytes."""
        data = read_bytes(path)
        version, year, month, day, count, header_length, record_length = struct.unpack_from("<4BIHH", data)
        self.assertEqual(version, 3)
        today = datetime.date.today()
        self.assertIn(datetime.date(1900 + year, month, day), [today, today - datetime.timedelta(days=1)])
        self.assertEqual(data[12:32], bytes(20))
        self.assertEqual((header_length - 33) % 32, 0, header_length)
        fields = []
        for at in range(32, header_length - 1, 32):
            descriptor = data[at:at + 32]
            name = descriptor[:11].split(b"\0")[0]
            self.assertEqual(descriptor[:11], name.ljust(11, b"\0"), "name bytes of field at %d" % at)
            self.assertEqual(descriptor[12:16] + descriptor[18:], bytes(18), "reserved bytes of field at %d" % at)
            fields.append((name.decode("latin-1"), chr(descriptor[11]), descriptor[16], descriptor[17]))
        self.assertEqual(record_length, 1 + sum(f[2] for f in fields))
        self.assertEqual(data[header_length - 1], 0x0D)
        self.assertEqual(count, rows)
        self.assertEqual(len(data), header_length + count * record_length + 1)
        self.assertEqual(data[-1], 0x1A)
        records = [data[at:at + record_length] for at in range(header_length, len(data) - 1, record_length)]
        self.assertEqual([r[0] for r in records], [0x20] * count)
        return fields, records

    def test_every_column_kind(self):
        status, stdout, out = self.unload(self.sqlite(KINDS), "kinds")
        # The last row's 1/3 is rounded to its field's 8 decimals and its
        # LONG RAW value ends at a zero byte: told, once.
        self.assertEqual((status, stdout), (0, BANNER + "Unloading data\n" + progress(3) + warned(1)))
        fields, records = self.layout(out, 3)
        self.assertEqual(fields, KINDS_FIELDS)
        for expected, got in zip(KINDS_RECORDS, dbf_records(out)):
            self.assertEqual(got, expected)

        count, gdal = self.ogr_fields(out)
        self.assertEqual(count, 3)
        self.assertEqual([(name, kind) for name, kind, _, _ in gdal],
                         [(f[0], kind) for f, kind in zip(KINDS_FIELDS, KINDS_GDAL_TYPES)])
        # GDAL gives dates its own display width.
        self.assertEqual([(w, p) for (_, kind, w, p) in gdal if kind != "Date"],
                         [(f[2], f[3]) for f in KINDS_FIELDS if f[1] != "D"])

    def test_field_names(self):
        # (column name, field name): cut to 10 bytes at a character
        # boundary, never empty, no two alike without regard to case.
        cases = [
            ("exactly10c", "exactly10c"),
            ("MixedCase_and_more", "MixedCase_"),
            ("Cost$", "Cost$"),
            ("No#", "No#"),
            ("ab", "ab"),
            ("averyverylongname1", "averyveryl"),
            ("averyverylongname2", "averyvery1"),
            ("customer_identifier", "customer_i"),
            ("customer_identity", "customer_1"),
            ("customer_idea", "customer_2"),
            ("mixedcase_other", "mixedcase1"),
            ("顧客番号の識別子", "顧客番"),  # 3 bytes a character
            ("顧客番号の名前", "顧客番1"),
            ("", "FIELD14"),
            ("  ", "FIELD15"),
        ]
        sql = "CREATE TABLE names (%s);\nINSERT INTO names VALUES (%s);\n" % (
            ", ".join('"%s" CHAR(2)' % name for name, _ in cases), ", ".join("'%d'" % k for k in range(len(cases))))
        status, stdout, out = self.unload(self.sqlite(sql), "names")
        self.assertEqual(status, 0, stdout)
        stored = [field for _, field in cases]
        fields, _ = self.layout(out, 1)
        self.assertEqual([f[0].encode("latin-1").decode() for f in fields], stored)
        # Both readers open the file and see every field, each with its value.
        import dbf
        table = dbf.Table(out, codepage="utf8")
        table.open(dbf.READ_ONLY)
        try:
            self.assertEqual(list(table.field_names), [name.lower() for name in stored])
            self.assertEqual(tuple(table[0]), tuple(str(k).ljust(2) for k in range(len(cases))))
        finally:
            table.close()
        self.assertEqual([f[0] for f in self.ogr_fields(out, "-oo", "ENCODING=UTF-8")[1]], stored)

    def test_dates(self):
        # (stored SQL value, the field's 8 bytes, whether the row is told):
        # the year as stored, whatever its century.
        cases = [
            ("'1992-03-15'", b"19920315", False),
            ("'2005-12-01'", b"20051201", False),
            ("'2049-12-31'", b"20491231", False),
            ("'1950-01-01'", b"19500101", False),
            ("'2000-02-29'", b"20000229", False),
            ("'1945-05-08'", b"19450508", False),
            ("'1900-01-01'", b"19000101", False),
            ("'2050-01-01'", b"20500101", False),
            ("'0001-01-01'", b"00010101", False),
            ("'9999-12-31 23:59:59'", b"99991231", False),
            ("'1992-03-15 10:20:30'", b"19920315", False),
            ("julianday('1992-03-15')", b"19920315", False),
            ("julianday('1850-07-01')", b"18500701", False),
            ("NULL", b"        ", False),
            ("'not a date'", b"        ", True),
            ("'1992-3-15'", b"        ", True),
            ("'2023-02-29'", b"        ", True),
            # DD-MON-YY text has no century: 00-49 are this one, 50-99 the last.
            ("'15-MAR-92'", b"19920315", False),
            ("'15-MAR-49'", b"20490315", False),
        ]
        sql = "CREATE TABLE dates (k INTEGER, d DATE);\n" + "".join(
            "INSERT INTO dates VALUES (%d, %s);\n" % (k, value) for k, (value, _, _) in enumerate(cases))
        status, stdout, out = self.unload(self.sqlite(sql), "dates")
        self.assertEqual((status, stdout), (0, BANNER + "Unloading data\n" + progress(10, len(cases))
                                            + warned(sum(told for _, _, told in cases))))
        fields, records = self.layout(out, len(cases))
        self.assertEqual(fields, [("k", "N", 20, 0), ("d", "D", 8, 0)])
        read = dbf_records(out)
        for (value, expected, _), record, (_, date) in zip(cases, records, read):
            with self.subTest(value=value):
                self.assertEqual(record[21:], expected)
                self.assertEqual(date, None if expected.isspace() else
                                 datetime.date(int(expected[:4]), int(expected[4:6]), int(expected[6:])))
        self.assertEqual(self.ogr_fields(out)[1][1][:2], ("d", "Date"))
        proc = subprocess.run(["ogrinfo", "-ro", "-al", out], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # GDAL leaves out what is empty.
        self.assertEqual(re.findall(r"^  d \(Date\) = (.*)$", proc.stdout, re.M),
                         ["%s/%s/%s" % (e[:4].decode(), e[4:6].decode(), e[6:].decode())
                          for _, e, _ in cases if not e.isspace()])

    def test_number_fields(self):
        # (column, field width and decimals, stored values, what python3-dbf
        # reads, rows told): at most 20 wide; more decimals than the field
        # rounded half away from zero on the decimal digits; what no field
        # of the column holds is blank, never another number.
        cases = [
            ("INTEGER", (20, 0), ["9007199254740993", "-9223372036854775808", "9223372036854775807", "NULL"],
             ["9007199254740993", "-9223372036854775808", "9223372036854775807", None], 0),
            # SQLite keeps numbers longer than their declaration: the field
            # is as wide as the longest (12345678.995, 12 characters), and
            # only decimals are rounded.
            ("NUMBER(9,2)", (12, 2), ["1.23456789", "1.235", "-1.235", "1234567.89", "0.005", "12345678.995"],
             ["1.23", "1.24", "-1.24", "1234567.89", "0.01", "12345679.00"], 5),
            ("NUMBER(5)", (9, 0), ["12345", "2.5", "-2.5", "1234567", "12345678", "9999999.5"],
             ["12345", "3", "-3", "1234567", "12345678", "10000000"], 3),
            ("NUMBER(5,-2)", (9, 0), ["1200", "-100", "12.5"], ["1200", "-100", "13"], 1),
            # SQLite keeps these as doubles (the first comes back with the
            # digits a double has); the last has 21 digits before the point.
            ("NUMBER(38,10)", (20, 10), ["123456789.0123456789", "1.5", "1234567890.5", "1234567890.01234567891",
                                         "123456789012345678901"],
             ["123456789.01234567", "1.5", "1234567890.5", "1234567890.0123458", None], 1),
            # Floating columns: money, measurements and coordinates as they
            # were; only digits past the eighth decimal are rounded.
            ("NUMBER", (20, 8), ["1234.56", "-0.001", "13.40495412", "-33.8688197", "99999999999.5", "1e300",
                                 "0.1 + 0.2", "1.0 / 3", "-5e-9", "123456789012.5"],
             ["1234.56", "-0.001", "13.40495412", "-33.8688197", "99999999999.5", None, "0.30000000", "0.33333333",
              "-0.00000001", "123456789012.5"], 4),
            ("REAL", (20, 8), ["0.25", "2.5e-7"], ["0.25", "0.00000025"], 0),
        ]
        for declared, (width, decimals), values, expected, told in cases:
            with self.subTest(declared=declared):
                sql = "CREATE TABLE n (v %s);\n" % declared + "".join(
                    "INSERT INTO n VALUES (%s);\n" % v for v in values)
                database = self.sqlite(sql, name="n%d.sqlite" % len(os.listdir(self.dir)))
                status, stdout, out = self.unload(database, "n")
                rows = len(values)
                self.assertEqual((status, stdout), (0, BANNER + "Unloading data\n"
                                                    + progress(*range(10, rows + 1, 10), rows) + warned(told)))
                fields, _ = self.layout(out, len(values))
                self.assertEqual(fields, [("v", "N", width, decimals)])
                self.assertEqual(dbf_records(out), [(None if e is None else Decimal(e),) for e in expected])
                if decimals == 0:  # python3-dbf's own whole numbers, exact
                    self.assertEqual(dbf_records(out, decimal_numbers=False),
                                     [(None if e is None else int(e),) for e in expected])
                count, gdal = self.ogr_fields(out)
                self.assertEqual((count, gdal[0][2:]), (len(values), (width, decimals)))

    def test_zero_bytes_in_text_fields_are_told(self):
        sql = ("CREATE TABLE z (v VARCHAR2(4), b LONG RAW);\n"
               "INSERT INTO z VALUES (CAST(x'610062' AS TEXT), x'41');\n"
               "INSERT INTO z VALUES ('abc', x'420043');\n"
               "INSERT INTO z VALUES ('abcd', x'44');\n")
        status, stdout, out = self.unload(self.sqlite(sql), "z")
        self.assertEqual((status, stdout), (0, BANNER + "Unloading data\n" + progress(3) + warned(2)))
        self.assertEqual(dbf_records(out), [("a   ", "A".ljust(241)), ("abc ", "B".ljust(241)),
                                            ("abcd", "D".ljust(241))])

    def test_table_without_rows(self):
        status, stdout, out = self.unload(self.sqlite("CREATE TABLE e (a CHAR(3), n NUMBER(4,1), d DATE);"), "e")
        self.assertEqual((status, stdout), (0, BANNER + "Unloading data\n" + progress(0)))
        fields, records = self.layout(out, 0)
        self.assertEqual(fields, [("a", "C", 3, 0), ("n", "N", 6, 1), ("d", "D", 8, 0)])
        self.assertEqual(len(read_bytes(out)), 32 * 3 + 33 + 1)
        self.assertEqual(dbf_records(out), [])
        self.assertEqual(self.ogr_fields(out)[0], 0)

    def test_counts_above_one_byte(self):
        rows = 300
        sql = "CREATE TABLE many (k INTEGER, tag CHAR(4));\nBEGIN;\n" + "".join(
            "INSERT INTO many VALUES (%d, 't%d');\n" % (k, k % 1000) for k in range(rows)) + "COMMIT;\n"
        status, stdout, out = self.unload(self.sqlite(sql), "many")
        self.assertEqual((status, stdout),
                         (0, BANNER + "Unloading data\n" + progress(*range(10, rows + 1, 10), rows)))
        self.layout(out, rows)
        self.assertEqual(read_bytes(out)[4:8], bytes([0x2C, 0x01, 0, 0]))
        self.assertEqual(dbf_records(out), [(Decimal(k), ("t%d" % k).ljust(4)) for k in range(rows)])
        self.assertEqual(self.ogr_fields(out)[0], rows)

    def test_most_columns(self):
        sql = "CREATE TABLE widest (%s);\nINSERT INTO widest VALUES (%s);\n" % (
            ", ".join("c%d INTEGER" % k for k in range(256)), ", ".join(str(k) for k in range(256)))
        status, stdout, out = self.unload(self.sqlite(sql), "widest")
        self.assertEqual(status, 0, stdout)
        fields, _ = self.layout(out, 1)
        self.assertEqual(read_bytes(out)[8:10], bytes([0x21, 0x20]))
        self.assertEqual(fields, [("c%d" % k, "N", 20, 0) for k in range(256)])
        self.assertEqual(dbf_records(out), [tuple(Decimal(k) for k in range(256))])
        self.assertEqual(len(self.ogr_fields(out)[1]), 256)

    def test_character_column_wider_than_a_field(self):
        refused = BANNER + "Unloading data\n" + TITLE_LINE + "Error creating dBASE file\n" + ERROR
        for declared, value, existing in [
            ("VARCHAR2(256)", "'short'", None),
            ("CHAR(10)", "printf('%.256c', 'x')", None),  # sized by its longest value
            ("VARCHAR2(300)", "'short'", b"an earlier unload\n"),
        ]:
            with self.subTest(declared=declared, value=value):
                database = self.sqlite("CREATE TABLE w (n NUMBER(3), t %s);\nINSERT INTO w VALUES (1, %s);\n"
                                       % (declared, value), name="w%d.sqlite" % len(os.listdir(self.dir)))
                out = self.path("out.dbf")
                self.put_file(out, existing)
                status, stdout = run(["u/p", "w", out, "dbase"], database)
                self.assertEqual((status, stdout), (254, refused))
                self.assert_file_as_before(out, existing)
        # The widest field there is still fits.
        database = self.sqlite("CREATE TABLE w (t VARCHAR2(255));\nINSERT INTO w VALUES (printf('%.255c', 'y'));\n",
                               name="fits.sqlite")
        status, stdout, out = self.unload(database, "w")
        self.assertEqual(status, 0, stdout)
        self.assertEqual(self.layout(out, 1)[0], [("t", "C", 255, 0)])
        self.assertEqual(dbf_records(out), [("y" * 255,)])


if __name__ == "__main__":
    unittest.main()
