"""Shared helpers for the end-to-end tests: run the built program, make
SQLite databases from SQL text, and the fixed texts it prints."""

import itertools
import json
import os
import re
import secrets
import sqlite3
import subprocess
import tempfile
import unittest

KESTREL = os.path.abspath(os.environ.get("KESTREL_BIN", os.path.join(os.path.dirname(__file__), "../../build/kestrel")))

# KESTREL_TEST_ONE_CORE=1 runs every program a test starts on one core (the
# program's single-threaded path), spread over the cores by process id.
if os.environ.get("KESTREL_TEST_ONE_CORE") == "1":
    _cores = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {_cores[os.getpid() % len(_cores)]})

BANNER = (
    "KESTREL - unload Oracle tables to DOS files\n"
    "Version 0.90 - Beta\n"
    "Writes one table to a COMMA, FIXED or DBASE file.\n\n\n"
)

USAGE = (
    "Syntax: KESTREL [argument=value] [...]\n"
    "arguments - \n"
    "\tuserid\t\tOracle userid to for connection\n"
    "\ttable\t\tTable name to unload\n"
    "\tfile\t\tName of file to create\n"
    "\tformat\t\tFile format to create (comma = default, fixed, dBASE)\n"
    "\theader\t\tInsert table structure header (yes = default, no)\n"
)

TITLE_LINE = "ERROR - KESTREL - unload Oracle tables to DOS files\n"
SEVERE = "Severe error. Exiting w/Rollback attempt\n"
ERROR = "Error. Exiting w/Rollback attempt\n"


def oracle_line(message):
    """The database message line: the message blank-padded to 70 characters."""
    return "Oracle error occurred: %-70.70s\n" % message


def progress(*counts):
    return "".join("%6d rows processed\n" % n for n in counts)


def run(args, database=None, stdin=b"", env=None, cwd=None, timeout=120):
    """Runs kestrel; returns (exit status, stdout as text)."""
    proc = subprocess.run([KESTREL] + list(args), input=stdin, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=environment(database, env), cwd=cwd, timeout=timeout)
    return proc.returncode, proc.stdout.decode("utf-8", "surrogateescape")


def make_sqlite(path, sql):
    """Creates a SQLite database file at path from SQL text."""
    con = sqlite3.connect(path)
    con.executescript(sql)
    con.commit()
    con.close()
    return path


