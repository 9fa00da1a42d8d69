"""scripts/pg-server and scripts/mariadb-server: what a start leaves behind,
when it works and when it refuses or fails."""

import glob
import os
import shutil
import socket
import stat
import subprocess
import tempfile
import time
import unittest

from kestrel_e2e import MARIA_SERVER, PG_SERVER, WorkDir, start_server_script

# Each script, whether its server is installed, and the line of the
# server's log that says a port was taken.
SCRIPTS = [(PG_SERVER, bool(glob.glob("/usr/lib/postgresql/*/bin/initdb")), "could not bind"),
           (MARIA_SERVER, shutil.which("mariadb-install-db") is not None, "Bind on TCP/IP port")]


def running(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


class ServerScripts(WorkDir):

    def setUp(self):
        super().setUp()
        os.chmod(self.dir, 0o755)  # the servers' own users must reach it

    def each_script(self, check, *args):
        """check(script, name, bind_error, *args) for each script whose
        server is installed; name is a folder name of the script's own."""
        for script, installed, bind_error in SCRIPTS:
            name = os.path.basename(script)
            with self.subTest(script=name):
                if not installed:
                    self.skipTest("its server is not installed")
                check(script, name, bind_error, *args)

    def start(self, script, folder, env=None):
        return subprocess.run([script, "start", folder], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=env, timeout=600)

    def test_env_file_is_the_starters_alone(self):
        self.each_script(self.check_started)

    def check_started(self, script, name, _):
        env = start_server_script(self, script, name)
        folder = self.path(name)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(folder, "env")).st_mode), 0o600)
        self.assertEqual(os.stat(os.path.join(folder, "env")).st_uid, os.getuid())
        # The ODBC files hold no password: the program, run as another user,
        # reads them.
        for ini in ("odbc.ini", "odbcinst.ini"):
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(folder, ini)).st_mode), 0o644)
        if script == PG_SERVER:
            # Shared memory in the data folder: a server that is killed
            # leaves nothing in /dev/shm.
            with open(os.path.join(env["KESTREL_TEST_PG_DATA"], "postmaster.pid")) as f:
                pid = int(f.readline())
            with open("/proc/%d/maps" % pid) as f:
                self.assertNotIn("/dev/shm/", f.read())

    def test_servers_stop_before_their_folder_goes(self):
        # Once its folder is gone, a stop finds nothing to stop.
        pids = []
        for script, installed, _ in SCRIPTS:
            if installed:
                env = start_server_script(self, script, os.path.basename(script))
                pid_file = (os.path.join(env["KESTREL_TEST_PG_DATA"], "postmaster.pid") if script == PG_SERVER
                            else os.path.join(env["KESTREL_TEST_MARIA_DIR"], "server.pid"))
                with open(pid_file) as f:
                    pids.append(int(f.readline()))
        if not pids:
            self.skipTest("no server is installed")
        self.doCleanups()
        self.assertFalse(os.path.exists(self.dir))
        for pid in pids:
            # PostgreSQL's stop returns when the pid file goes, a moment
            # before the process itself.
            for _ in range(600):
                if not running(pid):
                    break
                time.sleep(0.1)
            self.assertFalse(running(pid), "server process %d still runs" % pid)

    def test_failed_start_shows_the_log_and_takes_back_what_it_made(self):
        # Every free port the script picks is one this test holds.
        holder = socket.socket()
        self.addCleanup(holder.close)
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        shim = tempfile.mkdtemp(prefix="kestrel-shim-")
        self.addCleanup(shutil.rmtree, shim)
        with open(os.path.join(shim, "python3"), "w") as f:
            f.write("#!/bin/sh\necho %d\n" % holder.getsockname()[1])
        os.chmod(os.path.join(shim, "python3"), 0o755)
        self.each_script(self.check_failed_start, dict(os.environ, PATH=shim + os.pathsep + os.environ["PATH"]))

    def check_failed_start(self, script, name, bind_error, env):
        made = self.path(name + "-made")
        proc = self.start(script, os.path.join(made, "server"), env)
        self.assertEqual(proc.returncode, 1)
        self.assertIn(b"the server did not start", proc.stderr)
        self.assertIn(bind_error.encode(), proc.stderr)
        self.assertFalse(os.path.exists(made))

        mine = self.path(name + "-mine")
        os.mkdir(mine, 0o750)
        with open(os.path.join(mine, "notes"), "w") as f:
            f.write("kept\n")
        before = os.stat(mine)
        proc = self.start(script, mine, env)
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertEqual(os.listdir(mine), ["notes"])
        after = os.stat(mine)
        self.assertEqual((after.st_uid, after.st_gid, after.st_mode), (before.st_uid, before.st_gid, before.st_mode))

    @unittest.skipUnless(os.getuid() == 0, "only root hands the folder to the server's user")
    def test_refused_folder_is_given_back(self):
        self.each_script(self.check_refused)

    def check_refused(self, script, name, _):
        # A folder the server's user cannot reach: the script refuses it.
        closed = self.path(name + "-closed")
        os.mkdir(closed, 0o700)
        proc = self.start(script, os.path.join(closed, "new"))
        self.assertEqual(proc.returncode, 1)
        self.assertIn(b"is not reachable for the user", proc.stderr)
        self.assertEqual(os.listdir(closed), [])
        mine = os.path.join(closed, "mine")
        os.mkdir(mine)
        proc = self.start(script, mine)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual((os.stat(mine).st_uid, os.listdir(mine)), (0, []))


if __name__ == "__main__":
    unittest.main()
