"""FILE is replaced in one step.  The output grows in a file with no name
(O_TMPFILE) and is named only when whole, so a kill at any point - SIGKILL
too - leaves FILE as it was and nothing beside it.  Once FILE is replaced
the run is a success: a signal then, or a folder that cannot be synced, does
not say otherwise.  A file system with no unnamed files gets a temporary
name beside FILE, as a FUSE file system shows.

The points are fixed: the test pause before the first row, a console pipe
left unread once the unnamed file has grown, and a signal or an error that
strace puts on a given system call."""

import os
import shutil
import signal
import subprocess
import time
import unittest

from kestrel_e2e import (BANNER, ERROR, KESTREL, TITLE_LINE, MariaDir, PostgresDir, SharedDatabase, environment,
                         progress, read_bytes, start, unique_name, unnamed_output)

ROWS = 300000  # the console's 30,000 progress lines are more than a pipe holds
SMALL = 1000
SQL = """
CREATE TABLE big (k INTEGER, t CHAR(20));
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d)
INSERT INTO big SELECT i, printf('row %%d', i) FROM n;
CREATE TABLE small AS SELECT * FROM big WHERE k <= %d;
""" % (ROWS, SMALL)
OLD = b"an earlier unload\r\n" * 100
FORMATS = ("COMMA", "FIXED", "DBASE")
ALL_CORES = sorted(os.sched_getaffinity(0))
CORES = [ALL_CORES[:1], ALL_CORES] if len(ALL_CORES) > 1 else [ALL_CORES]
STRACE = shutil.which("strace")
RENAMES = "rename,renameat,renameat2"
SMALL_DONE = BANNER + "Unloading data\n" + progress(*range(10, SMALL + 1, 10), SMALL)


