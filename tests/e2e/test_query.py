"""Query preparation: the table name, a failing PREPARE, and the number of
columns a query may have."""

import os
import unittest

from kestrel_e2e import BANNER, SEVERE, TITLE_LINE, WorkDir, oracle_line, progress, read_bytes, run

EMP = """
CREATE TABLE emp (ename CHAR(4));
INSERT INTO emp VALUES ('emp1');
CREATE TABLE "my table" (c CHAR(2));
INSERT INTO "my table" VALUES ('mt');
"""
OLD = b"what was there before\r\n"


class TableName(WorkDir):

    def setUp(self):
        super().setUp()
        self.db = self.sqlite(EMP)
        self.out = self.path("out")

    def unload(self, table):
        return run(["USERID=u/p", "TABLE=" + table, "FILE=out", "FORMAT=FIXED"], database=self.db, cwd=self.dir)

    def check_failed(self, table, report):
        """The report, status 255, and FILE as it was before the run."""
        with open(self.out, "wb") as f:
            f.write(OLD)
        os.chmod(self.out, 0o640)
        status, out = self.unload(table)
        self.assertEqual(out, BANNER + "Unloading data\n" + TITLE_LINE + report + SEVERE)
        self.assertEqual(status, 255)
        self.assert_file_as_before(self.out, OLD)
        self.assertEqual(os.stat(self.out).st_mode & 0o7777, 0o640)

    def test_names_that_are_not_one_or_two_identifiers(self):
        for table in ["emp; drop table x", "emp x", "emp ", " emp", "a.b.c", "main.", ".emp", "1emp", "_emp",
                      "emp--", "emp/*", '"emp', '""', 'main.""', "emp,emp", "(emp)", "\u00e9mp"]:
            with self.subTest(table=table):
                self.check_failed(table, 'Table name "%s" is not TABLE or OWNER.TABLE\n' % table)

    def test_names_accepted(self):
        cases = [("emp", b"emp1\n"), ("EMP", b"emp1\n"), ("main.emp", b"emp1\n"), ('"emp"', b"emp1\n"),
                 ('main."emp"', b"emp1\n"), ('"main".emp', b"emp1\n"), ('"my table"', b"mt\n"),
                 ('main."my table"', b"mt\n")]
        for table, data in cases:
            with self.subTest(table=table):
                status, out = self.unload(table)
                self.assertEqual(out, BANNER + "Unloading data\n" + progress(1))
                self.assertEqual(status, 0)
                self.assertEqual(read_bytes(self.out), data)

    def test_missing_table(self):
        cases = [("nope", "nope"), ("main.nope", "main.nope"), ("temp.emp", "temp.emp"),
                 ("other.emp", "other.emp"), ('"emp "', "emp ")]
        for table, named in cases:
            with self.subTest(table=table):
                self.check_failed(table, oracle_line("no such table: " + named) + "Error preparing statement\n")

    def test_empty_table_name(self):
        self.check_failed("", "No table name specfied\n\n")
        os.remove(self.out)
        status, out = self.unload("")
        self.assertEqual(out, BANNER + "Unloading data\n" + TITLE_LINE + "No table name specfied\n\n" + SEVERE)
        self.assertEqual(status, 255)
        self.assertEqual(sorted(os.listdir(self.dir)), ["db.sqlite"])

    def test_file_that_is_no_database(self):
        with open(self.path("text.db"), "wb") as f:
            f.write(b"not a database, just some text\n" * 200)
        status, out = run(["USERID=u/p", "TABLE=emp", "FILE=out"], database="sqlite:" + self.path("text.db"),
                          cwd=self.dir)
        self.assertEqual(out, BANNER + "Unloading data\n" + TITLE_LINE + oracle_line("file is not a database")
                         + "Error preparing statement\n" + SEVERE)
        self.assertEqual(status, 255)
        self.assertFalse(os.path.exists(self.out))


class ColumnCount(WorkDir):

    def wide_table(self, columns):
        names = ", ".join("c%d CHAR(3)" % i for i in range(1, columns + 1))
        values = ", ".join("'%03d'" % i for i in range(1, columns + 1))
        return self.sqlite("CREATE TABLE w (%s); INSERT INTO w VALUES (%s); INSERT INTO w VALUES (%s);"
                           % (names, values, values), name="w%d.db" % columns)

    def test_256_columns_unloaded(self):
        status, out = run(["USERID=u/p", "TABLE=w", "FILE=out", "FORMAT=FIXED"], database=self.wide_table(256),
                          cwd=self.dir)
        self.assertEqual(out, BANNER + "Unloading data\n" + progress(2))
        self.assertEqual(status, 0)
        line = b"".join(b"%03d" % i for i in range(1, 257)) + b"\n"
        self.assertEqual(read_bytes(self.path("out")), line * 2)

    def test_more_than_256_columns_refused(self):
        for columns in (257, 300):
            db = self.wide_table(columns)
            for fmt in ("COMMA", "FIXED", "DBASE"):
                with self.subTest(columns=columns, format=fmt):
                    status, out = run(["USERID=u/p", "TABLE=w", "FILE=out", "FORMAT=" + fmt], database=db,
                                      cwd=self.dir)
                    self.assertEqual(out, BANNER + "Unloading data\n" + TITLE_LINE
                                     + "Table has more than 256 columns\n" + SEVERE)
                    self.assertEqual(status, 255)
                    self.assert_file_as_before(self.path("out"), None)


if __name__ == "__main__":
    unittest.main()
