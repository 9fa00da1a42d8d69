"""The widths of a table read in parts are measured in parts: each
connection its share of the rowids, the maxima taken over them, so that
FIXED and DBASE give on every core what one core gives, whichever share
holds a column's longest value."""

import unittest

from kestrel_e2e import WorkDir
from test_threads import ALL_CORES, assert_as_one_core, run_on

ROWS = 120000  # rowids 1 to 120000 and 100 bytes of filler a row: an 18 MB file, read in parts


def share_edges(parts):
    """The first and last rowid of each share when `parts` connections
    measure rowids 1 to ROWS: runs of ceil(ROWS / parts) from the first."""
    share = -(-ROWS // parts)
    return {edge for k in range(parts) for edge in (1 + k * share, min(ROWS, (k + 1) * share))}


@unittest.skipIf(len(ALL_CORES) < 2, "one core only: nothing is read in parts")
class WidthsInParts(WorkDir):
    def test_longest_value_at_every_edge_of_a_share(self):
        # One column for each edge: its longest value there alone, of a
        # length of its own, every other row's shorter than the declared size.
        edges = sorted(set().union(*(share_edges(n) for n in (2, 3, 4))))
        columns = ["e%d" % k for k in range(len(edges))]
        sql = "CREATE TABLE t (id INTEGER PRIMARY KEY, %s, amount NUMBER(6,2), filler VARCHAR(100));\nBEGIN;\n" % (
            ", ".join("%s VARCHAR(4)" % c for c in columns))
        sql += ("WITH RECURSIVE c(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM c WHERE k < %d) "
                "INSERT INTO t SELECT k, %s, k %% 100 + 0.5, printf('%%0100d', k) FROM c;\n" % (
                    ROWS, ", ".join("'v'" for _ in columns)))
        for k, edge in enumerate(edges):
            sql += "UPDATE t SET e%d = '%s' WHERE id = %d;\n" % (k, "x" * (10 + k), edge)
        # A number longer than its declaration gives, in the last row.
        sql += "UPDATE t SET amount = 123456789.25 WHERE id = %d;\nCOMMIT;\n" % ROWS
        database = self.sqlite(sql)
        for fmt in ("fixed", "dbase"):
            with self.subTest(format=fmt):
                assert_as_one_core(self, ["u/p", "t", self.path("out"), fmt], database)
        # Every column as wide as its longest value: the INTEGER 21, each
        # edge's column its value, the amount's text, the filler.
        out = self.path("out.txt")
        status, _ = run_on(ALL_CORES, ["u/p", "t", out, "fixed"], database)
        self.assertEqual(status, 0)
        with open(out, "rb") as f:
            line = f.readline()
        self.assertEqual(len(line), 21 + sum(10 + k for k in range(len(edges))) + 12 + 100 + 1)


if __name__ == "__main__":
    unittest.main()
