"""The logon: the two prompts, on a pipe and on a terminal, the database the
user id names, a refused CONNECT, and the password kept out of sight."""

import errno
import os
import pty
import select
import subprocess
import termios
import time
import unittest

from kestrel_e2e import (BANNER, ERROR, KESTREL, SEVERE, TITLE_LINE, WorkDir, oracle_line, progress, read_bytes,
                         run, start)

EMP = "CREATE TABLE EMP (ENAME CHAR(4)); INSERT INTO EMP VALUES ('emp1');"
UNLOADED = "Unloading data\n" + progress(1)
PASSWORD = "Tiger9Secret"


def refused(message):
    return TITLE_LINE + oracle_line(message) + "Error connecting to Oracle\n" + SEVERE


class Prompts(WorkDir):
    """Standard input is a pipe: the answers are its lines, nothing is echoed."""

    def setUp(self):
        super().setUp()
        self.db = self.sqlite(EMP)

    def unload(self, args, stdin, database=True):
        return run(args + ["TABLE=EMP", "FILE=out", "FORMAT=FIXED"], stdin=stdin, cwd=self.dir,
                   database=self.db if database else None)

    def test_prompts_shown_for_what_the_user_id_lacks(self):
        cases = [
            (["USERID=scott/tiger"], b"", ""),
            (["USERID=scott/"], b"", ""),
            (["scott/tiger"], b"", ""),
            (["USERID=scott"], b"tiger\n", "Password: "),
            ([], b"scott\ntiger\n", "User name: Password: "),
            (["USERID="], b"scott\ntiger\n", "User name: Password: "),
            ([], b"scott/tiger\n", "User name: "),
            ([], b"/\n", "User name: "),
            ([], b"\n\n", "User name: Password: "),
            # End of input is an empty answer, even without a line end.
            ([], b"", "User name: Password: "),
            ([], b"scott", "User name: Password: "),
            (["USERID=scott"], b"", "Password: "),
        ]
        for args, stdin, prompts in cases:
            with self.subTest(args=args, stdin=stdin):
                status, out = self.unload(args, stdin)
                self.assertEqual(out, BANNER + prompts + UNLOADED)
                self.assertEqual(status, 0)
                self.assertEqual(read_bytes(self.path("out")), b"emp1\n")

    def test_answers_reach_connect(self):
        # With no KESTREL_DATABASE the answers themselves must name the
        # database, so the run shows what CONNECT was given.
        os.rename(self.db[len("sqlite:"):], self.path("d.db"))
        cases = [
            ([], b"scott/tiger@sqlite:d.db\n", "User name: ", UNLOADED, 0),
            (["USERID=scott"], b"tiger@sqlite:d.db\n", "Password: ", UNLOADED, 0),
            ([], b"scott\ntiger@sqlite:d.db\n", "User name: Password: ", UNLOADED, 0),
            ([], b"scott\n@sqlite:gone.db\n", "User name: Password: ",
             refused("SQLite database not found: gone.db"), 255),
            ([], b"scott\ntiger@sqlite:d.db \n", "User name: Password: ",
             refused("SQLite database not found: d.db "), 255),
        ]
        for args, stdin, prompts, result, status in cases:
            with self.subTest(args=args, stdin=stdin):
                got_status, out = self.unload(args, stdin, database=False)
                self.assertEqual(out, BANNER + prompts + result)
                self.assertEqual(got_status, status)
                if status:
                    self.assert_file_as_before(self.path("out"), None)
                else:
                    self.assertEqual(read_bytes(self.path("out")), b"emp1\n")
                    os.remove(self.path("out"))

    def test_answers_longer_than_their_room(self):
        too_long = "Answer longer than 29 characters\n"
        cases = [
            ([], b"a" * 30 + b"\n", "User name: ", too_long, 254),
            (["USERID=scott"], PASSWORD.encode() * 3 + b"\n", "Password: ", too_long, 254),
            ([], b"a" * 29 + b"\n", "User name: Password: ", None, 0),
            ([], b"a" * 29 + b"\np\n", "User name: Password: ", "User id longer than 30 characters\n", 254),
            (["USERID=" + "a" * 28], b"p\n", "Password: ", None, 0),
            (["USERID=" + "a" * 28], b"pq\n", "Password: ", "User id longer than 30 characters\n", 254),
            (["USERID=" + "a" * 29], b"\n", "Password: ", None, 0),
            (["USERID=" + "a" * 30], b"\n", "Password: ", "User id longer than 30 characters\n", 254),
        ]
        for args, stdin, prompts, message, status in cases:
            with self.subTest(args=args, stdin=stdin):
                got_status, out = self.unload(args, stdin)
                if message is None:
                    self.assertEqual(out, BANNER + prompts + UNLOADED)
                else:
                    self.assertEqual(out, BANNER + prompts + TITLE_LINE + message + ERROR)
                    self.assertFalse(os.path.exists(self.path("out")))
                self.assertEqual(got_status, status)
                if os.path.exists(self.path("out")):
                    os.remove(self.path("out"))


