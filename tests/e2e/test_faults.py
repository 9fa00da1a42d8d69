"""Faults of the file system, met for real: a file-size limit reached in
mid-file (EFBIG, or the SIGXFSZ that comes with it), a folder the user may
not write or not read, a read-only FILE, and FILE's folder replaced in
mid-run.  None of them leaves FILE changed or a temporary file behind."""

import os
import resource
import signal
import subprocess
import tempfile
import unittest

from kestrel_e2e import (BANNER, ERROR, KESTREL, SEVERE, TITLE_LINE, SharedDatabase, WorkDir, as_other_user,
                         damage_sqlite, environment, oracle_line, progress, read_bytes, run, start)

ROWS = 100000
# Several megabytes in every format, so that a limit of half the file is met
# well after the first rows have reached the disk.
BIG = """
CREATE TABLE big (k INTEGER, t CHAR(40));
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d)
INSERT INTO big SELECT i, printf('%%040d', i) FROM n;
CREATE TABLE small (e CHAR(4), n NUMBER(4));
INSERT INTO small VALUES ('ann', 10);
INSERT INTO small VALUES ('bob', 2000);
INSERT INTO small VALUES (NULL, NULL);
""" % ROWS
OLD = b"an earlier unload\r\n" * 100
FORMATS = ("FIXED", "COMMA", "DBASE")


def file_size_limit(limit, ignore_sigxfsz):
    """A preexec_fn: the child may write files of at most limit bytes.  A
    write past it fails with EFBIG and, unless SIGXFSZ is ignored, the kernel
    sends that signal as well."""
    def limit_child():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        if ignore_sigxfsz:
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    return limit_child


class FileSizeLimit(SharedDatabase):
    SQL = BIG

    def unload(self, table, fmt, preexec_fn=None):
        proc = subprocess.run([KESTREL, "USERID=u/p", "TABLE=" + table, "FILE=out", "FORMAT=" + fmt],
                              env=environment(self.db), cwd=self.dir, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, preexec_fn=preexec_fn, timeout=300)
        return proc.returncode, proc.stdout.decode()

    def full_size(self, table, fmt):
        """The size of the complete file, from a run without a limit."""
        status, out = self.unload(table, fmt)
        self.assertEqual(status, 0, out)
        size = os.path.getsize(self.path("out"))
        os.remove(self.path("out"))
        return size

    def cases(self):
        """(table, format, limit, existing FILE or None): the limit half the
        file's size, reached in mid-file for big and at the last write for
        small."""
        for table in ("big", "small"):
            for fmt in FORMATS:
                limit = self.full_size(table, fmt) // 2
                for existing in (OLD, None):
                    yield table, fmt, limit, existing

    def test_write_past_the_limit_reported(self):
        # What a full disk does: the write fails (EFBIG), the run reports it,
        # whether the caller ignores SIGXFSZ or leaves it at its default.
        failed = TITLE_LINE + "Error writing output file out.\n" + ERROR
        cases = list(self.cases())
        for ignored in (True, False):
            for table, fmt, limit, existing in cases:
                with self.subTest(table=table, format=fmt, existing=existing is not None, sigxfsz_ignored=ignored):
                    self.put_file(self.path("out"), existing)
                    status, out = self.unload(table, fmt, file_size_limit(limit, ignore_sigxfsz=ignored))
                    self.assertEqual(status, 254, out[-300:])
                    if table == "small":
                        # Everything was fetched; the last write failed.
                        self.assertEqual(out, BANNER + "Unloading data\n" + progress(3) + failed)
                    else:
                        self.assertTrue(out.startswith(BANNER + "Unloading data\n" + progress(10, 20, 30)), out[:300])
                        self.assertTrue(out.endswith(failed), out[-300:])
                        self.assertNotIn(progress(ROWS), out)
                    self.assert_file_as_before(self.path("out"), existing)

    def test_limit_at_the_files_size(self):
        # A file exactly as large as the limit is whole; one byte less fails.
        for fmt in FORMATS:
            size = self.full_size("small", fmt)
            for limit, status in ((size, 0), (size - 1, 254)):
                with self.subTest(format=fmt, limit=limit):
                    self.put_file(self.path("out"), OLD)
                    self.assertEqual(self.unload("small", fmt, file_size_limit(limit, ignore_sigxfsz=False))[0], status)
                    if status == 0:
                        self.assertEqual(os.path.getsize(self.path("out")), size)
                    else:
                        self.assert_file_as_before(self.path("out"), OLD)


