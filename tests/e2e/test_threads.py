"""Every thread layout writes what one core writes: the same file, the same
console text, the same exit status, on success and on failure.  The layout
follows the CPU affinity the program is started with."""

import errno
import hashlib
import os
import resource
import secrets
import shutil
import sqlite3
import subprocess
import tempfile
import threading
import time
import unittest

from kestrel_e2e import (KESTREL, MariaDir, PostgresDir, WorkDir, as_other_user, damage_sqlite, environment,
                         maria_odbc_env, maria_sql, psql, read_bytes, start, unique_name)

ALL_CORES = sorted(os.sched_getaffinity(0))
# One core: the single-threaded path; two: SQLite reads ahead; three: one
# formatting worker as well, and two PostgreSQL sessions; every core: the
# most workers and sessions the program starts.
LAYOUTS = [cores for cores in (ALL_CORES[:1], ALL_CORES[:2], ALL_CORES[:3]) if len(cores) < len(ALL_CORES)] + [ALL_CORES]
BLOCK_ROWS = 1000  # rows in a formatted block (kBlockRows)
RANGE_BLOCKS = 32  # table blocks in a range a PostgreSQL session reads (kRangeBlocks)
MIB = 1024 * 1024
# A sanitizer's shadow memory takes more than any address-space limit here
# and swells the resident set.
SANITIZED = "ASAN_OPTIONS" in os.environ or "TSAN_OPTIONS" in os.environ


def run_on(cores, args, database, env=None):
    proc = subprocess.run([KESTREL] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=environment(database, env), timeout=120,
                          preexec_fn=lambda: os.sched_setaffinity(0, set(cores)))
    return proc.returncode, proc.stdout.decode("utf-8", "surrogateescape")


def wait_until(condition, what, limit=60):
    """Polls condition until it holds; fails the test after limit seconds."""
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("never came: " + what)
        time.sleep(0.05)


def run_measured(cores, args, database, limits=(), program=KESTREL, user=None, env=None):
    """Runs on cores with the resource limits given as (resource, value);
    returns (status, stdout, stderr, sha256 of the file args[2] or None, peak
    resident set in bytes).  The file is removed."""
    def prepare():
        os.sched_setaffinity(0, set(cores))
        for which, value in limits:
            resource.setrlimit(which, (value, value))
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.Popen([program] + list(args), stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                env=environment(database, env), preexec_fn=prepare, **(user or {}))
        timer = threading.Timer(300, proc.kill)
        timer.start()
        try:
            _, status, usage = os.wait4(proc.pid, 0)
        finally:
            timer.cancel()
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        digest = None
        if os.path.exists(args[2]):
            with open(args[2], "rb") as f:
                digest = hashlib.file_digest(f, "sha256").hexdigest()
            os.remove(args[2])
        return (proc.returncode, out.read().decode("utf-8", "surrogateescape"),
                err.read().decode("utf-8", "surrogateescape"), digest, usage.ru_maxrss * 1024)


def assert_as_one_core(test, args, database, limits=(), layouts=LAYOUTS, **program):
    """Runs args on each layout under limits; the one-core run is held to the
    same limits and must succeed.  Returns the peak resident sets."""
    one = run_measured(ALL_CORES[:1], args, database, limits, **program)
    test.assertEqual(one[0], 0, one[1] + one[2])
    test.assertEqual(one[2], "")
    peaks = [one[4]]
    for cores in layouts[1:]:
        result = run_measured(cores, args, database, limits, **program)
        test.assertEqual(result[:4], one[:4], "%d cores" % len(cores))
        peaks.append(result[4])
    return peaks


def no_thread_to_be_had(test, *files):
    """The limits and program under which every thread the run asks for is
    refused: no process more for the user.  Root is not held to that limit,
    so there the run is another user's, who may read files and write into
    the test's folder."""
    # The leak check at exit needs a thread of its own.
    env = {"ASAN_OPTIONS": os.environ["ASAN_OPTIONS"] + ":detect_leaks=0"} if "ASAN_OPTIONS" in os.environ else {}
    if os.geteuid() != 0:
        return [(resource.RLIMIT_NPROC, 1)], dict(env=env)
    program, user_env, user = as_other_user(test)
    os.chmod(test.dir, 0o777)
    for path in files:
        os.chmod(path, 0o644)
    return [(resource.RLIMIT_NPROC, 1)], dict(program=program, user=user, env=dict(user_env, **env))


