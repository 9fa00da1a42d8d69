"""ODBC drivers that fail or refuse where the program must not be fooled:
the test driver of tests/fault_odbc (faults chosen by the connection string)
for what no real driver does on demand, and the SQLite ODBC driver for a
connection string too long for ODBC."""

import glob
import os

from kestrel_e2e import BANNER, SEVERE, TITLE_LINE, WorkDir, make_sqlite, oracle_line, progress, read_bytes, run

FAULT_DRIVER = os.environ.get("KESTREL_FAULT_ODBC", "")
USERID = "u/p"
# The most bytes an ODBC connection string can have: its length is a SQLSMALLINT.
MOST_CONNECTION_BYTES = 32767
# What the program adds to the target for USERID: ";UID=u;PWD={p}".
LOGIN_BYTES = len(";UID=u;PWD={p}")


def wide_name(row):
    return "wide ñ € 𝄞 %d" % row


def driver_rows(rows, fmt):
    """The test driver's table (id, note, name, amount) as the program writes it."""
    if fmt == "comma":
        lines = [b"id,note,name,amount"] + [b'%d,"n%d","%s",%d.5' % (r, r, wide_name(r).encode(), r)
                                            for r in range(1, rows + 1)]
    else:
        # FIXED: id 12 wide, note as wide as its longest value, name as its
        # declared 40 characters (in bytes, as it is written), a double 42.
        note = len("n%d" % rows)
        lines = [b"%-12d%-*s%s%-42s" % (r, note, b"n%d" % r, wide_name(r).encode().ljust(40), b"%d.5" % r)
                 for r in range(1, rows + 1)]
    return b"".join(line + b"\n" for line in lines)


def own_driver_list(test, name, driver):
    """An ODBC set-up of the test's own that registers one driver; returns
    the environment that points unixODBC at it."""
    with open(test.path("odbcinst.ini"), "w") as f:
        f.write("[%s]\nDriver=%s\n" % (name, driver))
    open(test.path("odbc.ini"), "w").close()
    return {"ODBCSYSINI": test.dir, "ODBCINI": test.path("odbc.ini")}


def counts(rows):
    """The progress lines of a run of that many rows, the final count last."""
    return progress(*range(10, rows + 1, 10), rows)


