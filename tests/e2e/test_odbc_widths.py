"""Through psqlODBC, FIXED and DBASE read the table once: its rows go into
the local file while their widths are measured, and the file is written
from there, byte for byte what the driver's pass and a second read gave."""

from kestrel_e2e import BANNER, PostgresDir, progress, psql, run, unique_name
from test_threads import wait_until


class PsqlOdbcWidths(PostgresDir):
    def scans(self, table):
        return int(psql(self.pg, "SELECT seq_scan FROM pg_stat_user_tables WHERE relname = '%s'" % table))

    def test_table_scanned_once(self):
        table = self.pg_table(unique_name("widths"), """
            CREATE TABLE {name} (id integer, note text, code varchar(2));
            INSERT INTO {name} VALUES (1, 'a', 'x'), (2, NULL, NULL), (3, 'three', 'yz');""")
        # integer as NUMBER(10): 12 wide; the text as its longest value.
        fixed = "1           a    x \n2                  \n3           threeyz\n"
        for fmt in ("fixed", "dbase"):
            with self.subTest(format=fmt):
                # The run's session by a name of its own: the server has
                # counted its scans once that session is gone.
                name = unique_name("run")
                target = "odbc:Driver=PostgreSQL Unicode;Server=%s;Port=%s;Database=%s;pqopt={application_name=%s}" % (
                    self.pg["host"], self.pg["port"], self.pg["database"], name)
                before = self.scans(table)
                out = self.path("out." + fmt)
                status, stdout = run(["%s/%s" % (self.pg["user"], self.pg["password"]), table, out, fmt], target)
                self.assertEqual((status, stdout), (0, BANNER + "Unloading data\n" + progress(3)))
                wait_until(lambda: psql(self.pg, "SELECT count(*) FROM pg_stat_activity WHERE application_name = '%s'"
                                        % name).strip() == "0", "the run's session ended")
                self.assertEqual(self.scans(table) - before, 1)
                if fmt == "fixed":
                    with open(out) as f:
                        self.assertEqual(f.read(), fixed)
