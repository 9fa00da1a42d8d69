"""A partitioned table, of any depth, and a parent of inheritance children
are read by several PostgreSQL sessions leaf by leaf, on one snapshot, in
the order one session's plan reads the leaves: every layout gives the bytes
of one core.  Where a leaf read on its own could give other rows than the
parent gives of it, one session reads, without a word."""

import csv
import os
import random
import secrets
import subprocess
import tempfile
import threading
import unittest

from kestrel_e2e import PostgresDir, dbffile_records, psql, read_bytes, start, unique_name
from test_threads import ALL_CORES, LAYOUTS, digest, run_on, unload_paused, wait_until

# Ten rows a block or so: many blocks, and so many ranges, from few rows.
SPARSE = "WITH (fillfactor = 10)"

# A policy's filter makes a parallel plan cheap, and its workers' rows come
# in no fixed order: one session's own file is then not one file.
ONE_PROCESS = {"PGOPTIONS": "-c max_parallel_workers_per_gather=0"}

# name: (SQL making {name} and its leaves, rows).  The leaves are made in
# another order than the plan reads them, so that only the plan gives it.
TREES = {
    "range": ("""
        CREATE TABLE {name} (id integer, name text, amount numeric(12,2), day date) PARTITION BY RANGE (id);
        CREATE TABLE {name}_dropped (id integer, gone text, name text, amount numeric(12,2), day date) %(s)s;
        ALTER TABLE {name}_dropped DROP COLUMN gone;
        ALTER TABLE {name} ATTACH PARTITION {name}_dropped FOR VALUES FROM (30000) TO (MAXVALUE);
        CREATE TABLE {name}_turned (day date, amount numeric(12,2), name text, id integer) %(s)s;
        ALTER TABLE {name} ATTACH PARTITION {name}_turned FOR VALUES FROM (20000) TO (30000);
        CREATE TABLE {name}_empty PARTITION OF {name} FOR VALUES FROM (10000) TO (20000);
        CREATE TABLE {name}_low PARTITION OF {name} FOR VALUES FROM (MINVALUE) TO (10000) %(s)s;
        INSERT INTO {name} SELECT g, repeat('q"', g %% 3) || g, g * 1.25,
            CASE WHEN g %% 4 = 0 THEN NULL ELSE date '2000-01-01' + g %% 9000 END
            FROM generate_series(1, 40000) g WHERE g < 10000 OR g >= 20000;
        """, 30000),
    "list with a default": ("""
        CREATE TABLE {name} (id integer, region text, note varchar(30)) PARTITION BY LIST (region);
        CREATE TABLE {name}_other PARTITION OF {name} DEFAULT %(s)s;
        CREATE TABLE {name}_north PARTITION OF {name} FOR VALUES IN ('north') %(s)s;
        CREATE TABLE {name}_south PARTITION OF {name} FOR VALUES IN ('south', 'east') %(s)s;
        INSERT INTO {name} SELECT g, (ARRAY['north', 'south', 'east', 'west', NULL])[g %% 5 + 1],
            CASE WHEN g %% 7 = 0 THEN NULL ELSE 'note ' || g END FROM generate_series(1, 30000) g;
        """, 30000),
    "two levels": ("""
        CREATE TABLE {name} (id integer, kind text, v bytea) PARTITION BY RANGE (id);
        CREATE TABLE {name}_top PARTITION OF {name} FOR VALUES FROM (15000) TO (MAXVALUE) PARTITION BY LIST (kind);
        CREATE TABLE {name}_top_rest PARTITION OF {name}_top DEFAULT %(s)s;
        CREATE TABLE {name}_top_a PARTITION OF {name}_top FOR VALUES IN ('a') %(s)s;
        CREATE TABLE {name}_bottom PARTITION OF {name} FOR VALUES FROM (MINVALUE) TO (15000) %(s)s;
        INSERT INTO {name} SELECT g, CASE WHEN g %% 3 = 0 THEN 'a' ELSE 'b' || g %% 5 END,
            decode(lpad(to_hex(g), 8, '0'), 'hex') FROM generate_series(1, 30000) g;
        """, 30000),
    "inheritance": ("""
        CREATE TABLE {name} (id integer, name varchar(40), day date) %(s)s;
        CREATE TABLE {name}_adopted (note text, day date, name varchar(40), id integer) %(s)s;
        ALTER TABLE {name}_adopted INHERIT {name};
        CREATE TABLE {name}_kid (extra integer) INHERITS ({name}) %(s)s;
        INSERT INTO {name}_kid SELECT g, 'kid ' || g, date '1990-01-01' + g, -g FROM generate_series(1, 10000) g;
        INSERT INTO {name} SELECT g, 'own ' || g, date '2020-01-01' + g %% 500 FROM generate_series(1, 10000) g;
        INSERT INTO {name}_adopted SELECT 'note ' || g, NULL, 'adopted ' || g, g FROM generate_series(1, 10000) g;
        """, 30000),
}


