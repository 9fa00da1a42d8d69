"""Signals that end a run in mid-table: FILE stays as it was, the unnamed
file the rows went to goes, and the run ends by the signal, as the sender
asked.  SIGKILL cannot be caught: FILE still stays, and nothing is left.

The program prints a progress line every ten rows, far more than a pipe
holds for this table; while the test does not read them, the run cannot
finish, so every signal lands in mid-table without any timing."""

import os
import resource
import signal
import subprocess
import unittest

from kestrel_e2e import SharedDatabase, progress, read_bytes, start, unnamed_output

ROWS = 300000  # 30,000 progress lines, several times what a pipe holds
BIG = """
CREATE TABLE big (k INTEGER, t CHAR(20));
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d)
INSERT INTO big SELECT i, printf('row %%d', i) FROM n;
""" % ROWS
OLD = b"an earlier unload\r\n" * 100
FORMATS = ("FIXED", "COMMA", "DBASE")
CAUGHT = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)


def dispositions(ignored=()):
    """A preexec_fn: the signals at their defaults, as an interactive shell
    hands them on (a background job's shell may ignore SIGINT and SIGQUIT),
    but those in ignored ignored, as nohup does.  No core files."""
    def set_them():
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        for sig in CAUGHT:
            signal.signal(sig, signal.SIG_IGN if sig in ignored else signal.SIG_DFL)
    return set_them


class Signals(SharedDatabase):
    SQL = BIG

    def start_unload(self, file_name, fmt, ignored=()):
        """Starts the run and returns once it is writing rows."""
        proc = start(["USERID=u/p", "TABLE=big", "FILE=" + file_name, "FORMAT=" + fmt], database=self.db,
                     cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                     preexec_fn=dispositions(ignored))
        self.addCleanup(self.stop, proc)
        self.wait_for_first_progress(proc)
        return proc

    @staticmethod
    def stop(proc):
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        proc.stdout.close()

    def end(self, proc, sig):
        """Sends sig; returns the exit status once the run is over."""
        os.kill(proc.pid, sig)
        proc.communicate(timeout=120)
        return proc.returncode

    def write_old(self, name):
        with open(self.path(name), "wb") as f:
            f.write(OLD)

    def clear(self):
        # So that one failed case cannot fail those after it.
        for name in self.leftovers() + ["out"]:
            if os.path.exists(self.path(name)):
                os.remove(self.path(name))

    def test_caught_signals_leave_file_as_it_was(self):
        for sig in CAUGHT:
            for fmt in FORMATS:
                for existing in (True, False):
                    with self.subTest(signal=sig.name, format=fmt, existing=existing):
                        self.clear()
                        if existing:
                            self.write_old("out")
                        proc = self.start_unload("out", fmt)
                        # The run's data is still in a file with no name.
                        self.assertEqual(self.leftovers(), [])
                        self.assertEqual(len(unnamed_output(proc.pid, self.dir)), 1)
                        self.assertEqual(self.end(proc, sig), -sig)
                        self.assert_file_as_before(self.path("out"), OLD if existing else None)

    def test_reader_of_the_console_gone(self):
        # kestrel ... | head: the next progress line meets a pipe without
        # a reader, and SIGPIPE ends the run.
        for fmt in FORMATS:
            with self.subTest(format=fmt):
                self.clear()
                self.write_old("out")
                proc = self.start_unload("out", fmt)
                proc.stdout.close()
                self.assertEqual(proc.wait(timeout=120), -signal.SIGPIPE)
                self.assert_file_as_before(self.path("out"), OLD)

    def test_killed_run_leaves_file_as_it_was(self):
        for fmt in FORMATS:
            with self.subTest(format=fmt):
                folder, name = fmt.lower(), "out." + fmt.lower()
                os.mkdir(self.path(folder))
                self.write_old(folder + "/" + name)
                proc = self.start_unload(folder + "/" + name, fmt)
                self.assertEqual(self.end(proc, signal.SIGKILL), -signal.SIGKILL)
                self.assertEqual(read_bytes(self.path(folder + "/" + name)), OLD)
                # The rows went with the process: they had no name.
                self.assertEqual(os.listdir(self.path(folder)), [name])
        self.assertEqual(self.leftovers(), [])

    def test_signal_the_caller_ignores_stays_ignored(self):
        # As under nohup: the hangup changes nothing, the run completes.
        self.write_old("out")
        proc = self.start_unload("out", "FIXED", ignored=(signal.SIGHUP,))
        os.kill(proc.pid, signal.SIGHUP)
        rest, _ = proc.communicate(timeout=300)
        self.assertEqual(proc.returncode, 0)
        self.assertTrue(rest.decode().endswith(progress(ROWS - ROWS % 10, ROWS)))
        data = read_bytes(self.path("out"))
        self.assertEqual(len(data), ROWS * (21 + 20 + 1))
        self.assertTrue(data.endswith(b"%-21d%-20s\n" % (ROWS, b"row %d" % ROWS)))
        self.assertEqual(self.leftovers(), [])


if __name__ == "__main__":
    unittest.main()