@unittest.skipIf(len(ALL_CORES) < 2, "one core only: every run takes the single-threaded path")
class ThreadLayouts(WorkDir):

    def assert_layouts_agree(self, args, database, out):
        """Runs args on each layout; returns the one-core (status, stdout)."""
        results = []
        for cores in LAYOUTS:
            status, stdout = run_on(cores, args, database)
            data = read_bytes(out) if os.path.exists(out) else None
            results.append((status, stdout, data))
            self.assertEqual(self.leftovers(), [])
        for cores, result in zip(LAYOUTS[1:], results[1:]):
            self.assertEqual(result, results[0], "%d cores" % len(cores))
        return results[0]

    def test_row_counts_across_block_boundaries(self):
        # Text with quotes, NULL, numbers, dates and a value cut to its
        # column, so that every row body and the cut count are exercised.
        sql = ("CREATE TABLE t (id INTEGER, name VARCHAR(6), amount NUMBER(8,2), day DATE, note TEXT);\n"
               "CREATE TABLE src AS SELECT * FROM t;\nBEGIN;\n")
        for k in range(2 * BLOCK_ROWS + 1):
            note = "NULL" if k % 7 == 0 else "'say \"%d\", then go'" % k
            name = "'%s'" % ("x" * (k % 9))
            sql += "INSERT INTO src VALUES (%d, %s, %d.%02d, '2024-%02d-%02d', %s);\n" % (
                k, name, k * 3, k % 100, k % 12 + 1, k % 28 + 1, note)
        sql += "COMMIT;\n"
        database = self.sqlite(sql)
        db_path = database[len("sqlite:"):]
        out = self.path("out")
        for rows in (0, 1, 9, 10, BLOCK_ROWS - 1, BLOCK_ROWS, BLOCK_ROWS + 1, 2 * BLOCK_ROWS + 1):
            con = sqlite3.connect(db_path)
            con.execute("DELETE FROM t")
            con.execute("INSERT INTO t SELECT * FROM src WHERE id < ?", (rows,))
            con.commit()
            con.close()
            for fmt in ("comma", "fixed", "dbase"):
                with self.subTest(rows=rows, format=fmt):
                    status, stdout, _ = self.assert_layouts_agree(["u/p", "t", out, fmt], database, out)
                    self.assertEqual(status, 0, stdout)
                    self.assertIn("%6d rows processed\n" % rows, stdout)

    def test_blocks_ended_by_their_bytes(self):
        # Rows long enough that a block ends by its size long before its
        # row count, and one value far longer than a block.
        sql = "CREATE TABLE t (id INTEGER, body TEXT);\nBEGIN;\n"
        sql += "".join("INSERT INTO t VALUES (%d, '%s');\n" % (k, chr(97 + k % 26) * (3000 + k)) for k in range(300))
        sql += "INSERT INTO t VALUES (300, '%s');\nCOMMIT;\n" % ("z" * 700000)
        database = self.sqlite(sql)
        out = self.path("out")
        for fmt in ("comma", "fixed"):
            with self.subTest(format=fmt):
                status, stdout, _ = self.assert_layouts_agree(["u/p", "t", out, fmt], database, out)
                self.assertEqual(status, 0, stdout)

    def test_damaged_page_in_mid_table(self):
        # Dates only, which FIXED and DBASE do not measure before the fetch.
        sql = "CREATE TABLE nums (i DATE, r DATE, d DATE);\nBEGIN;\n"
        sql += "".join("INSERT INTO nums VALUES (%d, %d.25, %d.5);\n" % (2400000 + k, 2400000 + k, 2460000 + k)
                       for k in range(20000))
        sql += "COMMIT;\n"
        database = self.sqlite(sql)
        damage_sqlite(database[len("sqlite:"):], from_page=60)
        out = self.path("out")
        for fmt in ("comma", "fixed", "dbase"):
            for before in (None, b"an earlier unload\n"):
                with self.subTest(format=fmt, existing=before is not None):
                    self.put_file(out, before)
                    status, stdout, data = self.assert_layouts_agree(["u/p", "nums", out, fmt], database, out)
                    self.assertEqual(status, 255, stdout)
                    # Several blocks were written before the damaged page.
                    self.assertIn("  8320 rows processed\nERROR", stdout)
                    self.assertIn("Error fetching data\n", stdout)
                    self.assertEqual(data, before)

    def test_write_failure_on_a_full_device(self):
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full")
        sql = "CREATE TABLE t (id INTEGER, note TEXT);\nBEGIN;\n"
        sql += "".join("INSERT INTO t VALUES (%d, 'note %d');\n" % (k, k) for k in range(200000))
        sql += "COMMIT;\n"
        database = self.sqlite(sql)
        for fmt in ("comma", "fixed", "dbase"):
            with self.subTest(format=fmt):
                results = [run_on(cores, ["u/p", "t", "/dev/full", fmt], database) for cores in LAYOUTS]
                self.assertNotEqual(results[0][0], 0)
                self.assertIn("Error writing output file /dev/full.\n", results[0][1])
                for result in results[1:]:
                    self.assertEqual(result, results[0])


def digest(path):
    """The file's SHA-256: a wide FIXED file need not be held to compare."""
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def assert_every_layout_agrees(test, userid, table, database, rows):
    """Each format of table, on every layout: the one-core run succeeds with
    rows rows, and every other gives its status, console text and file."""
    out = test.path("out")
    for fmt in ("comma", "fixed", "dbase"):
        with test.subTest(format=fmt):
            results = []
            for cores in LAYOUTS:
                status, stdout = run_on(cores, [userid, table, out, fmt], database)
                results.append((status, stdout, digest(out)))
            test.assertEqual(results[0][0], 0, results[0][1])
            test.assertIn("%6d rows processed\n" % rows, results[0][1])
            for result in results[1:]:
                test.assertEqual(result, results[0])


def database_descriptors(pid, path):
    """How many descriptors process pid holds open on the file at path."""
    folder = "/proc/%d/fd" % pid
    count = 0
    for fd in os.listdir(folder):
        try:
            count += os.path.samefile(os.path.join(folder, fd), path)
        except OSError:
            pass
    return count