@unittest.skipIf(len(ALL_CORES) < 2, "one core: one session")
class PostgresLeaves(PostgresDir):

    def setUp(self):
        super().setUp()
        self.database = "postgresql:host=%s port=%s dbname=%s" % (self.pg["host"], self.pg["port"], self.pg["database"])
        self.userid = "%s/%s" % (self.pg["user"], self.pg["password"])

    def tree(self, prefix, sql):
        """Makes a tree by sql (naming the table {name}); it is dropped with
        every leaf when the test ends.  Returns the name."""
        name = self.pg_table(unique_name(prefix), sql % {"s": SPARSE})
        self.addCleanup(psql, self.pg, "DROP TABLE IF EXISTS %s CASCADE" % name)
        return name

    def rows_read_by_leaf_ranges(self, name):
        # Every leaf's statement names it FROM ONLY; the sessions also run it
        # once over no rows before they decide, so only rows read tell.
        return int(psql(self.pg, "SELECT coalesce(sum(rows), 0) FROM pg_stat_statements"
                                 " WHERE query LIKE '%% FROM ONLY %%.%s%% WHERE ctid >=%%'" % name).strip())

    def assert_as_one_session(self, name, rows, split, userid=None, env=None, layouts=LAYOUTS, formats=None):
        """Each format of name on each layout gives the one-core run's status,
        console text and file; the leaves were read by ranges (by several
        sessions) or not, as split says."""
        out = self.path("out")
        for fmt in formats or ("comma", "fixed", "dbase"):
            with self.subTest(format=fmt):
                args = [userid or self.userid, name, out, fmt]
                one = run_on(layouts[0], args, self.database, env) + (digest(out),)
                self.assertEqual((one[0], one[1].endswith("%6d rows processed\n" % rows)), (0, True), one[1][-500:])
                before = self.rows_read_by_leaf_ranges(name)
                for cores in layouts[1:]:
                    result = run_on(cores, args, self.database, env) + (digest(out),)
                    self.assertEqual(result[0], one[0], result[1][-500:])
                    self.assertTrue(result == one, "%d cores: another file or console text" % len(cores))
                read = self.rows_read_by_leaf_ranges(name) - before
                if split:
                    self.assertGreater(read, 0, "the leaves were not read by ranges")
                else:
                    self.assertEqual(read, 0, "the leaves were read apart")

    def test_trees_read_leaf_by_leaf(self):
        for case, (sql, rows) in TREES.items():
            with self.subTest(tree=case):
                self.assert_as_one_session(self.tree("tree", sql), rows, split=True)

    def test_several_sessions_read_the_leaves(self):
        # The run writes into a FIFO that is read no further until the
        # sessions are seen: far more rows than the run holds in memory, so
        # every session is still there, its last statement a leaf's.
        name = self.tree("seen", """
            CREATE TABLE {name} (id integer, name text) PARTITION BY LIST ((id %% 3));
            CREATE TABLE {name}_2 PARTITION OF {name} FOR VALUES IN (2);
            CREATE TABLE {name}_1 PARTITION OF {name} FOR VALUES IN (1);
            CREATE TABLE {name}_0 PARTITION OF {name} FOR VALUES IN (0);
            INSERT INTO {name} SELECT g, 'name ' || g FROM generate_series(1, 300000) g;
            """)
        one, fifo = self.path("one"), self.path("fifo")
        expected = run_on(ALL_CORES[:1], [self.userid, name, one], self.database)
        self.assertEqual(expected[0], 0, expected[1][-500:])
        os.mkfifo(fifo)
        sessions = ("SELECT count(DISTINCT pid) FROM pg_stat_activity WHERE datname = current_database()"
                    " AND query LIKE 'COPY (SELECT %% FROM ONLY %%.%s_%% WHERE ctid >=%%'" % name)
        with tempfile.TemporaryFile() as console:
            proc = start([self.userid, name, fifo], self.database, stdin=subprocess.DEVNULL, stdout=console,
                         stderr=subprocess.PIPE)
            self.addCleanup(proc.wait)
            self.addCleanup(proc.kill)
            with open(fifo, "rb", buffering=0) as f:
                got = [f.read(4096)]
                wait_until(lambda: int(psql(self.pg, sessions)) >= 2, "several sessions reading the leaves")
                got.append(f.readall())
            _, stderr = proc.communicate(timeout=120)
            console.seek(0)
            self.assertEqual((proc.returncode, console.read().decode(), stderr), (expected[0], expected[1], b""))
        self.assertEqual(b"".join(got), read_bytes(one))

    def test_one_session_where_a_leaf_alone_could_differ(self):
        # Each fixture would give other rows than the parent's if its leaves
        # were read on their own: only one session gives the parent's.
        sql, rows = TREES["range"]
        role, password = "kl" + secrets.token_hex(3), secrets.token_hex(6)
        cases = {
            "security on the parent": ("ALTER TABLE {name} ENABLE ROW LEVEL SECURITY; ALTER TABLE {name} FORCE ROW"
                                       " LEVEL SECURITY; CREATE POLICY odd ON {name} USING (id %% 2 = 1)", 15000),
            "security on a leaf": ("ALTER TABLE {name}_turned ENABLE ROW LEVEL SECURITY; ALTER TABLE {name}_turned"
                                   " FORCE ROW LEVEL SECURITY; CREATE POLICY none ON {name}_turned USING (false)", rows),
            "a leaf the role may not read": ("GRANT SELECT ON {name}, {name}_low, {name}_empty, {name}_dropped TO %s"
                                             % role, rows),
        }
        psql(self.pg, "CREATE ROLE %s LOGIN PASSWORD '%s'" % (role, password))
        # After the tables, and their grants with them, are gone.
        self.addCleanup(psql, self.pg, "DROP ROLE %s" % role)
        for case, (change, seen) in cases.items():
            with self.subTest(case=case):
                name = self.tree("alone", sql + change + ";")
                userid = "%s/%s" % (role, password) if "role" in case else None
                self.assert_as_one_session(name, seen, split=False, userid=userid, env=ONE_PROCESS,
                                           layouts=[ALL_CORES[:1], ALL_CORES])

    def test_one_session_for_a_plan_not_of_whole_scans(self):
        # A parallel plan that no worker runs: the leader reads the leaves
        # alone, in an order of its own.
        name = self.tree("parallel", TREES["list with a default"][0])
        env = {"PGOPTIONS": "-c parallel_setup_cost=0 -c parallel_tuple_cost=0 -c min_parallel_table_scan_size=0"
                            " -c max_parallel_workers=0"}
        plan = psql(self.pg, "SET parallel_setup_cost = 0; SET parallel_tuple_cost = 0;"
                             " SET min_parallel_table_scan_size = 0; EXPLAIN SELECT * FROM %s" % name)
        self.assertIn("Gather", plan)
        self.assertIn("Parallel Append", plan)
        self.assert_as_one_session(name, 30000, split=False, env=env, layouts=[ALL_CORES[:1], ALL_CORES])

    def test_leaves_no_session_may_read(self):
        # A foreign leaf is read through its server by the one session; a
        # temporary leaf of another session is in no plan of the run's.
        name = self.tree("outside", TREES["inheritance"][0])
        try:
            psql(self.pg, "CREATE EXTENSION IF NOT EXISTS postgres_fdw")
            fdw = True
        except RuntimeError:
            fdw = False
            with self.subTest(leaf="foreign"):
                self.skipTest("postgres_fdw is not installed in the database, and the role may not install it")
        if fdw:
            server = unique_name("loop")
            psql(self.pg, "CREATE SERVER %s FOREIGN DATA WRAPPER postgres_fdw OPTIONS (host '%s', port '%s', dbname '%s');"
                          " CREATE USER MAPPING FOR CURRENT_USER SERVER %s OPTIONS (user '%s', password '%s');"
                          " CREATE TABLE %s_far_rows AS SELECT g AS id, 'far ' || g AS name, NULL::date AS day"
                          " FROM generate_series(1, 500) g;"
                          " CREATE FOREIGN TABLE %s_far () INHERITS (%s) SERVER %s OPTIONS (table_name '%s_far_rows')"
                          % (server, self.pg["host"], self.pg["port"], self.pg["database"], server, self.pg["user"],
                             self.pg["password"], name, name, name, server, name))
            self.addCleanup(psql, self.pg, "DROP SERVER IF EXISTS %s CASCADE; DROP TABLE IF EXISTS %s_far_rows"
                            % (server, name))
            with self.subTest(leaf="foreign"):
                self.assert_as_one_session(name, 30500, split=False, layouts=[ALL_CORES[:1], ALL_CORES])
            psql(self.pg, "DROP FOREIGN TABLE %s_far" % name)
        holder = subprocess.Popen(
            [os.path.join(self.pg["bin"], "psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", self.pg["host"],
             "-p", self.pg["port"], "-U", self.pg["user"], "-d", self.pg["database"]],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=dict(os.environ, PGPASSWORD=self.pg["password"]))
        self.addCleanup(holder.wait)
        self.addCleanup(holder.stdin.close)
        holder.stdin.write(("CREATE TEMPORARY TABLE %s_mine () INHERITS (%s);"
                            " INSERT INTO %s_mine SELECT g, 'mine', NULL FROM generate_series(1, 500) g;\n"
                            % (name, name, name)).encode())
        holder.stdin.flush()
        wait_until(lambda: psql(self.pg, "SELECT count(*) FROM pg_inherits WHERE inhparent = '%s'::regclass" % name)
                   .strip() == "3", "the temporary leaf")
        with self.subTest(leaf="temporary, of another session"):
            self.assert_as_one_session(name, 30000, split=True, layouts=[ALL_CORES[:1], ALL_CORES])

    def test_one_view_under_moves_across_leaves(self):
        # Balances with a known total; a writer moves amounts between
        # accounts and accounts between leaves in short transactions, while
        # the run is paused with its view taken and on through its reading.
        accounts, start = 30000, 100
        name = self.tree("balances", """
            CREATE TABLE {name} (amount integer, id integer, branch text) PARTITION BY LIST (branch);
            CREATE TABLE {name}_a PARTITION OF {name} FOR VALUES IN ('a') %(s)s;
            CREATE TABLE {name}_b PARTITION OF {name} FOR VALUES IN ('b') %(s)s;
            CREATE TABLE {name}_c PARTITION OF {name} FOR VALUES IN ('c') %(s)s;
            CREATE TABLE {name}_d PARTITION OF {name} DEFAULT %(s)s;
            INSERT INTO {name} SELECT 100, g, (ARRAY['a', 'b', 'c', 'd'])[g %% 4 + 1]
                FROM generate_series(1, 30000) g;
            CREATE TABLE {name}_moves (n serial);
            """)
        self.addCleanup(psql, self.pg, "DROP TABLE IF EXISTS %s_moves" % name)
        moves = "SELECT count(*) FROM %s_moves" % name
        out = self.path("out")
        for fmt in ("comma", "fixed", "dbase"):
            for cores in LAYOUTS:
                with self.subTest(format=fmt, cores=len(cores)):
                    writer = Mover(self.pg, name, accounts, seed=len(cores) * 10 + len(fmt))
                    self.addCleanup(writer.stop)

                    def while_paused():
                        base = int(psql(self.pg, moves))
                        wait_until(lambda: int(psql(self.pg, moves)) >= base + 50, "the writer's commits")

                    before = self.rows_read_by_leaf_ranges(name)
                    status, stdout, _, _ = unload_paused(self, cores, [self.userid, name, out, fmt], self.database,
                                                         while_paused)
                    writer.stop()
                    self.assertEqual((status, stdout.endswith("%6d rows processed\n" % accounts)), (0, True), stdout[-500:])
                    count, total = file_amounts(out, fmt)
                    self.assertEqual((count, total), (accounts, accounts * start))
                    read = self.rows_read_by_leaf_ranges(name) - before
                    self.assertEqual(read > 0, len(cores) > 1, "read by ranges")
                    self.assertEqual(writer.failure, None)
        self.assertEqual(psql(self.pg, "SELECT count(*), sum(amount) FROM %s" % name).strip(),
                         "%d|%d" % (accounts, accounts * start))


class Mover:
    """A writer moving amounts between random accounts (a fixed seed), the
    receiving one to another leaf, a short transaction each, counted in
    TABLE_moves; runs until stop().  Each transaction is sent once the one
    before it is done, so none is left queued at the end."""

    def __init__(self, pg, table, accounts, seed):
        self.failure = None
        self.stopping = threading.Event()
        self.proc = subprocess.Popen(
            [os.path.join(pg["bin"], "psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", pg["host"], "-p", pg["port"],
             "-U", pg["user"], "-d", pg["database"]],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=dict(os.environ, PGPASSWORD=pg["password"]))
        self.thread = threading.Thread(target=self.write, args=(table, accounts, random.Random(seed)))
        self.thread.start()

    def write(self, table, accounts, rng):
        try:
            while not self.stopping.is_set():
                giver, taker = rng.sample(range(1, accounts + 1), 2)
                amount, branch = rng.randint(1, 50), rng.choice("abcd")
                self.proc.stdin.write((
                    "BEGIN; UPDATE {t} SET amount = amount - {x} WHERE id = {g};"
                    " UPDATE {t} SET amount = amount + {x}, branch = '{b}' WHERE id = {k};"
                    " INSERT INTO {t}_moves DEFAULT VALUES; COMMIT;\n\\echo done\n").format(
                        t=table, x=amount, g=giver, k=taker, b=branch).encode())
                self.proc.stdin.flush()
                if self.proc.stdout.readline() != b"done\n":
                    return  # psql stopped: stop() tells why
        except BrokenPipeError:
            pass

    def stop(self):
        if self.proc.poll() is not None and not self.thread.is_alive():
            return
        self.stopping.set()
        self.thread.join()
        self.proc.stdin.close()
        err = self.proc.stderr.read()
        self.proc.stdout.close()
        self.proc.stderr.close()
        if self.proc.wait() != 0:
            self.failure = err.decode(errors="replace")


def file_amounts(path, fmt):
    """(rows, sum of the amounts) of a file of (amount, id, branch), read
    by Python's csv, by FIXED's first column of 12, by dbffile."""
    if fmt == "dbase":
        _, records = dbffile_records(path)
        amounts = [int(r[0]) for r in records]
    elif fmt == "comma":
        with open(path, newline="") as f:
            amounts = [int(r[0]) for r in list(csv.reader(f))[1:]]
    else:
        with open(path) as f:
            amounts = [int(line[:12]) for line in f]
    return len(amounts), sum(amounts)


if __name__ == "__main__":
    unittest.main()
