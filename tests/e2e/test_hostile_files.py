"""FILE chosen carelessly or with intent: the database itself, the caller's
own descriptors, a link loop, a mount point, a file of another user or a
set-id one; and the sync that makes a finished file survive a crash."""

import os
import pwd
import shutil
import sqlite3
import struct
import subprocess
import unittest

from kestrel_e2e import (BANNER, ERROR, KESTREL, TITLE_LINE, WorkDir, dbf_records, environment, maria_odbc_env,
                         maria_settings, maria_sql, pg_settings, progress, psql, read_bytes, run, start, unique_name)

EMP = """
CREATE TABLE emp (ename CHAR(4), sal NUMBER(4));
INSERT INTO emp VALUES ('ann', 10);
INSERT INTO emp VALUES ('bob', 2000);
INSERT INTO emp VALUES (NULL, NULL);
CREATE TABLE dept (d CHAR(2));
INSERT INTO dept VALUES ('d1');
"""
FIXED_EMP = b"ann 10    \nbob 2000  \n          \n"
OLD = b"old contents\r\n"
UNLOADED = BANNER + "Unloading data\n" + progress(3)


def refused(name):
    return BANNER + TITLE_LINE + "Error creating output file %s.\n" % name + ERROR


class Files(WorkDir):

    def setUp(self):
        super().setUp()
        self.db = self.sqlite(EMP)
        self.db_path = self.db[len("sqlite:"):]

    def unload(self, file_name, fmt="FIXED", **popen):
        args = ["USERID=u/p", "TABLE=emp", "FILE=" + file_name, "FORMAT=" + fmt]
        if not popen:
            return run(args, database=self.db, cwd=self.dir)
        proc = start(args, database=self.db, cwd=self.dir, stderr=subprocess.DEVNULL, **popen)
        out, _ = proc.communicate(timeout=60)
        return proc.returncode, out.decode() if out is not None else None

    def write(self, name, data=OLD, mode=0o644):
        with open(self.path(name), "wb") as f:
            f.write(data)
        os.chmod(self.path(name), mode)


