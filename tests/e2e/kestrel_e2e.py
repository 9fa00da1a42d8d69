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
