"""A LONG value cut to its 241 bytes ends at the last whole UTF-8 character,
in every format, so that readers that check their input (PostgreSQL's COPY,
python3-dbf) take the file; the row is still told as cut."""

import csv
import json
import unittest

from kestrel_e2e import BANNER, PostgresDir, WorkDir, dbf_records, progress, psql, read_bytes, run, unique_name
from test_comma import pg_copy

# (stored, what 241 bytes keep): characters of two, three and four bytes
# across byte 241 or ending on it, and values that fit.
VALUES = [
    ("é" * 200, "é" * 120),              # 1 byte of 2 at the cut
    ("ab" + "€" * 100, "ab" + "€" * 79),  # 2 bytes of 3
    ("ab" + "😀" * 100, "ab" + "😀" * 59),  # 3 bytes of 4
    ("a" + "😀" * 100, "a" + "😀" * 60),    # a character ends at the cut
    ("x" * 241, "x" * 241),
    ("é" * 120, "é" * 120),
]
CUT_ROWS = 4
FILES = {"COMMA": "out.csv", "FIXED": "out.txt", "DBASE": "out.dbf"}


def long_table():
    return "CREATE TABLE t (l LONG);\n" + "".join("INSERT INTO t VALUES ('%s');\n" % stored for stored, _ in VALUES)


def padded(text):
    return text + " " * (241 - len(text.encode()))


class LongCutAtACharacter(WorkDir):

    def unload(self, fmt):
        out = self.path(FILES[fmt])
        status, stdout = run(["u/p", "t", out, fmt], self.sqlite(long_table(), name=fmt + ".sqlite"))
        self.assertEqual((status, stdout), (0, BANNER + "Unloading data\n" + progress(len(VALUES)) +
                                            "Warning: %d rows had values cut to their column width\n" % CUT_ROWS))
        return out

    def test_every_format(self):
        kept = [k for _, k in VALUES]
        with self.subTest("FIXED"):
            self.assertEqual(read_bytes(self.unload("FIXED")), "".join(padded(k) + "\n" for k in kept).encode())
        with self.subTest("COMMA"):
            out = self.unload("COMMA")
            self.assertEqual(read_bytes(out), ("l\n" + "".join('"%s"\n' % k for k in kept)).encode())
            with open(out, newline="", encoding="utf-8", errors="strict") as f:
                self.assertEqual(list(csv.reader(f)), [["l"]] + [[k] for k in kept])
        with self.subTest("DBASE"):
            self.assertEqual(dbf_records(self.unload("DBASE"), codepage="utf8"), [(padded(k),) for k in kept])


class LongCutLoadsWithCopy(PostgresDir):

    def test_comma_file_loads(self):
        out = self.path("out.csv")
        status, stdout = run(["u/p", "t", out], self.sqlite(long_table()))
        self.assertEqual(status, 0, stdout)
        table = self.pg_table(unique_name("cut_text"), "CREATE TABLE {name} (l text, k serial);")
        self.assertEqual(pg_copy(self.pg, table + " (l)", out), (0, ""))
        shown = psql(self.pg, "SELECT json_build_array(l) FROM %s ORDER BY k;" % table)
        self.assertEqual([json.loads(line)[0] for line in shown.splitlines()], [k for _, k in VALUES])


if __name__ == "__main__":
    unittest.main()
