"""Every signal whose default action ends the process, in mid-run: the
temporary file goes, FILE stays, and the run ends by that signal, with a
core dump where the signal makes one.  And the password prompt on a
terminal under job control: Ctrl-C, a kill and Ctrl-Z then fg never leave
echo off, nor echo the password.

A run writes a progress line every ten rows, far more than a pipe holds
for this table: while the test does not read them, the run cannot finish,
so every signal lands in mid-table without any timing."""

import ctypes
import os
import pty
import resource
import select
import signal
import subprocess
import sys
import termios
import time
import unittest

from kestrel_e2e import (KESTREL, SharedDatabase, WorkDir, environment, read_bytes, skip_without_core_files, start,
                         unnamed_output)

ROWS = 300000
BIG = """
CREATE TABLE big (k INTEGER, t CHAR(20));
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d)
INSERT INTO big SELECT i, printf('row %%d', i) FROM n;
""" % ROWS
EMP = "CREATE TABLE emp (e CHAR(4)); INSERT INTO emp VALUES ('emp1');"
OLD = b"an earlier unload\r\n" * 100

# Every signal whose default action ends the process, but SIGKILL.
ENDING = [signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGILL, signal.SIGTRAP, signal.SIGABRT,
          signal.SIGBUS, signal.SIGFPE, signal.SIGUSR1, signal.SIGSEGV, signal.SIGUSR2, signal.SIGPIPE,
          signal.SIGALRM, signal.SIGTERM, signal.SIGSTKFLT, signal.SIGXCPU, signal.SIGXFSZ, signal.SIGVTALRM,
          signal.SIGPROF, signal.SIGIO, signal.SIGPWR, signal.SIGSYS,
          signal.SIGRTMIN, signal.SIGRTMIN + 7, signal.SIGRTMAX]
# Those whose default action makes a core dump.
DUMPING = [signal.SIGQUIT, signal.SIGILL, signal.SIGTRAP, signal.SIGABRT, signal.SIGBUS, signal.SIGFPE,
           signal.SIGSEGV, signal.SIGXCPU, signal.SIGXFSZ, signal.SIGSYS]


def defaults(core_limit):
    """A preexec_fn: every signal at its default, as a shell hands them on,
    and core files of at most core_limit bytes."""
    def set_them():
        resource.setrlimit(resource.RLIMIT_CORE, (core_limit, core_limit))
        for sig in ENDING:
            signal.signal(sig, signal.SIG_DFL)
    return set_them


class MidRun(SharedDatabase):
    """Runs of the big table, held at their first progress line."""
    SQL = BIG

    FORMAT = "FIXED"

    def start_unload(self, core_limit=0):
        """Starts the run and returns once it is writing rows."""
        proc = start(["USERID=u/p", "TABLE=big", "FILE=out", "FORMAT=" + self.FORMAT], database=self.db, cwd=self.dir,
                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, preexec_fn=defaults(core_limit))
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        self.addCleanup(proc.stdout.close)
        self.wait_for_first_progress(proc)
        # Its data is in a file with no name meanwhile.
        self.assertEqual(len(unnamed_output(proc.pid, self.dir)), 1)
        return proc

    def write_old(self):
        with open(self.path("out"), "wb") as f:
            f.write(OLD)

    def assert_ended_by(self, proc, sig):
        """The run ended by sig, with its temporary file gone and FILE as it
        was; returns its wait status."""
        _, status = os.waitpid(proc.pid, 0)
        proc.returncode = -sig
        self.assertTrue(os.WIFSIGNALED(status), status)
        self.assertEqual(os.WTERMSIG(status), sig)
        self.assertEqual(self.leftovers(), [])
        self.assertEqual(read_bytes(self.path("out")), OLD)
        return status