class Connect(WorkDir):

    def test_refused_connect(self):
        db = self.sqlite(EMP)
        missing = self.path("missing.sqlite")
        cases = [
            (None, "scott/" + PASSWORD, "no database named: set KESTREL_DATABASE or end the userid @TARGET"),
            ("", "scott/" + PASSWORD, "no database named: set KESTREL_DATABASE or end the userid @TARGET"),
            ("sqlite:" + missing, "scott/" + PASSWORD, "SQLite database not found: " + missing),
            ("mysql:shop", "scott/" + PASSWORD, "KESTREL_DATABASE must begin sqlite:, odbc:, postgresql: or mariadb:"),
            # The user id's target overrides a good KESTREL_DATABASE.
            (db, "scott/%s@sqlite:gone.db" % PASSWORD[:8], "SQLite database not found: gone.db"),
        ]
        for database, userid, message in cases:
            with self.subTest(database=database, userid=userid):
                status, out = run(["USERID=" + userid, "TABLE=EMP", "FILE=out"], database=database, cwd=self.dir)
                self.assertEqual(out, BANNER + refused(message))
                self.assertEqual(status, 255)
                self.assertEqual(sorted(os.listdir(self.dir)), ["db.sqlite"])

    def test_database_message_in_70_characters(self):
        found = "SQLite database not found: "  # 27 characters
        cases = [
            ("m" * 43, found + "m" * 43),
            ("m" * 60, found + "m" * 43),
            ("m" * 10, found + "m" * 10 + " " * 33),
            # A cut never leaves half a character: the rest is blank.
            ("m" * 42 + "\u00e9", found + "m" * 42 + " "),
            ("m" * 41 + "\u00e9", found + "m" * 41 + "\u00e9"),
        ]
        for path, shown in cases:
            with self.subTest(path=path):
                status, out = run(["USERID=u/p", "TABLE=EMP", "FILE=out"], database="sqlite:" + path, cwd=self.dir)
                self.assertEqual(out, BANNER + TITLE_LINE + "Oracle error occurred: " + shown + "\n"
                                 + "Error connecting to Oracle\n" + SEVERE)
                self.assertEqual(status, 255)

    def test_user_id_target_overrides_the_setting(self):
        self.sqlite("CREATE TABLE EMP (E CHAR(4)); INSERT INTO EMP VALUES ('aaaa');", name="a.db")
        self.sqlite("CREATE TABLE EMP (E CHAR(4)); INSERT INTO EMP VALUES ('bbbb');", name="b.db")
        cases = [
            ("sqlite:a.db", "u/p", b"aaaa\n"),
            ("sqlite:a.db", "u/p@sqlite:b.db", b"bbbb\n"),
            ("sqlite:gone.db", "u/p@sqlite:b.db", b"bbbb\n"),
            (None, "u/p@sqlite:b.db", b"bbbb\n"),
            # Only a last @ before a known prefix names a database.
            ("sqlite:a.db", "u/p@ss", b"aaaa\n"),
            ("sqlite:a.db", "u/p@sqlite:x@ss", b"aaaa\n"),
            ("sqlite:a.db", "u/p@sqlite:x@sqlite:b.db", b"bbbb\n"),
        ]
        for database, userid, data in cases:
            with self.subTest(database=database, userid=userid):
                status, out = run(["USERID=" + userid, "TABLE=EMP", "FILE=out", "FORMAT=FIXED"],
                                  database=database, cwd=self.dir)
                self.assertEqual(out, BANNER + UNLOADED)
                self.assertEqual(status, 0)
                self.assertEqual(read_bytes(self.path("out")), data)