class DatabaseAsFile(Files):
    """FILE that is the database, by any name, or a file SQLite keeps beside
    it: refused before anything is written, the database unchanged."""

    def test_database_refused_as_file(self):
        os.mkdir(self.path("sub"))
        os.symlink("db.sqlite", self.path("link.db"))
        os.symlink("../db.sqlite", self.path("sub/up.db"))
        os.link(self.db_path, self.path("hard.db"))
        names = ["db.sqlite", "./db.sqlite", self.db_path, "sub/../db.sqlite", "link.db", "sub/up.db", "hard.db",
                 # Not there yet: SQLite would take them for its own.
                 "db.sqlite-journal", "db.sqlite-wal", "db.sqlite-shm", "sub/../db.sqlite-wal"]
        before = read_bytes(self.db_path)
        for name in names:
            for fmt in ("DBASE", "COMMA"):
                with self.subTest(file=name, format=fmt):
                    status, out = self.unload(name, fmt=fmt)
                    self.assertEqual((status, out), (254, refused(name)))
                    self.assertEqual(read_bytes(self.db_path), before)
                    self.assertEqual(sorted(os.listdir(self.dir)), ["db.sqlite", "hard.db", "link.db", "sub"])
        with self.subTest(file="/dev/fd/N of the database"):
            fd = os.open(self.db_path, os.O_WRONLY | os.O_APPEND)
            try:
                status, out = self.unload("/dev/fd/%d" % fd, pass_fds=(fd,), stdout=subprocess.PIPE)
            finally:
                os.close(fd)
            self.assertEqual((status, out), (254, refused("/dev/fd/%d" % fd)))
            self.assertEqual(read_bytes(self.db_path), before)

    def test_database_through_the_sqlite_odbc_driver(self):
        # The driver names the file it opened; the run refuses it as well.
        if not os.environ.get("ODBCSYSINI"):
            self.skipTest("no ODBC driver list (ODBCSYSINI) from the test server's set-up")
        before = read_bytes(self.db_path)
        for target in ("db.sqlite", self.db_path):
            for name in ("db.sqlite", "link.db", "db.sqlite-journal"):
                with self.subTest(target=target, file=name):
                    if not os.path.lexists(self.path("link.db")):
                        os.symlink("db.sqlite", self.path("link.db"))
                    status, out = run(["USERID=u/p", "TABLE=emp", "FILE=" + name, "FORMAT=DBASE"],
                                      database="odbc:Driver=SQLite3;Database=" + target, cwd=self.dir)
                    self.assertEqual((status, out), (254, refused(name)))
                    self.assertEqual(read_bytes(self.db_path), before)
        status, out = run(["USERID=u/p", "TABLE=emp", "FILE=out", "FORMAT=FIXED"],
                          database="odbc:Driver=SQLite3;Database=db.sqlite", cwd=self.dir)
        self.assertEqual((status, out), (0, UNLOADED))

    def test_other_names_beside_it_are_written(self):
        # Only the database's own names are refused.
        for name in ("db.sqlite-journal2", "db.sqlit", "db.sqlite.dbf", "sub-wal"):
            with self.subTest(file=name):
                self.assertEqual(self.unload(name), (0, UNLOADED))
                self.assertEqual(read_bytes(self.path(name)), FIXED_EMP)

    def test_database_in_wal_mode(self):
        # While a connection of its own holds the database open, its -wal
        # and -shm exist; they are refused as files, the database intact.
        con = sqlite3.connect(self.db_path)
        con.execute("PRAGMA journal_mode=wal")
        con.execute("INSERT INTO dept VALUES ('d2')")
        con.commit()
        self.addCleanup(con.close)
        self.assertTrue(os.path.exists(self.db_path + "-wal"))
        for name in ("db.sqlite-wal", "db.sqlite-shm", "db.sqlite"):
            with self.subTest(file=name):
                status, out = self.unload(name)
                self.assertEqual((status, out), (254, refused(name)))
                self.assertEqual(con.execute("SELECT count(*) FROM dept").fetchone()[0], 2)
        self.assertEqual(sqlite3.connect(self.db_path).execute("PRAGMA integrity_check").fetchone()[0], "ok")


