"""What the other side can do to a run: another process holding the SQLite
database's lock, a server that never answers or goes quiet in the middle of
the rows, a database path that is no file, standard descriptors closed by
the caller, and messages and names that carry terminal controls."""

import fcntl
import os
import platform
import re
import select
import subprocess
import sys
import time
import unittest

from fake_servers import MYSQL_TYPE_VAR_STRING, TEXT, FakeMariadb, FakePostgres, FakeServer, maria_result
from kestrel_e2e import (BANNER, ERROR, KESTREL, SEVERE, TITLE_LINE, MariaDir, PostgresDir, WorkDir, environment,
                         oracle_line, progress, psql, read_bytes, run, unique_name)

EMP = """
CREATE TABLE emp (ename CHAR(4), sal NUMBER(4));
INSERT INTO emp VALUES ('ann', 10);
INSERT INTO emp VALUES ('bob', 2000);
"""
FIXED_EMP = b"ann 10    \nbob 2000  \n"
UNLOADED = BANNER + "Unloading data\n" + progress(2)


def refused_connect(message):
    return BANNER + TITLE_LINE + oracle_line(message) + "Error connecting to Oracle\n" + SEVERE


# A second process that works on a SQLite database while a run reads it.  It
# says "ready" once it holds what it was asked to hold, and lets go when its
# standard input closes.
LOCKER = r"""
import sqlite3, sys, time
path, how = sys.argv[1], sys.argv[2]
con = sqlite3.connect(path, isolation_level=None, timeout=60)
con.execute("PRAGMA synchronous=OFF")
if how == "commits":
    # Commits as fast as it can, a row each, until told to stop.
    import threading
    stop = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
    n = 0
    while not stop.is_set():
        con.execute("BEGIN IMMEDIATE")
        con.execute("INSERT INTO emp VALUES ('w', ?)", (n % 10000,))
        con.execute("COMMIT")
        n += 1
        if n == 1:
            print("ready", flush=True)
        time.sleep(0.002)
    print(n, flush=True)
else:
    con.execute("BEGIN EXCLUSIVE")
    con.execute("INSERT INTO emp VALUES ('x', 1)")
    print("ready", flush=True)
    if how == "second":
        time.sleep(1)
    else:
        sys.stdin.read()
    con.execute("ROLLBACK")
    print("released", flush=True)
"""


class BusyDatabase(WorkDir):
    """SQLite waits for another process's lock (up to 5 s) instead of
    failing at once."""

    def setUp(self):
        super().setUp()
        self.db = self.sqlite(EMP)

    def locker(self, how):
        proc = subprocess.Popen([sys.executable, "-c", LOCKER, self.db[len("sqlite:"):], how],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.stdout.close)
        self.assertEqual(proc.stdout.readline(), b"ready\n")
        return proc

    def unload(self):
        return run(["USERID=u/p", "TABLE=emp", "FILE=out", "FORMAT=FIXED"], database=self.db, cwd=self.dir)

    def test_writer_committing_in_a_loop(self):
        writer = self.locker("commits")
        for k in range(30):
            with self.subTest(run=k):
                status, out = self.unload()
                self.assertEqual(status, 0, out)
                rows = read_bytes(self.path("out")).count(b"\n")
                self.assertTrue(out.endswith(progress(rows)), out[-200:])
                self.assertTrue(read_bytes(self.path("out")).startswith(FIXED_EMP))
        writer.stdin.close()
        commits = int(writer.stdout.readline())
        # The writer went on committing while the runs read.
        self.assertGreater(commits, 30)

    def test_exclusive_lock_held_for_a_second(self):
        locker = self.locker("second")
        status, out = self.unload()
        self.assertEqual((status, out), (0, UNLOADED))
        self.assertEqual(read_bytes(self.path("out")), FIXED_EMP)
        # The run could only read once the lock was gone.
        self.assertEqual(locker.stdout.readline(), b"released\n")
        locker.stdin.close()

    def test_lock_never_released(self):
        locker = self.locker("held")
        status, out = self.unload()
        locker.stdin.close()
        self.assertEqual(locker.stdout.readline(), b"released\n")
        self.assertEqual(out, BANNER + "Unloading data\n" + TITLE_LINE + oracle_line("database is locked")
                         + "Error preparing statement\n" + SEVERE)
        self.assertEqual(status, 255)
        self.assertEqual(sorted(os.listdir(self.dir)), ["db.sqlite"])


