"""The command line: keywords, positions, formats, the header flag, the
capacities of the values and the exit status of a rejected command line."""

import os
import unittest

from kestrel_e2e import BANNER, ERROR, SEVERE, TITLE_LINE, USAGE, WorkDir, oracle_line, progress, read_bytes, run

TABLES = """
CREATE TABLE EMP (ENAME CHAR(4));
INSERT INTO EMP VALUES ('emp1');
CREATE TABLE DEPT (DNAME CHAR(4));
INSERT INTO DEPT VALUES ('dep1');
"""


def unloaded(rows=1):
    return BANNER + "Unloading data\n" + progress(rows)


class RejectedCommandLine(WorkDir):
    """Nothing after the parser runs: no prompt, no database, no file."""

    def check_rejected(self, args, messages):
        # No database is named, so a run that got past the parser would fail
        # differently; and stdin is empty, so a prompt would show.
        status, out = run(args, cwd=self.dir)
        self.assertEqual(out, BANNER + messages + USAGE)
        self.assertEqual(status, 1)
        self.assertEqual(os.listdir(self.dir), [])

    def test_fewer_than_two_arguments(self):
        for args in ([], ["USERID=scott/tiger"], ["TABLE=EMP"], ["user=x"], ["FORMAT=csv"]):
            with self.subTest(args=args):
                self.check_rejected(args, "Not enough arguments.\n")

    def test_bad_arguments_each_reported_before_one_usage_text(self):
        cases = [
            (["user=scott", "TABLE=EMP"], 'Unrecognized argument "user"\n'),
            (["=scott", "TABLE=EMP"], 'Unrecognized argument ""\n'),
            (["USERID=u/p", "TABLES=EMP"], 'Unrecognized argument "TABLES"\n'),
            ([" TABLE=EMP", "u/p"], 'Unrecognized argument " TABLE"\n'),
            (["USERID=u/p", "TABLE=EMP", "FORMAT=csv"], 'Unrecognized file format "csv"\n'),
            # A valid FORMAT on the same line does not save it, before or after.
            (["FORMAT=fixed", "FORMAT=csv", "TABLE=EMP"], 'Unrecognized file format "csv"\n'),
            (["FORMAT=csv", "FORMAT=dbase", "TABLE=EMP"], 'Unrecognized file format "csv"\n'),
            (["FORMAT=", "TABLE=EMP"], 'Unrecognized file format ""\n'),
            (["FORMAT=fix", "TABLE=EMP"], 'Unrecognized file format "fix"\n'),
            (["u/p", "EMP", "e.txt", "xml"], 'Unrecognized file format "xml"\n'),
            (["user=scott", "TABLE=EMP", "FORMAT=csv"],
             'Unrecognized argument "user"\nUnrecognized file format "csv"\n'),
            (["TAB=EMP", "x=1=2"], 'Unrecognized argument "TAB"\nUnrecognized argument "x"\n'),
        ]
        for args, messages in cases:
            with self.subTest(args=args):
                self.check_rejected(args, messages)

    def test_values_longer_than_their_fields(self):
        cases = [
            (["USERID=" + "u" * 28 + "/pw", "TABLE=EMP"], "Value of USERID is longer than 30 characters\n"),
            (["u" * 29 + "/pw", "EMP"], "Value of USERID is longer than 30 characters\n"),
            (["USERID=u/p", "TABLE=" + "T" * 32], "Value of TABLE is longer than 31 characters\n"),
            (["USERID=u/p", "TABLE=EMP", "FILE=" + "f" * 129], "Value of FILE is longer than 128 characters\n"),
            (["USERID=u/p", "TABLE=" + "T" * 32, "user=x"],
             "Value of TABLE is longer than 31 characters\nUnrecognized argument \"user\"\n"),
        ]
        for args, messages in cases:
            with self.subTest(args=args):
                self.check_rejected(args, messages)