def unload_paused(test, cores, args, database, while_paused=lambda: None, limits=(), env=None, database_path=None):
    """Runs args on cores under limits with the test pause asked for:
    while_paused() runs in the first pause, and every pause is let go.
    Returns (status, stdout, pauses taken, descriptors the run held on the
    SQLite file database_path once its first rows were counted)."""
    fifo = test.path("pause")

    def new_fifo():
        if os.path.exists(fifo):
            os.remove(fifo)
        os.mkfifo(fifo)

    def next_pause():
        """The FIFO's write end once the run waits on it; None once the run is over."""
        deadline = time.monotonic() + 120
        while proc.poll() is None:
            try:
                return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            except OSError as e:
                if e.errno != errno.ENXIO:
                    raise
            if time.monotonic() > deadline:
                raise AssertionError("the run neither paused nor ended")
            time.sleep(0.02)
        return None

    def release(fd):
        # A later pause waits on a FIFO of its own, not on this one that
        # the run may still hold open.
        new_fifo()
        os.close(fd)

    def prepare():
        os.sched_setaffinity(0, set(cores))
        for which, value in limits:
            resource.setrlimit(which, (value, value))

    new_fifo()
    with tempfile.TemporaryFile() as err:
        proc = subprocess.Popen([KESTREL] + list(args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err,
                                env=environment(database, dict(env or {}, KESTREL_TEST_PAUSE_BEFORE_ROWS=fifo)),
                                preexec_fn=prepare)
        test.addCleanup(proc.wait)
        test.addCleanup(proc.kill)
        pauses = []
        fd = next_pause()
        if fd is not None:
            pauses.append(fd)
            try:
                while_paused()
            finally:
                release(fd)

        def release_the_rest():
            while (fd := next_pause()) is not None:
                pauses.append(fd)
                release(fd)

        releaser = threading.Thread(target=release_the_rest)
        releaser.start()
        try:
            # Every connection is open from the first row to the end of the
            # run, which waits for its console text to be read.
            lines = []
            for line in proc.stdout:
                lines.append(line)
                if line.endswith(b" rows processed\n"):
                    break
            connections = database_descriptors(proc.pid, database_path) if database_path and proc.poll() is None else 0
            lines.append(proc.stdout.read())
            proc.wait(timeout=120)
        finally:
            releaser.join()
            proc.stdout.close()
        err.seek(0)
        test.assertEqual(err.read(), b"")
    return proc.returncode, b"".join(lines).decode("utf-8", "surrogateescape"), len(pauses), connections


@unittest.skipIf(len(ALL_CORES) < 2, "several connections come with two cores or more")
class SqliteConnections(WorkDir):
    """A large SQLite table is read by several connections, by ranges of its
    rowids, each holding its lock from before the first range to the end:
    the file is the one one connection writes, and no write lands between."""

    ROWS = 400000  # a database of over 16 MB

    @classmethod
    def setUpClass(cls):
        cls.shared = tempfile.mkdtemp(prefix="kestrel-sqlite-")
        cls.large = os.path.join(cls.shared, "large.sqlite")
        with sqlite3.connect(cls.large) as db:
            db.executescript(
                "CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR(30), amount NUMBER(12,2), day DATE, note TEXT);"
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d) "
                "INSERT INTO t SELECT i * 3, 'name ' || i, i * 1.25, date('2000-01-01', '+' || (i %% 9000) || ' days'),"
                " CASE WHEN i %% 5 = 0 THEN NULL ELSE printf('note %%040d', i) END FROM n;"
                # Rowids far apart, past what a signed difference holds and
                # up to the largest there is, leave most ranges empty.
                # Console text enough that the run waits for it to be read.
                "CREATE TABLE far AS SELECT * FROM t WHERE id <= 300000;"
                "INSERT INTO far (rowid, id) VALUES (9223372036854775807, 1), (-9000000000000000000, 2);"
                "CREATE TABLE keyed (k TEXT PRIMARY KEY, v TEXT) WITHOUT ROWID;"
                "INSERT INTO keyed SELECT printf('%%08d', id), name FROM t;"
                "CREATE VIEW v AS SELECT * FROM t;"
                "CREATE TABLE named (rowid TEXT, oid TEXT, _rowid_ TEXT);"
                "INSERT INTO named SELECT id, name, note FROM t;" % cls.ROWS)

    @classmethod
    def tearDownClass(cls):
        for name in os.listdir(cls.shared):
            os.remove(os.path.join(cls.shared, name))
        os.rmdir(cls.shared)

    def test_same_file_as_one_connection_and_no_write_between(self):
        def write_in_between():
            # The run's locks hold the commit off until the run is over.
            writer = sqlite3.connect(self.large, timeout=0.2)
            writer.execute("UPDATE t SET name = 'changed' WHERE id = 3")
            with self.assertRaises(sqlite3.OperationalError):
                writer.commit()
            writer.close()
        for table, fmt in (("t", "comma"), ("t", "fixed"), ("t", "dbase"), ("far", "comma")):
            with self.subTest(table=table, format=fmt):
                one, many = self.path("one"), self.path("many")
                expected = run_on(ALL_CORES[:1], ["u/p", table, one, fmt], "sqlite:" + self.large)
                self.assertEqual(expected[0], 0, expected[1])
                status, stdout, pauses, connections = unload_paused(
                    self, ALL_CORES, ["u/p", table, many, fmt], "sqlite:" + self.large, write_in_between,
                    database_path=self.large)
                self.assertEqual(pauses, 1)
                self.assertGreater(connections, 1, "the table was not read by several connections")
                self.assertEqual((status, stdout), expected)
                self.assertEqual(read_bytes(many), read_bytes(one))

    def test_tables_not_read_in_rowid_order_by_one_connection(self):
        cases = [("without rowid", self.large, "keyed"), ("view", self.large, "v"),
                 ("rowid names taken", self.large, "named")]
        for name, path, table in cases:
            with self.subTest(case=name):
                one, many = self.path("one"), self.path("many")
                expected = run_on(ALL_CORES[:1], ["u/p", table, one], "sqlite:" + path)
                self.assertEqual(expected[0], 0, expected[1])
                status, stdout, _, connections = unload_paused(self, ALL_CORES, ["u/p", table, many], "sqlite:" + path,
                                                               database_path=path)
                self.assertEqual(connections, 1)
                self.assertEqual((status, stdout), expected)
                self.assertEqual(read_bytes(many), read_bytes(one))


