"""The password is in no core file a run leaves.  The program wipes its own
copies (the argument, the user id, the typed answer, the line of a password
file, the copies it hands to
a client library, the registers and stack the string functions left them
in) once the logon is done; a run on a server, whose client
library keeps the password as long as the connection lives, is not
dumpable from before it connects.  The runs are held mid-table on a console
pipe that the test does not read, and then sent SIGSEGV."""

import os
import resource
import secrets
import signal
import subprocess
import unittest

from kestrel_e2e import KESTREL, WorkDir, environment, pg_settings, psql, skip_without_core_files, unique_name
from test_server_signals import ServerRuns

ROWS = 100000

# Where a copy shows depends on where the arguments lie: a string function
# that scans them holds 32 or 64 aligned bytes of them in a register, and the
# length of the program's path moves them.  Each case runs from paths whose
# lengths put them at every fourth byte of 64.
PATH_PADDINGS = range(0, 64, 4)


def dumping():
    resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    signal.signal(signal.SIGSEGV, signal.SIG_DFL)


def wait_for_rows(test, proc):
    """Reads the console up to the first progress line: the run is past its
    logon and in mid-table."""
    seen = b""
    while not seen.endswith(b" rows processed\n"):
        chunk = proc.stdout.readline()
        test.assertTrue(chunk, "the run ended before its first progress line: %r" % seen)
        seen += chunk


def crash(test, proc):
    """Sends SIGSEGV; returns the contents of the core files the run left,
    which are removed."""
    os.kill(proc.pid, signal.SIGSEGV)
    _, status = os.waitpid(proc.pid, 0)
    proc.returncode = -signal.SIGSEGV
    test.assertEqual(os.WTERMSIG(status), signal.SIGSEGV)
    cores = []
    for name in os.listdir(test.dir):
        if name.startswith("core"):
            with open(test.path(name), "rb") as f:
                cores.append(f.read())
            os.remove(test.path(name))
    test.assertEqual(bool(os.WCOREDUMP(status)), bool(cores))
    return cores


class OwnCopies(WorkDir):
    """SQLite takes any password and keeps none: whatever of it a core file
    holds is a copy of the program's own."""

    def test_core_file_holds_no_password(self):
        skip_without_core_files(self)
        db = self.sqlite("CREATE TABLE emp (k INTEGER, t CHAR(20));"
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d)"
                         "INSERT INTO emp SELECT i, printf('row %%d', i) FROM n;" % ROWS, name="d")
        password = "Pw" + secrets.token_hex(5)
        # A password file's line, long as a password manager makes them.
        long_password = "Pf" + secrets.token_hex(31)
        with open(self.path("pw"), "w") as f:
            f.write(long_password + "\n")
        os.chmod(self.path("pw"), 0o600)
        cases = [
            ("argument", ["USERID=scott/" + password], db, b"", password, {}),
            ("argument with target", ["USERID=s/%s@sqlite:d" % password], None, b"", password, {}),
            ("typed", [], db, b"scott\n" + password.encode() + b"\n", password, {}),
            ("file", ["USERID=scott"], db, b"", long_password, {"KESTREL_PASSWORD_FILE": "pw"}),
        ]
        for name, userid, database, typed, secret, env in cases:
            for padding in PATH_PADDINGS:
                with self.subTest(case=name, padding=padding):
                    program = self.path("kestrel" + "-" * padding)
                    if not os.path.lexists(program):
                        os.symlink(KESTREL, program)
                    proc = subprocess.Popen([program] + userid + ["TABLE=emp", "FILE=out", "FORMAT=FIXED"],
                                            env=environment(database, env), cwd=self.dir, stdin=subprocess.PIPE,
                                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, preexec_fn=dumping)
                    self.addCleanup(proc.stdout.close)
                    proc.stdin.write(typed)
                    proc.stdin.close()
                    wait_for_rows(self, proc)
                    cores = crash(self, proc)
                    self.assertEqual(len(cores), 1, "no core file of a SQLite run")
                    core = cores[0]
                    # The core holds the run's memory: its arguments are there,
                    # whatever of the rows has been overwritten by later ones.
                    self.assertIn(b"FORMAT=FIXED", core)
                    self.assertEqual(core.count(secret.encode()), 0)


class ServerRunsNotDumpable(ServerRuns):
    def test_no_core_file(self):
        skip_without_core_files(self)
        for target in self.targets:
            with self.subTest(target=target):
                proc = self.start_held(target, "out", dumping)
                self.assertEqual(crash(self, proc), [])

    def test_several_sessions(self):
        # A large PostgreSQL table is read by several sessions, each its own
        # connection with the password.
        skip_without_core_files(self)
        pg = pg_settings()
        if pg is None:
            self.skipTest("no test PostgreSQL server")
        if len(os.sched_getaffinity(0)) < 2:
            self.skipTest("several sessions come with two cores or more")
        table = unique_name("many")
        psql(pg, "CREATE TABLE {0} (k integer, t char(100)); INSERT INTO {0} SELECT g, 'row ' || g"
                 " FROM generate_series(1, 100000) g; ANALYZE {0}".format(table))
        self.addCleanup(psql, pg, "DROP TABLE IF EXISTS " + table)
        self.table = table
        proc = self.start_held("postgresql", "out", dumping)
        sessions = psql(pg, "SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%%WHERE ctid >= %%'"
                            " AND query LIKE '%%%s%%' AND pid <> pg_backend_pid()" % table)
        self.assertGreaterEqual(int(sessions), 2)
        self.assertEqual(crash(self, proc), [])


if __name__ == "__main__":
    unittest.main()