class AcceptedCommandLine(WorkDir):

    def setUp(self):
        super().setUp()
        self.db = self.sqlite(TABLES)

    def unload(self, args, stdin=b""):
        return run(args, database=self.db, stdin=stdin, cwd=self.dir)

    def test_keywords_positions_and_file_names(self):
        cases = [
            # (arguments, stdin, prompts shown, file, its bytes)
            (["TABLE=EMP", "DEPT", "FILE=D.TXT"], b"u/p\n", "User name: ", "D.TXT", b'DNAME\n"dep1"\n'),
            (["u/p", "EMP", "E.TXT", "FIXED", "no", "ignored"], b"", "", "E.TXT", b"emp1\n"),
            (["userid=u/p", "Table=EMP", "fIlE=e.txt", "Format=Fixed", "hEaDeR=yes"], b"", "", "e.txt", b"emp1\n"),
            (["USERID=u/p", "TABLE=EMP", "FILE=A=B"], b"", "", "A=B", b'ENAME\n"emp1"\n'),
            # The last of a repeated keyword wins.
            (["USERID=u/p", "TABLE=DEPT", "TABLE=EMP", "FILE=x", "FILE=y"], b"", "", "y", b'ENAME\n"emp1"\n'),
            (["USERID=x/y", "USERID=u/p", "TABLE=EMP", "FILE=f", "FORMAT=dbase", "FORMAT=comma"],
             b"", "", "f", b'ENAME\n"emp1"\n'),
        ]
        for args, stdin, prompts, name, data in cases:
            with self.subTest(args=args):
                status, out = self.unload(args, stdin)
                self.assertEqual(out, BANNER + prompts + "Unloading data\n" + progress(1))
                self.assertEqual(status, 0)
                self.assertEqual(read_bytes(self.path(name)), data)
                os.remove(self.path(name))

    def test_format_names_in_any_case(self):
        def kind(data):
            if data.startswith(b"\x03") and data.endswith(b"\x1a"):
                return "DBASE"
            return {b"emp1\n": "FIXED", b'ENAME\n"emp1"\n': "COMMA"}.get(data, repr(data))

        cases = [("comma", "COMMA"), ("Comma", "COMMA"), ("FIXED", "FIXED"), ("fixed", "FIXED"),
                 ("fiXed", "FIXED"), ("dbase", "DBASE"), ("dBASE", "DBASE"), ("DBASE", "DBASE")]
        for name, expected in cases:
            with self.subTest(format=name):
                status, out = self.unload(["USERID=u/p", "TABLE=EMP", "FILE=out", "FORMAT=" + name])
                self.assertEqual((status, out), (0, unloaded()))
                self.assertEqual(kind(read_bytes(self.path("out"))), expected)

    def test_header_flag(self):
        cases = [
            ([], True),
            (["HEADER=yes"], True),
            (["HEADER="], True),
            (["HEADER=off"], True),  # only a first letter n switches it off
            (["HEADER=no"], False),
            (["HEADER=N"], False),
            (["HEADER=Nothing"], False),
            (["HEADER=no", "HEADER=yes"], False),
            (["HEADER=no", "HEADER="], False),
        ]
        for extra, header in cases:
            with self.subTest(args=extra):
                status, out = self.unload(["USERID=u/p", "TABLE=EMP", "FILE=out"] + extra)
                self.assertEqual((status, out), (0, unloaded()))
                expected = (b"ENAME\n" if header else b"") + b'"emp1"\n'
                self.assertEqual(read_bytes(self.path("out")), expected)
        with self.subTest(args="positional no"):
            status, out = self.unload(["u/p", "EMP", "out", "COMMA", "no"])
            self.assertEqual((status, out), (0, unloaded()))
            self.assertEqual(read_bytes(self.path("out")), b'"emp1"\n')

    def test_fixed_ignores_header(self):
        for header in ("HEADER=yes", "HEADER=no", "HEADER="):
            with self.subTest(header=header):
                status, out = self.unload(["USERID=u/p", "TABLE=EMP", "FILE=out", "FORMAT=FIXED", header])
                self.assertEqual((status, out), (0, unloaded()))
                self.assertEqual(read_bytes(self.path("out")), b"emp1\n")

    def test_values_that_just_fit(self):
        table = "T" * 31
        make = "CREATE TABLE %s (C CHAR(1)); INSERT INTO %s VALUES ('c');" % (table, table)
        db = self.sqlite(make, name="wide.sqlite")
        name = "f" * 128
        status, out = run(["USERID=" + "u" * 28 + "/p", "TABLE=" + table, "FILE=" + name, "FORMAT=FIXED"],
                          database=db, cwd=self.dir)
        self.assertEqual((status, out), (0, unloaded()))
        self.assertEqual(read_bytes(self.path(name)), b"c\n")

    def test_empty_file_name_is_found_after_the_logon(self):
        status, out = self.unload(["TABLE=EMP", "FILE="], stdin=b"scott\ntiger\n")
        self.assertEqual(out, BANNER + "User name: Password: " + TITLE_LINE + "No file name specified.\n" + ERROR)
        self.assertEqual(status, 254)
        # With no database to log on to, the logon fails first.
        status, out = run(["USERID=u/p", "TABLE=EMP", "FILE="], cwd=self.dir)
        self.assertEqual(out, BANNER + TITLE_LINE
                         + oracle_line("no database named: set KESTREL_DATABASE or end the userid @TARGET")
                         + "Error connecting to Oracle\n" + SEVERE)
        self.assertEqual(status, 255)
        self.assertEqual(sorted(os.listdir(self.dir)), ["db.sqlite"])


if __name__ == "__main__":
    unittest.main()
