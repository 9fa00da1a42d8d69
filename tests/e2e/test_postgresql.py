"""The native PostgreSQL backend end to end, against the test server: the
same column kinds and files as through ODBC, read back by the same
independent readers, and the failures a server can give."""

import re
import unittest

from kestrel_e2e import (BANNER, SEVERE, TITLE_LINE, PostgresDir, progress, psql, run, start_private_server,
                         unique_name, unload_while_server_stops)
from test_odbc import PG_KINDS, OdbcCases, kinds_sql


class NativePostgres(OdbcCases, PostgresDir):
    """postgresql: with a libpq connection string; name and password come
    from the user id."""

    def setUp(self):
        super().setUp()
        self.env = {}
        self.userid = "%s/%s" % (self.pg["user"], self.pg["password"])
        self.database = "postgresql:host=%s port=%s dbname=%s" % (self.pg["host"], self.pg["port"], self.pg["database"])

    def test_every_kind_in_every_format(self):
        table = self.pg_table(unique_name("kinds"), kinds_sql(PG_KINDS, "{name}"))
        self.check_every_kind(PG_KINDS, table)
        # A URI names the same server.
        self.check_every_kind(PG_KINDS, table, "postgresql://%s:%s/%s" % (
            self.pg["host"], self.pg["port"], self.pg["database"]))

    def test_rows_streamed(self):
        for rows in (0, 2500):
            table = self.pg_table(unique_name("rows"), """
                CREATE TABLE {name} (id integer, name varchar(20));
                INSERT INTO {name} SELECT g, CASE WHEN g %% 7 = 0 THEN NULL ELSE 'row ' || g END
                FROM generate_series(1, %d) g;""" % rows)
            with self.subTest(rows=rows):
                self.check_rows_across_blocks(table, rows)

    def test_owner_qualified_and_quoted_tables(self):
        table = self.pg_table(unique_name("own"), "CREATE TABLE {name} (a integer); INSERT INTO {name} VALUES (7);")
        for name in ("public." + table, '"public"."%s"' % table):
            with self.subTest(name=name):
                out = self.path("out.csv")
                status, stdout = self.run_odbc([name, out])
                self.assertEqual((status, stdout), (0, BANNER + "Unloading data\n" + progress(1)))
                with open(out) as f:
                    self.assertEqual(f.read(), "a\n7\n")

    def test_missing_table(self):
        table = unique_name("nosuch")
        self.check_missing_table(table, '42P01 relation "%s" does not exist' % table)

    def test_logins(self):
        # The name and password win over any the connection string names.
        self.check_logins('08001 password authentication failed for user "%s"',
                          [self.database, self.database + " user=postgres password=x"])

    def test_password_is_no_connection_parameter(self):
        # Spliced into the connection string, this password would choose the
        # other database; passed as a parameter of its own it is a password.
        password = "p' dbname='kestrel_other"
        role, table = self.table_in_both_databases(password)
        out = self.path("out.csv")
        status, stdout = run(["userid=%s/%s" % (role, password), table, out], self.database)
        self.assertEqual(status, 0, stdout)
        with open(out) as f:
            self.assertEqual(f.read(), 'db\n"%s"\n' % self.pg["database"])


class NativeStoppedMidFetch(PostgresDir):
    """A server of the test's own, stopped while rows stream in."""

    def test_server_stopped_mid_fetch(self):
        pg, env = start_private_server(self)
        # More rows than the socket buffers hold, so the server is still
        # sending when it stops.
        psql(pg, "CREATE TABLE big AS SELECT g AS id, repeat('x', 40) || g AS name FROM generate_series(1, 400000) g")
        out = self.path("out.csv")
        self.put_file(out, b"before\n")
        status, stdout, stderr = unload_while_server_stops(
            self, pg, ["userid=%s/%s" % (pg["user"], pg["password"]), "big", out],
            dict(env, KESTREL_DATABASE="postgresql:host=%s port=%s dbname=%s" % (
                pg["host"], pg["port"], pg["database"])))
        self.assertEqual(status, 255, stdout[-500:])
        self.assertRegex(stdout, r"\n%sOracle error occurred: 08006 .{64}\nError fetching data\n%s$" %
                         (re.escape(TITLE_LINE), re.escape(SEVERE)))
        self.assertNotIn("400000 rows processed", stdout)
        self.assertEqual(stderr, b"")
        self.assert_file_as_before(out, b"before\n")

if __name__ == "__main__":
    unittest.main()