class CallerDescriptors(Files):
    """/dev/stdout, /dev/stderr, /dev/fd/N and /proc/self/fd/N are the
    descriptors the caller opened: written through them, appending when
    they append, never replaced by a new file."""

    def open_fd(self, name, flags, data=OLD):
        self.write(name, data)
        fd = os.open(self.path(name), flags)
        self.addCleanup(os.close, fd)
        return fd

    def test_console_descriptors_appended(self):
        # kestrel ... FILE=/dev/stdout >> log: the console and the data land
        # in the log in the order they were written.
        for name, fd in (("/dev/stdout", 1), ("/dev/stderr", 2), ("/dev/fd/1", 1), ("/proc/self/fd/2", 2)):
            with self.subTest(file=name):
                log = self.open_fd("log", os.O_WRONLY | os.O_APPEND)
                streams = {"stdout": log if fd == 1 else subprocess.DEVNULL,
                           "stderr": log if fd == 2 else subprocess.DEVNULL}
                proc = start(["USERID=u/p", "TABLE=emp", "FILE=" + name, "FORMAT=FIXED"], database=self.db,
                             cwd=self.dir, **streams)
                self.assertEqual(proc.wait(timeout=60), 0)
                console = UNLOADED.encode() if fd == 1 else b""
                self.assertEqual(read_bytes(self.path("log")), OLD + console + FIXED_EMP)
                self.assertEqual(sorted(os.listdir(self.dir)), ["db.sqlite", "log"])

    def test_descriptor_written_as_opened(self):
        cases = [
            # (flags, name form, what the file holds after)
            (os.O_WRONLY | os.O_APPEND, "/dev/fd/%d", OLD + FIXED_EMP),
            (os.O_RDWR | os.O_APPEND, "/proc/self/fd/%d", OLD + FIXED_EMP),
            (os.O_WRONLY | os.O_TRUNC, "/dev/fd/%d", FIXED_EMP),
            (os.O_WRONLY | os.O_TRUNC, "/proc/thread-self/fd/%d", FIXED_EMP),
        ]
        for flags, form, after in cases:
            with self.subTest(flags=flags, form=form):
                fd = self.open_fd("target", flags)
                name = form % fd
                self.assertEqual(self.unload(name, pass_fds=(fd,), stdout=subprocess.PIPE), (0, UNLOADED))
                self.assertEqual(read_bytes(self.path("target")), after)
                # The caller's descriptor is left at the end of the data.
                self.assertEqual(os.lseek(fd, 0, os.SEEK_CUR), len(after))
                self.assertEqual(sorted(os.listdir(self.dir)), ["db.sqlite", "target"])

    def test_deleted_file_written_through_its_descriptor(self):
        fd = self.open_fd("deleted.txt", os.O_RDWR | os.O_TRUNC, b"")
        os.remove(self.path("deleted.txt"))
        self.assertEqual(self.unload("/dev/fd/%d" % fd, pass_fds=(fd,), stdout=subprocess.PIPE), (0, UNLOADED))
        self.assertEqual(os.pread(fd, 1000, 0), FIXED_EMP)
        self.assertEqual(sorted(os.listdir(self.dir)), ["db.sqlite"])

    def test_dbase_file_appended_to_a_descriptor(self):
        # The record count is rewritten where the file began, and the
        # caller's descriptor still appends afterwards.
        fd = self.open_fd("log", os.O_WRONLY | os.O_APPEND)
        self.assertEqual(self.unload("/dev/fd/%d" % fd, fmt="DBASE", pass_fds=(fd,), stdout=subprocess.PIPE),
                         (0, UNLOADED))
        os.write(fd, b"after")
        data = read_bytes(self.path("log"))
        self.assertTrue(data.startswith(OLD) and data.endswith(b"\x1aafter"), data)
        dbf = data[len(OLD):-len(b"after")]
        records, header, record = struct.unpack("<IHH", dbf[4:12])
        self.assertEqual(records, 3)
        self.assertEqual(header + records * record + 1, len(dbf))
        self.assertEqual(dbf[header:header + record], b" ann 10    ")

    def test_dbase_read_back_from_a_descriptor(self):
        # The header rewrite lands on the file's first byte: GDAL and
        # python3-dbf read what a run into a named file gives.
        self.assertEqual(self.unload("named.dbf", fmt="DBASE"), (0, UNLOADED))
        named = (dbf_records(self.path("named.dbf")), self.ogr_fields(self.path("named.dbf")))
        self.assertEqual(named[1][0], 3)
        for flags, before in ((os.O_WRONLY | os.O_TRUNC, OLD), (os.O_WRONLY | os.O_APPEND, b""),
                              (os.O_RDWR | os.O_APPEND, OLD)):
            with self.subTest(flags=flags, before=before):
                fd = self.open_fd("log", flags, before)
                self.assertEqual(self.unload("/dev/fd/%d" % fd, fmt="DBASE", pass_fds=(fd,), stdout=subprocess.PIPE),
                                 (0, UNLOADED))
                data = read_bytes(self.path("log"))
                kept = before if flags & os.O_APPEND else b""
                self.assertEqual(data[:len(kept)], kept)
                self.write("read.dbf", data[len(kept):])
                self.assertEqual((dbf_records(self.path("read.dbf")), self.ogr_fields(self.path("read.dbf"))), named)

    def test_dbase_refused_where_it_cannot_be_whole(self):
        # The console's lines would land among the records, or the header
        # could not be rewritten: refused before anything is written.
        os.mkfifo(self.path("fifo"))
        reader, writer = os.pipe()
        self.addCleanup(os.close, reader)
        cases = [
            # (FILE, the console's flags on the log or None for a pipe, the descriptor handed over)
            ("/dev/stdout", os.O_APPEND, None),
            ("/dev/stdout", os.O_TRUNC, None),
            ("/dev/fd/%d", os.O_APPEND, "log"),  # kestrel FILE=/dev/fd/3 3>&1 >> log
            ("/dev/fd/%d" % writer, None, writer),
            ("fifo", None, None),
        ]
        for name, console, handed in cases:
            with self.subTest(file=name, console=console):
                self.write("log")
                stdout = subprocess.PIPE if console is None else self.open_fd("log", os.O_WRONLY | console)
                if handed == "log":
                    handed = stdout
                    name = name % handed
                status, out = self.unload(name, fmt="DBASE", stdout=stdout, pass_fds=(handed,) if handed else ())
                if console is None:
                    self.assertEqual(read_bytes(self.path("log")), OLD)
                else:
                    out = read_bytes(self.path("log"))[len(OLD) if console == os.O_APPEND else 0:].decode()
                self.assertEqual((status, out), (254, refused(name)))
        os.close(writer)
        self.assertEqual(os.read(reader, 100), b"")

    def test_descriptor_that_cannot_be_written(self):
        fd = self.open_fd("readonly", os.O_RDONLY)
        for name in ("/dev/fd/%d" % fd, "/dev/fd/%d" % (fd + 50), "/dev/stdin"):
            with self.subTest(file=name):
                status, out = self.unload(name, pass_fds=(fd,), stdin=fd, stdout=subprocess.PIPE)
                self.assertEqual((status, out), (254, refused(name)))
                self.assertEqual(read_bytes(self.path("readonly")), OLD)

    def test_link_to_a_descriptor(self):
        os.symlink("/dev/stdout", self.path("console"))
        log = self.open_fd("log", os.O_WRONLY | os.O_APPEND)
        proc = start(["USERID=u/p", "TABLE=emp", "FILE=console", "FORMAT=FIXED"], database=self.db, cwd=self.dir,
                     stdout=log, stderr=subprocess.DEVNULL)
        self.assertEqual(proc.wait(timeout=60), 0)
        self.assertEqual(read_bytes(self.path("log")), OLD + UNLOADED.encode() + FIXED_EMP)
        self.assertTrue(os.path.islink(self.path("console")))