class DatabaseNotAFile(WorkDir):
    """A SQLite database path that is no regular file is refused at once."""

    def test_refused_at_connect(self):
        os.mkfifo(self.path("fifo"))
        os.mkdir(self.path("folder"))
        os.symlink("fifo", self.path("link"))
        for name in ("fifo", "folder", "link", "/dev/null", "/dev/zero"):
            with self.subTest(database=name):
                status, out = run(["USERID=u/p", "TABLE=emp", "FILE=out"], database="sqlite:" + name,
                                  cwd=self.dir, timeout=60)
                self.assertEqual((status, out),
                                 (255, refused_connect("SQLite database is not a regular file: " + name)))
                self.assertFalse(os.path.exists(self.path("out")))


class SilentServer(FakeServer):
    """A TCP server on 127.0.0.1 that accepts connections and never sends a
    byte."""

    def serve(self, connection):
        while connection.recv(4096):
            pass


class Timeouts(WorkDir):
    """The network backends give up on a server that never answers; the
    connection string may set a shorter time than the 30 s default."""

    def test_silent_server_times_out(self):
        server = SilentServer()
        self.addCleanup(server.close)
        port = server.port
        timed_out = refused_connect("08001 timeout expired")
        cases = [
            ("postgresql:host=127.0.0.1 port=%d connect_timeout=2" % port, {}, timed_out),
            ("postgresql://127.0.0.1:%d/x?connect_timeout=2" % port, {}, timed_out),
            ("postgresql:host=127.0.0.1 port=%d" % port, {"PGCONNECT_TIMEOUT": "2"}, timed_out),
            ("mariadb:host=127.0.0.1 port=%d connect_timeout=2" % port, {},
             refused_connect("HY000 Lost connection to server at 'handshake: reading initial communication packet'")),
        ]
        if os.environ.get("ODBCSYSINI"):
            # psqlODBC passes libpq options through pqopt.
            for driver in ("PostgreSQL Unicode", "PostgreSQL ANSI"):
                cases.append(("odbc:Driver=%s;Server=127.0.0.1;Port=%d;pqopt={connect_timeout=2}" % (driver, port),
                              {}, timed_out))
        # All at once: each waits out its own two seconds.
        runs = [(database, env, expected, subprocess.Popen(
                    [os.environ["KESTREL_BIN"], "USERID=u/p", "TABLE=emp", "FILE=out"], env=environment(database, env),
                    cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL))
                for database, env, expected in cases]
        for database, env, expected, proc in runs:
            with self.subTest(database=database, env=env):
                out, _ = proc.communicate(timeout=25)
                self.assertEqual((proc.returncode, out.decode()), (255, expected))
        self.assertFalse(os.path.exists(self.path("out")))
        # Every run got as far as the server.
        self.assertGreaterEqual(len(server.connections), len(cases))

    def test_default_timeout(self):
        # Without a timeout of its own, a run waits for the server's answer
        # in a poll() of at most 30 s, never an endless one.  The system call
        # a process is blocked in, and its arguments, are in /proc/PID/syscall.
        if platform.machine() != "x86_64":
            self.skipTest("the system call numbers below are those of x86_64")
        if os.geteuid() != 0:
            self.skipTest("a run on a server is not dumpable: only root may read its system call")
        server = SilentServer()
        self.addCleanup(server.close)
        databases = ["postgresql:host=127.0.0.1 port=%d" % server.port, "mariadb:host=127.0.0.1 port=%d" % server.port]
        if os.environ.get("ODBCSYSINI"):
            databases.append("odbc:Driver=PostgreSQL Unicode;Server=127.0.0.1;Port=%d" % server.port)
        for database in databases:
            with self.subTest(database=database):
                proc = subprocess.Popen([os.environ["KESTREL_BIN"], "USERID=u/p", "TABLE=emp", "FILE=out"],
                                        env=environment(database), cwd=self.dir, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
                try:
                    call = blocked_call(proc)
                finally:
                    proc.kill()
                    proc.wait()
                number, timeout = int(call[0]), int(call[3], 16)
                if number == POLL:
                    timeout = timeout - (1 << 32) if timeout >= 1 << 31 else timeout
                    self.assertTrue(0 <= timeout <= 30000, call)
                else:
                    self.assertNotEqual(timeout, 0, call)  # ppoll: no timespec means forever


ALL_CORES = sorted(os.sched_getaffinity(0))
# One core reads on the main thread; two read ahead on a thread of their
# own; three format on another as well; every core: the most threads.
LAYOUTS = [ALL_CORES[:n] for n in sorted({1, 2, 3, len(ALL_CORES)}) if n <= len(ALL_CORES)]


def run_on(cores, args, database):
    """Runs kestrel on the cores given: (status, stdout), or None for a run
    still going after a minute (it is killed then)."""
    try:
        proc = subprocess.run([KESTREL] + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=environment(database), timeout=60,
                              preexec_fn=lambda: os.sched_setaffinity(0, set(cores)))
    except subprocess.TimeoutExpired:
        return None
    return proc.returncode, proc.stdout.decode("utf-8", "surrogateescape")


class QuietServers(WorkDir):
    """A run whose write fails while its reader waits on a database that
    has gone quiet in the middle of the rows ends at once on any number of
    cores, with the failure that stopped it, as the same run on rows that
    end does."""

    # Lines of 105 bytes: the 1 MiB output buffer fills, and the write to
    # the full device fails, late in the tenth batch of 1000 rows, so that
    # a reader ahead has come to the stall behind them by then.
    ROWS = [("x" * 102,)] * 10000

    def check(self, ending, quiet):
        """ending, quiet: (database, table) of the same rows, the second
        stalled after the last."""
        def unload(cores, source):
            return run_on(cores, ["USERID=u/p", "TABLE=" + source[1], "FILE=/dev/full"], source[0])
        expected = unload(ALL_CORES[:1], ending)
        self.assertEqual(expected[0], 254, expected)
        self.assertTrue(expected[1].endswith(TITLE_LINE + "Error writing output file /dev/full.\n" + ERROR), expected)
        for cores in LAYOUTS:
            with self.subTest(cores=len(cores)):
                self.assertEqual(unload(cores, quiet), expected)

    def test_mariadb_result_without_its_end(self):
        column = [("a", MYSQL_TYPE_VAR_STRING)]
        servers = [FakeMariadb({" LIMIT 0": maria_result(column, []),
                                "SELECT * FROM": maria_result(column, self.ROWS, stalled=stalled)})
                   for stalled in (False, True)]
        for server in servers:
            self.addCleanup(server.close)
        self.check(*[("mariadb:host=127.0.0.1 port=%d database=x" % s.port, "t") for s in servers])

    def test_postgresql_statement_running_on(self):
        servers = [FakePostgres([("a", TEXT)], self.ROWS, stalled=stalled) for stalled in (False, True)]
        for server in servers:
            self.addCleanup(server.close)
        self.check(*[("postgresql:host=127.0.0.1 port=%d dbname=x" % s.port, "t") for s in servers])

    def test_sqlite_view_computing_on(self):
        # After the table's rows the view looks for a row among numbers that
        # never end.
        database = self.sqlite(
            "CREATE TABLE t (a TEXT); BEGIN;\n" + "".join("INSERT INTO t VALUES ('%s');\n" % r for r, in self.ROWS)
            + "COMMIT; CREATE VIEW v AS SELECT a FROM t UNION ALL SELECT * FROM (WITH RECURSIVE n(k) AS"
            " (SELECT 1 UNION ALL SELECT k + 1 FROM n) SELECT 'never' FROM n WHERE k < 0);")
        self.check((database, "t"), (database, "v"))


def check_keepalive_timer(test, userid, table, database):
    """A native backend's connection probes a silent server after 60 s: the
    kernel shows the keepalive timer of the run's socket, and when it fires,
    in /proc/net/tcp.  The run waits on a console pipe nobody reads,
    connected and in mid-table, while the test looks."""
    if os.geteuid() != 0:
        test.skipTest("a run on a server is not dumpable: only root may read its descriptors")
    proc = subprocess.Popen([os.environ["KESTREL_BIN"], "USERID=" + userid, "TABLE=" + table, "FILE=/dev/null"],
                            env=environment(database), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    test.addCleanup(lambda: (proc.kill(), proc.wait(), proc.stdout.close()))
    while not proc.stdout.readline().endswith(b" rows processed\n"):
        test.assertIsNone(proc.poll(), "the run ended before its first progress line")
    sockets = {os.readlink("/proc/%d/fd/%s" % (proc.pid, fd))[len("socket:["):-1]
               for fd in os.listdir("/proc/%d/fd" % proc.pid)
               if os.readlink("/proc/%d/fd/%s" % (proc.pid, fd)).startswith("socket:[")}
    end = time.monotonic() + 60
    while True:
        with open("/proc/net/tcp") as f:
            timers = [line.split()[5] for line in f if line.split()[9] in sockets]
        test.assertEqual(len(timers), 1, timers)
        kind, when = timers[0].split(":")
        if kind == "02" or time.monotonic() > end:
            break
        time.sleep(0.01)  # another timer (a retransmission) is due first
    test.assertEqual(kind, "02", timers)
    # In hundredths of a second: the system's default would be two hours.
    test.assertLessEqual(int(when, 16), 6000)


class Keepalives(PostgresDir):
    def test_keepalive_timer_of_a_minute(self):
        table = self.pg_table(unique_name("alive"), """
            CREATE TABLE {name} (g integer);
            INSERT INTO {name} SELECT g FROM generate_series(1, 50000) g;""")
        check_keepalive_timer(self, "%s/%s" % (self.pg["user"], self.pg["password"]), table,
                              "postgresql:host=%s port=%s dbname=%s" % (self.pg["host"], self.pg["port"],
                                                                       self.pg["database"]))


class MariaKeepalives(MariaDir):
    def test_keepalive_timer_of_a_minute(self):
        table = self.maria_table(unique_name("alive"), "CREATE TABLE {name} AS SELECT seq AS g FROM seq_1_to_50000")
        check_keepalive_timer(self, "%s/%s" % (self.maria["user"], self.maria["password"]), table,
                              "mariadb:host=%s port=%s database=%s" % (self.maria["host"], self.maria["port"],
                                                                      self.maria["database"]))


POLL, PPOLL = 7, 271


def blocked_call(proc):
    """The fields of /proc/PID/syscall once proc waits in poll or ppoll."""
    end = time.monotonic() + 60
    while time.monotonic() < end:
        with open("/proc/%d/syscall" % proc.pid) as f:
            fields = f.read().split()
        if fields and fields[0] in (str(POLL), str(PPOLL)):
            return fields
        if proc.poll() is not None:
            raise AssertionError("the run ended (status %s) instead of waiting for the server" % proc.returncode)
        time.sleep(0.01)
    raise AssertionError("the run never waited in poll: %s" % fields)


def start_closed(redirection, args, database):
    """Starts the program from a shell with the redirection given (">&-"
    closes standard output)."""
    script = 'exec "$0" "$@" %s' % redirection
    return subprocess.Popen(["sh", "-c", script, os.environ["KESTREL_BIN"]] + args, env=environment(database),
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def descriptor(pid, fd):
    """What descriptor fd of process pid is open on, "closed", or "hidden"
    where the process is not dumpable and the test not root."""
    try:
        return os.readlink("/proc/%d/fd/%d" % (pid, fd))
    except FileNotFoundError:
        return "closed"
    except PermissionError:
        return "hidden"


ROWS = 5000
CLOSED_ROWS = b"".join(b'"r%d",%d\n' % (g % 1000, g % 10000) for g in range(1, ROWS + 1))


class ClosedDescriptors(PostgresDir):
    """Started with 0, 1 or 2 closed: /dev/null takes their place before the
    libraries open anything, so no console output can reach a server's
    socket.  FILE is a FIFO with a small pipe that the test reads only
    after looking at the descriptors, so the run is connected and waiting
    while it looks."""

    def setUp(self):
        super().setUp()
        self.table = self.pg_table(unique_name("closed"), """
            CREATE TABLE {name} (ename char(4), sal numeric(4));
            INSERT INTO {name} SELECT 'r' || (g %% 1000), g %% 10000 FROM generate_series(1, %d) g;""" % ROWS)
        self.sqlite("CREATE TABLE %s (ename CHAR(4), sal NUMBER(4));" % self.table
                    + "WITH RECURSIVE n(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM n WHERE g < %d) " % ROWS
                    + "INSERT INTO %s SELECT 'r' || (g %% 1000), g %% 10000 FROM n;" % self.table)

    def unload(self, userid, database, redirection):
        """Returns (what descriptors 0 to 2 are while the run writes, status,
        the data)."""
        fifo = self.path("fifo")
        if not os.path.exists(fifo):
            os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        try:
            fcntl.fcntl(reader, fcntl.F_SETPIPE_SZ, 4096)
            proc = start_closed(redirection, ["USERID=" + userid, "TABLE=" + self.table, "FILE=" + fifo,
                                              "HEADER=no"], database)
            self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
            end = time.monotonic() + 60
            while not select.select([reader], [], [], 0.1)[0]:
                if proc.poll() is not None or time.monotonic() > end:
                    proc.kill()
                    self.fail("no data in the FIFO; status %s, %r" % (proc.wait(), proc.stderr.read()))
            descriptors = [descriptor(proc.pid, fd) for fd in range(3)]
            os.set_blocking(reader, True)
            data = b""
            while chunk := os.read(reader, 1 << 16):
                data += chunk
        finally:
            os.close(reader)
        proc.stderr.close()
        return descriptors, proc.wait(timeout=60), data

    def test_closed_standard_descriptors(self):
        userid = "%s/%s" % (self.pg["user"], self.pg["password"])
        databases = {
            "native": "postgresql:host=%s port=%s dbname=%s" % (self.pg["host"], self.pg["port"], self.pg["database"]),
            "sqlite": "sqlite:" + self.path("db.sqlite"),
        }
        if os.environ.get("ODBCSYSINI"):
            databases["odbc"] = "odbc:Driver=PostgreSQL Unicode;Server=%s;Port=%s;Database=%s" % (
                self.pg["host"], self.pg["port"], self.pg["database"])
        for kind, database in databases.items():
            for redirection, closed in ((">&-", [1]), ("2>&-", [2]), ("<&-", [0]), ("<&- >&- 2>&-", [0, 1, 2])):
                with self.subTest(database=kind, redirection=redirection):
                    descriptors, status, data = self.unload(userid, database, redirection)
                    # A run on a server is not dumpable: only root may read its descriptors.
                    for fd in closed if kind == "sqlite" or os.geteuid() == 0 else ():
                        self.assertEqual(descriptors[fd], "/dev/null", descriptors)
                    self.assertEqual(status, 0)
                    self.assertEqual(data, CLOSED_ROWS)
        with self.subTest(prompt="standard input closed"):
            # The password prompt reads the end of input: an empty answer.
            descriptors, status, data = self.unload("u", databases["sqlite"], "<&- >&-")
            self.assertEqual(descriptors[:2], ["/dev/null", "/dev/null"])
            self.assertEqual((status, data), (0, CLOSED_ROWS))


# Terminal controls a report must never pass on: the window title set by
# OSC, a screen clear by CSI, the same CSI as a C1 character (U+009B), and
# a lone C1 byte.
CONTROLS = "\x1b]0;owned\x07\x1b[2J\u009b2J\x7f\x85"


def check_shown(test, out):
    """out holds no control character but its line ends, and shows '?'."""
    text = out.decode("utf-8")  # a lone C1 byte would not decode
    test.assertIsNone(re.search("[\x00-\x09\x0b-\x1f\x7f-\x9f]", text), repr(text))
    test.assertIn("?", text)


class ControlCharacters(WorkDir):
    """A database message or a name with terminal controls in it reaches
    the report with each control shown as '?'."""

    def unload(self, database, table, file_name="out"):
        proc = subprocess.run([os.environ["KESTREL_BIN"], "USERID=u/p", "TABLE=" + table, "FILE=" + file_name],
                              env=environment(database), cwd=self.dir, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=60)
        return proc.returncode, proc.stdout

    def test_sqlite_message_with_controls(self):
        # A view whose table is gone: SQLite's message names the table.
        name = '"t%s"' % CONTROLS
        db = self.sqlite("CREATE TABLE %s (a); CREATE VIEW v AS SELECT * FROM %s; DROP TABLE %s;"
                         % (name, name, name))
        status, out = self.unload(db, "v")
        self.assertEqual(status, 255)
        check_shown(self, out)
        self.assertIn(b"no such table: main.t?]0;owned??[2J?2J??", out)

    def test_sqlite_message_with_a_lone_c1_byte(self):
        # Text SQLite never checks: a name with a byte of no UTF-8 character.
        path = self.path("raw.sqlite")
        sql = b'CREATE TABLE "r\x9b2Jx" (a); CREATE VIEW w AS SELECT * FROM "r\x9b2Jx"; DROP TABLE "r\x9b2Jx";'
        subprocess.run(["sqlite3", path], input=sql, check=True)
        status, out = self.unload("sqlite:" + path, "w")
        self.assertEqual(status, 255)
        check_shown(self, out)
        self.assertIn(b"no such table: main.r?2Jx", out)

    def test_names_with_controls(self):
        db = self.sqlite(EMP)
        cases = [
            # (table, file): names of no table and a file that cannot be made
            ('"a\u009b2Jb"', "out"),
            ('"a\u0085b"', "out"),
            ('"a\x1b[2Jb"', "out"),
            ("emp", "no\x1b]0;x\x07folder/out"),
            ("emp", "no\u009bfolder/out"),
        ]
        for table, file_name in cases:
            with self.subTest(table=table, file=file_name):
                status, out = self.unload(db, table, file_name)
                self.assertIn(status, (254, 255))
                check_shown(self, out)

    def test_c1_names_name_tables(self):
        # Inside quotes a C1 control is part of the name like any character
        # but the quote; the reports above show it as '?'.
        db = self.sqlite('CREATE TABLE "a\u009bb" (e CHAR(4)); INSERT INTO "a\u009bb" VALUES (\'x\');')
        status, out = self.unload(db, '"a\u009bb"')
        self.assertEqual((status, out.decode()), (0, BANNER + "Unloading data\n" + progress(1)))
        self.assertEqual(read_bytes(self.path("out")), b'e\n"x"\n')


class ServerMessagesWithControls(PostgresDir):
    """RAISE EXCEPTION text with controls, on both PostgreSQL backends."""

    def test_raise_exception_with_controls(self):
        function = unique_name("raiser")
        view = unique_name("raising")
        psql(self.pg, "CREATE FUNCTION %s() RETURNS integer LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION E'%s';"
                      " END $$; CREATE VIEW %s AS SELECT %s() AS x;"
             % (function, CONTROLS.replace("\x1b", "\\x1b").replace("\x07", "\\x07").replace("\x7f", "\\x7f"),
                view, function))
        self.addCleanup(psql, self.pg, "DROP VIEW IF EXISTS %s; DROP FUNCTION IF EXISTS %s();" % (view, function))
        userid = "%s/%s" % (self.pg["user"], self.pg["password"])
        host = (self.pg["host"], self.pg["port"], self.pg["database"])
        databases = ["postgresql:host=%s port=%s dbname=%s" % host]
        if os.environ.get("ODBCSYSINI"):
            databases += ["odbc:Driver=PostgreSQL Unicode;Server=%s;Port=%s;Database=%s" % host,
                          "odbc:Driver=PostgreSQL ANSI;Server=%s;Port=%s;Database=%s" % host]
        for database in databases:
            with self.subTest(database=database):
                proc = subprocess.run([os.environ["KESTREL_BIN"], "USERID=" + userid, "TABLE=" + view, "FILE=out"],
                                      env=environment(database), cwd=self.dir, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(proc.returncode, 255, proc.stdout)
                check_shown(self, proc.stdout)
                self.assertIn(b"?]0;owned??[2J?2J??", proc.stdout)
                self.assertFalse(os.path.exists(self.path("out")))


if __name__ == "__main__":
    unittest.main()
