"""A large SQLite table in a WAL file is read by several connections on one
view, as one in a rollback file is: every layout writes what one core writes,
a writer that commits while the run waits changes nothing of it, and the run
never writes the database.  Where the write lock cannot be had, or the file,
its folder or its -shm may not be written, one connection reads it without a
word.  A database the user may not reach is told from a missing one."""

import concurrent.futures
import contextlib
import csv
import hashlib
import os
import random
import shutil
import sqlite3
import subprocess
import tempfile
import unittest

from kestrel_e2e import (BANNER, KESTREL, SEVERE, TITLE_LINE, WorkDir, as_other_user, dbf_records, environment,
                         oracle_line, read_bytes)
from test_threads import ALL_CORES, LAYOUTS, database_descriptors, run_on, unload_paused

MIB = 1024 * 1024
ROWS = 60000
TOTAL = ROWS * 1000  # the balances' sum, whatever moves between them


def make_source(path):
    """A file of over 16 MiB (a blob table fills it) whose tables are read in
    parts: t of every kind of value, b of balances that sum to TOTAL."""
    with contextlib.closing(sqlite3.connect(path)) as db:
        db.executescript(
            "CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR(30), amount NUMBER(12,2), day DATE, note TEXT);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d) "
            "INSERT INTO t SELECT i * 3, 'name \"' || i || '\"', i * 1.25, date('2000-01-01', '+' || (i %% 9000) "
            "|| ' days'), CASE WHEN i %% 5 = 0 THEN NULL ELSE printf('note %%020d', i) END FROM n;"
            "CREATE TABLE b (id INTEGER PRIMARY KEY, amount INTEGER);"
            "INSERT INTO b SELECT id / 3, 1000 FROM t;"
            "CREATE TABLE filler (x BLOB);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 17) "
            "INSERT INTO filler SELECT zeroblob(1048576) FROM n;" % ROWS)
    assert os.path.getsize(path) >= 16 * MIB


def copy_as(source, path, journal_mode):
    shutil.copyfile(source, path)
    with contextlib.closing(sqlite3.connect(path)) as db:
        db.execute("PRAGMA journal_mode = %s" % journal_mode)
    # Closed, the file holds every change and no -wal or -shm is left.
    assert not os.path.exists(path + "-wal")
    return path


def reading(path, journal_mode="wal"):
    """The file whose descriptors count a run's reading connections: in WAL
    the -wal, which each reader holds open, where the database file also
    keeps the descriptor of the write lock's connection once closed (SQLite
    holds it for the locks the others take on the file)."""
    return path + "-wal" if journal_mode == "wal" else path