class FatalSignals(MidRun):

    def test_each_ending_signal_leaves_file_as_it_was(self):
        for sig in ENDING:
            with self.subTest(signal=signal.strsignal(sig) or sig):
                self.write_old()
                proc = self.start_unload()
                os.kill(proc.pid, sig)
                self.assert_ended_by(proc, sig)

    def test_core_dumped_where_one_would_be(self):
        skip_without_core_files(self)
        for sig in (signal.SIGSEGV, signal.SIGXCPU, signal.SIGABRT, signal.SIGBUS):
            with self.subTest(signal=sig.name):
                self.write_old()
                proc = self.start_unload(core_limit=1 << 30)
                os.kill(proc.pid, sig)
                _, status = os.waitpid(proc.pid, 0)
                proc.returncode = -sig
                self.assertEqual(os.WTERMSIG(status), sig)
                self.assertTrue(os.WCOREDUMP(status), "no core dump for %s" % sig.name)
                self.assertEqual(self.leftovers(), [])
                self.assertEqual(read_bytes(self.path("out")), OLD)
                for name in os.listdir(self.dir):
                    if name.startswith("core"):
                        os.remove(self.path(name))
        self.assertTrue(set(DUMPING) >= {signal.SIGSEGV, signal.SIGXCPU, signal.SIGABRT, signal.SIGBUS})


# Raised by a fault in the thread that made it.
SYNCHRONOUS = [signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE, signal.SIGILL, signal.SIGTRAP, signal.SIGSYS]
SYS_TGKILL = {"x86_64": 234, "aarch64": 131, "riscv64": 131, "ppc64le": 250, "s390x": 241}.get(os.uname().machine)


