"""The output file: created only when the run succeeds, replacing what was
there with its mode kept, written through symbolic links, written in place
on devices, and every write failure reported."""

import os
import sqlite3
import subprocess
import unittest

from kestrel_e2e import (BANNER, ERROR, SEVERE, TITLE_LINE, WorkDir, oracle_line, progress, read_bytes, run,
                         start)

EMP = """
CREATE TABLE emp (ename CHAR(4), sal NUMBER(4));
INSERT INTO emp VALUES ('ann', 10);
INSERT INTO emp VALUES ('bob', 2000);
INSERT INTO emp VALUES (NULL, NULL);
"""
FIXED_EMP = b"ann 10    \nbob 2000  \n          \n"
COMMA_EMP = b'ename,sal\n"ann",10\n"bob",2000\n,\n'
OLD = b"old contents\r\n"
UNLOADED = BANNER + "Unloading data\n" + progress(3)


class OutputFile(WorkDir):

    def setUp(self):
        super().setUp()
        self.db = self.sqlite(EMP)

    def unload(self, file_name, table="emp", fmt="FIXED"):
        return run(["USERID=u/p", "TABLE=" + table, "FILE=" + file_name, "FORMAT=" + fmt], database=self.db,
                   cwd=self.dir)

    def write(self, name, data=OLD, mode=0o644):
        with open(self.path(name), "wb") as f:
            f.write(data)
        os.chmod(self.path(name), mode)

    def mode(self, name):
        return os.stat(self.path(name)).st_mode & 0o7777

    def test_file_that_cannot_be_created(self):
        os.mkdir(self.path("sub"))
        self.write("plain")
        for name in ["nofolder/out.txt", "sub", "plain/out.txt", "sub/nofolder/out.txt"]:
            with self.subTest(name=name):
                before = sorted(os.listdir(self.dir))
                status, out = self.unload(name)
                self.assertEqual(out, BANNER + TITLE_LINE + "Error creating output file %s.\n" % name + ERROR)
                self.assertEqual(status, 254)
                self.assertEqual(sorted(os.listdir(self.dir)), before)
                self.assertEqual(os.listdir(self.path("sub")), [])
                self.assertEqual(read_bytes(self.path("plain")), OLD)

    def test_full_device(self):
        for fmt in ("FIXED", "COMMA", "DBASE"):
            with self.subTest(format=fmt):
                status, out = self.unload("/dev/full", fmt=fmt)
                self.assertEqual(out, UNLOADED + TITLE_LINE + "Error writing output file /dev/full.\n" + ERROR)
                self.assertEqual(status, 254)

    def test_null_device_written_in_place(self):
        for fmt in ("FIXED", "COMMA", "DBASE"):
            with self.subTest(format=fmt):
                status, out = self.unload("/dev/null", fmt=fmt)
                self.assertEqual((status, out), (0, UNLOADED))
                self.assertEqual(self.leftovers(), [])

    def test_existing_file_replaced_keeping_its_mode(self):
        for mode in (0o600, 0o640, 0o755, 0o604):
            with self.subTest(mode=oct(mode)):
                self.write("out", mode=mode)
                status, out = self.unload("out")
                self.assertEqual((status, out), (0, UNLOADED))
                self.assertEqual(read_bytes(self.path("out")), FIXED_EMP)
                self.assertEqual(self.mode("out"), mode)
                self.assertEqual(self.leftovers(), [])

    def test_existing_file_kept_when_the_run_fails(self):
        longer = OLD * 1000  # a run that truncated it could not hide behind a short file
        self.write("out", data=longer, mode=0o640)
        status, out = self.unload("out", table="nope")
        self.assertEqual(out, BANNER + "Unloading data\n" + TITLE_LINE + oracle_line("no such table: nope")
                         + "Error preparing statement\n" + SEVERE)
        self.assertEqual(status, 255)
        self.assert_file_as_before(self.path("out"), longer)
        self.assertEqual(self.mode("out"), 0o640)

    def test_new_file_mode_follows_the_umask(self):
        for mask, mode in ((0o022, 0o644), (0o027, 0o640), (0o077, 0o600), (0o002, 0o664)):
            with self.subTest(umask=oct(mask)):
                saved = os.umask(mask)
                try:
                    status, out = self.unload("new%o" % mask)
                finally:
                    os.umask(saved)
                self.assertEqual((status, out), (0, UNLOADED))
                self.assertEqual(self.mode("new%o" % mask), mode)

    def test_symbolic_link_written_through(self):
        os.mkdir(self.path("sub"))
        self.write("sub/target", mode=0o640)
        cases = [
            # (link, what it points to, the file the data must land in)
            ("rel", "sub/target", "sub/target"),
            ("abs", self.path("sub/target"), "sub/target"),
            ("chain", "rel", "sub/target"),
            ("sub/up", "../made", "made"),
            ("dangling", "sub/new", "sub/new"),
        ]
        for link, points_to, lands in cases:
            with self.subTest(link=link):
                os.symlink(points_to, self.path(link))
                status, out = self.unload(link)
                self.assertEqual((status, out), (0, UNLOADED))
                self.assertTrue(os.path.islink(self.path(link)))
                self.assertEqual(os.readlink(self.path(link)), points_to)
                self.assertEqual(read_bytes(self.path(lands)), FIXED_EMP)
                if lands == "sub/target":
                    self.assertEqual(self.mode(lands), 0o640)
                self.assertEqual(self.leftovers(), [])
                self.assertEqual([f for f in os.listdir(self.path("sub")) if ".kestrel-tmp-" in f], [])
                with open(self.path(lands), "wb") as f:
                    f.write(OLD)
        with self.subTest(link="failed run"):
            status, _ = self.unload("rel", table="nope")
            self.assertEqual(status, 255)
            self.assertTrue(os.path.islink(self.path("rel")))
            self.assertEqual(read_bytes(self.path("sub/target")), OLD)

    def test_link_to_the_longest_name_a_folder_takes(self):
        name = "n" * 255
        self.write(name, mode=0o640)
        os.symlink(name, self.path("long"))
        status, out = self.unload("long")
        self.assertEqual((status, out), (0, UNLOADED))
        self.assertEqual(read_bytes(self.path(name)), FIXED_EMP)
        self.assertEqual(self.leftovers(), [])

    def test_pipe_named_by_its_descriptor_written_in_place(self):
        # What a shell's process substitution hands over: /dev/fd/N, a link
        # to a pipe that has no name in any folder.
        read_end, write_end = os.pipe()
        try:
            proc = start(["USERID=u/p", "TABLE=emp", "FILE=/dev/fd/%d" % write_end, "FORMAT=FIXED"],
                         database=self.db, cwd=self.dir, pass_fds=(write_end,), stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
            os.close(write_end)
            write_end = None
            with os.fdopen(read_end, "rb") as pipe:
                read_end = None
                data = pipe.read()
            out, _ = proc.communicate(timeout=60)
        finally:
            for fd in (read_end, write_end):
                if fd is not None:
                    os.close(fd)
        self.assertEqual((proc.returncode, out.decode()), (0, UNLOADED))
        self.assertEqual(data, FIXED_EMP)
        self.assertEqual(sorted(os.listdir(self.dir)), ["db.sqlite"])

    def test_line_feeds_only(self):
        for fmt, data in (("FIXED", FIXED_EMP), ("COMMA", COMMA_EMP)):
            with self.subTest(format=fmt):
                status, out = self.unload("out", fmt=fmt)
                self.assertEqual((status, out), (0, UNLOADED))
                written = read_bytes(self.path("out"))
                self.assertNotIn(b"\r", written)
                self.assertEqual(written, data)


class DatabaseUntouched(WorkDir):

    def test_database_file_unchanged(self):
        for journal in ("delete", "wal"):
            db = self.path(journal + ".db")
            con = sqlite3.connect(db)
            con.execute("PRAGMA journal_mode=%s" % journal)
            con.executescript(EMP)
            con.commit()
            con.close()
            before = read_bytes(db)
            stat = os.stat(db)
            for table, status in (("emp", 0), ("nope", 255), ("emp x", 255)):
                with self.subTest(journal=journal, table=table):
                    got, _ = run(["USERID=u/p", "TABLE=" + table, "FILE=out"], database="sqlite:" + db,
                                 cwd=self.dir)
                    self.assertEqual(got, status)
                    self.assertEqual(read_bytes(db), before)
                    self.assertEqual(os.stat(db).st_mtime_ns, stat.st_mtime_ns)
                    if journal == "delete":
                        self.assertEqual(sorted(f for f in os.listdir(self.dir) if f.startswith("delete.db")),
                                         ["delete.db"])


if __name__ == "__main__":
    unittest.main()
