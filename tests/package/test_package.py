"""What a user installs: cmake --install into a staging folder, the manual
page as man renders it, and the Debian package that cpack makes, each with
the installed program run on a small SQLite database."""

import glob
import os
import sqlite3
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("KESTREL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../build"))
SOURCE = os.environ.get("KESTREL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))
CMAKE = os.environ.get("CMAKE", "cmake")
CPACK = os.environ.get("CPACK", "cpack")

PROGRAM = "usr/bin/kestrel"
MANUAL = "usr/share/man/man1/kestrel.1"
COMPLETION = "usr/share/bash-completion/completions/kestrel"

# What the completion offers: the words bash hands it (with '=' a word of its
# own where COMP_WORDBREAKS holds it, as by default; glued on where it does
# not), then the replies, in any order.  "ft/" is a folder of files.
COMPLETIONS = [
    (["kestrel", ""], ["USERID=", "TABLE=", "FILE=", "FORMAT=", "HEADER="]),
    (["kestrel", "u/p", "FO"], ["FORMAT="]),
    (["kestrel", "he"], ["header="]),
    (["kestrel", "FORMAT", "="], ["COMMA", "FIXED", "DBASE"]),
    (["kestrel", "format", "=", "d"], ["dbase"]),
    (["kestrel", "FORMAT", "=", "C"], ["COMMA"]),
    (["kestrel", "FORMAT=F"], ["FORMAT=FIXED"]),
    (["kestrel", "HEADER", "=", ""], ["YES", "NO"]),
    (["kestrel", "Header", "=", "n"], ["no"]),
    (["kestrel", "FILE", "=", "ft/emp"], ["ft/emp.csv", "ft/emp.dbf"]),
    (["kestrel", "file=ft/e"], ["file=ft/emp.csv", "file=ft/emp.dbf"]),
    (["kestrel", "FILE", "=", "ft/x"], []),
    (["kestrel", "TABLE", "=", "e"], []),
    (["kestrel", "FORMAT", "=", "x"], []),
]
UNLOADED = (
    "KESTREL - unload Oracle tables to DOS files\n"
    "Version 0.90 - Beta\n"
    "Writes one table to a COMMA, FIXED or DBASE file.\n\n\n"
    "Unloading data\n"
    "     2 rows processed\n"
)


def run(args, **options):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                          text=True, timeout=120, **options)


class Installed(unittest.TestCase):

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="kestrel-package-")
        self.dir = self._tmp.name
        self.addCleanup(self._tmp.cleanup)

    def check_program(self, root):
        """The program under root unloads a table of a SQLite database."""
        database = os.path.join(self.dir, "emp.db")
        if not os.path.exists(database):
            con = sqlite3.connect(database)
            con.executescript("CREATE TABLE emp (ename CHAR(4), sal NUMBER(4));"
                              "INSERT INTO emp VALUES ('ann', 10), ('bob', 2000);")
            con.close()
        out = os.path.join(self.dir, "emp.csv")
        proc = run([os.path.join(root, PROGRAM), "USERID=u/p", "TABLE=emp", "FILE=" + out],
                   env=dict(os.environ, KESTREL_DATABASE="sqlite:" + database))
        self.assertEqual((proc.returncode, proc.stdout), (0, UNLOADED), proc.stderr)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b'ename,sal\n"ann",10\n"bob",2000\n')
        os.remove(out)

    def check_manual(self, root):
        """The page is the one in doc/ and renders without a warning."""
        page = os.path.join(root, MANUAL)
        with open(page, "rb") as installed, open(os.path.join(SOURCE, "doc/kestrel.1"), "rb") as written:
            self.assertEqual(installed.read(), written.read())
        proc = run(["groff", "-ww", "-man", "-z", "-Tutf8", page])
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        text = run(["groff", "-man", "-Tutf8", "-P-cbou", page]).stdout
        for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "ARGUMENTS", "FORMATS", "EXIT STATUS", "ENVIRONMENT",
                        "FILES", "EXAMPLES", "SEE ALSO"):
            self.assertRegex(text, r"\n%s\n" % heading)

    def check_completion(self, root):
        """A bash with no start-up files sources the completion and gets
        the replies of COMPLETIONS from its function."""
        folder = os.path.join(self.dir, "ft")
        os.makedirs(folder, exist_ok=True)
        for name in ("emp.csv", "emp.dbf", "other"):
            open(os.path.join(folder, name), "w").close()
        script = ('source "$1"; shift; complete -p kestrel; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); '
                  '_kestrel kestrel "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"; '
                  'for reply in "${COMPREPLY[@]}"; do printf "%s\\n" "$reply"; done')
        for words, replies in COMPLETIONS:
            with self.subTest(words=words):
                proc = run(["bash", "--norc", "--noprofile", "-c", script, "bash", os.path.join(root, COMPLETION)]
                           + words, cwd=self.dir)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                lines = proc.stdout.splitlines()
                self.assertEqual(lines[0], "complete -F _kestrel kestrel")
                self.assertEqual(sorted(lines[1:]), sorted(replies))

    def test_cmake_install(self):
        stage = os.path.join(self.dir, "stage")
        proc = run([CMAKE, "--install", BUILD, "--prefix", "/usr"], env=dict(os.environ, DESTDIR=stage))
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        found = sorted(os.path.relpath(os.path.join(folder, name), stage)
                       for folder, _, names in os.walk(stage) for name in names)
        self.assertEqual(found, sorted([PROGRAM, MANUAL, COMPLETION]))
        self.assertEqual(os.stat(os.path.join(stage, PROGRAM)).st_mode & 0o777, 0o755)
        self.assertEqual(os.stat(os.path.join(stage, MANUAL)).st_mode & 0o777, 0o644)
        self.assertEqual(os.stat(os.path.join(stage, COMPLETION)).st_mode & 0o777, 0o644)
        self.check_program(stage)
        self.check_manual(stage)
        self.check_completion(stage)

    def test_debian_package(self):
        proc = run([CPACK, "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", self.dir])
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        packages = glob.glob(os.path.join(self.dir, "kestrel_*.deb"))
        self.assertEqual(len(packages), 1, os.listdir(self.dir))
        info = run(["dpkg-deb", "-I", packages[0]]).stdout
        fields = dict(line.strip().split(": ", 1) for line in info.splitlines() if ": " in line)
        self.assertEqual((fields.get("Package"), fields.get("Version")), ("kestrel", "0.90"))
        # The libraries the program loads, found by dpkg-shlibdeps.
        depends = [d.split()[0] for d in fields.get("Depends", "").split(", ")]
        for library in ("libsqlite3-0", "libodbc2", "libpq5", "libmariadb3"):
            self.assertIn(library, depends)
        listing = run(["dpkg-deb", "-c", packages[0]]).stdout
        files = sorted(line.split()[-1][2:] for line in listing.splitlines() if not line.endswith("/"))
        self.assertEqual(files, sorted([PROGRAM, MANUAL, COMPLETION]))
        # Unpacked into a scratch root, the program runs and the page renders.
        root = os.path.join(self.dir, "root")
        self.assertEqual(run(["dpkg-deb", "-x", packages[0], root]).returncode, 0)
        self.check_program(root)
        self.check_manual(root)
        self.check_completion(root)


if __name__ == "__main__":
    unittest.main()