def tgkill(pid, tid, sig):
    """Sends sig to the one thread tid of process pid, as a fault there would."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.syscall(SYS_TGKILL, pid, tid, sig) != 0:
        raise OSError(ctypes.get_errno(), "tgkill")


@unittest.skipIf(len(os.sched_getaffinity(0)) < 2, "one core only: the run starts no thread besides its own")
@unittest.skipIf(SYS_TGKILL is None, "no tgkill number known for this machine")
class FaultInHelperThread(MidRun):
    """A fault in a thread that reads ahead or formats rows runs the same
    handler as one in the main thread: the temporary file goes, FILE stays,
    and the run ends by that signal."""
    # FIXED rows come from a local file once measured, with no reader left
    # then: on two cores no thread but the main one would be running.
    FORMAT = "COMMA"

    def test_fault_in_each_helper_thread(self):
        for k, sig in enumerate(SYNCHRONOUS * 2):
            with self.subTest(signal=sig.name, round=k // len(SYNCHRONOUS)):
                self.write_old()
                proc = self.start_unload()
                helpers = sorted(int(tid) for tid in os.listdir("/proc/%d/task" % proc.pid) if int(tid) != proc.pid)
                self.assertTrue(helpers)
                # In turn: the reading thread and each formatting one.
                tgkill(proc.pid, helpers[k % len(helpers)], sig)
                # Blocked there, the signal would be lost and the run finish.
                proc.stdout.read()
                self.assert_ended_by(proc, sig)


JOB_SHELL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "job_shell.py")
PASSWORD = "Tiger9Secret"


class PromptUnderJobControl(WorkDir):
    """The run is the foreground job of a pseudo-terminal, as a shell starts
    it; the test types at the terminal."""

    def setUp(self):
        super().setUp()
        self.db = self.sqlite(EMP)
        self.master, self.slave = pty.openpty()
        self.addCleanup(os.close, self.master)
        self.addCleanup(os.close, self.slave)
        self.shell = None
        self.start_job()

    def start_job(self):
        """Starts the run as a job and returns at its password prompt."""
        if self.shell:
            self.end_shell()
        self.transcript = b""
        self.shell = subprocess.Popen(
            [sys.executable, JOB_SHELL, str(self.slave), KESTREL, "USERID=scott", "TABLE=emp", "FILE=out",
             "FORMAT=FIXED"], env=environment(self.db), cwd=self.dir, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL, pass_fds=(self.slave,), start_new_session=True)
        self.read_until(b"Password: ")
        self.wait_for_echo(False)

    def tearDown(self):
        self.end_shell()
        super().tearDown()

    def end_shell(self):
        if self.shell.stdin.closed:
            return
        if self.shell.poll() is None:
            os.killpg(self.shell.pid, signal.SIGKILL)
            self.shell.wait()
        self.shell.stdin.close()
        self.shell.stdout.close()

    def echo(self):
        return bool(termios.tcgetattr(self.slave)[3] & termios.ECHO)

    def wait_for_echo(self, on):
        end = time.monotonic() + 30
        while self.echo() != on:
            if time.monotonic() > end:
                self.fail("echo never turned %s" % ("on" if on else "off"))
            time.sleep(0.01)

    def drain(self):
        while select.select([self.master], [], [], 0)[0]:
            self.transcript += os.read(self.master, 4096)

    def read_until(self, text):
        end = time.monotonic() + 30
        while text not in self.transcript:
            if time.monotonic() > end:
                self.fail("no %r on the terminal; got %r" % (text, self.transcript))
            if select.select([self.master], [], [], 0.1)[0]:
                self.transcript += os.read(self.master, 4096)

    def report(self):
        """What the shell saw become of the job."""
        return self.shell.stdout.readline().decode().strip()

    def test_signals_at_the_prompt_put_echo_back(self):
        # Typed ones (Ctrl-C, Ctrl-\) and sent ones alike.
        cases = [(signal.SIGINT, b"\x03"), (signal.SIGQUIT, b"\x1c"), (signal.SIGTERM, None), (signal.SIGHUP, None),
                 (signal.SIGUSR1, None), (signal.SIGALRM, None)]
        for k, (sig, typed) in enumerate(cases):
            with self.subTest(signal=sig.name):
                if k:
                    self.start_job()
                os.write(self.master, b"abc")
                if typed:
                    os.write(self.master, typed)
                else:
                    os.killpg(os.tcgetpgrp(self.master), sig)
                self.assertEqual(self.report(), "killed %d" % sig)
                self.assertTrue(self.echo())
                self.drain()
                self.assertNotIn(b"abc", self.transcript)
                self.assertFalse(os.path.exists(self.path("out")))
                self.assertEqual(self.leftovers(), [])

    def test_stopped_at_the_prompt_and_resumed(self):
        # Ctrl-Z: echo is on while the job is stopped, off again after fg;
        # what was typed before the stop is gone with it, as the terminal
        # discards it.
        os.write(self.master, b"abc\x1a")
        self.assertEqual(self.report(), "stopped %d" % signal.SIGTSTP)
        self.assertTrue(self.echo())
        self.shell.stdin.write(b"fg\n")
        self.shell.stdin.flush()
        self.wait_for_echo(False)
        os.write(self.master, PASSWORD.encode() + b"\n")
        self.assertEqual(self.report(), "exited 0")
        self.read_until(b"rows processed")
        self.assertTrue(self.echo())
        self.drain()
        self.assertNotIn(b"abc", self.transcript)
        self.assertNotIn(PASSWORD.encode(), self.transcript)
        self.assertEqual(read_bytes(self.path("out")), b"emp1\n")

    def test_stopped_twice(self):
        for _ in range(2):
            os.write(self.master, b"\x1a")
            self.assertEqual(self.report(), "stopped %d" % signal.SIGTSTP)
            self.assertTrue(self.echo())
            self.shell.stdin.write(b"fg\n")
            self.shell.stdin.flush()
            self.wait_for_echo(False)
        os.write(self.master, PASSWORD.encode() + b"\n")
        self.assertEqual(self.report(), "exited 0")
        self.drain()
        self.assertNotIn(PASSWORD.encode(), self.transcript)


if __name__ == "__main__":
    unittest.main()
