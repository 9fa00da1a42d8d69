"""A database the user may not reach is told from a missing one."""

import os
import shutil
import sqlite3
import subprocess
import tempfile
import unittest

from kestrel_e2e import BANNER, KESTREL, SEVERE, TITLE_LINE, WorkDir, as_other_user, environment, oracle_line


class OpenRefused(WorkDir):
    """A database the user may not open says why; a missing one is not found."""

    def test_reason_of_the_system(self):
        folder = tempfile.mkdtemp(prefix="kestrel-closed-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        os.chmod(folder, 0o755)
        closed, unreadable = os.path.join(folder, "closed"), os.path.join(folder, "unreadable.sqlite")
        os.mkdir(closed)
        for path in (os.path.join(closed, "db.sqlite"), unreadable):
            with sqlite3.connect(path) as db:
                db.execute("CREATE TABLE emp (e CHAR(4))")
        # Modes that bind the owner too, where the test is not root's.
        os.chmod(closed, 0)
        self.addCleanup(os.chmod, closed, 0o700)
        os.chmod(unreadable, 0o200)
        program, env, user = KESTREL, {}, {}
        if os.geteuid() == 0:
            program, env, user = as_other_user(self)
        cases = [(os.path.join(closed, "db.sqlite"), "SQLite database cannot be opened: Permission denied: "),
                 (unreadable, "SQLite database cannot be opened: Permission denied: "),
                 (os.path.join(unreadable, "db.sqlite"), "SQLite database cannot be opened: Not a directory: "),
                 (os.path.join(closed + "-gone", "db.sqlite"), "SQLite database not found: ")]
        for path, message in cases:
            with self.subTest(path=path):
                proc = subprocess.run([program, "USERID=u/p", "TABLE=emp", "FILE=out"], cwd=folder,
                                      env=environment("sqlite:" + path, env), stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, **user)
                self.assertEqual(proc.stdout.decode(), BANNER + TITLE_LINE + oracle_line(message + path)
                                 + "Error connecting to Oracle\n" + SEVERE)
                self.assertEqual(proc.returncode, 255)


if __name__ == "__main__":
    unittest.main()
