"""The widths and the rows come from one view of the table on a server.
MariaDB's engines without transactions (MyISAM) have no snapshot: natively
the rows are read once into a local file and measured there; through ODBC
the table is read under a read lock, or, where the user may take none, read
once and measured from that read.  A PostgreSQL role that may read a
table's columns but not its ctid is read in one session, never failed with
an aborted transaction."""

import os
import subprocess
import time
import unittest

from kestrel_e2e import (BANNER, MariaDir, PostgresDir, maria_odbc_env, maria_sql, progress, psql, read_bytes,
                         start, unique_name)

ROWS = 50000  # 5,000 progress lines: more than a pipe holds
LONG = "x" * 150


class MyisamUnderOneView(MariaDir):
    def setUp(self):
        super().setUp()
        self.table = self.maria_table(unique_name("myisam"), """
            CREATE TABLE {name} (k integer, t text) ENGINE=MyISAM;
            INSERT INTO {name} SELECT seq, 'abcde' FROM seq_1_to_%d""" % ROWS)

    def database(self):
        m = self.maria
        return "mariadb:host=%s port=%s database=%s" % (m["host"], m["port"], m["database"])

    def expected(self, rows):
        width = max(len(t) for _, t in rows)
        return b"".join(b"%-12d%-*s\n" % (k, width, t.encode()) for k, t in rows)

    def insert_state(self):
        return maria_sql(self.maria, "SELECT STATE FROM information_schema.PROCESSLIST WHERE INFO LIKE"
                                     " 'INSERT INTO %s %%'" % self.table).strip()

    def test_row_inserted_mid_run_waits(self):
        # Natively the rows are all in the local file before the first is
        # written, so the insert goes ahead; through ODBC it waits for the
        # run's lock.  Either way the file is the table as it was.
        for database, env, waits in ((self.database(), None, False),
                                     ("odbc:kestrel_maria", maria_odbc_env(self.maria), True)):
            with self.subTest(database=database):
                self.check_insert_waits(database, env, waits)

    def check_insert_waits(self, database, env, waits):
        userid = "%s/%s" % (self.maria["user"], self.maria["password"])
        proc = start(["USERID=" + userid, "TABLE=" + self.table, "FILE=out", "FORMAT=FIXED", "HEADER=no"],
                     database=database, env=env, cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        self.addCleanup(proc.stdout.close)
        self.wait_for_first_progress(proc)
        m = self.maria
        insert = subprocess.Popen(
            ["mariadb", "--no-defaults", "-h", m["host"], "-P", m["port"], "-u", m["user"], m["database"], "-e",
             "INSERT INTO %s VALUES (0, '%s')" % (self.table, LONG)],
            env=dict(os.environ, MYSQL_PWD=m["password"]), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: insert.poll() is None and (insert.kill(), insert.wait()))
        # The insert either waits for the run's lock, or (without one) is done.
        end = time.monotonic() + 60
        while insert.poll() is None and self.insert_state() != "Waiting for table level lock":
            self.assertLess(time.monotonic(), end, "the insert neither waited nor ended")
            time.sleep(0.01)
        if waits:
            self.assertIsNone(insert.poll(), "the insert went ahead while the run read the table")
        else:
            self.assertEqual(insert.wait(timeout=60), 0)
        rest = proc.stdout.read()
        self.assertEqual(proc.wait(timeout=120), 0)
        self.assertTrue(rest.decode().endswith(progress(ROWS - ROWS % 10, ROWS)), rest[-200:])
        self.assertEqual(read_bytes(self.path("out")), self.expected([(k, "abcde") for k in range(1, ROWS + 1)]))
        self.assertEqual(insert.wait(timeout=60), 0)
        maria_sql(self.maria, "DELETE FROM %s WHERE k = 0" % self.table)

    def test_user_without_lock_privilege(self):
        # Read once, measured from what was read: the long value has room.
        maria_sql(self.maria, "INSERT INTO %s VALUES (0, '%s')" % (self.table, LONG))
        user = unique_name("nolock")
        maria_sql(self.maria, "CREATE USER '%s'@'127.0.0.1' IDENTIFIED BY 'p'; GRANT SELECT ON %s TO '%s'@'127.0.0.1'"
                  % (user, self.table, user))
        self.addCleanup(maria_sql, self.maria, "DROP USER '%s'@'127.0.0.1'" % user)
        proc = start(["USERID=%s/p" % user, "TABLE=" + self.table, "FILE=out", "FORMAT=FIXED", "HEADER=no"],
                     database=self.database(), cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        out, _ = proc.communicate(timeout=120)
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(out.decode(), BANNER + "Unloading data\n" + progress(*range(10, ROWS + 2, 10), ROWS + 1))
        rows = [(k, "abcde") for k in range(1, ROWS + 1)] + [(0, LONG)]
        self.assertEqual(sorted(read_bytes(self.path("out")).splitlines(keepends=True)),
                         sorted(self.expected(rows).splitlines(keepends=True)))


    def test_floats_exact_without_the_lock(self):
        # Read once into memory, the floats are read as exactly as without it.
        table = self.maria_table(unique_name("myfloat"), """
            CREATE TABLE {name} (k integer, t varchar(10), f float) ENGINE=MyISAM;
            INSERT INTO {name} (k, f) VALUES (1, 16777216), (2, 123456.789)""")
        user = unique_name("nolock")
        maria_sql(self.maria, "CREATE USER '%s'@'127.0.0.1' IDENTIFIED BY 'p'; GRANT SELECT ON %s TO '%s'@'127.0.0.1'"
                  % (user, table, user))
        self.addCleanup(maria_sql, self.maria, "DROP USER '%s'@'127.0.0.1'" % user)
        proc = start(["USERID=%s/p" % user, "TABLE=" + table, "FILE=out", "FORMAT=FIXED"],
                     database=self.database(), cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        out, _ = proc.communicate(timeout=120)
        self.assertEqual((proc.returncode, out.decode()), (0, BANNER + "Unloading data\n" + progress(2)))
        self.assertEqual(sorted(line.split()[-1] for line in read_bytes(self.path("out")).decode().splitlines()),
                         ["123456.79", "16777216"])


class ColumnsWithoutCtid(PostgresDir):
    def test_read_in_one_session(self):
        if len(os.sched_getaffinity(0)) < 2:
            self.skipTest("several sessions come with two cores or more")
        table = self.pg_table(unique_name("cols"), """
            CREATE TABLE {name} (k integer, t char(100));
            INSERT INTO {name} SELECT g, 'row ' || g FROM generate_series(1, 100000) g""")
        role = unique_name("colrole")
        psql(self.pg, "CREATE ROLE %s LOGIN PASSWORD 'p'; GRANT SELECT (k, t) ON %s TO %s" % (role, table, role))
        self.addCleanup(psql, self.pg, "REVOKE ALL ON %s FROM %s; DROP ROLE %s" % (table, role, role))
        pg = self.pg
        proc = start(["USERID=%s/p" % role, "TABLE=" + table, "FILE=out", "FORMAT=COMMA", "HEADER=no"],
                     database="postgresql:host=%s port=%s dbname=%s" % (pg["host"], pg["port"], pg["database"]),
                     cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        out, _ = proc.communicate(timeout=120)
        self.assertEqual(proc.returncode, 0)
        self.assertTrue(out.decode().endswith(progress(100000, 100000)), out[-200:])
        self.assertEqual(read_bytes(self.path("out")).count(b"\n"), 100000)


if __name__ == "__main__":
    unittest.main()