class WorkDir(unittest.TestCase):
    """A test case with a fresh temporary folder in self.dir."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="kestrel-test-")
        self.dir = self._tmp.name
        # A cleanup, not tearDown: cleanups run after tearDown, last first,
        # so the folder goes after whatever a test started in it (a server
        # stopped once its folder is gone runs on).
        self.addCleanup(self._tmp.cleanup)

    def path(self, name):
        return os.path.join(self.dir, name)

    def sqlite(self, sql, name="db.sqlite"):
        return "sqlite:" + make_sqlite(self.path(name), sql)

    def leftovers(self):
        """Files in the folder that a run left besides the database."""
        return sorted(f for f in os.listdir(self.dir) if ".kestrel-tmp-" in f)

    def put_file(self, path, before):
        """FILE at path as a case needs it before the run: holding the bytes
        before, or not there when before is None."""
        if before is None:
            if os.path.exists(path):
                os.remove(path)
        else:
            with open(path, "wb") as f:
                f.write(before)

    def assert_file_as_before(self, path, before):
        """What a failed run must leave: FILE at path holding the bytes
        before, or still not there when before is None, and no temporary
        file in the folder."""
        if before is None:
            self.assertFalse(os.path.exists(path), "the failed run made " + path)
        else:
            self.assertEqual(read_bytes(path), before)
        self.assertEqual(self.leftovers(), [])

    def wait_for_first_progress(self, proc):
        """Reads a started run's console up to its first progress line: the
        run is then in mid-table, its data in the temporary file."""
        seen = b""
        while not seen.endswith(b" rows processed\n"):
            line = proc.stdout.readline()
            if not line:
                self.fail("the run ended before its first progress line: %r" % seen)
            seen += line
        self.assertEqual(seen.decode(), BANNER + "Unloading data\n" + progress(10))

    def ogr_fields(self, path, *options):
        """(feature count, [(name, type, width, precision)]) of a dBASE file
        as GDAL reads them, with ogrinfo's own options."""
        proc = subprocess.run(["ogrinfo", "-ro", "-al", "-so"] + list(options) + [path], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
        # GDAL's warnings go to standard error with exit status 0.
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        count = int(re.search(r"^Feature Count: (\d+)$", proc.stdout, re.M).group(1))
        fields = [(name, kind, int(width), int(precision))
                  for name, kind, width, precision in re.findall(r"^(.+): (\w+) \((\d+)\.(\d+)\)$", proc.stdout, re.M)]
        return count, fields


def unnamed_output(pid, folder):
    """The descriptors through which process pid writes a file it has not
    named yet in folder (the output until it is whole): /proc shows such a
    file as folder/#inode (deleted)."""
    folder = os.path.realpath(folder)
    found = []
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except FileNotFoundError:
            continue
        if target.startswith(folder + "/#") and target.endswith(" (deleted)"):
            found.append("/proc/%d/fd/%s" % (pid, fd))
    return found


def damage_sqlite(path, from_page):
    """Overwrites every page of a SQLite file from the 1-based page number
    from_page on with garbage, so that reading fails once it gets there."""
    con = sqlite3.connect(path)
    page_size = con.execute("PRAGMA page_size").fetchone()[0]
    pages = con.execute("PRAGMA page_count").fetchone()[0]
    con.close()
    with open(path, "r+b") as f:
        for page in range(from_page - 1, pages):
            f.seek(page * page_size)
            f.write(b"\xa5" * page_size)
    return pages


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def environment(database=None, env=None):
    """The environment run() gives the program, for tests that start it themselves."""
    environment = dict(os.environ)
    environment.pop("KESTREL_DATABASE", None)
    if database is not None:
        environment["KESTREL_DATABASE"] = database
    if env:
        environment.update(env)
    return environment


def start(args, database=None, env=None, cwd=None, **popen):
    """Starts kestrel without waiting for it; the caller wires its streams."""
    return subprocess.Popen([KESTREL] + list(args), env=environment(database, env), cwd=cwd, **popen)


# The test PostgreSQL server that scripts/pg-server starts; its DIR/env is
# sourced before the tests run.  Without it the PostgreSQL tests skip, unless
# KESTREL_REQUIRE_PG=1 says that a server must be there.
PG_KEYS = ("HOST", "PORT", "USER", "PASSWORD", "DATABASE", "DATA", "BIN")


def pg_settings(environ=None):
    """The server's KESTREL_TEST_PG_* settings by their short names
    (host, port, ...), or None when there is no server."""
    environ = os.environ if environ is None else environ
    if not environ.get("KESTREL_TEST_PG_HOST"):
        return None
    return {key.lower(): environ.get("KESTREL_TEST_PG_" + key, "") for key in PG_KEYS}


def read_env_file(path):
    """The variables a DIR/env of scripts/pg-server exports."""
    values = {}
    with open(path) as f:
        for line in f:
            match = re.match(r"export (\w+)=(.*)$", line.strip())
            if match:
                value = match.group(2)
                if len(value) >= 2 and value[0] == value[-1] == "'":
                    value = value[1:-1]
                values[match.group(1)] = value
    return values


def server_log_tail(folder, lines=30):
    """The last lines of a test server's own log in folder, to go with a
    failure it caused: a client's message seldom says why ("Got error 168
    from storage engine").  Empty when there is no log to read."""
    if not folder:
        return ""
    try:
        with open(os.path.join(folder, "server.log"), errors="replace") as f:
            tail = f.readlines()[-lines:]
    except OSError:
        return ""
    return "\nthe last lines of %s:\n%s" % (os.path.join(folder, "server.log"), "".join(tail))


def psql(pg, sql, database=None):
    """Runs SQL text on the server as the test role; returns what psql printed
    (unaligned, tuples only).  Any error fails."""
    proc = subprocess.run(
        [os.path.join(pg["bin"], "psql"), "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1",
         "-h", pg["host"], "-p", pg["port"], "-U", pg["user"], "-d", database or pg["database"]],
        input=sql.encode(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        env=dict(os.environ, PGPASSWORD=pg["password"]), timeout=300)
    if proc.returncode != 0:
        raise RuntimeError("psql failed: " + proc.stderr.decode(errors="replace") +
                           server_log_tail(os.path.dirname(pg["data"])))
    return proc.stdout.decode()


_names = itertools.count(1)


def unique_name(prefix):
    """A table or role name no other test process uses at the same time."""
    return "%s_%d_%d%s" % (prefix, os.getpid(), next(_names), secrets.token_hex(2))


class PostgresDir(WorkDir):
    """A WorkDir for tests against the test PostgreSQL server, in self.pg."""

    def setUp(self):
        self.pg = pg_settings()
        if self.pg is None:
            if os.environ.get("KESTREL_REQUIRE_PG") == "1":
                self.fail("KESTREL_REQUIRE_PG=1, but no test PostgreSQL server is set (KESTREL_TEST_PG_HOST)")
            self.skipTest("no test PostgreSQL server (KESTREL_TEST_PG_HOST is not set)")
        super().setUp()

    def pg_table(self, name, sql, database=None):
        """Creates a table by SQL text (which names it {name}); it is dropped
        when the test ends.  Returns the name."""
        psql(self.pg, "DROP TABLE IF EXISTS %s; %s" % (name, sql.format(name=name)), database)
        self.addCleanup(psql, self.pg, "DROP TABLE IF EXISTS %s" % name, database)
        return name


PG_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../scripts/pg-server")


def start_server_script(test, script, name):
    """Starts a throwaway server with scripts/pg-server or mariadb-server in
    test.path(name), stopped when the test ends; returns the variables of its
    env file.  A start that fails fails the test with what the script said,
    the server's own log among it."""
    server = test.path(name)
    os.chmod(test.dir, 0o755)  # the server's own user must reach its folder
    proc = subprocess.run([script, "start", server], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)
    if proc.returncode != 0:
        test.fail("%s start %s ended with status %d:\n%s" % (
            os.path.basename(script), server, proc.returncode, proc.stderr.decode(errors="replace")))
    test.addCleanup(subprocess.run, [script, "stop", server], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return read_env_file(os.path.join(server, "env"))


def start_private_server(test):
    """A PostgreSQL server of the test's own, in test.path("pg"), stopped when
    the test ends; returns (its settings, the environment its env file sets)."""
    env = start_server_script(test, PG_SERVER, "pg")
    return pg_settings(env), env


def stop_postgres_now(pg):
    owner = os.stat(pg["data"]).st_uid
    # From the server's folder: its user may not enter the one the tests run in.
    subprocess.run([os.path.join(pg["bin"], "pg_ctl"), "stop", "-D", pg["data"], "-m", "immediate"],
                   check=True, stdout=subprocess.PIPE, user=owner if owner != os.getuid() else None,
                   cwd=pg["data"])


def unload_while_server_stops(test, pg, args, env, stop=stop_postgres_now):
    """Runs the program held on a console pipe of 4 KiB that nobody reads, so
    that it waits at its first progress line; stops the server at once there
    (stop(pg)) and lets the run go on.  Returns (status, stdout, stderr)."""
    import fcntl
    console, console_end = os.pipe()
    fcntl.fcntl(console_end, fcntl.F_SETPIPE_SZ, 4096)
    proc = subprocess.Popen([KESTREL] + list(args), stdout=console_end, stderr=subprocess.PIPE,
                            env=dict(os.environ, **env))
    os.close(console_end)
    console = os.fdopen(console, "rb")
    test.addCleanup(console.close)
    head = b""
    while b"rows processed" not in head:
        line = console.readline()
        test.assertTrue(line, "the program ended before its first progress line: " + head.decode())
        head += line
    stop(pg)
    stdout = head + console.read()
    stderr = proc.stderr.read()
    proc.stderr.close()
    proc.wait(timeout=120)
    return proc.returncode, stdout.decode(), stderr


# The test MariaDB server that scripts/mariadb-server starts, the same way:
# without it the MariaDB tests skip, unless KESTREL_REQUIRE_MARIA=1.
MARIA_KEYS = ("HOST", "PORT", "SOCKET", "USER", "PASSWORD", "DATABASE", "DIR", "ODBCSYSINI", "ODBCINI")
MARIA_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../scripts/mariadb-server")


def maria_settings(environ=None):
    """The server's KESTREL_TEST_MARIA_* settings by their short names, or
    None when there is no server."""
    environ = os.environ if environ is None else environ
    if not environ.get("KESTREL_TEST_MARIA_HOST"):
        return None
    return {key.lower(): environ.get("KESTREL_TEST_MARIA_" + key, "") for key in MARIA_KEYS}


def maria_odbc_env(maria):
    """The environment that points unixODBC at the server's own driver list
    and data sources."""
    return {"ODBCSYSINI": maria["odbcsysini"], "ODBCINI": maria["odbcini"]}


def maria_sql(maria, sql, database=None):
    """Runs SQL text on the server as the test user, identifiers quoted as in
    standard SQL; returns what the client printed (tab-separated).  Any
    error fails."""
    proc = subprocess.run(
        ["mariadb", "--no-defaults", "--batch", "--skip-column-names", "--default-character-set=utf8mb4",
         "-h", maria["host"], "-P", maria["port"], "-u", maria["user"], database or maria["database"]],
        input=("SET SESSION sql_mode = CONCAT(@@sql_mode, ',ANSI_QUOTES');\n" + sql).encode(),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=dict(os.environ, MYSQL_PWD=maria["password"]),
        timeout=300)
    if proc.returncode != 0:
        raise RuntimeError("mariadb failed: " + proc.stderr.decode(errors="replace") + server_log_tail(maria["dir"]))
    return proc.stdout.decode()


class MariaDir(WorkDir):
    """A WorkDir for tests against the test MariaDB server, in self.maria."""

    def setUp(self):
        self.maria = maria_settings()
        if self.maria is None:
            if os.environ.get("KESTREL_REQUIRE_MARIA") == "1":
                self.fail("KESTREL_REQUIRE_MARIA=1, but no test MariaDB server is set (KESTREL_TEST_MARIA_HOST)")
            self.skipTest("no test MariaDB server (KESTREL_TEST_MARIA_HOST is not set)")
        super().setUp()

    def maria_table(self, name, sql, database=None):
        """Creates a table by SQL text (which names it {name}); it is dropped
        when the test ends.  Returns the name."""
        maria_sql(self.maria, "DROP TABLE IF EXISTS %s; %s" % (name, sql.format(name=name)), database)
        self.addCleanup(maria_sql, self.maria, "DROP TABLE IF EXISTS %s" % name, database)
        return name


def start_private_maria(test):
    """A MariaDB server of the test's own, in test.path("maria"), stopped when
    the test ends; returns its settings."""
    return maria_settings(start_server_script(test, MARIA_SERVER, "maria"))


def stop_maria_now(maria):
    """Kills the server, as a crash or a pulled cable would end it."""
    import signal
    import time
    with open(os.path.join(maria["dir"], "server.pid")) as f:
        pid = int(f.read())
    os.kill(pid, signal.SIGKILL)
    for _ in range(600):
        try:
            with open("/proc/%d/stat" % pid) as f:
                if f.read().split()[2] == "Z":
                    return
        except FileNotFoundError:
            return
        time.sleep(0.1)
    raise RuntimeError("the MariaDB server did not end")


class SharedDatabase(WorkDir):
    """A WorkDir whose cases share one SQLite database made once from the
    class's SQL text, in self.db: the runs only read it."""

    SQL = ""

    @classmethod
    def setUpClass(cls):
        cls._db_dir = tempfile.TemporaryDirectory(prefix="kestrel-test-")
        cls.db = "sqlite:" + make_sqlite(os.path.join(cls._db_dir.name, "shared.sqlite"), cls.SQL)

    @classmethod
    def tearDownClass(cls):
        cls._db_dir.cleanup()


def dbf_number(text):
    """Every digit of an N field, as written."""
    from decimal import Decimal
    return Decimal(text.decode("ascii"))


def dbf_records(path, codepage=None, decimal_numbers=True):
    """The records of a dBASE file as python3-dbf reads them, N fields as
    Decimal unless decimal_numbers is false."""
    import dbf
    options = {}
    if codepage:
        options["codepage"] = codepage
    if decimal_numbers:
        options["default_data_types"] = dict(N=(dbf_number, dbf.NoneType))
    table = dbf.Table(path, **options)
    table.open(dbf.READ_ONLY)
    try:
        return [tuple(record) for record in table]
    finally:
        table.close()


DBFFILE_READER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../readers/read_dbf.js")


def dbffile_records(path):
    """The fields ([name, type, size, decimals]) and records of a dBASE file
    as dbffile reads them in strict mode (scripts/bootstrap installs it): N
    fields as numbers, D fields as YYYY-MM-DD, blanks as None.  Raises
    AssertionError with dbffile's message when it refuses the file."""
    result = subprocess.run(["node", DBFFILE_READER, os.path.abspath(path)], stdin=subprocess.DEVNULL,
                            capture_output=True, timeout=60)
    if result.returncode != 0:
        raise AssertionError("dbffile refuses %s: %s" % (path, result.stderr.decode(errors="replace").strip()))
    data = json.loads(result.stdout)
    return [tuple(f) for f in data["fields"]], [tuple(r) for r in data["records"]]


def as_other_user(test, name="nobody"):
    """What a test needs to run the program as the user name, while the
    checkout and the build may sit in a folder only their owner can enter:
    a copy of the program, and of the files the environment names for it, in
    a folder of the test's own that the user can read.  Skips the test when
    there is no such user.  Returns (program, environment, subprocess
    arguments that switch to the user)."""
    import pwd
    import shutil
    try:
        user = pwd.getpwnam(name)
    except KeyError:
        test.skipTest("there is no user %s to run the program as" % name)
    folder = tempfile.mkdtemp(prefix="kestrel-run-as-")
    test.addCleanup(shutil.rmtree, folder, ignore_errors=True)
    os.chmod(folder, 0o755)
    program = shutil.copy(KESTREL, os.path.join(folder, "kestrel"))
    os.chmod(program, 0o755)
    env = {}
    # A sanitizer build reads its suppressions when it starts.
    options = os.environ.get("LSAN_OPTIONS", "")
    match = re.search(r"(?:^|:)suppressions=([^:]+)", options)
    if match:
        suppressions = shutil.copy(match.group(1), os.path.join(folder, "lsan.supp"))
        os.chmod(suppressions, 0o644)
        env["LSAN_OPTIONS"] = options.replace("suppressions=" + match.group(1), "suppressions=" + suppressions)
    return program, env, dict(user=user.pw_uid, group=user.pw_gid, extra_groups=[])


# Every column kind SQLite can be given, a row of NULLs, and a row whose
# LONG RAW value is shorter than the one before it, whose LONG value has
# trailing blanks and whose REAL has all the digits a double holds.
KINDS = """
CREATE TABLE kinds (c CHAR(6), v VARCHAR2(12), n NUMBER(5), ns NUMBER(8,2), nneg NUMBER(5,-2), nf NUMBER,
                    i INTEGER, r REAL, d DATE, l LONG, rw RAW(3), b BLOB, lr LONG RAW, rid ROWID);
INSERT INTO kinds VALUES ('abc', 'hello world', 12345, 123.45, 1200, 12.5, -7, 0.25, '1992-03-15',
                          'long text', X'00FF10', X'CAFE', X'4142434445464748', 'AAAB');
INSERT INTO kinds VALUES (NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);
INSERT INTO kinds VALUES ('  lead', 'tab' || char(9), 0, -0.5, -100, -0.001, 9223372036854775807, 1.0 / 3,
                          '2005-12-01 08:30:00', 'l   ', X'', X'01', X'58590041', 'r');
"""


def skip_without_core_files(test):
    """Skips the test where a run's core file would not land in its working
    folder, or none is made."""
    with open("/proc/sys/kernel/core_pattern") as f:
        pattern = f.read().strip()
    if pattern.startswith("|") or "/" in pattern:
        test.skipTest("core files do not go to the working folder here (core_pattern %r)" % pattern)
    if "ASAN_OPTIONS" in os.environ:
        test.skipTest("a sanitized build makes no core dumps (its shadow memory would fill the disk)")
