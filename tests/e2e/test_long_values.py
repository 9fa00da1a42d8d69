"""A long value is held once: however many cores, the run's peak resident
set stays within one copy of its longest value and a margin, and the file is
the value as it is stored."""

import hashlib
import unittest

from kestrel_e2e import WorkDir
from test_threads import LAYOUTS, MIB, SANITIZED, run_measured

VALUE = 100 * 1000 * 1000


def digest_of(pieces):
    """The sha256 of the pieces, each bytes or (a byte, how many of it),
    made without holding a long value: a child's peak resident set counts
    the memory of the process that started it."""
    digest = hashlib.sha256()
    for piece in pieces:
        if isinstance(piece, bytes):
            digest.update(piece)
            continue
        byte, count = piece
        block = byte * (1 << 20)
        for _ in range(count >> 20):
            digest.update(block)
        digest.update(byte * (count & ((1 << 20) - 1)))
    return digest.hexdigest()


@unittest.skipIf(SANITIZED, "a sanitizer's memory is no measure")
class LongValues(WorkDir):
    def test_one_copy_of_a_long_value(self):
        # Each row's value of its own length and letter, so that a value
        # given for another or cut short would show.
        database = self.sqlite(
            "CREATE TABLE t (id INTEGER, body TEXT);"
            "WITH RECURSIVE c(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM c WHERE k < 1) "
            "INSERT INTO t SELECT k, replace(printf('%%*s', %d - k, ''), ' ', char(97 + k)) FROM c;" % VALUE)
        # INTEGER is 19 digits and room for a sign and a point; FIXED's body
        # as wide as the longest.
        expected = {
            "comma": digest_of([b"id,body\n"] + [piece for k in range(2) for piece in (
                b'%d,"' % k, (b"%c" % (97 + k), VALUE - k), b'"\n')]),
            "fixed": digest_of([piece for k in range(2) for piece in (
                b"%-21d" % k, (b"%c" % (97 + k), VALUE - k), (b" ", k), b"\n")]),
        }
        for fmt, digest in expected.items():
            for cores in LAYOUTS:
                with self.subTest(format=fmt, cores=len(cores)):
                    status, _, stderr, written, peak = run_measured(cores, ["u/p", "t", self.path("out"), fmt],
                                                                    database)
                    self.assertEqual((status, stderr), (0, ""))
                    self.assertEqual(written, digest)
                    self.assertLess(peak, VALUE + 64 * MIB)


if __name__ == "__main__":
    unittest.main()
