"""COMMA files: quoting, trimming and the header line, read back by Python's
csv module."""

import csv
import os
import unittest

from kestrel_e2e import BANNER, KINDS, WorkDir, progress, read_bytes, run

KINDS_COMMA = (
    b"c,v,n,ns,nneg,nf,i,r,d,l,rw,b,lr,rid\n"
    b'"abc","hello world",12345,123.45,1200,12.5,-7,0.25,"15-MAR-92","long text","00FF10","CAFE","ABCDEFGH","AAAB"\n'
    b'"","",,,,,,,"","","","","",""\n'
    b'"  lead","tab\t",0,-0.5,-100,-0.001,9223372036854775807,0.3333333333333333,"01-DEC-05","l","","01","XY","r"\n'
)


def sql_text(value):
    return "NULL" if value is None else "'" + value.replace("'", "''") + "'"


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
        self.assertEqual((status, stdout), (0, BANNER + "Unloading data\n" + progress(3)))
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
        sql = ('CREATE TABLE h ("a,b" CHAR(1), "say ""hi""" CHAR(1), "two\nlines" CHAR(1), "plain name" CHAR(1),'
               ' %s CHAR(1), %s CHAR(1), Num NUMBER(3));\n'
               "INSERT INTO h VALUES ('1', '2', '3', '4', '5', '6', 7);\n" % (thirty, forty))
        status, stdout, out = self.unload(self.sqlite(sql), "h")
        self.assertEqual(status, 0, stdout)
        data = read_bytes(out)
        header = b'"a,b","say ""hi""","two\nlines",plain name,%s,%s,Num\n' % (thirty.encode(), forty[:30].encode())
        self.assertEqual(data, header + b'"1","2","3","4","5","6",7\n')
        self.assertEqual(read_csv(out)[0], ["a,b", 'say "hi"', "two\nlines", "plain name", thirty, forty[:30], "Num"])

    def test_table_without_rows(self):
        database = self.sqlite("CREATE TABLE e (a CHAR(3), n NUMBER);")
        for extra, expected in [([], b"a,n\n"), (["comma", "yes"], b"a,n\n"), (["header=no"], b""),
                                (["comma", "no"], b"")]:
            with self.subTest(arguments=extra):
                status, stdout, out = self.unload(database, "e", *extra)
                self.assertEqual((status, stdout), (0, BANNER + "Unloading data\n" + progress(0)))
                self.assertEqual(read_bytes(out), expected)
                os.unlink(out)


if __name__ == "__main__":
    unittest.main()