class Terminal(WorkDir):
    """Standard input and output on a pseudo-terminal."""

    def setUp(self):
        super().setUp()
        self.db = self.sqlite(EMP)
        self.master, self.slave = pty.openpty()
        self.transcript = b""

    def tearDown(self):
        for fd in (self.master, self.slave):
            if fd is not None:
                os.close(fd)
        super().tearDown()

    def read_until(self, text, deadline=30):
        end = time.monotonic() + deadline
        while text.encode() not in self.transcript:
            if time.monotonic() > end:
                self.fail("no %r on the terminal; got %r" % (text, self.transcript))
            if select.select([self.master], [], [], 0.1)[0]:
                try:
                    self.transcript += os.read(self.master, 4096)
                except OSError:
                    self.fail("terminal closed before %r; got %r" % (text, self.transcript))

    def wait_for_echo_off(self):
        end = time.monotonic() + 30
        while termios.tcgetattr(self.slave)[3] & termios.ECHO:
            if time.monotonic() > end:
                self.fail("echo still on at the password prompt")
            time.sleep(0.01)

    def read_to_end(self, proc):
        # Once only the program holds the terminal open, its exit ends the reads.
        os.close(self.slave)
        self.slave = None
        while True:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                break
            if not chunk:
                break
            self.transcript += chunk
        return proc.wait(timeout=60)

    def start(self, args):
        return start(args + ["TABLE=EMP", "FILE=out", "FORMAT=FIXED"], database=self.db, cwd=self.dir,
                     stdin=self.slave, stdout=self.slave, stderr=subprocess.DEVNULL, start_new_session=True)

    @staticmethod
    def on_terminal(text):
        return text.replace("\n", "\r\n").encode()

    def test_password_read_without_echo(self):
        proc = self.start(["USERID=scott"])
        self.read_until("Password: ")
        self.wait_for_echo_off()
        os.write(self.master, PASSWORD.encode() + b"\n")
        self.assertEqual(self.read_to_end(proc), 0)
        self.assertEqual(self.transcript, self.on_terminal(BANNER + "Password: \n" + UNLOADED))

    def test_user_name_echoed_and_password_not(self):
        proc = self.start([])
        self.read_until("User name: ")
        os.write(self.master, b"scott\n")
        self.read_until("Password: ")
        self.wait_for_echo_off()
        os.write(self.master, PASSWORD.encode() + b"\n")
        self.assertEqual(self.read_to_end(proc), 0)
        self.assertEqual(self.transcript, self.on_terminal(BANNER + "User name: scott\nPassword: \n" + UNLOADED))
        self.assertEqual(read_bytes(self.path("out")), b"emp1\n")

    def test_password_typed_before_the_prompt_shows(self):
        # The console shows the prompt through a full pipe, so the program
        # waits in writing it: echo must be off by then, and the answer typed
        # while the prompt is still on its way is never echoed.
        reader, writer = os.pipe()
        os.set_blocking(writer, False)
        held = 0
        try:
            while True:
                held += os.write(writer, b"." * 4096)
        except BlockingIOError:
            pass
        os.set_blocking(writer, True)
        try:
            proc = start(["USERID=scott", "TABLE=EMP", "FILE=out", "FORMAT=FIXED"], database=self.db, cwd=self.dir,
                         stdin=self.slave, stdout=writer, stderr=subprocess.DEVNULL, start_new_session=True)
        finally:
            os.close(writer)
        with os.fdopen(reader, "rb") as console:
            self.wait_for_echo_off()
            os.write(self.master, PASSWORD.encode() + b"\n")
            shown = console.read()
        self.assertEqual(self.read_to_end(proc), 0)
        self.assertEqual(self.transcript, b"")
        self.assertEqual(shown, b"." * held + (BANNER + "Password: \n" + UNLOADED).encode())
        self.assertEqual(read_bytes(self.path("out")), b"emp1\n")

    def test_echo_restored_after_the_password(self):
        proc = self.start(["USERID=scott"])
        self.read_until("Password: ")
        self.wait_for_echo_off()
        os.write(self.master, PASSWORD.encode() + b"\n")
        self.read_until("rows processed")
        proc.wait(timeout=60)
        self.assertTrue(termios.tcgetattr(self.slave)[3] & termios.ECHO)
        self.assertEqual(self.read_to_end(proc), 0)