class MemoryShort(WorkDir):
    """A value no memory can be found for fails the run: it is never
    written cut, with a warning and status 0."""

    def test_value_too_large_for_the_memory_left(self):
        if "ASAN_OPTIONS" in os.environ or "TSAN_OPTIONS" in os.environ:
            self.skipTest("a sanitized build reserves more address space than the limit leaves")
        import sqlite3
        db = self.path("big.db")
        with sqlite3.connect(db) as con:
            # Bytes, whose hexadecimal digits are made here: a long text
            # would be handed over in the library's own memory.
            con.execute("CREATE TABLE t (k INTEGER, v BLOB)")
            con.executemany("INSERT INTO t VALUES (?, ?)", [(1, b"short"), (2, b"y" * (30 << 20)), (3, b"z")])
        limit = 100 << 20

        def held():
            # One core, the one thread a run of the single-threaded path has.
            os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

        proc = subprocess.run([KESTREL, "USERID=u/p", "TABLE=t", "FILE=out.csv"], env=environment("sqlite:" + db),
                              cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=held,
                              timeout=120)
        self.assertEqual((proc.returncode, proc.stdout.decode()),
                         (255, BANNER + "Unloading data\n" + TITLE_LINE +
                          oracle_line("out of memory for a value of %d bytes" % (60 << 20)) +
                          "Error fetching data\n" + SEVERE))
        self.assertFalse(os.path.exists(self.path("out.csv")))


class Permissions(WorkDir):
    """Run as a user whom the folder's and FILE's modes bind: root is bound
    by neither, so as root the program runs as nobody."""

    def setUp(self):
        super().setUp()
        os.chmod(self.dir, 0o755)
        self.db = self.sqlite("CREATE TABLE emp (e CHAR(4)); INSERT INTO emp VALUES ('ann');")
        os.chmod(self.db[len("sqlite:"):], 0o644)
        self.program, self.env, self.as_user = KESTREL, {}, {}
        if os.geteuid() == 0:
            self.program, self.env, self.as_user = as_other_user(self, "nobody")
        status, out = self.launch(["USERID=u/p"])
        if status != 1 or not out.startswith(BANNER):
            self.skipTest("user %s cannot run %s here (status %s)"
                          % (self.as_user.get("user", os.geteuid()), self.program, status))

    def launch(self, args, env=None):
        proc = subprocess.run([self.program] + args, env=environment(self.db, dict(self.env, **(env or {}))),
                              cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60,
                              **self.as_user)
        return proc.returncode, proc.stdout.decode()

    def unload(self, file_name):
        return self.launch(["USERID=u/p", "TABLE=emp", "FILE=" + file_name, "FORMAT=FIXED"])

    def folder(self, name, mode, files):
        os.mkdir(self.path(name))
        for file_name, file_mode in files:
            with open(self.path(name + "/" + file_name), "wb") as f:
                f.write(OLD)
            os.chmod(self.path(name + "/" + file_name), file_mode)
        os.chmod(self.path(name), mode)
        return name

    def test_refused_as_opening_for_writing_would_refuse(self):
        locked = self.folder("locked", 0o555, [("kept", 0o666)])
        open_folder = self.folder("open", 0o777, [("readonly", 0o444)])
        if not self.as_user and os.access(self.path(locked), os.W_OK):
            self.skipTest("this user may write a folder of mode 555")
        cases = [
            # A new file in a folder the user may not write.
            locked + "/new",
            # A file the user may write, in such a folder: its replacement
            # cannot be made beside it, so the run is refused before FILE
            # is touched rather than writing it in place.
            locked + "/kept",
            # A read-only file in a folder the user may write: renaming over
            # it would succeed, but the user may not write the file itself.
            open_folder + "/readonly",
        ]
        for name in cases:
            with self.subTest(file=name):
                status, out = self.unload(name)
                self.assertEqual(out, BANNER + TITLE_LINE + "Error creating output file %s.\n" % name + ERROR)
                self.assertEqual(status, 254)
                self.assertEqual(sorted(os.listdir(self.path(locked))), ["kept"])
                self.assertEqual(sorted(os.listdir(self.path(open_folder))), ["readonly"])
                self.assertEqual(read_bytes(self.path(locked + "/kept")), OLD)
                self.assertEqual(read_bytes(self.path(open_folder + "/readonly")), OLD)
        if os.geteuid() == 0:
            with self.subTest(file="read-only, as root"):
                # Root may open it for writing, so root's run replaces it.
                status, out = run(["USERID=u/p", "TABLE=emp", "FILE=open/readonly", "FORMAT=FIXED"],
                                  database=self.db, cwd=self.dir)
                self.assertEqual((status, out), (0, BANNER + "Unloading data\n" + progress(1)))
                self.assertEqual(read_bytes(self.path("open/readonly")), b"ann \n")
                self.assertEqual(os.stat(self.path("open/readonly")).st_mode & 0o7777, 0o444)
                self.assertEqual(sorted(os.listdir(self.path("open"))), ["readonly"])

    def test_folder_that_cannot_be_read(self):
        # A drop folder, mode 300 and the user's own: written and entered,
        # never listed.  Its entry cannot be synced by a descriptor of its
        # own, and the run knows that before the rename, so a replaced FILE
        # is a run that succeeded.
        drop = self.path("drop")
        os.mkdir(drop)
        if self.as_user:
            os.chown(drop, self.as_user["user"], self.as_user["group"])
        for existing in (None, OLD):
            for env in ({}, {"KESTREL_SYNC": "no"}):
                with self.subTest(existing=existing is not None, env=env):
                    os.chmod(drop, 0o700)
                    self.put_file(os.path.join(drop, "out"), existing)
                    if existing is not None:
                        os.chmod(os.path.join(drop, "out"), 0o666)
                    os.chmod(drop, 0o300)
                    status, out = self.launch(["USERID=u/p", "TABLE=emp", "FILE=drop/out", "FORMAT=FIXED"], env)
                    self.assertEqual((status, out), (0, BANNER + "Unloading data\n" + progress(1)))
                    os.chmod(drop, 0o700)
                    self.assertEqual(read_bytes(os.path.join(drop, "out")), b"ann \n")
                    self.assertEqual(os.listdir(drop), ["out"])