class ProgramsOwnDescriptors(WorkDir):
    """/dev/fd/N and /proc/self/fd/N that the caller did not hand over are
    the program's own - a server connection's socket above all: refused
    before any row, so nothing is written to the connection.  A descriptor
    the caller handed over is still written."""

    def one_row_table(self, run_sql, settings):
        table = unique_name("own_fd")
        run_sql(settings, "CREATE TABLE %s (e char(4)); INSERT INTO %s VALUES ('ann');" % (table, table))
        self.addCleanup(run_sql, settings, "DROP TABLE IF EXISTS " + table)
        return table

    def servers(self):
        """(backend, user id, table, KESTREL_DATABASE, environment) for every
        test server there is, each with a one-row table of its own."""
        found = []
        pg = pg_settings()
        if pg:
            table = self.one_row_table(psql, pg)
            userid = "%s/%s" % (pg["user"], pg["password"])
            found.append(("postgresql", userid, table,
                          "postgresql:host=%s port=%s dbname=%s" % (pg["host"], pg["port"], pg["database"]), {}))
            if os.environ.get("ODBCSYSINI"):
                found.append(("psqlODBC", userid, table, "odbc:kestrel_test", {}))
        maria = maria_settings()
        if maria:
            table = self.one_row_table(maria_sql, maria)
            userid = "%s/%s" % (maria["user"], maria["password"])
            found.append(("mariadb", userid, table,
                          "mariadb:host=%s port=%s database=%s" % (maria["host"], maria["port"], maria["database"]),
                          {}))
            found.append(("MariaDB ODBC", userid, table, "odbc:kestrel_maria", maria_odbc_env(maria)))
        if not found:
            self.skipTest("no test PostgreSQL or MariaDB server")
        return found

    def unload(self, server, file_name, pass_fds=()):
        _, userid, table, database, env = server
        proc = start(["USERID=" + userid, "TABLE=" + table, "FILE=" + file_name, "FORMAT=FIXED"], database=database,
                     env=env, cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, pass_fds=pass_fds)
        out, _ = proc.communicate(timeout=60)
        return proc.returncode, out.decode()

    def test_programs_own_descriptors_refused(self):
        # Only 0, 1 and 2 are handed over: the connection is among 3 to 6.
        names = ["/dev/fd/%d" % fd for fd in range(3, 7)] + ["/proc/self/fd/3", "/proc/thread-self/fd/4"]
        for server in self.servers():
            for name in names:
                with self.subTest(backend=server[0], file=name):
                    self.assertEqual(self.unload(server, name), (254, refused(name)))

    def test_handed_over_descriptor_written(self):
        fd = os.open(self.path("kept"), os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)
        self.addCleanup(os.close, fd)
        for server in self.servers():
            for form in ("/dev/fd/%d", "/proc/self/fd/%d"):
                with self.subTest(backend=server[0], file=form):
                    os.ftruncate(fd, 0)
                    os.lseek(fd, 0, os.SEEK_SET)
                    self.assertEqual(self.unload(server, form % fd, pass_fds=(fd,)),
                                     (0, BANNER + "Unloading data\n" + progress(1)))
                    self.assertEqual(os.pread(fd, 100, 0), b"ann \n")