class ProcessListing(WorkDir):
    """Nothing of the password of a USERID argument is in the process listing
    while the program runs, its length neither: the words after it move up
    over it, and the zeros freed at the end are no word.  The run waits at
    the test pause, its command line long read."""

    def listing_while_paused(self, args, database):
        """(status, console, /proc/PID/cmdline, what ps shows) of a run."""
        fifo = self.path("pause")
        if os.path.exists(fifo):
            os.remove(fifo)
        os.mkfifo(fifo)
        proc = start(args, database=database, env={"KESTREL_TEST_PAUSE_BEFORE_ROWS": fifo}, cwd=self.dir,
                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        # The FIFO opens once the run waits there; a run that ended first
        # never opens it.
        while True:
            try:
                writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError as e:
                if e.errno != errno.ENXIO:
                    raise
            if proc.poll() is not None:
                self.fail("the run ended before its pause: %r" % proc.stdout.read())
            time.sleep(0.01)
        try:
            with open("/proc/%d/cmdline" % proc.pid, "rb") as f:
                cmdline = f.read()
            ps = subprocess.run(["ps", "-ww", "-o", "args=", "-p", str(proc.pid)], stdout=subprocess.PIPE,
                                check=True).stdout
        finally:
            os.close(writer)
        out, _ = proc.communicate(timeout=60)
        return proc.returncode, out.decode(), cmdline, ps

    def test_password_not_in_the_listing(self):
        db = self.sqlite("CREATE TABLE EMP (E CHAR(3)); INSERT INTO EMP VALUES ('abc');")
        # (arguments, as the listing shows them)
        cases = [
            (["USERID=scott/" + PASSWORD, "TABLE=EMP", "FILE=out", "FORMAT=FIXED"],
             ["USERID=scott/", "TABLE=EMP", "FILE=out", "FORMAT=FIXED"]),
            (["scott/" + PASSWORD, "EMP", "out", "FIXED"], ["scott/", "EMP", "out", "FIXED"]),
            (["userid=scott/%s@sqlite:db.sqlite" % PASSWORD[:6], "EMP", "out"],
             ["userid=scott/@sqlite:db.sqlite", "EMP", "out"]),
            (["TABLE=EMP", "FILE=out", "USERID=u/pw@sqlite:db.sqlite"],
             ["TABLE=EMP", "FILE=out", "USERID=u/@sqlite:db.sqlite"]),
        ]
        for args, shown in cases:
            with self.subTest(args=args):
                status, out, cmdline, ps = self.listing_while_paused(args, None if "@" in " ".join(args) else db)
                self.assertEqual((status, out), (0, BANNER + "Unloading data\n" + progress(1)))
                self.assertEqual(cmdline.rstrip(b"\0").split(b"\0"), [w.encode() for w in [KESTREL] + shown])
                self.assertEqual(ps.decode(), " ".join([KESTREL] + shown) + "\n")
                self.assertNotIn(b"*", cmdline)
                fixed = any(a.upper().endswith("FIXED") for a in args)
                self.assertEqual(read_bytes(self.path("out")), b"abc\n" if fixed else b'E\n"abc"\n')


if __name__ == "__main__":
    unittest.main()