def file_digest(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def balances_total(path, fmt):
    """The sum of the AMOUNT column of an unload of b, read back."""
    if fmt == "comma":
        with open(path, newline="") as f:
            rows = list(csv.reader(f))
        return sum(int(row[1]) for row in rows[1:])
    if fmt == "fixed":
        with open(path) as f:
            return sum(int(line.split()[1]) for line in f)
    return sum(int(record[1]) for record in dbf_records(path))


def run_counting(test, cores, args, database, path, program=KESTREL, user=None, env=None):
    """Runs args on cores (as user, by program); returns (status, stdout,
    descriptors the run held on the file at path once its first rows were
    counted).  The run has more console text than a pipe holds, so it is
    still there then."""
    proc = subprocess.Popen([program] + list(args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=environment(database, env),
                            preexec_fn=lambda: os.sched_setaffinity(0, set(cores)), **(user or {}))
    test.addCleanup(proc.wait)
    test.addCleanup(proc.kill)
    lines = []
    for line in proc.stdout:
        lines.append(line)
        if line.endswith(b" rows processed\n"):
            break
    connections = database_descriptors(proc.pid, path) if proc.poll() is None else 0
    lines.append(proc.stdout.read())
    test.assertEqual(proc.stderr.read(), b"")
    proc.wait(timeout=120)
    proc.stdout.close()
    proc.stderr.close()
    return proc.returncode, b"".join(lines).decode("utf-8", "surrogateescape"), connections


class SqliteSource(WorkDir):
    """The source file, made once for the class; each test copies it."""

    @classmethod
    def setUpClass(cls):
        cls.shared = tempfile.mkdtemp(prefix="kestrel-wal-")
        cls.source = os.path.join(cls.shared, "source.sqlite")
        make_source(cls.source)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.shared)


@unittest.skipIf(len(ALL_CORES) < 2, "several connections come with two cores or more")
class WalConnections(SqliteSource):

    def test_as_one_core_by_several_connections(self):
        # WAL on every layout; the rollback file, read in parts before, on
        # every core beside it.  The run leaves the database's bytes, and
        # the files beside it, as one connection leaves them.
        folder = self.path("db")
        os.mkdir(folder)
        for mode, layouts in (("wal", LAYOUTS[1:]), ("delete", [ALL_CORES])):
            path = copy_as(self.source, os.path.join(folder, mode + ".sqlite"), mode)
            before = file_digest(path)
            database = "sqlite:" + path
            for fmt in ("comma", "fixed", "dbase"):
                one = self.path("one")
                expected = run_on(ALL_CORES[:1], ["u/p", "t", one, fmt], database)
                self.assertEqual(expected[0], 0, expected[1])
                self.assertIn("%6d rows processed\n" % ROWS, expected[1])
                beside = sorted(os.listdir(folder))
                for cores in layouts:
                    with self.subTest(journal=mode, format=fmt, cores=len(cores)):
                        many = self.path("many")
                        status, stdout, pauses, connections = unload_paused(
                            self, cores, ["u/p", "t", many, fmt], database, database_path=reading(path, mode))
                        self.assertEqual(pauses, 1)
                        self.assertGreater(connections, 1, "the table was not read by several connections")
                        self.assertEqual((status, stdout), expected)
                        self.assertEqual(read_bytes(many), read_bytes(one))
                        self.assertEqual(sorted(os.listdir(folder)), beside)
                        self.assertEqual(file_digest(path), before)

    def test_one_view_while_a_writer_commits(self):
        # The writer moves amounts between balances all over the table while
        # the run waits with its view taken: WAL lets every commit through,
        # and every part reads the view from before them.
        path = copy_as(self.source, self.path("b.sqlite"), "wal")
        database = "sqlite:" + path
        rng = random.Random(25)
        commits = []

        def move_amounts():
            writer = sqlite3.connect(path, timeout=0.5, isolation_level=None)
            for _ in range(50):
                source, target, amount = rng.randint(1, ROWS), rng.randint(1, ROWS), rng.randint(1, 500)
                writer.execute("BEGIN")
                writer.execute("UPDATE b SET amount = amount - ? WHERE id = ?", (amount, source))
                writer.execute("UPDATE b SET amount = amount + ? WHERE id = ?", (amount, target))
                writer.execute("COMMIT")
                commits.append(amount)
            writer.close()

        for fmt in ("comma", "fixed", "dbase"):
            for cores in LAYOUTS[1:]:
                with self.subTest(format=fmt, cores=len(cores)):
                    # The dBASE reader takes a name that ends .dbf.
                    one, many = self.path("one.dbf"), self.path("many.dbf")
                    expected = run_on(ALL_CORES[:1], ["u/p", "b", one, fmt], database)
                    self.assertEqual(expected[0], 0, expected[1])
                    del commits[:]
                    status, stdout, pauses, connections = unload_paused(
                        self, cores, ["u/p", "b", many, fmt], database, move_amounts,
                        database_path=reading(path))
                    self.assertEqual(len(commits), 50, "the writer was held off during the pause")
                    self.assertEqual(pauses, 1)
                    self.assertGreater(connections, 1, "the table was not read by several connections")
                    self.assertEqual((status, stdout), expected)
                    self.assertEqual(balances_total(many, fmt), TOTAL)
                    self.assertEqual(read_bytes(many), read_bytes(one))
                    # The writer's commits are there for the next run.
                    self.assertEqual(run_on(ALL_CORES[:1], ["u/p", "b", one, fmt], database), expected)
                    self.assertNotEqual(read_bytes(one), read_bytes(many))


def files_unwritable(test):
    """What a test needs to run the program as a user whom a mode of 0444 or
    0555 keeps from writing: the program and the user, and the folder the
    files go in, which that user may read.  Root is bound by no mode, so
    there the run is another user's and the files stay root's."""
    folder = tempfile.mkdtemp(prefix="kestrel-wal-modes-")
    test.addCleanup(shutil.rmtree, folder, ignore_errors=True)
    os.chmod(folder, 0o755)
    if os.geteuid() != 0:
        return folder, KESTREL, None, {}
    program, env, user = as_other_user(test)
    return folder, program, user, env


@unittest.skipIf(len(ALL_CORES) < 2, "several connections come with two cores or more")
class WalOneConnection(SqliteSource):
    """Each case that keeps the write lock from the run gives one
    connection's bytes, and no error."""

    def assert_read_by_one(self, path, program=KESTREL, user=None, env=None, out_folder=None):
        database = "sqlite:" + path
        out_folder = out_folder or self.dir
        before = file_digest(path)

        def unload(fmt):
            one, many = (os.path.join(out_folder, name + "." + fmt) for name in ("one", "many"))
            expected = run_counting(self, ALL_CORES[:1], ["u/p", "t", one, fmt], database, reading(path), program,
                                    user, env)
            result = run_counting(self, ALL_CORES, ["u/p", "t", many, fmt], database, reading(path), program, user,
                                  env)
            return fmt, expected, result, read_bytes(one), read_bytes(many)

        # At once: where the lock is held, each run first waits its busy
        # timeout out.
        with concurrent.futures.ThreadPoolExecutor(3) as pool:
            results = list(pool.map(unload, ("comma", "fixed", "dbase")))
        for fmt, expected, result, one, many in results:
            with self.subTest(format=fmt):
                self.assertEqual(expected[0], 0, expected[1])
                self.assertIn("%6d rows processed\n" % ROWS, expected[1])
                self.assertEqual(result[2], 1, "the table was read by several connections")
                self.assertEqual(result[:2], expected[:2])
                self.assertEqual(many, one)
        self.assertEqual(file_digest(path), before)

    def test_write_lock_held_past_the_busy_timeout(self):
        path = copy_as(self.source, self.path("wal.sqlite"), "wal")
        holder = sqlite3.connect(path, isolation_level=None)
        holder.execute("BEGIN IMMEDIATE")
        try:
            self.assert_read_by_one(path)
        finally:
            holder.execute("ROLLBACK")
            holder.close()

    def test_file_folder_or_shm_not_to_be_written(self):
        # The -wal and -shm a reader needs are there where the folder takes
        # no new file; modes of 0444 and 0555 keep the user from writing.
        cases = [("read-only file", 0o777, 0o444, None),
                 ("read-only folder", 0o555, 0o666, 0o666),
                 ("read-only -shm", 0o777, 0o666, 0o444)]
        for name, folder_mode, file_mode, shm_mode in cases:
            with self.subTest(case=name):
                top, program, user, env = files_unwritable(self)
                folder, out = os.path.join(top, "db"), os.path.join(top, "out")
                os.mkdir(folder)
                os.mkdir(out)
                os.chmod(out, 0o777)
                path = copy_as(self.source, os.path.join(folder, "wal.sqlite"), "wal")
                if shm_mode is not None:
                    reader = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
                    reader.execute("SELECT count(*) FROM sqlite_schema").fetchall()
                    reader.close()  # a reader leaves them
                    os.chmod(path + "-wal", 0o666)
                    os.chmod(path + "-shm", shm_mode)
                os.chmod(path, file_mode)
                os.chmod(folder, folder_mode)
                self.addCleanup(os.chmod, folder, 0o755)
                self.assert_read_by_one(path, program, user, env, out)


class OpenRefused(WorkDir):
    """A database the user may not open says why; a missing one is not found."""

    def test_reason_of_the_system(self):
        folder = tempfile.mkdtemp(prefix="kestrel-closed-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        os.chmod(folder, 0o755)
        closed, unreadable = os.path.join(folder, "closed"), os.path.join(folder, "unreadable.sqlite")
        os.mkdir(closed)
        for path in (os.path.join(closed, "db.sqlite"), unreadable):
            with sqlite3.connect(path) as db:
                db.execute("CREATE TABLE emp (e CHAR(4))")
        # Modes that bind the owner too, where the test is not root's.
        os.chmod(closed, 0)
        self.addCleanup(os.chmod, closed, 0o700)
        os.chmod(unreadable, 0o200)
        program, env, user = KESTREL, {}, {}
        if os.geteuid() == 0:
            program, env, user = as_other_user(self)
        cases = [(os.path.join(closed, "db.sqlite"), "SQLite database cannot be opened: Permission denied: "),
                 (unreadable, "SQLite database cannot be opened: Permission denied: "),
                 (os.path.join(unreadable, "db.sqlite"), "SQLite database cannot be opened: Not a directory: "),
                 (os.path.join(closed + "-gone", "db.sqlite"), "SQLite database not found: ")]
        for path, message in cases:
            with self.subTest(path=path):
                proc = subprocess.run([program, "USERID=u/p", "TABLE=emp", "FILE=out"], cwd=folder,
                                      env=environment("sqlite:" + path, env), stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, **user)
                self.assertEqual(proc.stdout.decode(), BANNER + TITLE_LINE + oracle_line(message + path)
                                 + "Error connecting to Oracle\n" + SEVERE)
                self.assertEqual(proc.returncode, 255)


if __name__ == "__main__":
    unittest.main()