class LinksAndMounts(Files):

    def test_link_loop_refused(self):
        os.symlink("b", self.path("a"))
        os.symlink("a", self.path("b"))
        os.symlink("self", self.path("self"))
        os.symlink("a", self.path("into"))
        for name in ("a", "self", "into"):
            with self.subTest(file=name):
                self.assertEqual(self.unload(name), (254, refused(name)))
                self.assertTrue(os.path.islink(self.path(name)))
                self.assertEqual(self.leftovers(), [])

    def test_long_chain_that_ends_is_followed(self):
        self.write("end")
        for k in range(30):
            os.symlink("end" if k == 0 else "l%d" % (k - 1), self.path("l%d" % k))
        self.assertEqual(self.unload("l29"), (0, UNLOADED))
        self.assertEqual(read_bytes(self.path("end")), FIXED_EMP)

    def test_bind_mounted_file_written_in_place(self):
        if os.geteuid() != 0:
            self.skipTest("a bind mount needs root")
        self.write("source", mode=0o640)
        self.write("out")
        mounted = subprocess.run(["mount", "--bind", self.path("source"), self.path("out")],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if mounted.returncode != 0:
            self.skipTest("mount --bind does not work here: " + mounted.stdout.decode(errors="replace").strip())
        try:
            self.check_written_through_the_mount()
        finally:
            # Before the folder goes: it cannot be removed with a mount in it.
            subprocess.run(["umount", self.path("out")], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def check_written_through_the_mount(self):
        for fmt in ("FIXED", "DBASE"):
            with self.subTest(format=fmt):
                status, out = self.unload("out", fmt=fmt)
                self.assertEqual((status, out), (0, UNLOADED))
                # Written through the mount, into the file mounted there.
                self.assertEqual(read_bytes(self.path("out")), read_bytes(self.path("source")))
                if fmt == "FIXED":
                    self.assertEqual(read_bytes(self.path("source")), FIXED_EMP)
                else:
                    self.assertEqual(struct.unpack("<I", read_bytes(self.path("source"))[4:8])[0], 3)
                self.assertEqual(os.stat(self.path("source")).st_mode & 0o7777, 0o640)
                self.assertEqual(self.leftovers(), [])


def other_user():
    """A user other than root whose files the tests can make, or None."""
    for name in ("nobody", "daemon"):
        try:
            return pwd.getpwnam(name)
        except KeyError:
            continue
    return None


class Ownership(Files):
    """A replaced file keeps its owner and group where the process may set
    them, and never gains setuid, setgid or sticky bits."""

    def test_set_id_bits_dropped(self):
        for mode in (0o4755, 0o2755, 0o1755, 0o6777, 0o4600):
            with self.subTest(mode=oct(mode)):
                self.write("out", mode=mode)
                self.assertEqual(self.unload("out"), (0, UNLOADED))
                self.assertEqual(os.stat(self.path("out")).st_mode & 0o7777, mode & 0o777)
                self.assertEqual(read_bytes(self.path("out")), FIXED_EMP)

    def test_other_users_file_keeps_its_owner(self):
        if os.geteuid() != 0:
            self.skipTest("only root may replace another user's file and give it back")
        user = other_user()
        if user is None:
            self.skipTest("no user nobody or daemon on this machine")
        cases = [
            # (owner, group, mode)
            (user.pw_uid, user.pw_gid, 0o640),
            (user.pw_uid, 0, 0o600),
            (0, user.pw_gid, 0o664),
            (user.pw_uid, user.pw_gid, 0o4755),
            (0, 0, 0o6755),
        ]
        for uid, gid, mode in cases:
            with self.subTest(uid=uid, gid=gid, mode=oct(mode)):
                self.write("out", mode=mode)
                os.chown(self.path("out"), uid, gid)
                os.chmod(self.path("out"), mode)
                self.assertEqual(self.unload("out"), (0, UNLOADED))
                st = os.stat(self.path("out"))
                self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o7777), (uid, gid, mode & 0o777))
                self.assertEqual(read_bytes(self.path("out")), FIXED_EMP)
                self.assertEqual(self.leftovers(), [])


