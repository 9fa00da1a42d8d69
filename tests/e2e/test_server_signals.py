"""A run on a server ends by SIGPIPE like any other when its reader goes
away: MariaDB's client library (and the ODBC driver built on it) sets
SIGPIPE to ignored while it connects, and the program puts its own
disposition back.  The run is held mid-table on a console pipe that the
test does not read, so every signal lands in mid-table without timing."""

import os
import signal
import subprocess
import unittest

from kestrel_e2e import (WorkDir, maria_odbc_env, maria_settings, maria_sql, pg_settings, psql, start,
                         unique_name)

ROWS = 100000  # 10,000 progress lines, several times what a pipe holds
OLD = b"an earlier unload\n"


class ServerRuns(WorkDir):
    """A WorkDir with a table of ROWS rows on every test server there is,
    reached by every way the program reaches it: self.targets is
    {name: (userid, database, environment)}."""

    def setUp(self):
        super().setUp()
        self.table = unique_name("sig")
        self.targets = {}
        pg, maria = pg_settings(), maria_settings()
        for name, settings in (("PG", pg), ("MARIA", maria)):
            if settings is None and os.environ.get("KESTREL_REQUIRE_" + name) == "1":
                self.fail("KESTREL_REQUIRE_%s=1, but no test server is set" % name)
        if pg:
            psql(pg, "DROP TABLE IF EXISTS {0}; CREATE TABLE {0} (k integer, t varchar(20));"
                     " INSERT INTO {0} SELECT g, 'row ' || g FROM generate_series(1, {1}) g".format(self.table, ROWS))
            self.addCleanup(psql, pg, "DROP TABLE IF EXISTS " + self.table)
            userid = "%s/%s" % (pg["user"], pg["password"])
            self.targets["postgresql"] = (userid, "postgresql:host=%s port=%s dbname=%s" % (
                pg["host"], pg["port"], pg["database"]), {})
            if os.environ.get("ODBCSYSINI"):
                self.targets["odbc postgresql"] = (userid, "odbc:Driver=PostgreSQL Unicode;Server=%s;Port=%s;"
                                                   "Database=%s" % (pg["host"], pg["port"], pg["database"]), {})
        if maria:
            maria_sql(maria, "DROP TABLE IF EXISTS {0}; CREATE TABLE {0} (k integer, t varchar(20));"
                             " INSERT INTO {0} SELECT seq, CONCAT('row ', seq) FROM seq_1_to_{1}".format(self.table, ROWS))
            self.addCleanup(maria_sql, maria, "DROP TABLE IF EXISTS " + self.table)
            userid = "%s/%s" % (maria["user"], maria["password"])
            self.targets["mariadb"] = (userid, "mariadb:host=%s port=%s database=%s" % (
                maria["host"], maria["port"], maria["database"]), {})
            self.targets["odbc mariadb"] = (userid, "odbc:Driver=MariaDB Unicode;Server=%s;Port=%s;Database=%s" % (
                maria["host"], maria["port"], maria["database"]), maria_odbc_env(maria))
        if not self.targets:
            self.skipTest("no test server")

    def start_run(self, target, file_name, preexec_fn=None, fmt="FIXED"):
        userid, database, env = self.targets[target]
        proc = start(["USERID=" + userid, "TABLE=" + self.table, "FILE=" + file_name, "FORMAT=" + fmt],
                     database=database, env=env, cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                     stdin=subprocess.DEVNULL, preexec_fn=preexec_fn)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        self.addCleanup(proc.stdout.close)
        return proc

    def start_held(self, target, file_name, preexec_fn=None, fmt="FIXED"):
        """Starts a run on target and returns it once it is in mid-table."""
        proc = self.start_run(target, file_name, preexec_fn, fmt)
        self.wait_for_first_progress(proc)
        return proc


def signals_at_default():
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)


class ReaderGone(ServerRuns):
    def test_reader_of_the_rows_gone(self):
        # kestrel ... FILE=/dev/stdout | head -3
        for target in self.targets:
            with self.subTest(target=target):
                proc = self.start_run(target, "/dev/stdout", signals_at_default)
                for _ in range(3):
                    proc.stdout.readline()
                proc.stdout.close()
                self.assertEqual(proc.wait(timeout=120), -signal.SIGPIPE)

    def test_sigpipe_sent(self):
        for target in self.targets:
            with self.subTest(target=target):
                with open(self.path("out"), "wb") as f:
                    f.write(OLD)
                proc = self.start_held(target, "out", signals_at_default)
                os.kill(proc.pid, signal.SIGPIPE)
                self.assertEqual(proc.wait(timeout=120), -signal.SIGPIPE)
                self.assert_file_as_before(self.path("out"), OLD)


if __name__ == "__main__":
    unittest.main()
