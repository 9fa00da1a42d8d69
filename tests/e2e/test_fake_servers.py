"""Servers that answer other than they described: every count and length
they hand over is checked before it is used, and a mismatch is a failure
of the statement that met it (status 255, FILE as it was), never a read
past a buffer or values never sent.  A refused final COMMIT is a failure
too.  Each table of cases starts with a faithful answer, so that a
failure below it comes from the one thing changed."""

import os
import unittest

from fake_servers import (INT4, MYSQL_TYPE_LONG, MYSQL_TYPE_VAR_STRING, TEXT, FakeMariadb, FakePostgres,
                          maria_error, maria_result, pg_error, pg_rows)
from kestrel_e2e import BANNER, SEVERE, TITLE_LINE, WorkDir, oracle_line, progress, read_bytes, run

OLD = b"an earlier unload\n"
ROWS = [("1", "abc"), ("22", "hello")]


def failed(message, where):
    return BANNER + "Unloading data\n" + TITLE_LINE + oracle_line(message) + where + "\n" + SEVERE


DESCRIBE, FETCH, COMMIT = "Error describing select variables", "Error fetching data", "Error committing work"
CONNECT = "Error connecting to Oracle"
FIXED_ROWS = b"1 abc  \n22hello\n"
CSV_ROWS = b'a,b\n"1","abc"\n"22","hello"\n'
DONE = BANNER + "Unloading data\n" + progress(2)


class FakeServerCase(WorkDir):
    def unload(self, database, fmt, env=None):
        out = self.path("out")
        with open(out, "wb") as f:
            f.write(OLD)
        status, console = run(["USERID=u/secret", "TABLE=t", "FILE=" + out, "FORMAT=" + fmt], database=database,
                              env=env, cwd=self.dir, timeout=60)
        return status, console, read_bytes(out)

    def check(self, cases, database_of):
        for name, server, fmt, expected_status, expected_console, expected_file, *env in cases:
            with self.subTest(case=name):
                self.addCleanup(server.close)
                status, console, data = self.unload(database_of(server), fmt, *env)
                self.assertEqual((status, console), (expected_status, expected_console))
                self.assertEqual(data, expected_file)
                self.assertEqual(self.leftovers(), [])


class PostgresAnswers(FakeServerCase):
    def test_answers_of_another_shape(self):
        two = [("a", TEXT), ("b", TEXT)]
        widths = "SELECT max("
        mismatch = "08P01 server sent %d columns for %d described"
        cases = [
            ("faithful FIXED", FakePostgres(two, ROWS, {widths: pg_rows([("m", INT4)] * 2, [("2", "5")])}),
             "FIXED", 0, DONE, FIXED_ROWS),
            ("faithful COMMA", FakePostgres(two, ROWS), "COMMA", 0, DONE, CSV_ROWS),
            ("width row short", FakePostgres(two, ROWS, {widths: pg_rows([("m", INT4)], [("2",)])}),
             "FIXED", 255, failed(mismatch % (1, 2), DESCRIBE), OLD),
            ("width row long", FakePostgres(two, ROWS, {widths: pg_rows([("m", INT4)] * 3, [("2", "5", "9")])}),
             "FIXED", 255, failed(mismatch % (3, 2), DESCRIBE), OLD),
            ("width no number", FakePostgres(two, ROWS, {widths: pg_rows([("m", INT4)] * 2, [("2", "-5")])}),
             "FIXED", 255, failed("08P01 server sent no length for a column's longest value", DESCRIBE), OLD),
            ("rows with fewer columns", FakePostgres(two, ROWS, executed=pg_rows([("a", TEXT)], [("1",)])),
             "COMMA", 255, failed(mismatch % (1, 2), FETCH), OLD),
            ("rows with more columns",
             FakePostgres(two, ROWS, executed=pg_rows([("a", TEXT)] * 3, [("1", "2", "3")])),
             "COMMA", 255, failed(mismatch % (3, 2), FETCH), OLD),
            ("commit refused", FakePostgres(two, ROWS, {"COMMIT": pg_error("40001", "could not serialize")}),
             "COMMA", 255, DONE + TITLE_LINE + oracle_line("40001 could not serialize") + COMMIT + "\n" + SEVERE,
             OLD),
        ]
        self.check(cases, lambda server: "postgresql:host=127.0.0.1 port=%d dbname=x" % server.port)

    def test_table_read_in_one_session_after_a_refusal(self):
        # A table large enough for several sessions, whose part statement
        # the server refuses: the rows come from one session, never as
        # "current transaction is aborted".
        if len(os.sched_getaffinity(0)) < 2:
            self.skipTest("several sessions come with two cores or more")
        text = [("a", TEXT), ("b", TEXT)]
        server = FakePostgres(text, ROWS, version="15.0", refused="ctid", relation=16384, answers={
            "format('%I.%I'": pg_rows([("format", TEXT)], [("public.t",)]),
            "pg_relation_size": pg_rows([("table", TEXT), ("tree", TEXT), ("allowed", TEXT), ("blocks", INT4)],
                                        [("t", "f", "t", "100000")]),
            "pg_export_snapshot": pg_rows([("snapshot", TEXT)], [("00000003-1",)])})
        self.check([("refused", server, "COMMA", 0, DONE, CSV_ROWS)],
                   lambda s: "postgresql:host=127.0.0.1 port=%d dbname=x" % s.port)
        self.assertTrue(any("ctid" in q for q in server.queries), "no part statement was asked for")