class FaultDriver(WorkDir):
    """The test driver, registered in a driver list of the test's own."""

    def setUp(self):
        super().setUp()
        self.assertTrue(os.path.exists(FAULT_DRIVER), "the test ODBC driver is not built (KESTREL_FAULT_ODBC)")
        self.env = own_driver_list(self, "Fault", FAULT_DRIVER)
        self.report = self.path("report")

    def unload(self, fmt, rows=3, fault="", settings=""):
        out = self.path("out." + fmt)
        if os.path.exists(self.report):
            os.remove(self.report)
        database = "odbc:Driver=Fault;Rows=%d;Fault=%s;Report=%s%s" % (rows, fault, self.report, settings)
        status, stdout = run([USERID, "t", out, fmt], database, env=self.env)
        return status, stdout, read_bytes(out) if os.path.exists(out) else None

    def assert_whole_table(self, unloaded, rows, fmt):
        status, stdout, data = unloaded
        self.assertEqual((status, stdout), (0, BANNER + "Unloading data\n" + counts(rows)))
        # Line by line: a diff of the whole files would take minutes.
        got, expected = data.split(b"\n"), driver_rows(rows, fmt).split(b"\n")
        for number, (line, want) in enumerate(zip(got, expected), 1):
            self.assertEqual(line, want, "line %d" % number)
        self.assertEqual(len(got), len(expected))

    def reported(self):
        return read_bytes(self.report).decode() if os.path.exists(self.report) else ""

    def test_wide_text_beside_a_value_read_whole(self):
        # COMMA reads the note (wide, of no declared size) whole and binds the
        # name (wide, 40 characters) beside it: neither may cut the other.
        for fmt in ("comma", "fixed"):
            with self.subTest(format=fmt):
                self.assert_whole_table(self.unload(fmt), 3, fmt)

    def test_refused_row_array_attributes(self):
        # A driver that will not take the row count, the row status array or
        # the binding layout still gives every row: in FIXED's blocks of many
        # rows and in COMMA's single rows.
        for fault in ("refuse-rows-fetched-ptr", "refuse-row-status-ptr", "refuse-row-bind-type",
                      "refuse-rows-fetched-ptr,refuse-row-status-ptr,refuse-row-bind-type"):
            for fmt in ("fixed", "comma"):
                with self.subTest(fault=fault, format=fmt):
                    self.assert_whole_table(self.unload(fmt, rows=2500, fault=fault), 2500, fmt)

    def test_more_rows_than_asked_for_is_a_fetch_failure(self):
        # A row count past the block would have the rows read beyond its
        # buffers.
        for fmt in ("fixed", "comma"):
            with self.subTest(format=fmt):
                self.assertEqual(self.unload(fmt, rows=2500, fault="overcount-rows"),
                                 (255, BANNER + "Unloading data\n" + TITLE_LINE +
                                  oracle_line("the ODBC driver reported more rows than it was asked for") +
                                  "Error fetching data\n" + SEVERE, None))
                self.assertEqual(self.leftovers(), [])

    def test_failed_bind_unbinds_the_columns_before(self):
        # FIXED binds the id and the note before the name, COMMA the id alone
        # (it reads the note whole): the name's refused, none stays bound to
        # the buffers that go.
        for fmt in ("fixed", "comma"):
            with self.subTest(format=fmt):
                self.assertEqual(self.unload(fmt, fault="fail-bind-col-3"),
                                 (255, BANNER + "Unloading data\n" + TITLE_LINE +
                                  oracle_line("HY001 Memory allocation error binding a column") +
                                  "Error fetching data\n" + SEVERE, None))
                self.assertEqual(self.reported(), "")
                self.assertEqual(self.leftovers(), [])


    def test_floats_widened_or_read_as_they_were(self):
        # As with MariaDB's driver, the rows are read again with the REAL
        # column widened.  A server without common tables refuses that
        # statement prepared, or run where the driver prepares on its side,
        # and the statement as it was runs again; its own failure there is
        # the driver's report.  Prepares and executes are counted apart: the
        # first of each is the statement's, then come the widened one's, then
        # the statement's again.
        def refused(call):
            return (255, BANNER + "Unloading data\n" + TITLE_LINE + oracle_line("42000 Statement %d refused" % call) +
                    "Error describing select variables\n" + SEVERE, None)
        cases = [
            ("fail-execute-2", None),
            ("fail-prepare-2,fail-prepare-3", refused(3)),
            ("fail-prepare-2,fail-execute-2", refused(2)),
            ("fail-execute-2,fail-prepare-3", refused(3)),
            ("fail-execute-2,fail-execute-3", refused(3)),
        ]
        for fault, expected in cases:
            with self.subTest(fault=fault):
                self.put_file(self.path("out.comma"), None)
                unloaded = self.unload("comma", fault=fault, settings=";Dbms=MariaDB;Amount=REAL")
                if expected is None:
                    self.assert_whole_table(unloaded, 3, "comma")
                else:
                    self.assertEqual(unloaded, expected)
                    self.assertEqual(self.leftovers(), [])


class LongConnectionString(WorkDir):
    """ODBC takes a connection string of at most 32,767 bytes; the login
    comes last, so a longer one would lose it."""

    def test_connection_string_over_the_limit_is_refused(self):
        drivers = glob.glob("/usr/lib/*/odbc/libsqlite3odbc.so")
        self.assertTrue(drivers, "the SQLite ODBC driver is missing (libsqliteodbc; scripts/bootstrap installs it)")
        env = own_driver_list(self, "SQLite3", drivers[0])
        make_sqlite(self.path("db.sqlite"), "CREATE TABLE t (a integer); INSERT INTO t VALUES (7);")
        start = "Driver=SQLite3;Database=%s;Pad=" % self.path("db.sqlite")
        out = self.path("out.csv")
        refused = (255, BANNER + TITLE_LINE + oracle_line("ODBC connection string longer than 32767 bytes") +
                   "Error connecting to Oracle\n" + SEVERE)
        for extra, expected in ((0, (0, BANNER + "Unloading data\n" + progress(1))), (1, refused)):
            with self.subTest(bytes=MOST_CONNECTION_BYTES + extra):
                target = start + "x" * (MOST_CONNECTION_BYTES + extra - LOGIN_BYTES - len(start))
                self.put_file(out, None)
                self.assertEqual(run([USERID, "t", out], "odbc:" + target, env=env), expected)
                self.assertEqual(os.path.exists(out), extra == 0)