@unittest.skipIf(len(ALL_CORES) < 2, "several connections come with two cores or more")
class SqliteOneFile(WorkDir):
    """Every connection of a run reads the file its first connection holds
    locked, whatever the database's name leads to once that lock is taken,
    and the test pause comes once, before the table is split."""

    ROWS = 250000  # a database of over 16 MB: read in parts

    @classmethod
    def setUpClass(cls):
        cls.shared = tempfile.mkdtemp(prefix="kestrel-sqlite-")
        cls.old, cls.new = os.path.join(cls.shared, "old.sqlite"), os.path.join(cls.shared, "new.sqlite")
        for path, text in ((cls.old, "old"), (cls.new, "new")):
            with sqlite3.connect(path) as db:
                db.executescript(
                    "CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR(30), day DATE, note TEXT);"
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d) "
                    "INSERT INTO t SELECT i, '%s ' || i, date('2000-01-01', '+' || (i %% 9000) || ' days'),"
                    " printf('%s %%040d', i) FROM n;"
                    # One letter a row takes more room in the local file than
                    # in FILE: a small file size limit fills the one only.
                    "CREATE TABLE flags (f CHAR(1));"
                    "INSERT INTO flags SELECT substr(name, 1, 1) FROM t;" % (cls.ROWS, text, text))
            assert os.path.getsize(path) >= 16 * MIB

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.shared)

    def test_parts_read_the_file_the_first_connection_holds(self):
        # The first connection has its lock on the old file when another is
        # renamed over its name: the other connections, opened by that name
        # later, must not read the new one.
        live = self.path("live.sqlite")
        for fmt in ("comma", "fixed", "dbase"):
            one = self.path("one")
            expected = run_on(ALL_CORES[:1], ["u/p", "t", one, fmt], "sqlite:" + self.old)
            self.assertEqual(expected[0], 0, expected[1])
            for cores in LAYOUTS[1:]:
                with self.subTest(format=fmt, cores=len(cores)):
                    shutil.copyfile(self.old, live)
                    incoming = self.path("incoming.sqlite")
                    shutil.copyfile(self.new, incoming)
                    many = self.path("many")
                    status, stdout, pauses, _ = unload_paused(self, cores, ["u/p", "t", many, fmt], "sqlite:" + live,
                                                              lambda: os.rename(incoming, live))
                    self.assertEqual(pauses, 1)
                    self.assertEqual((status, stdout), expected)
                    self.assertEqual(read_bytes(many), read_bytes(one))

    def test_pause_once_when_the_local_file_fills(self):
        # The file size limit fills the local file long before FILE: the
        # rows are read again from the start, and the pause is not taken
        # again, in one connection or in several.
        limit = 1 * MIB
        for fmt in ("fixed", "dbase"):
            one = self.path("one")
            expected = run_on(ALL_CORES[:1], ["u/p", "flags", one, fmt], "sqlite:" + self.old)
            self.assertEqual(expected[0], 0, expected[1])
            self.assertLess(os.path.getsize(one), limit)
            for cores in (ALL_CORES[:1], ALL_CORES):
                with self.subTest(format=fmt, cores=len(cores)):
                    many = self.path("many")
                    status, stdout, pauses, connections = unload_paused(
                        self, cores, ["u/p", "flags", many, fmt], "sqlite:" + self.old,
                        limits=[(resource.RLIMIT_FSIZE, limit)], database_path=self.old)
                    self.assertEqual(pauses, 1)
                    self.assertEqual(connections > 1, len(cores) > 1, "several connections on every core only")
                    self.assertEqual((status, stdout), expected)
                    self.assertEqual(read_bytes(many), read_bytes(one))


