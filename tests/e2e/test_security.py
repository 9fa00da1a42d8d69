"""Input that tries to do more than name a table: table names that would
change the statement are refused before anything is prepared, and the
password shows in no output of any failed run."""

import os
import re
import subprocess
import unittest

from kestrel_e2e import (BANNER, KESTREL, SEVERE, TITLE_LINE, USAGE, WorkDir, damage_sqlite, environment,
                         oracle_line, progress, read_bytes, run)

# Tables whose names the refused names below point at, so that a name that
# got through would find something to unload.
TABLES = """
CREATE TABLE emp (e CHAR(4));
INSERT INTO emp VALUES ('emp1');
CREATE TABLE "a
b" (e CHAR(4));
INSERT INTO "a
b" VALUES ('lf');
CREATE TABLE "a\tb" (e CHAR(4));
INSERT INTO "a\tb" VALUES ('tab');
CREATE TABLE "a\x1b[2Jb" (e CHAR(4));
INSERT INTO "a\x1b[2Jb" VALUES ('esc');
CREATE TABLE "a\rb" (e CHAR(4));
INSERT INTO "a\rb" VALUES ('cr');
CREATE TABLE "a\x7fb" (e CHAR(4));
INSERT INTO "a\x7fb" VALUES ('del');
"""
# Inside double quotes every character but the quote names a table.
QUOTED_CONTROLS = [('"a\nb"', b"lf"), ('"a\tb"', b"tab"), ('"a\x1b[2Jb"', b"esc"), ('"a\rb"', b"cr"),
                   ('"a\x7fb"', b"del"), ('main."a\nb"', b"lf")]
OLD = b"an earlier unload\r\n"

# Names SQLite itself would run as "SELECT * FROM " and the name.
RUN_BY_SQLITE = [
    "emp;", "emp--x", "emp -- x", "emp/**/", "/**/emp", "emp/*x*/",
    "'emp'", "`emp`", "[emp]", "emp WHERE 0", "emp AS x", "emp LIMIT 0", "emp\n", "\temp",
]
REFUSED = RUN_BY_SQLITE + [
    # A second statement: SQLite prepares the first alone, other databases
    # may run both.
    "emp;DELETE FROM emp", "emp; SELECT 1",
    "--x", "emp'", 'emp"', '"emp"x', '"e""mp"', "N'emp'", '"main"."emp"."x"', "a..b", "main..emp",
    "main.emp.", "main .emp", "main. emp", "emp\nx",
    "emp;" + "x" * 27,  # 31 characters, the most the command line takes
]


def shown(table):
    """The name as a report shows it: a control character must not reach the
    terminal, so it stands as '?'."""
    return re.sub(r"[\x00-\x1f\x7f]", "?", table)


class TableNames(WorkDir):

    def setUp(self):
        super().setUp()
        self.db = self.sqlite(TABLES)

    def unload(self, table):
        with open(self.path("out"), "wb") as f:
            f.write(OLD)
        return run(["USERID=u/p", "TABLE=" + table, "FILE=out", "FORMAT=FIXED"], database=self.db, cwd=self.dir)

    def test_names_that_would_change_the_statement(self):
        for table in REFUSED:
            with self.subTest(table=table):
                status, out = self.unload(table)
                # The program's own report: no database message, so nothing
                # was prepared.
                self.assertEqual(out, BANNER + "Unloading data\n" + TITLE_LINE
                                 + 'Table name "%s" is not TABLE or OWNER.TABLE\n' % shown(table) + SEVERE)
                self.assertEqual(status, 255)
                self.assert_file_as_before(self.path("out"), OLD)

    def test_quoted_names_with_control_characters(self):
        for table, value in QUOTED_CONTROLS:
            with self.subTest(table=table):
                self.assertEqual(self.unload(table), (0, BANNER + "Unloading data\n" + progress(1)))
                self.assertEqual(read_bytes(self.path("out")), value.ljust(4) + b"\n")
        # A report still shows each of them as '?'.
        status, out = self.unload('"a\tb".emp')
        self.assertEqual((status, out), (255, BANNER + "Unloading data\n" + TITLE_LINE
                                         + oracle_line("no such table: a?b.emp")
                                         + "Error preparing statement\n" + SEVERE))
        self.assert_file_as_before(self.path("out"), OLD)

    def test_names_longer_than_the_command_line_takes(self):
        for table in ["emp;" + "x" * 28, "emp; DELETE FROM emp; " + "-" * 178]:
            with self.subTest(length=len(table)):
                status, out = self.unload(table)
                self.assertEqual(out, BANNER + "Value of TABLE is longer than 31 characters\n" + USAGE)
                self.assertEqual(status, 1)
                self.assertEqual(read_bytes(self.path("out")), OLD)
                self.assertEqual(sorted(os.listdir(self.dir)), ["db.sqlite", "out"])


PASSWORD = "Qz8Vx3Kw"