def skip_without_strace(test):
    if STRACE is None:
        test.skipTest("strace is not installed")
    probe = subprocess.run([STRACE, "-qq", "-o", os.devnull, "true"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if probe.returncode != 0:
        test.skipTest("strace cannot trace here: " + probe.stdout.decode(errors="replace").strip())


def traced_run(cores, args, database, traced, injections, cwd):
    """Runs the program with args on cores under strace, with each of
    injections (an -e inject= value) on the system calls traced; returns
    (status, stdout)."""
    command = [STRACE, "-f", "-qq", "-o", os.devnull, "-e", "trace=" + traced]
    for injection in injections:
        command += ["-e", "inject=" + injection]
    env = {}
    if "ASAN_OPTIONS" in os.environ:
        # The leak checker cannot run under a tracer; the other checks can.
        env["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"] + ":detect_leaks=0"
    proc = subprocess.run(command + [KESTREL] + args, env=environment(database, env), cwd=cwd,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120,
                          preexec_fn=lambda: os.sched_setaffinity(0, set(cores)))
    return proc.returncode, proc.stdout.decode()


class Cases:
    """Folders of their own for the cases of a test."""

    def case_folder(self, name, existing):
        """A folder of its own for a case, holding FILE (out) with OLD in it
        or nothing."""
        folder = self.path(name)
        os.mkdir(folder)
        if existing:
            with open(os.path.join(folder, "out"), "wb") as f:
                f.write(OLD)
        return os.path.realpath(folder)

    def assert_as_before(self, folder, existing):
        """FILE as it was, and nothing beside it."""
        self.assertEqual(sorted(os.listdir(folder)), ["out"] if existing else [])
        if existing:
            self.assertEqual(read_bytes(os.path.join(folder, "out")), OLD)

    def assert_replaced(self, folder):
        self.assertEqual(os.listdir(folder), ["out"])
        self.assertNotEqual(read_bytes(os.path.join(folder, "out")), OLD)


class Replacement(Cases, SharedDatabase):
    SQL = SQL

    def args(self, folder, fmt, table="big"):
        return ["USERID=u/p", "TABLE=" + table, "FILE=" + os.path.join(folder, "out"), "FORMAT=" + fmt]

    def traced(self, cores, folder, fmt, traced, injections):
        """The small table under strace (traced_run)."""
        return traced_run(cores, self.args(folder, fmt, "small"), self.db, traced, injections, self.dir)


class KilledAnywhere(Replacement):
    """SIGKILL, which nothing can catch, at fixed points of a run: FILE as it
    was and nothing beside it, in every format, on one core and on all."""

    def cases(self):
        for cores in CORES:
            for fmt in FORMATS:
                for existing in (True, False):
                    yield cores, fmt, existing

    def test_killed_before_the_first_row(self):
        for k, (cores, fmt, existing) in enumerate(self.cases()):
            with self.subTest(cores=len(cores), format=fmt, existing=existing):
                folder = self.case_folder("case%d" % k, existing)
                fifo = self.path("pause%d" % k)
                os.mkfifo(fifo)
                proc = start(self.args(folder, fmt), self.db, {"KESTREL_TEST_PAUSE_BEFORE_ROWS": fifo},
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             preexec_fn=lambda: os.sched_setaffinity(0, set(cores)))
                self.addCleanup(lambda p=proc: p.poll() is None and (p.kill(), p.wait()))
                with open(fifo, "w"):  # open once the run waits there
                    self.assertEqual(len(unnamed_output(proc.pid, folder)), 1)
                    proc.kill()
                    self.assertEqual(proc.wait(timeout=60), -signal.SIGKILL)
                self.assert_as_before(folder, existing)

    def test_killed_with_rows_in_the_file(self):
        for k, (cores, fmt, existing) in enumerate(self.cases()):
            with self.subTest(cores=len(cores), format=fmt, existing=existing):
                folder = self.case_folder("case%d" % k, existing)
                proc = start(self.args(folder, fmt), self.db, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             preexec_fn=lambda: os.sched_setaffinity(0, set(cores)))
                self.addCleanup(lambda p=proc: p.poll() is None and (p.kill(), p.wait()))
                self.addCleanup(proc.stdout.close)
                # The console is read a line at a time until rows are in the
                # file: the run, never more than a pipe ahead, is then far
                # from its end, and waits for the test.
                while True:
                    self.assertTrue(proc.stdout.readline(), "the run ended before its rows were in the file")
                    written = [os.stat(fd).st_size for fd in unnamed_output(proc.pid, folder)]
                    self.assertEqual(len(written), 1)
                    if written[0] > 0:
                        break
                proc.kill()
                self.assertEqual(proc.wait(timeout=60), -signal.SIGKILL)
                self.assert_as_before(folder, existing)

    def test_killed_when_the_file_is_whole(self):
        # At its sync and at the call that would name it: the last moments
        # before FILE is replaced.
        skip_without_strace(self)
        points = [("fsync", "fsync:signal=SIGKILL:when=1"), ("linkat", "linkat:signal=SIGKILL:when=1")]
        for k, (cores, fmt, existing) in enumerate(self.cases()):
            for call, injection in points:
                with self.subTest(cores=len(cores), format=fmt, existing=existing, call=call):
                    folder = self.case_folder("case%d%s" % (k, call), existing)
                    status, _ = self.traced(cores, folder, fmt, call, [injection])
                    self.assertEqual(status, -signal.SIGKILL)
                    self.assert_as_before(folder, existing)


class Replacing(Replacement):
    """Once FILE has its new contents the run has succeeded: a signal that
    comes then is held back, and a folder that cannot be synced is told but
    is no failure.  A signal held back while the rename fails ends the run,
    with FILE as it was."""

    def setUp(self):
        super().setUp()
        skip_without_strace(self)

    def test_signal_just_after_the_rename(self):
        # strace raises the signal as the call that names FILE is entered:
        # it comes once the call has returned.
        cases = [(signal.SIGHUP, "FIXED", True), (signal.SIGHUP, "FIXED", False), (signal.SIGTERM, "COMMA", True),
                 (signal.SIGINT, "DBASE", True), (signal.SIGPIPE, "DBASE", False), (signal.SIGUSR1, "COMMA", False),
                 (signal.SIGSEGV, "FIXED", True), (signal.SIGRTMIN, "COMMA", True)]
        for k, (sig, fmt, existing) in enumerate(cases):
            for cores in CORES:
                with self.subTest(signal=sig.name if hasattr(sig, "name") else sig, format=fmt, existing=existing,
                                  cores=len(cores)):
                    folder = self.case_folder("case%d-%d" % (k, len(cores)), existing)
                    status, out = self.traced(cores, folder, fmt, "linkat," + RENAMES,
                                              ["linkat,%s:signal=%d" % (RENAMES, sig)])
                    self.assertEqual((status, out), (0, SMALL_DONE))
                    self.assert_replaced(folder)

    def test_folder_sync_failing_after_the_rename(self):
        # The first fsync is the file's, before the rename; the second its
        # folder's, after it.
        for fmt in FORMATS:
            with self.subTest(format=fmt):
                folder = self.case_folder("case" + fmt, True)
                status, out = self.traced(ALL_CORES, folder, fmt, "fsync", ["fsync:error=EIO:when=2"])
                self.assertEqual(status, 0, out)
                self.assertEqual(out, SMALL_DONE + "Warning: output file %s written, but its folder could not be"
                                 " synced\n" % os.path.join(folder, "out"))
                self.assert_replaced(folder)

    def test_linked_by_its_name_in_proc(self):
        # Where linkat will not take the descriptor itself (a kernel before
        # 6.10 without CAP_DAC_READ_SEARCH), /proc/self/fd names the file.
        plain = self.case_folder("plain", False)
        self.assertEqual(self.traced(ALL_CORES, plain, "FIXED", "linkat", []), (0, SMALL_DONE))
        for existing in (True, False):
            with self.subTest(existing=existing):
                folder = self.case_folder("case%s" % existing, existing)
                status, out = self.traced(ALL_CORES, folder, "FIXED", "linkat", ["linkat:error=ENOENT:when=1"])
                self.assertEqual((status, out), (0, SMALL_DONE))
                self.assertEqual(os.listdir(folder), ["out"])
                self.assertEqual(read_bytes(os.path.join(folder, "out")), read_bytes(os.path.join(plain, "out")))

    def test_rename_failing_with_a_signal_held_back(self):
        failed = SMALL_DONE + TITLE_LINE + "Error writing output file %s.\n" + ERROR
        cases = [
            # (the signal, FILE there, what fails, status, with the message)
            (None, True, RENAMES, 254, True),
            (None, False, "linkat", 254, True),
            (signal.SIGTERM, True, RENAMES, -signal.SIGTERM, False),
            (signal.SIGHUP, False, "linkat", -signal.SIGHUP, False),
        ]
        for k, (sig, existing, failing, expected, message) in enumerate(cases):
            with self.subTest(signal=sig and sig.name, existing=existing, failing=failing):
                folder = self.case_folder("case%d" % k, existing)
                # One injection a call: the signal rides on the failing link,
                # or on the link before the failing rename.
                injections = [failing + ":error=EIO" + (":signal=%d" % sig if sig and failing == "linkat" else "")]
                if sig and failing != "linkat":
                    injections.append("linkat:signal=%d" % sig)
                status, out = self.traced(ALL_CORES, folder, "FIXED", "linkat," + RENAMES, injections)
                self.assertEqual(status, expected)
                if message:
                    self.assertEqual(out, failed % os.path.join(folder, "out"))
                self.assert_as_before(folder, existing)


BINDFS = shutil.which("bindfs")


@unittest.skipIf(os.geteuid() != 0, "a FUSE mount needs root here")
@unittest.skipIf(BINDFS is None, "bindfs is not installed")
class NoUnnamedFiles(Replacement):
    """A FUSE file system (bindfs) makes no unnamed files: the output is
    written under a temporary name beside FILE, as it always was, and
    replaces FILE the same way."""

    def setUp(self):
        super().setUp()
        source, self.mount = self.path("source"), self.path("mount")
        os.mkdir(source)
        os.mkdir(self.mount)
        mounted = subprocess.run([BINDFS, source, self.mount], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if mounted.returncode != 0:
            self.skipTest("bindfs cannot mount here: " + mounted.stdout.decode(errors="replace").strip())
        # Before the folder goes: it cannot be removed with a mount in it.
        self.addCleanup(subprocess.run, ["fusermount", "-u", self.mount], stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL)
        try:
            os.close(os.open(self.mount, os.O_TMPFILE | os.O_RDWR, 0o600))
            self.skipTest("this FUSE makes unnamed files")
        except OSError:
            pass

    def test_named_temporary_file_stands_in(self):
        for k, (fmt, existing, sig) in enumerate([("FIXED", True, None), ("DBASE", False, None),
                                                  ("COMMA", True, signal.SIGTERM), ("FIXED", False, signal.SIGHUP)]):
            with self.subTest(format=fmt, existing=existing, signal=sig and sig.name):
                folder = os.path.join(self.mount, "case%d" % k)
                os.mkdir(folder)
                if existing:
                    with open(os.path.join(folder, "out"), "wb") as f:
                        f.write(OLD)
                fifo = self.path("pause%d" % k)
                os.mkfifo(fifo)
                proc = start(self.args(folder, fmt, "small"), self.db, {"KESTREL_TEST_PAUSE_BEFORE_ROWS": fifo},
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                self.addCleanup(lambda p=proc: p.poll() is None and (p.kill(), p.wait()))
                with open(fifo, "w"):
                    left = sorted(os.listdir(folder))
                    self.assertEqual(len(left), 2 if existing else 1, left)
                    self.assertTrue(left[-1].startswith("out.kestrel-tmp-"), left)
                    if sig:
                        proc.send_signal(sig)
                out, _ = proc.communicate(timeout=120)
                proc.stdout.close()
                if sig:
                    self.assertEqual(proc.returncode, -sig)
                    self.assert_as_before(folder, existing)
                else:
                    self.assertEqual((proc.returncode, out.decode()), (0, SMALL_DONE))
                    self.assert_replaced(folder)

    def test_signal_as_the_temporary_file_is_made(self):
        # The call that makes the named file returns only after a signal
        # came (strace holds its return back 3 s): the name must be the
        # handler's to remove by the time the signal is taken.
        skip_without_strace(self)
        for k, existing in enumerate((True, False)):
            with self.subTest(existing=existing):
                folder = os.path.join(self.mount, "made%d" % k)
                os.mkdir(folder)
                if existing:
                    with open(os.path.join(folder, "out"), "wb") as f:
                        f.write(OLD)
                # The folder's own open, the unnamed file refused, then the named one.
                command = [STRACE, "-f", "-qq", "-o", os.devnull, "-P", folder, "-e", "trace=openat",
                           "-e", "inject=openat:delay_exit=3000000:when=3"]
                proc = subprocess.Popen(command + [KESTREL] + self.args(folder, "COMMA", "small"),
                                        env=environment(self.db, {}), stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL)
                self.addCleanup(lambda p=proc: p.poll() is None and (p.kill(), p.wait()))
                made = set() if not existing else {"out"}
                while set(os.listdir(folder)) == made:
                    self.assertIsNone(proc.poll())
                    time.sleep(0.01)
                os.kill(int(open("/proc/%d/task/%d/children" % (proc.pid, proc.pid)).read().split()[0]),
                        signal.SIGHUP)
                proc.communicate(timeout=120)
                proc.stdout.close()
                self.assert_as_before(folder, existing)

    def test_signal_just_after_the_rename(self):
        skip_without_strace(self)
        for fmt in FORMATS:
            with self.subTest(format=fmt):
                folder = os.path.join(self.mount, fmt)
                os.mkdir(folder)
                with open(os.path.join(folder, "out"), "wb") as f:
                    f.write(OLD)
                status, out = self.traced(ALL_CORES, folder, fmt, RENAMES, [RENAMES + ":signal=SIGHUP"])
                self.assertEqual((status, out), (0, SMALL_DONE))
                self.assert_replaced(folder)


class OnServers(Cases):
    """The points that matter on a server's rows too, natively: a kill as the
    file would be named, and a signal once FILE is replaced."""

    def check_points(self, userid, database, table):
        skip_without_strace(self)
        for k, fmt in enumerate(FORMATS):
            with self.subTest(format=fmt, point="killed at the link"):
                folder = self.case_folder("killed%d" % k, True)
                args = [userid, "TABLE=" + table, "FILE=" + os.path.join(folder, "out"), "FORMAT=" + fmt]
                status, _ = traced_run(ALL_CORES, args, database, "linkat", ["linkat:signal=SIGKILL:when=1"], self.dir)
                self.assertEqual(status, -signal.SIGKILL)
                self.assert_as_before(folder, True)
            with self.subTest(format=fmt, point="signal after the rename"):
                folder = self.case_folder("replaced%d" % k, True)
                args = [userid, "TABLE=" + table, "FILE=" + os.path.join(folder, "out"), "FORMAT=" + fmt]
                status, out = traced_run(ALL_CORES, args, database, "linkat," + RENAMES,
                                         ["linkat,%s:signal=SIGTERM" % RENAMES], self.dir)
                self.assertEqual(status, 0, out)
                self.assertTrue(out.endswith(progress(SMALL, SMALL)), out[-300:])
                self.assert_replaced(folder)


class OnPostgreSQL(OnServers, PostgresDir):

    def test_points(self):
        table = self.pg_table(unique_name("replaced"), "CREATE TABLE {name} AS SELECT g AS k, 'row ' || g AS t"
                              " FROM generate_series(1, %d) g" % SMALL)
        self.check_points("USERID=%s/%s" % (self.pg["user"], self.pg["password"]),
                          "postgresql:host=%s port=%s dbname=%s" % (self.pg["host"], self.pg["port"],
                                                                    self.pg["database"]), table)


class OnMariaDB(OnServers, MariaDir):

    def test_points(self):
        table = self.maria_table(unique_name("replaced"), "CREATE TABLE {name} (k INT, t VARCHAR(20));"
                                 " INSERT INTO {name} SELECT seq, CONCAT('row ', seq) FROM seq_1_to_%d" % SMALL)
        self.check_points("USERID=%s/%s" % (self.maria["user"], self.maria["password"]),
                          "mariadb:host=%s port=%s database=%s" % (self.maria["host"], self.maria["port"],
                                                                  self.maria["database"]), table)


if __name__ == "__main__":
    unittest.main()
