"""A large InnoDB table is read natively by several connections, each by
ranges of its clustered key, every one in a snapshot begun while one lock
kept the table's writers out: each format writes what one connection on one
core writes.  A table that cannot be shown to split so is read by one
connection, with no word of it."""

import errno
import os
import random
import re
import secrets
import subprocess
import threading
import unittest

from kestrel_e2e import KESTREL, MariaDir, dbf_records, environment, maria_sql, read_bytes, unique_name
from test_threads import ALL_CORES, LAYOUTS, run_on, wait_until

FORMATS = ("comma", "fixed", "dbase")
PARTS = min(len(ALL_CORES), 8)  # connections the run reads a table by on every core
ROWS = 60000  # enough ranges (of 3,000 rows, 16 at least) for four connections
SMALL = 40000  # too few, but enough progress lines to fill the console's pipe


@unittest.skipIf(len(ALL_CORES) < 2, "several connections come with two cores or more")
class MariaConnections(MariaDir):

    def setUp(self):
        super().setUp()
        self.database = "mariadb:host=%s port=%s database=%s" % (self.maria["host"], self.maria["port"],
                                                                self.maria["database"])
        # A login of the test's own, whose connections it alone sees at the
        # server; and one without LOCK TABLES.
        self.user = self.new_user("SELECT, LOCK TABLES")

    def new_user(self, privileges):
        user = "k" + secrets.token_hex(3)
        maria_sql(self.maria, "CREATE USER '%s'@'127.0.0.1' IDENTIFIED BY 'p'; GRANT %s ON %s.* TO '%s'@'127.0.0.1'"
                  % (user, privileges, self.maria["database"], user))
        self.addCleanup(maria_sql, self.maria, "DROP USER '%s'@'127.0.0.1'" % user)
        return user

    def connections(self, user):
        """{id: id of its last statement} of the user's connections but the
        one asking."""
        proc = subprocess.run(
            ["mariadb", "--no-defaults", "--batch", "--skip-column-names", "-h", self.maria["host"], "-P",
             self.maria["port"], "-u", user, "-e",
             "SELECT ID, QUERY_ID FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID()"],
            stdin=subprocess.DEVNULL, capture_output=True, env=dict(os.environ, MYSQL_PWD="p"), timeout=60, check=True)
        return dict(tuple(map(int, line.split())) for line in proc.stdout.decode().splitlines())

    def unload_watched(self, table, fmt, user, while_paused=lambda: None):
        """Unloads table on every core as user, paused once its view is taken
        (while_paused() runs then).  Its console is read only once every
        connection the run had at the pause has run a statement after it or
        is gone: the progress lines of its rows fill the pipe long before the
        end, and the run closes its connections only at its end, so none of
        them can end first.  None was cut off (the server logs those).
        Returns (status, stdout, file, how many of those connections read)."""
        fifo, out = self.path("pause"), self.path("many")
        if os.path.exists(fifo):
            os.remove(fifo)
        os.mkfifo(fifo)
        proc = subprocess.Popen([KESTREL, "%s/p" % user, table, out, fmt], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=environment(self.database, dict(KESTREL_TEST_PAUSE_BEFORE_ROWS=fifo)),
                                preexec_fn=lambda: os.sched_setaffinity(0, set(ALL_CORES)))
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)

        def paused():
            try:
                return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            except OSError as e:
                if e.errno != errno.ENXIO:
                    raise
                return None

        pause = []
        wait_until(lambda: pause.append(paused()) or pause[-1] is not None or proc.poll() is not None,
                   "the pause or the end of the run")
        read = set()
        if pause[-1] is not None:
            at_pause = self.connections(user)
            try:
                while_paused()
            finally:
                os.close(pause[-1])

            def all_read_or_gone():
                now = self.connections(user)
                read.clear()
                read.update(c for c, q in at_pause.items() if now.get(c, q) > q)
                return all(c in read or c not in now for c in at_pause)

            wait_until(all_read_or_gone, "a statement after the pause on every connection")
        stdout, stderr = proc.communicate(timeout=120)
        self.assertEqual(stderr, b"")
        self.assertIsNotNone(pause[-1], "the run did not pause")
        wait_until(lambda: not set(at_pause) & set(self.connections(user)), "the end of the run's connections")
        self.assertEqual(self.cut_off(at_pause), set())
        return proc.returncode, stdout.decode("utf-8", "surrogateescape"), read_bytes(out), len(read)

    def cut_off(self, connections):
        """Those of the connections, each gone, that the server logged as
        aborted: ended by the client without a word."""
        log = os.path.join(self.maria["dir"], "server.log")
        if not os.path.exists(log):
            return set()
        with open(log, errors="replace") as f:
            aborted = {int(m.group(1)) for m in re.finditer(r"\] Aborted connection (\d+) ", f.read())}
        return aborted & set(connections)

    def assert_read_as_one_core(self, table, connections, user=None):
        """Each format on every core gives the one-core run's status, console
        text and file, read by that many connections, each of which read."""
        user = user or self.user
        for fmt in FORMATS:
            with self.subTest(table=table, format=fmt):
                one = self.path("one")
                expected = run_on(ALL_CORES[:1], ["%s/p" % user, table, one, fmt], self.database)
                self.assertEqual(expected[0], 0, expected[1])
                status, stdout, data, seen = self.unload_watched(table, fmt, user)
                self.assertEqual((status, stdout), expected)
                self.assertEqual(data, read_bytes(one))
                self.assertEqual(seen, connections)

    def table(self, prefix, sql):
        return self.maria_table(unique_name(prefix), sql)

    def test_tables_read_in_parts(self):
        # Rows stored out of key order, negative keys, a FLOAT read exactly,
        # text that needs quoting, NULLs; a composite key split on its first
        # column and ordered by the whole key; a table clustered by its first
        # unique NOT NULL index, its BIGINT UNSIGNED values near the top.
        cases = {
            "integer key": (
                "CREATE TABLE {name} (id INT PRIMARY KEY, name VARCHAR(40), amount DECIMAL(12,2), ratio FLOAT,"
                " day DATE, raw VARBINARY(4)) ENGINE=InnoDB;"
                " INSERT INTO {name} SELECT CAST((seq * 7919) %% %d AS SIGNED) - 1000, CONCAT(REPEAT('q\"', seq %% 3), seq), seq * 1.25,"
                " seq / 7, IF(seq %% 5 = 0, NULL, DATE_ADD('2020-01-01', INTERVAL seq %% 900 DAY)), UNHEX(HEX(seq))"
                " FROM seq_1_to_%d" % (ROWS, ROWS)),
            "composite key": (
                "CREATE TABLE {name} (a SMALLINT NOT NULL, b VARCHAR(12) NOT NULL, v INT, PRIMARY KEY (a, b))"
                " ENGINE=InnoDB; INSERT INTO {name} SELECT seq %% 700, CONCAT('b', (seq * 31) %% 997, '-', seq), seq"
                " FROM seq_1_to_%d" % ROWS),
            "unique not null": (
                "CREATE TABLE {name} (note VARCHAR(20), k BIGINT UNSIGNED NOT NULL, v INT, UNIQUE KEY (v),"
                " UNIQUE KEY (k)) ENGINE=InnoDB; INSERT INTO {name} SELECT CONCAT('n', seq),"
                " 18446744073709551615 - (seq * 104729) %% 1000003, %d - seq FROM seq_1_to_%d" % (ROWS, ROWS)),
        }
        for name, sql in cases.items():
            with self.subTest(case=name):
                self.assert_read_as_one_core(self.table("split", sql), PARTS)

    def test_every_layout_as_one_core(self):
        table = self.table("layouts", "CREATE TABLE {name} (id BIGINT PRIMARY KEY, name VARCHAR(30)) ENGINE=InnoDB;"
                                      " INSERT INTO {name} SELECT seq * 3, CONCAT('name ', seq) FROM seq_1_to_%d" % ROWS)
        for fmt in FORMATS:
            with self.subTest(format=fmt):
                results = []
                for cores in LAYOUTS:
                    status, stdout = run_on(cores, ["%s/p" % self.user, table, self.path("out"), fmt], self.database)
                    results.append((status, stdout, read_bytes(self.path("out"))))
                self.assertEqual(results[0][0], 0, results[0][1])
                for result in results[1:]:
                    self.assertEqual(result, results[0])

    def test_tables_read_by_one_connection(self):
        rows = "SELECT seq, (seq * 7919) %% 100003, CONCAT('v', seq) FROM seq_1_to_%d" % ROWS
        cases = {
            "no key": "CREATE TABLE {name} (id INT, a INT, v VARCHAR(12)) ENGINE=InnoDB; INSERT INTO {name} " + rows,
            # Scanned in the order of a, not of the primary key.
            "covering secondary index": "CREATE TABLE {name} (id INT PRIMARY KEY, a INT, KEY (a)) ENGINE=InnoDB;"
                                        " INSERT INTO {name} " + rows.replace(", CONCAT('v', seq)", ""),
            "text key": "CREATE TABLE {name} (id VARCHAR(12) PRIMARY KEY, a INT, v VARCHAR(12)) ENGINE=InnoDB;"
                        " INSERT INTO {name} " + rows,
            "descending key": "CREATE TABLE {name} (id INT, a INT, v VARCHAR(12), PRIMARY KEY (id DESC))"
                              " ENGINE=InnoDB; INSERT INTO {name} " + rows,
            "partitioned": "CREATE TABLE {name} (id INT PRIMARY KEY, a INT, v VARCHAR(12)) ENGINE=InnoDB"
                           " PARTITION BY HASH (id) PARTITIONS 3; INSERT INTO {name} " + rows,
            "MyISAM": "CREATE TABLE {name} (id INT PRIMARY KEY, a INT, v VARCHAR(12)) ENGINE=MyISAM;"
                      " INSERT INTO {name} " + rows,
            "small": "CREATE TABLE {name} (id INT PRIMARY KEY, a INT, v VARCHAR(12)) ENGINE=InnoDB;"
                     " INSERT INTO {name} " + rows.replace(str(ROWS), str(SMALL)),
            "few first values": "CREATE TABLE {name} (id TINYINT, a INT, v VARCHAR(12), PRIMARY KEY (id, a))"
                                " ENGINE=InnoDB; INSERT INTO {name} SELECT seq %% 3, seq, CONCAT('v', seq)"
                                " FROM seq_1_to_%d" % ROWS,
        }
        for name, sql in cases.items():
            with self.subTest(case=name):
                self.assert_read_as_one_core(self.table("whole", sql), 1)
        base = self.table("base", "CREATE TABLE {name} (id INT PRIMARY KEY, a INT, v VARCHAR(12)) ENGINE=InnoDB;"
                                  " INSERT INTO {name} " + rows)
        view = unique_name("view")
        maria_sql(self.maria, "CREATE VIEW %s AS SELECT * FROM %s" % (view, base))
        self.addCleanup(maria_sql, self.maria, "DROP VIEW IF EXISTS %s" % view)
        with self.subTest(case="view"):
            self.assert_read_as_one_core(view, 1)
        with self.subTest(case="no LOCK TABLES privilege"):
            self.assert_read_as_one_core(base, 1, user=self.new_user("SELECT"))

    def test_one_view_while_amounts_move(self):
        # Transfers between accounts keep the total; a run that read any two
        # connections' ranges in views a transfer lies between would not.
        table = self.table("balances", "CREATE TABLE {name} (id INT PRIMARY KEY, amount BIGINT) ENGINE=InnoDB;"
                                       " INSERT INTO {name} SELECT seq, 1000 FROM seq_1_to_%d" % ROWS)
        total = 1000 * ROWS
        chance = random.Random(7)

        def transfers(count, first):
            # Each writer between accounts of its own half: the two never
            # wait for each other's rows.
            script = []
            for _ in range(count):
                a, b = chance.randint(first, first + ROWS // 2 - 1), chance.randint(first, first + ROWS // 2 - 1)
                amount = chance.randint(1, 500)
                script.append("START TRANSACTION; UPDATE %s SET amount = amount - %d WHERE id = %d;"
                              " UPDATE %s SET amount = amount + %d WHERE id = %d; COMMIT;"
                              % (table, amount, a, table, amount, b))
            return "\n".join(script) + "\n"

        def start_writer():
            # From the pause on, once every view is taken: a writer busy while
            # the lock is asked for may keep it off past its second, and the
            # run then reads in one connection, as it should.
            writer = subprocess.Popen(
                ["mariadb", "--no-defaults", "-h", self.maria["host"], "-P", self.maria["port"], "-u",
                 self.maria["user"], self.maria["database"]], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL, env=dict(os.environ, MYSQL_PWD=self.maria["password"]))
            feeder = threading.Thread(target=lambda: self.feed(writer, transfers(20000, ROWS // 2 + 1)))
            feeder.start()
            writers.append((writer, feeder))
            maria_sql(self.maria, transfers(200, 1))

        writers = []
        try:
            for fmt in FORMATS:
                with self.subTest(format=fmt):
                    status, stdout, data, seen = self.unload_watched(table, fmt, self.user, start_writer)
                    self.assertEqual(status, 0, stdout)
                    self.assertIn("%6d rows processed\n" % ROWS, stdout)
                    self.assertEqual(seen, PARTS)
                    accounts = self.accounts(fmt, data)
                    self.assertEqual(sorted(accounts), list(range(1, ROWS + 1)))
                    self.assertEqual(sum(accounts.values()), total)
                while writers:
                    writer, feeder = writers.pop()
                    writer.kill()
                    writer.wait()
                    feeder.join()
        finally:
            for writer, feeder in writers:
                writer.kill()
                writer.wait()
                feeder.join()

    @staticmethod
    def feed(writer, script):
        try:
            writer.stdin.write(script.encode())
            writer.stdin.close()
        except (BrokenPipeError, ValueError):
            pass  # killed once the runs are over

    def accounts(self, fmt, data):
        """{id: amount} of a file of the balances."""
        if fmt == "dbase":
            path = self.path("balances.dbf")
            with open(path, "wb") as f:
                f.write(data)
            return {int(i): int(a) for i, a in dbf_records(path)}
        lines = data.decode().splitlines()
        if fmt == "comma":
            self.assertEqual(lines[0], "id,amount")
            lines = [line.replace(",", " ") for line in lines[1:]]
        pairs = [line.split() for line in lines]
        return {int(i): int(a) for i, a in pairs}


if __name__ == "__main__":
    unittest.main()