@unittest.skipIf(len(ALL_CORES) < 2, "one core only: every run takes the single-threaded path")
class ThreadLimits(WorkDir):
    """Memory stays bounded however long the values, and a thread or memory
    that cannot be had means fewer threads: the run on every core gives what
    one core gives, with nothing on stderr."""

    def test_long_fixed_values_take_bounded_memory(self):
        # Every FIXED row is as wide as the longest value: 1,000 rows with one
        # 1 MB value are a gigabyte of text, which must not be held at once.
        database = self.sqlite(
            "CREATE TABLE t (id INTEGER, body TEXT);"
            "WITH RECURSIVE c(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM c WHERE k < 999) "
            "INSERT INTO t SELECT k, CASE WHEN k = 500 THEN replace(printf('%*s', 1048576, ''), ' ', 'm') "
            "ELSE 'v' || k END FROM c;", "one_mb.sqlite")
        args = ["u/p", "t", self.path("out"), "fixed"]
        peaks = assert_as_one_core(self, args, database)
        if not SANITIZED:  # a sanitizer's memory is no measure, nor its address space
            for cores, peak in zip(LAYOUTS, peaks):
                self.assertLess(peak, 64 * MIB, "%d cores" % len(cores))
            assert_as_one_core(self, args, database, [(resource.RLIMIT_AS, 100000 * 1024)])

    @unittest.skipIf(SANITIZED, "a sanitizer's memory is no measure, nor its address space")
    def test_values_longer_than_a_block_go_alone(self):
        # One core holds such a value once (the library lends it to the row);
        # no other thread keeps a copy of it, however many rows and cores,
        # and threads that would leave no room for it are not started.
        value = 100 * 1000 * 1000
        database = self.sqlite(
            "CREATE TABLE t (id INTEGER, body TEXT);"
            "WITH RECURSIVE c(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM c WHERE k < 2) "
            "INSERT INTO t SELECT k, replace(printf('%%*s', %d - k, ''), ' ', char(97 + k)) FROM c;" % value,
            "long.sqlite")
        args = ["u/p", "t", self.path("out"), "fixed"]
        peaks = assert_as_one_core(self, args, database)
        for cores, peak in zip(LAYOUTS[1:], peaks[1:]):
            self.assertLess(peak, peaks[0] + 16 * MIB, "%d cores" % len(cores))
        assert_as_one_core(self, args, database, [(resource.RLIMIT_AS, 3 * value)])

    def mixed_table(self):
        sql = "CREATE TABLE t (id INTEGER, name VARCHAR(12), amount NUMBER(8,2), day DATE, note TEXT);\nBEGIN;\n"
        sql += "".join("INSERT INTO t VALUES (%d, 'n%d', %d.25, '2024-03-%02d', %s);\n" % (
            k, k, k, k % 28 + 1, "NULL" if k % 5 == 0 else "'note \"%d\"'" % k) for k in range(3 * BLOCK_ROWS + 7))
        return self.sqlite(sql + "COMMIT;\n")

    @unittest.skipIf(SANITIZED, "a sanitizer's shadow memory takes more than the limit")
    def test_address_space_limits(self):
        database = self.mixed_table()
        for kib in (100000, 50000):
            for fmt in ("comma", "fixed", "dbase"):
                with self.subTest(limit=kib, format=fmt):
                    assert_as_one_core(self, ["u/p", "t", self.path("out"), fmt], database,
                                       [(resource.RLIMIT_AS, kib * 1024)])

    def test_no_thread_to_be_had(self):
        database = self.mixed_table()
        limits, program = no_thread_to_be_had(self, database[len("sqlite:"):])
        for fmt in ("comma", "fixed", "dbase"):
            with self.subTest(format=fmt):
                assert_as_one_core(self, ["u/p", "t", self.path("out"), fmt], database, limits, **program)


def assert_pause_once_before_the_rows(test, userid, table, targets, run_sql):
    """A change made in the test pause is not seen, through each of targets
    ((name, database, environment)), whether the rows are measured first or
    not: the widths and the rows come from the view taken before it, which
    is taken once.  table: (id, name) of 2,000 rows."""
    change = "UPDATE %s SET name = 'a name as long as it may be, forty bytes' WHERE id = 7;" \
             " INSERT INTO %s VALUES (2001, 'late')" % (table, table)
    undo = "UPDATE %s SET name = 'name 7' WHERE id = 7; DELETE FROM %s WHERE id = 2001" % (table, table)
    for through, database, env in targets:
        for fmt in ("comma", "fixed"):
            with test.subTest(through=through, format=fmt):
                one, many = test.path("one"), test.path("many")
                expected = run_on(ALL_CORES[:1], [userid, table, one, fmt], database, env)
                test.assertEqual(expected[0], 0, expected[1])
                status, stdout, pauses, _ = unload_paused(test, ALL_CORES, [userid, table, many, fmt], database,
                                                          lambda: run_sql(change), env=env)
                run_sql(undo)
                test.assertEqual(pauses, 1)
                test.assertEqual((status, stdout), expected)
                test.assertEqual(read_bytes(many), read_bytes(one))


@unittest.skipIf(len(ALL_CORES) < 2, "one core only: every run takes the single-threaded path")
class PostgresThreadLayouts(PostgresDir):
    """The native backend reads ahead with a core to spare: the same rows,
    in the same order, in every layout.  (Stopping the server in mid-table
    is tested in test_postgresql, which runs in both layouts.)"""

    def test_layouts_agree(self):
        table = self.pg_table(unique_name("layouts"), (
            "CREATE TABLE {name} AS SELECT g AS id, repeat('q\"', g % 5) || g AS name, (g * 1.25)::numeric(12,2) AS amount, "
            "CASE WHEN g % 3 = 0 THEN NULL ELSE date '2020-01-01' + g END AS day, "
            "decode(lpad(to_hex(g), 8, '0'), 'hex') AS raw, g / 7.0::float8 AS ratio "
            "FROM generate_series(1, 2501) g"))
        database = "postgresql:host=%s port=%s dbname=%s" % (self.pg["host"], self.pg["port"], self.pg["database"])
        userid = "%s/%s" % (self.pg["user"], self.pg["password"])
        assert_every_layout_agrees(self, userid, table, database, 2501)

    def test_pause_once_before_the_rows(self):
        table = self.pg_table(unique_name("paused"), (
            "CREATE TABLE {name} AS SELECT g AS id, ('name ' || g)::varchar(40) AS name FROM generate_series(1, 2000) g"))
        native = "postgresql:host=%s port=%s dbname=%s" % (self.pg["host"], self.pg["port"], self.pg["database"])
        assert_pause_once_before_the_rows(
            self, "%s/%s" % (self.pg["user"], self.pg["password"]), table,
            [("native", native, None), ("odbc", "odbc:kestrel_test", None)], lambda sql: psql(self.pg, sql))