STRACE = shutil.which("strace")


class Sync(Files):
    """The temporary file is synced before the rename and its folder after;
    KESTREL_SYNC=no skips both.  strace shows the calls and their order."""

    def traced(self, env, fmt="FIXED"):
        trace = self.path("trace")
        if "ASAN_OPTIONS" in os.environ:
            # The leak checker cannot run under a tracer; the other checks can.
            env = dict(env, ASAN_OPTIONS=os.environ["ASAN_OPTIONS"] + ":detect_leaks=0")
        proc = subprocess.run([STRACE, "-f", "-qq", "-y", "-o", trace, "-e", "trace=fsync,fdatasync,rename,renameat,"
                               "renameat2,syncfs,sync", KESTREL, "USERID=u/p", "TABLE=emp", "FILE=out",
                               "FORMAT=" + fmt], env=environment(self.db, env), cwd=self.dir, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=60)
        with open(trace) as f:
            calls = [line.split("(", 1)[0].split()[-1] + "(" + line.split("(", 1)[1].split(")", 1)[0] + ")"
                     for line in f if "(" in line]
        os.remove(trace)
        return proc.returncode, proc.stdout.decode(), calls

    def test_synced_unless_told_not_to(self):
        if STRACE is None:
            self.skipTest("strace is not installed")
        probe = subprocess.run([STRACE, "-qq", "-o", os.devnull, "true"], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT)
        if probe.returncode != 0:
            self.skipTest("strace cannot trace here: " + probe.stdout.decode(errors="replace").strip())
        folder = os.path.realpath(self.dir)
        for env, synced in (({}, True), ({"KESTREL_SYNC": "yes"}, True), ({"KESTREL_SYNC": "no"}, False),
                            ({"KESTREL_SYNC": "NO"}, False)):
            for fmt in ("FIXED", "DBASE"):
                with self.subTest(env=env, format=fmt):
                    self.write("out")
                    status, out, calls = self.traced(env, fmt)
                    self.assertEqual((status, out), (0, UNLOADED))
                    self.assertEqual(os.path.getsize(self.path("out")) > len(OLD), True)
                    renames = [c for c in calls if c.startswith("rename")]
                    self.assertEqual(len(renames), 1, calls)
                    if not synced:
                        self.assertEqual([c for c in calls if "sync" in c], [], calls)
                        continue
                    at = calls.index(renames[0])
                    self.assertEqual(len(calls), 3, calls)
                    # The file synced has no name yet.
                    self.assertTrue(calls[at - 1].startswith("fsync(") and "<%s/#" % folder in calls[at - 1]
                                    and calls[at - 1].endswith("(deleted)"), calls)
                    self.assertTrue(calls[at + 1].startswith("fsync(") and calls[at + 1].endswith("<%s>)" % folder),
                                    calls)


if __name__ == "__main__":
    unittest.main()
