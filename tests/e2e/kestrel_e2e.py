"""Shared helpers for the end-to-end tests: run the built program, make
SQLite databases from SQL text, and the fixed texts it prints."""

import os
import sqlite3
import subprocess
import tempfile
import unittest

KESTREL = os.environ.get("KESTREL_BIN", os.path.join(os.path.dirname(__file__), "../../build/kestrel"))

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
    environment = dict(os.environ)
    environment.pop("KESTREL_DATABASE", None)
    if database is not None:
        environment["KESTREL_DATABASE"] = database
    if env:
        environment.update(env)
    proc = subprocess.run([KESTREL] + list(args), input=stdin, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=environment, cwd=cwd, timeout=timeout)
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

    def tearDown(self):
        self._tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def sqlite(self, sql, name="db.sqlite"):
        return "sqlite:" + make_sqlite(self.path(name), sql)

    def leftovers(self):
        """Files in the folder that a run left besides the database."""
        return sorted(f for f in os.listdir(self.dir) if ".kestrel-tmp-" in f)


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
