"""Every thread layout writes what one core writes: the same file, the same
console text, the same exit status, on success and on failure.  The layout
follows the CPU affinity the program is started with."""

import os
import sqlite3
import subprocess
import threading
import time
import unittest

from kestrel_e2e import (KESTREL, PostgresDir, WorkDir, damage_sqlite, environment, psql, read_bytes,
                         unique_name)

ALL_CORES = sorted(os.sched_getaffinity(0))
# One core: the single-threaded path; two: SQLite reads ahead; three: one
# formatting worker as well, and two PostgreSQL sessions; every core: the
# most workers and sessions the program starts.
LAYOUTS = [cores for cores in (ALL_CORES[:1], ALL_CORES[:2], ALL_CORES[:3]) if len(cores) < len(ALL_CORES)] + [ALL_CORES]
BLOCK_ROWS = 1000  # rows in a formatted block (kBlockRows)


def run_on(cores, args, database):
    proc = subprocess.run([KESTREL] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=environment(database), timeout=120,
                          preexec_fn=lambda: os.sched_setaffinity(0, set(cores)))
    return proc.returncode, proc.stdout.decode("utf-8", "surrogateescape")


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
        out = self.path("out")
        for fmt in ("comma", "fixed", "dbase"):
            with self.subTest(format=fmt):
                results = []
                for cores in LAYOUTS:
                    status, stdout = run_on(cores, [userid, table, out, fmt], database)
                    results.append((status, stdout, read_bytes(out)))
                self.assertEqual(results[0][0], 0, results[0][1])
                self.assertIn("  2501 rows processed\n", results[0][1])
                for result in results[1:]:
                    self.assertEqual(result, results[0])


@unittest.skipIf(len(ALL_CORES) < 3, "fewer than three cores: one session")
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

    def unload_watching_sessions(self, out, fmt="comma"):
        """Unloads on every core; returns (status, stdout, whether a range
        query of several sessions was seen while it ran)."""
        seen = []
        stop = threading.Event()

        def watch():
            while not stop.is_set():
                rows = psql(self.pg, "SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%%FROM %s WHERE ctid >=%%'"
                            " AND pid <> pg_backend_pid()" % self.table)
                seen.append(int(rows.strip() or 0))
                time.sleep(0.01)

        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            status, stdout = run_on(ALL_CORES, [self.userid, self.table, out, fmt], self.database)
        finally:
            stop.set()
            watcher.join()
        return status, stdout, max(seen, default=0) > 1

    def test_same_file_as_one_session(self):
        for fmt in ("comma", "fixed", "dbase"):
            with self.subTest(format=fmt):
                one, many = self.path("one"), self.path("many")
                expected = run_on(ALL_CORES[:1], [self.userid, self.table, one, fmt], self.database)
                status, stdout, split = self.unload_watching_sessions(many, fmt)
                self.assertEqual((status, stdout), expected)
                self.assertTrue(split, "the table was not read by several sessions")
                self.assertEqual(read_bytes(many), read_bytes(one))

    def test_tables_that_cannot_be_split_are_read_in_one_session(self):
        view = self.pg_table(unique_name("whole"), "CREATE VIEW {name} AS SELECT * FROM %s" % self.table)
        self.addCleanup(psql, self.pg, "DROP VIEW IF EXISTS %s" % view)
        parted = self.pg_table(unique_name("parted"), (
            "CREATE TABLE {name} (id integer, name text) PARTITION BY RANGE (id); "
            "CREATE TABLE {name}_all PARTITION OF {name} FOR VALUES FROM (0) TO (1000000); "
            "INSERT INTO {name} SELECT id, name FROM %s" % self.table))
        for name in (view, parted):
            with self.subTest(table=name):
                one, many = self.path("one"), self.path("many")
                self.table = name
                expected = run_on(ALL_CORES[:1], [self.userid, name, one], self.database)
                status, stdout, split = self.unload_watching_sessions(many)
                self.assertEqual((status, stdout), expected)
                self.assertFalse(split)
                self.assertEqual(read_bytes(many), read_bytes(one))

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