class MariadbAnswers(FakeServerCase):
    def test_answers_of_another_shape(self):
        two = [("a", MYSQL_TYPE_VAR_STRING), ("b", MYSQL_TYPE_VAR_STRING)]
        number = [("m", MYSQL_TYPE_LONG)]

        def server(widths=None, rows=None, more=None):
            answers = dict(more or {})
            answers[" LIMIT 0"] = maria_result(two, [])
            answers["WITH kestrel_rows"] = widths or maria_result(number * 2, [("2", "5")])
            # Whether the table's engine keeps transactions: it does.
            answers["SELECT e.TRANSACTIONS"] = maria_result([("TRANSACTIONS", MYSQL_TYPE_VAR_STRING)], [("YES",)])
            answers["SELECT * FROM"] = rows or maria_result(two, ROWS)
            return FakeMariadb(answers)

        mismatch = "08P01 server sent %d columns for %d described"
        no_local_file = {"TMPDIR": self.path("no such folder")}
        cases = [
            ("faithful FIXED", server(), "FIXED", 0, DONE, FIXED_ROWS),
            ("faithful COMMA", server(), "COMMA", 0, DONE, CSV_ROWS),
            # The server measures the widths only where no local file can be
            # had for the rows (TMPDIR is no folder).
            ("width row short", server(widths=maria_result(number, [("2",)])), "FIXED", 255,
             failed(mismatch % (1, 2), DESCRIBE), OLD, no_local_file),
            ("width no number", server(widths=maria_result(number * 2, [("2", "x")])), "FIXED", 255,
             failed("08P01 server sent no length for a column's longest value", DESCRIBE), OLD, no_local_file),
            ("faithful FIXED, no local file", server(), "FIXED", 0, DONE, FIXED_ROWS, no_local_file),
            ("rows with fewer columns", server(rows=maria_result(two[:1], [("1",)])), "COMMA", 255,
             failed(mismatch % (1, 2), FETCH), OLD),
            ("rows with more columns", server(rows=maria_result(two * 2, [("1", "2", "3", "4")])), "FIXED", 255,
             failed(mismatch % (4, 2), FETCH), OLD),
            ("commit refused", server(more={"COMMIT": [maria_error(1180, "HY000", "Got error during COMMIT")]}),
             "COMMA", 255, DONE + TITLE_LINE + oracle_line("HY000 Got error during COMMIT") + COMMIT + "\n" + SEVERE,
             OLD),
            # A server that knows no utf8mb4 took the handshake's character
            # set without a word: the session is refused, not read in its own.
            ("character set refused",
             server(more={"SET NAMES": [maria_error(1115, "42000", "Unknown character set: 'utf8mb4'")]}), "COMMA", 255,
             BANNER + TITLE_LINE + oracle_line("42000 Unknown character set: 'utf8mb4'") + CONNECT + "\n" + SEVERE, OLD),
        ]
        self.check(cases, lambda s: "mariadb:host=127.0.0.1 port=%d database=kestrel_test" % s.port)

    def test_no_local_file_to_a_server_that_asks(self):
        # A server may answer any query by asking for a file of the client's.
        secret = self.path("secret")
        with open(secret, "w") as f:
            f.write("never sent")
        fake = FakeMariadb({"SELECT * FROM": [b"\xfb" + secret.encode()], " LIMIT 0": maria_result(
            [("a", MYSQL_TYPE_VAR_STRING)], []), "SELECT e.TRANSACTIONS": maria_result([], [])})
        self.addCleanup(fake.close)
        status, console, data = self.unload("mariadb:host=127.0.0.1 port=%d database=x" % fake.port, "COMMA")
        self.assertEqual(status, 255, console)
        self.assertEqual(data, OLD)
        self.assertNotIn(b"never sent", bytes(fake.received))


if __name__ == "__main__":
    unittest.main()