@unittest.skipIf(len(ALL_CORES) < 2, "one core only: every run takes the single-threaded path")
class MariaThreadLayouts(MariaDir):
    """The native backend reads ahead, and FIXED and DBASE read the rows once
    into a local file to measure them: the same rows in every layout, from
    an engine with transactions and from one without."""

    def test_layouts_agree(self):
        database = "mariadb:host=%s port=%s database=%s" % (self.maria["host"], self.maria["port"],
                                                           self.maria["database"])
        userid = "%s/%s" % (self.maria["user"], self.maria["password"])
        for engine in ("InnoDB", "MyISAM"):
            table = self.maria_table(unique_name("layouts"), (
                "CREATE TABLE {name} (id INT, name VARCHAR(40), amount DECIMAL(12,2), day DATE, raw VARBINARY(8),"
                " note TEXT) ENGINE=%s; INSERT INTO {name} SELECT seq, CONCAT(REPEAT('q\"', seq %% 5), seq),"
                " seq * 1.25, IF(seq %% 3 = 0, NULL, DATE_ADD('2020-01-01', INTERVAL seq DAY)), UNHEX(LPAD(HEX(seq), 8, '0')),"
                " IF(seq = 1200, REPEAT('n', 250), CONCAT('note ', seq)) FROM seq_1_to_2501" % engine))
            with self.subTest(engine=engine):
                assert_every_layout_agrees(self, userid, table, database, 2501)

    def test_pause_once_before_the_rows(self):
        table = self.maria_table(unique_name("paused"), (
            "CREATE TABLE {name} (id INT, name VARCHAR(40)) ENGINE=InnoDB;"
            " INSERT INTO {name} SELECT seq, CONCAT('name ', seq) FROM seq_1_to_2000"))
        native = "mariadb:host=%s port=%s database=%s" % (self.maria["host"], self.maria["port"], self.maria["database"])
        assert_pause_once_before_the_rows(
            self, "%s/%s" % (self.maria["user"], self.maria["password"]), table,
            [("native", native, None), ("odbc", "odbc:kestrel_maria", maria_odbc_env(self.maria))],
            lambda sql: maria_sql(self.maria, sql))


