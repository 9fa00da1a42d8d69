"""The widths of a MariaDB table read in parts are measured in parts, each
connection over its share of the key in the one view: FIXED and DBASE give
on every core what one core gives, and the rows are not first copied into a
local file."""

import os
import subprocess
import unittest

from kestrel_e2e import KESTREL, MariaDir, environment, read_bytes, unique_name
from test_threads import ALL_CORES, run_on

ROWS = 60000  # enough ranges for the table to be read in parts


@unittest.skipIf(len(ALL_CORES) < 2, "one core only: nothing is read in parts")
class MariaWidthsInParts(MariaDir):
    def setUp(self):
        super().setUp()
        self.database = "mariadb:host=%s port=%s database=%s" % (self.maria["host"], self.maria["port"],
                                                                self.maria["database"])
        self.login = "%s/%s" % (self.maria["user"], self.maria["password"])

    def test_longest_values_in_every_share(self):
        # A column's longest value only in the first row, one in the middle
        # (longer in bytes of UTF-8 than its declared characters), one in
        # the last; long filler that a local copy of the rows would write
        # once more.
        name = self.maria_table(unique_name("widths"),
                                "CREATE TABLE {name} (id INT PRIMARY KEY, first TEXT, middle VARCHAR(5), last TEXT,"
                                " bytes BLOB, filler VARCHAR(200)) ENGINE=InnoDB"
                                " CHARACTER SET utf8mb4;"
                                " INSERT INTO {name} SELECT CAST(seq AS SIGNED) * 2 - 7, 'a', 'b', 'c', 'd', REPEAT('f', 200)"
                                " FROM seq_1_to_%d;"
                                " UPDATE {name} SET first = 'AAAAAAAAA' WHERE id = -5;"
                                " UPDATE {name} SET middle = '\u00e9\u00e9\u00e9\u00e9\u00e9' WHERE id = %d;"
                                " UPDATE {name} SET last = 'CCCCCCC', bytes = 'DDDDDD' WHERE id = %d;"
                                % (ROWS, ROWS + 1, ROWS * 2 - 7))
        one = self.path("one")
        for fmt in ("fixed", "dbase"):
            with self.subTest(format=fmt):
                out = self.path(fmt)
                expected = run_on(ALL_CORES[:1], [self.login, name, one, fmt], self.database)
                self.assertEqual(expected[0], 0, expected[1])
                proc = subprocess.Popen([KESTREL, self.login, name, out, fmt], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        env=environment(self.database),
                                        preexec_fn=lambda: os.sched_setaffinity(0, set(ALL_CORES)))
                self.addCleanup(proc.kill)
                with proc.stdout, proc.stderr:
                    stdout = proc.stdout.read()
                    stderr = proc.stderr.read()
                # Ended but not yet reaped: its counters are still there.
                os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOWAIT)
                with open("/proc/%d/io" % proc.pid) as f:
                    written = int(dict(line.split(": ") for line in f.read().splitlines())["wchar"])
                status = proc.wait()
                self.assertEqual(stderr, b"")
                self.assertEqual((status, stdout.decode("utf-8", "surrogateescape")), expected)
                data = read_bytes(out)
                self.assertEqual(data, read_bytes(one))
                # The file and the console, not the rows twice over.
                self.assertLess(written, len(data) * 1.2)
        # The INT as its declaration gives, then the longest values: 9 bytes,
        # 10 of UTF-8, 7, the bytes' 6 as hexadecimal, the filler.
        with open(self.path("fixed"), "rb") as f:
            line = f.readline()
        self.assertEqual(len(line), 12 + 9 + 10 + 7 + 12 + 200 + 1)


if __name__ == "__main__":
    unittest.main()