class FolderReplaced(SharedDatabase):
    """FILE's folder renamed away in mid-run, and another folder or a link
    put in its place: the file is made, renamed and removed in the folder
    the run opened at the start, so nothing is left behind anywhere, and a
    FILE that no longer leads there is not reported as written."""
    SQL = BIG

    def test_folder_swapped_mid_run(self):
        cases = [
            # (what takes the folder's place, whether FILE still leads to the folder the run opened)
            ("link to another folder", False),
            ("another folder", False),
            ("link to the folder itself", True),
        ]
        for replacement, same in cases:
            for fmt in ("FIXED", "DBASE"):
                with self.subTest(replacement=replacement, format=fmt):
                    here = tempfile.mkdtemp(dir=self.dir)
                    os.mkdir(os.path.join(here, "d"))
                    os.mkdir(os.path.join(here, "other"))
                    self.put_file(os.path.join(here, "d/out"), OLD)
                    proc = start(["USERID=u/p", "TABLE=big", "FILE=d/out", "FORMAT=" + fmt], database=self.db,
                                 cwd=here, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                    self.addCleanup(proc.stdout.close)
                    self.wait_for_first_progress(proc)
                    os.rename(os.path.join(here, "d"), os.path.join(here, "d.old"))
                    if replacement == "another folder":
                        os.mkdir(os.path.join(here, "d"))
                    else:
                        os.symlink("d.old" if same else "other", os.path.join(here, "d"))
                    out = proc.stdout.read().decode()
                    status = proc.wait(timeout=120)
                    self.assertEqual(os.listdir(os.path.join(here, "d.old")), ["out"])
                    self.assertEqual(os.listdir(os.path.join(here, "other")), [])
                    if same:
                        self.assertEqual(status, 0)
                        self.assertTrue(out.endswith(progress(ROWS)), out[-200:])
                        self.assertGreater(os.path.getsize(os.path.join(here, "d.old/out")), ROWS)
                    else:
                        self.assertEqual(status, 254)
                        self.assertTrue(out.endswith(TITLE_LINE + "Error writing output file d/out.\n" + ERROR),
                                        out[-200:])
                        self.assertEqual(read_bytes(os.path.join(here, "d.old/out")), OLD)
                        self.assertFalse(os.path.exists(os.path.join(here, "d/out")))


class FetchFailure(WorkDir):
    """A real fetch failure in mid-table: a SQLite file damaged past its
    first pages."""

    def test_damaged_database_leaves_file_as_it_was(self):
        # Dates only (Julian day numbers), so that nothing reads the table
        # before the fetch does: FIXED and DBASE measure numbers and text.
        sql = "CREATE TABLE nums (i DATE, r DATE);\nBEGIN;\n"
        sql += "".join("INSERT INTO nums VALUES (%d, %d.25);\n" % (2400000 + k, 2400000 + k) for k in range(20000))
        sql += "COMMIT;\n"
        database = self.sqlite(sql)
        self.assertGreater(damage_sqlite(database[len("sqlite:"):], from_page=40), 60)
        out = self.path("out")
        for fmt in ("comma", "fixed", "dbase"):
            for before in [None, b"an earlier unload\n"]:
                with self.subTest(format=fmt, existing=before is not None):
                    self.put_file(out, before)
                    status, stdout = run(["u/p", "nums", out, fmt], database)
                    self.assertEqual(status, 255, stdout)
                    self.assertTrue(stdout.startswith(BANNER + "Unloading data\n" + progress(10, 20, 30)), stdout)
                    self.assertTrue(stdout.endswith(TITLE_LINE + oracle_line("database disk image is malformed")
                                                    + "Error fetching data\n" + SEVERE), stdout)
                    self.assertNotIn(progress(20000), stdout)
                    self.assert_file_as_before(out, before)


if __name__ == "__main__":
    unittest.main()