class PasswordNeverShown(WorkDir):
    """Every failure a run can meet, with a password no output may hold."""

    def test_failures_do_not_show_the_password(self):
        db = self.sqlite(TABLES + "CREATE TABLE wide (t VARCHAR2(300));")
        big = self.sqlite("CREATE TABLE nums (i INTEGER, r REAL);\nBEGIN;\n"
                          + "".join("INSERT INTO nums VALUES (%d, %d.25);\n" % (k, k) for k in range(20000))
                          + "COMMIT;\n", name="damaged.sqlite")
        damage_sqlite(big[len("sqlite:"):], from_page=40)
        userid = "USERID=scott/" + PASSWORD
        cases = [
            # (arguments, database, standard input)
            ([userid, "TABLE=emp;x", "FILE=out"], db, b""),
            ([userid, "TABLE=nope", "FILE=out"], db, b""),
            ([userid, "TABLE=emp", "FILE=nofolder/out"], db, b""),
            ([userid, "TABLE=emp", "FILE=/dev/full"], db, b""),
            ([userid, "TABLE=wide", "FILE=out", "FORMAT=DBASE"], db, b""),
            ([userid, "TABLE=nums", "FILE=out"], big, b""),
            ([userid, "TABLE=emp", "FILE=out", "FORMAT=csv"], db, b""),
            (["USERID=scott/" + PASSWORD * 4, "TABLE=emp", "FILE=out"], db, b""),
            ([userid + "@sqlite:gone.db", "TABLE=emp", "FILE=out"], db, b""),
            ([userid, "TABLE=emp", "FILE=out"], "sqlite:" + self.path("gone.db"), b""),
            ([userid, "TABLE=emp", "FILE=out"], "odbc:NoSuchSource", b""),
            ([userid, "TABLE=nope", "FILE=out"], "odbc:Driver=SQLite3;Database=" + db[len("sqlite:"):], b""),
            ([userid, "TABLE=emp", "FILE=out"], "odbc:Driver=PostgreSQL Unicode;Server=127.0.0.1;Port=1", b""),
            ([userid, "TABLE=emp", "FILE=out"], "postgresql:host=127.0.0.1 port=1", b""),
            # Typed at the prompt instead.
            (["USERID=scott", "TABLE=nope", "FILE=out"], db, PASSWORD.encode() + b"\n"),
            (["USERID=scott", "TABLE=emp", "FILE=out"], db, PASSWORD.encode() * 4 + b"\n"),
            # Typed for a user id that names its database: every message
            # that shows the target.
            (["USERID=k@sqlite:gone.db", "TABLE=emp", "FILE=out"], None, PASSWORD.encode() + b"\n"),
            (["USERID=k@sqlite:no/gone.db", "TABLE=emp", "FILE=out"], None, PASSWORD.encode() + b"\n"),
            (["USERID=k@postgresql://:1/x", "TABLE=emp", "FILE=out"], None, PASSWORD.encode() + b"\n"),
            (["USERID=k@postgresql:port=1", "TABLE=emp", "FILE=out"], None, PASSWORD.encode() + b"\n"),
            (["USERID=k@odbc:NoSuchSource", "TABLE=emp", "FILE=out"], None, PASSWORD.encode() + b"\n"),
            (["TABLE=emp", "FILE=out"], None, b"k@sqlite:gone.db\n" + PASSWORD.encode() + b"\n"),
            (["USERID=k@sqlite:" + db[len("sqlite:"):][-14:], "TABLE=nope", "FILE=out"], None,
             PASSWORD.encode() + b"\n"),
        ]
        for args, database, stdin in cases:
            with self.subTest(args=args, database=database):
                proc = subprocess.run([KESTREL] + args, input=stdin, env=environment(database), cwd=self.dir,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
                self.assertIn(proc.returncode, (1, 254, 255), proc.stdout)
                self.assertNotIn(PASSWORD.encode(), proc.stdout + proc.stderr)
                if os.path.exists(self.path("out")):
                    os.remove(self.path("out"))
                    self.fail("the run made FILE")


class PasswordBeforeTarget(WorkDir):
    """A password typed at the prompt goes before @TARGET, and only the part
    before the target says whether the user id has one: a target may hold
    a '/' of its own."""

    def test_prompted_password_goes_before_the_target(self):
        os.mkdir(self.path("sub"))
        self.sqlite(TABLES, name="sub/db.sqlite")
        self.sqlite(TABLES, name="db.sqlite")
        unloaded = "Unloading data\n" + "     1 rows processed\n"
        cases = [
            # (arguments, standard input, what is printed)
            (["USERID=k@sqlite:db.sqlite"], b"Secret12\n", "Password: " + unloaded),
            (["USERID=k@sqlite:sub/db.sqlite"], b"Secret\n", "Password: " + unloaded),
            (["USERID=k/@sqlite:sub/db.sqlite"], b"", unloaded),
            (["USERID=k/S12@sqlite:sub/db.sqlite"], b"", unloaded),
            ([], b"k@sqlite:sub/db.sqlite\nSecret\n", "User name: Password: " + unloaded),
            (["USERID=k@sqlite:gone.db"], b"Secret12\n", "Password: " + TITLE_LINE
             + "Oracle error occurred: %-70s\n" % "SQLite database not found: gone.db"
             + "Error connecting to Oracle\n" + SEVERE),
        ]
        for args, stdin, shown in cases:
            with self.subTest(args=args, stdin=stdin):
                status, out = run(args + ["TABLE=emp", "FILE=out", "FORMAT=FIXED"], stdin=stdin, cwd=self.dir)
                self.assertEqual(out, BANNER + shown)
                self.assertEqual(status, 255 if "gone" in str(args) else 0)
                if status == 0:
                    self.assertEqual(read_bytes(self.path("out")), b"emp1\n")
                    os.remove(self.path("out"))


if __name__ == "__main__":
    unittest.main()
