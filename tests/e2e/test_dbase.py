"""DBASE files: fields, records and the header, read back by python3-dbf and
GDAL's ogrinfo, and checked byte by byte against the dBASE III layout."""

import datetime
import os
import struct
import unittest
from decimal import Decimal


from kestrel_e2e import BANNER, ERROR, KINDS, TITLE_LINE, WorkDir, dbf_records, progress, read_bytes, run

# (name, type, length, decimals) as stored in the descriptors.
KINDS_FIELDS = [
    ("c", "C", 6, 0), ("v", "C", 12, 0), ("n", "N", 7, 0), ("ns", "N", 10, 2), ("nneg", "N", 9, 0),
    ("nf", "N", 42, 15), ("i", "N", 21, 0), ("r", "N", 42, 15), ("d", "D", 8, 0), ("l", "C", 241, 0),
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
     Decimal("9223372036854775807"), Decimal(repr(1.0 / 3)), datetime.date(2005, 12, 1), "l".ljust(241),
     " " * 6, "01  ", "XY".ljust(241), "r".ljust(19)),
]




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
        self.assertEqual((status, stdout), (0, BANNER + "Unloading data\n" + progress(3)))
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
        names = ["exactly10c", "MixedCase_and_more", "Cost$", "No#", "ab", "averyverylongname1",
                 "averyverylongname2"]
        sql = "CREATE TABLE names (%s);\nINSERT INTO names VALUES (%s);\n" % (
            ", ".join('"%s" CHAR(2)' % name for name in names), ", ".join("'x'" for _ in names))
        status, stdout, out = self.unload(self.sqlite(sql), "names")
        self.assertEqual(status, 0, stdout)
        stored = ["exactly10c", "MixedCase_", "Cost$", "No#", "ab", "averyveryl", "averyveryl"]
        fields, _ = self.layout(out, 1)
        self.assertEqual([f[0] for f in fields], stored)
        self.assertEqual([f[0] for f in self.ogr_fields(out)[1]], stored)

    def test_dates(self):
        # (stored SQL value, the field's 8 bytes)
        cases = [
            ("'1992-03-15'", b"19920315"),
            ("'2005-12-01'", b"20051201"),
            ("'2049-12-31'", b"20491231"),
            ("'1950-01-01'", b"19500101"),
            ("'2000-02-29'", b"20000229"),
            ("'1992-03-15 10:20:30'", b"19920315"),
            ("julianday('1992-03-15')", b"19920315"),
            ("NULL", b"        "),
            ("'not a date'", b"        "),
            ("'1992-3-15'", b"        "),
            ("'15-MAR-92'", b"19920315"),  # no ISO date: its text is fetched as it is
        ]
        sql = "CREATE TABLE dates (k INTEGER, d DATE);\n" + "".join(
            "INSERT INTO dates VALUES (%d, %s);\n" % (k, value) for k, (value, _) in enumerate(cases))
        status, stdout, out = self.unload(self.sqlite(sql), "dates")
        self.assertEqual(status, 0, stdout)
        fields, records = self.layout(out, len(cases))
        self.assertEqual(fields, [("k", "N", 21, 0), ("d", "D", 8, 0)])
        read = dbf_records(out)
        for (value, expected), record, (_, date) in zip(cases, records, read):
            with self.subTest(value=value):
                self.assertEqual(record[22:], expected)
                self.assertEqual(date, None if expected.isspace() else
                                 datetime.date(int(expected[:4]), int(expected[4:6]), int(expected[6:])))
        self.assertEqual(self.ogr_fields(out)[1][1][:2], ("d", "Date"))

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
        self.assertEqual(fields, [("c%d" % k, "N", 21, 0) for k in range(256)])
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