@unittest.skipIf(len(ALL_CORES) < 2, "one core: one session")
class PostgresSessions(PostgresDir):
    """A large table read by several sessions on one exported snapshot, by
    ranges of blocks, delivered in the order of the blocks."""

    def setUp(self):
        super().setUp()
        self.table = self.pg_table(unique_name("sessions"), (
            "CREATE TABLE {name} AS SELECT g AS id, 'name ' || g AS name, (g * 1.5)::numeric(12,2) AS amount, "
            "date '2000-01-01' + g % 9000 AS day FROM generate_series(1, 300000) g"))
        self.database = "postgresql:host=%s port=%s dbname=%s" % (self.pg["host"], self.pg["port"], self.pg["database"])
        self.userid = "%s/%s" % (self.pg["user"], self.pg["password"])

    def unload_watching_sessions(self, out, fmt="comma", userid=None, env=None, unload=None):
        """Unloads on every core (or by unload(), returning (status, stdout));
        returns (status, stdout, whether the table was read by ranges of
        blocks, the way several sessions read it).  The server counts the
        rows each statement gave, so the answer does not hang on catching
        the sessions at work."""
        before = self.rows_read_by_ranges()
        if unload is None:
            status, stdout = run_on(ALL_CORES, [userid or self.userid, self.table, out, fmt], self.database, env)
        else:
            status, stdout = unload()
        return status, stdout, self.rows_read_by_ranges() > before

    def rows_read_by_ranges(self):
        # The sessions also run their range statement once over no rows
        # before they decide: only rows read tell that the ranges were read.
        return int(psql(self.pg, "SELECT coalesce(sum(rows), 0) FROM pg_stat_statements"
                                 " WHERE query LIKE '%%.%s WHERE ctid >=%%'" % self.table).strip())

    def unload_paused(self, out, while_paused, env=None):
        """Unloads on every core, paused after the statement is prepared
        and before the rows are sent for while while_paused() runs; returns
        (status, stdout)."""
        fifo = self.path("pause")
        if os.path.exists(fifo):
            os.remove(fifo)
        os.mkfifo(fifo)
        proc = start([self.userid, self.table, out], self.database, dict(env or {}, KESTREL_TEST_PAUSE_BEFORE_ROWS=fifo),
                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        with open(fifo, "w"):  # open once the run waits there
            while_paused()
        stdout, _ = proc.communicate(timeout=120)
        return proc.returncode, stdout.decode("utf-8", "surrogateescape")

    def test_ddl_queued_behind_the_run(self):
        # The DDL waits for the run's lock; sessions that queued behind it
        # would wait for ever, and the run for them.
        one, many = self.path("one"), self.path("many")
        expected = run_on(ALL_CORES[:1], [self.userid, self.table, one], self.database)
        queued = ("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'"
                  " AND query LIKE 'ALTER TABLE %s %%'" % self.table)
        ddl = []

        def queue_the_ddl():
            ddl.append(subprocess.Popen(
                [os.path.join(self.pg["bin"], "psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", self.pg["host"],
                 "-p", self.pg["port"], "-U", self.pg["user"], "-d", self.pg["database"],
                 "-c", "ALTER TABLE %s ADD COLUMN extra integer" % self.table],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=dict(os.environ, PGPASSWORD=self.pg["password"])))
            self.addCleanup(ddl[0].wait)
            self.addCleanup(ddl[0].kill)
            wait_until(lambda: psql(self.pg, queued).strip() == "1", "the ALTER waiting for the run's lock")

        status, stdout = self.unload_paused(many, queue_the_ddl)
        self.assertEqual((status, stdout), expected)
        self.assertEqual(read_bytes(many), read_bytes(one))
        self.assertEqual(ddl[0].wait(timeout=60), 0)

    def test_table_found_again_by_name_is_another(self):
        # After the statement is prepared, the search path finds a table of
        # the same name in a schema made since: the run must still read the
        # one prepared, in several sessions (the large table) or in one (a
        # small one, read ahead).
        small = self.pg_table(unique_name("small"), "CREATE TABLE {name} AS SELECT * FROM %s WHERE id <= 50" % self.table)
        ahead, elsewhere = unique_name("ahead"), unique_name("elsewhere")
        for schema in (ahead, elsewhere):
            self.addCleanup(psql, self.pg, "DROP SCHEMA IF EXISTS %s CASCADE" % schema)
        psql(self.pg, "CREATE SCHEMA %s" % elsewhere)
        env = {"PGOPTIONS": "-c search_path=%s,public" % ahead}
        for name, several in ((self.table, True), (small, False)):
            with self.subTest(table=name):
                psql(self.pg, "CREATE TABLE %s.%s AS SELECT * FROM %s WHERE id %% 3 = 0" % (elsewhere, name, name))
                one, many = self.path("one"), self.path("many")
                expected = run_on(ALL_CORES[:1], [self.userid, name, one], self.database, env)
                self.assertEqual(expected[0], 0, expected[1])

                def swap():
                    psql(self.pg, "CREATE SCHEMA %s; ALTER TABLE %s.%s SET SCHEMA %s" % (ahead, elsewhere, name, ahead))

                self.table = name
                status, stdout, split = self.unload_watching_sessions(
                    many, unload=lambda: self.unload_paused(many, swap, env))
                psql(self.pg, "DROP SCHEMA %s CASCADE" % ahead)
                self.assertEqual((status, stdout), expected)
                self.assertEqual(split, several)
                self.assertEqual(read_bytes(many), read_bytes(one))

    def test_idle_sessions_outlive_the_server_idle_timeout(self):
        # A slow reader of FILE leaves the sessions idle in their
        # transactions, past the server's limit: on one core too, where the
        # one session idles once its last rows are in the socket's buffers.
        env = {"PGOPTIONS": "-c idle_in_transaction_session_timeout=3s"}
        one = self.path("one")
        expected = run_on(ALL_CORES[:1], [self.userid, self.table, one], self.database, env)
        self.assertEqual(expected[0], 0, expected[1])
        for cores in (ALL_CORES, ALL_CORES[:1]):
            with self.subTest(cores=len(cores)):
                fifo = self.path("fifo%d" % len(cores))
                os.mkfifo(fifo)
                got = []

                def read_slowly():
                    with open(fifo, "rb") as f:
                        got.append(f.read(65536))
                        time.sleep(5)
                        got.append(f.read())

                reader = threading.Thread(target=read_slowly)
                reader.start()
                try:
                    status, stdout, split = self.unload_watching_sessions(
                        fifo, env=env, unload=lambda: run_on(cores, [self.userid, self.table, fifo], self.database, env))
                finally:
                    # A run that failed before it opened FILE leaves the reader
                    # waiting for a writer: one that opens and closes lets it go.
                    if reader.is_alive():
                        try:
                            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
                        except OSError:
                            pass
                    reader.join()
                self.assertEqual((status, stdout), expected)
                self.assertEqual(split, len(cores) > 1, "several sessions on every core, one on one")
                self.assertEqual(b"".join(got), read_bytes(one))

    def test_role_with_column_privileges_only(self):
        # SELECT on every column makes SELECT * work, but not ctid.
        role, password = "kc" + secrets.token_hex(3), secrets.token_hex(6)
        psql(self.pg, "CREATE ROLE %s LOGIN PASSWORD '%s'; GRANT SELECT (id, name, amount, day) ON %s TO %s"
             % (role, password, self.table, role))
        self.addCleanup(psql, self.pg, "REVOKE ALL ON %s FROM %s; DROP ROLE %s" % (self.table, role, role))
        userid = "%s/%s" % (role, password)
        one, many = self.path("one"), self.path("many")
        expected = run_on(ALL_CORES[:1], [userid, self.table, one], self.database)
        self.assertEqual(expected[0], 0, expected[1])
        status, stdout, split = self.unload_watching_sessions(many, userid=userid)
        self.assertEqual((status, stdout), expected)
        self.assertFalse(split)
        self.assertEqual(read_bytes(many), read_bytes(one))

    def test_failed_run_does_not_wait_for_a_stalled_session(self):
        # The first range holds far more than the output buffer, so the
        # write to a full device fails in it; the second range, read by a
        # session of its own from the start, stalls the server for a minute
        # on its first row.  The run must end without waiting for it.
        name = self.pg_table(unique_name("stall"), (
            "CREATE TABLE {name} (id integer, body text); ALTER TABLE {name} ALTER body SET STORAGE EXTERNAL; "
            "INSERT INTO {name} SELECT g, repeat('v', 50000) FROM generate_series(1, 300) g; "
            "INSERT INTO {name} SELECT g, 'short' FROM generate_series(301, 200000) g"))
        stalled = psql(self.pg, "SELECT min(id) FROM %s WHERE ctid >= '(%d,0)' AND ctid < '(%d,0)'"
                       % (name, RANGE_BLOCKS, 2 * RANGE_BLOCKS)).strip()
        function = name + "_stall"
        self.addCleanup(psql, self.pg, "DROP FUNCTION IF EXISTS %s CASCADE" % function)
        psql(self.pg, "CREATE FUNCTION %s(id integer) RETURNS boolean LANGUAGE plpgsql AS $$ BEGIN "
             "IF id = %s THEN PERFORM pg_sleep(60); END IF; RETURN true; END $$; "
             "ALTER TABLE %s ENABLE ROW LEVEL SECURITY; ALTER TABLE %s FORCE ROW LEVEL SECURITY; "
             "CREATE POLICY stall ON %s USING (%s(id))" % (function, stalled, name, name, name, function))
        results = []
        for cores in (ALL_CORES[:1], ALL_CORES):
            began = time.monotonic()
            results.append(run_on(cores, [self.userid, name, "/dev/full"], self.database))
            self.assertLess(time.monotonic() - began, 30, "%d cores" % len(cores))
        self.assertNotEqual(results[0][0], 0)
        self.assertIn("Error writing output file /dev/full.\n", results[0][1])
        self.assertEqual(results[1], results[0])

    def test_same_file_as_one_session(self):
        for fmt in ("comma", "fixed", "dbase"):
            with self.subTest(format=fmt):
                one, many = self.path("one"), self.path("many")
                expected = run_on(ALL_CORES[:1], [self.userid, self.table, one, fmt], self.database)
                status, stdout, split = self.unload_watching_sessions(many, fmt)
                self.assertEqual((status, stdout), expected)
                self.assertTrue(split, "the table was not read by several sessions")
                self.assertEqual(read_bytes(many), read_bytes(one))

    @unittest.skipIf(SANITIZED, "the order is the server's, not the threads': 40 MB is long under a sanitizer")
    def test_one_session_reads_from_the_first_block(self):
        # A table past a quarter of the server's buffers is scanned in step
        # with other scans of it, and an interrupted scan leaves its place
        # behind for the next plain one to start at.
        table = self.pg_table(unique_name("synced"), (
            "CREATE TABLE {name} AS SELECT g AS id, repeat('t', 200) AS v FROM generate_series(1, 200000) g"))
        psql(self.pg, "SELECT count(*) FROM (SELECT * FROM %s LIMIT 60000) s" % table)
        one, many = self.path("one"), self.path("many")
        expected = run_on(ALL_CORES[:1], [self.userid, table, one], self.database)
        self.assertEqual(run_on(ALL_CORES, [self.userid, table, many], self.database), expected)
        self.assertEqual(read_bytes(one), read_bytes(many))

    def test_tables_that_cannot_be_split_are_read_in_one_session(self):
        # Partitioned tables and parents of children: test_parallel_postgresql.
        view = self.pg_table(unique_name("whole"), "CREATE VIEW {name} AS SELECT * FROM %s" % self.table)
        self.addCleanup(psql, self.pg, "DROP VIEW IF EXISTS %s" % view)
        for name in (view,):
            with self.subTest(table=name):
                one, many = self.path("one"), self.path("many")
                self.table = name
                expected = run_on(ALL_CORES[:1], [self.userid, name, one], self.database)
                status, stdout, split = self.unload_watching_sessions(many)
                self.assertEqual((status, stdout), expected)
                self.assertFalse(split)
                self.assertEqual(read_bytes(many), read_bytes(one))

    def test_values_longer_than_a_block(self):
        # Such a row goes from its session's thread straight into the row
        # the program fetches, between the blocks of the rows around it.
        psql(self.pg, "UPDATE %s SET name = repeat('L', 300000 + id) WHERE id %% 40000 = 0" % self.table)
        one, many = self.path("one"), self.path("many")
        expected = run_on(ALL_CORES[:1], [self.userid, self.table, one], self.database)
        status, stdout, split = self.unload_watching_sessions(many)
        self.assertEqual((status, stdout), expected)
        self.assertTrue(split, "the table was not read by several sessions")
        self.assertEqual(read_bytes(many), read_bytes(one))

    def test_fewer_sessions_where_threads_or_memory_run_short(self):
        cases = [("no thread",) + tuple(no_thread_to_be_had(self))]
        if not SANITIZED:
            cases.append(("address space", [(resource.RLIMIT_AS, 100000 * 1024)], {}))
        for name, limits, program in cases:
            for fmt in ("comma", "dbase"):
                with self.subTest(limit=name, format=fmt):
                    assert_as_one_core(self, [self.userid, self.table, self.path("out"), fmt], self.database,
                                       limits, layouts=[ALL_CORES[:1], ALL_CORES], **program)

    def test_snapshot_holds_while_the_table_is_updated(self):
        # The updates move rows to other blocks and leave every value as
        # it was: each row must come exactly once, as it was before.
        one, many = self.path("one"), self.path("many")
        status, _ = run_on(ALL_CORES[:1], [self.userid, self.table, one], self.database)
        self.assertEqual(status, 0)
        updates = "".join("UPDATE %s SET id = id WHERE id %% 40 = %d;\n" % (self.table, k % 40) for k in range(400))
        updater = subprocess.Popen(
            [os.path.join(self.pg["bin"], "psql"), "-X", "-q", "-h", self.pg["host"], "-p", self.pg["port"],
             "-U", self.pg["user"], "-d", self.pg["database"]],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=dict(os.environ, PGPASSWORD=self.pg["password"]))
        try:
            updater.stdin.write(updates.encode())
            updater.stdin.flush()
            time.sleep(0.2)  # the updates are under way
            status, stdout, split = self.unload_watching_sessions(many)
        finally:
            updater.stdin.close()
            updater.kill()
            updater.wait()
        self.assertEqual(status, 0, stdout)
        self.assertIn("300000 rows processed\n", stdout)
        self.assertTrue(split, "the table was not read by several sessions")
        with open(one, "rb") as f:
            before = f.read().splitlines()
        with open(many, "rb") as f:
            during = f.read().splitlines()
        self.assertEqual(during[0], before[0])
        self.assertEqual(sorted(during[1:]), sorted(before[1:]))


if __name__ == "__main__":
    unittest.main()
