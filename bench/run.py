#!/usr/bin/env python3
"""Times KESTREL against its peers on the same tables and the same disk.

The commands of a group run in alternation, round after round, the order
turned by one each round, so that a machine that speeds up or slows down
affects every command alike.  Each ratio is the median of the per-round
ratios of the pair.  Every run's output is counted against the table's rows,
so that a fast but wrong run is noticed.

scripts/bench builds what this needs and starts a PostgreSQL server; see
there.  Exits 1 when some output's row count was wrong, 0 otherwise: a missed
target is a finding, not a failure of the benchmark.
"""

import argparse
import glob
import os
import re
import shutil
import statistics
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import make_data  # noqa: E402

MIB = 1024 * 1024
MEMORY_LIMIT_MIB = 64
MEMORY_GROWTH = 1.10
WIDTHS_TARGET = 1.3  # FIXED or DBASE / COMMA on the same table and cores

GROUPS = ("sqlite", "postgresql", "odbc", "mariadb", "memory", "wide", "onevalue", "longvalues", "sync")
CORES = sorted(os.sched_getaffinity(0))


def log(message):
    print("bench: %s" % message, flush=True)


# ---------------------------------------------------------------- counting

def count_lines(path):
    lines = 0
    with open(path, "rb") as f:
        while chunk := f.read(4 * MIB):
            lines += chunk.count(b"\n")
    return lines


def csv_rows(header_lines):
    def count(path):
        return count_lines(path) - header_lines, None
    return count


def fixed_rows(path):
    lines = count_lines(path)
    size = os.path.getsize(path)
    if lines and size % lines:
        return lines, "lines are not all of one length"
    return lines, None


def dbase_rows(path):
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        head = f.read(12)
        if len(head) < 12:
            return 0, "no dBASE header"
        records, header_length, record_length = struct.unpack("<IHH", head[4:12])
        f.seek(size - 1)
        last = f.read(1)
    if header_length + records * record_length + 1 != size or last != b"\x1a":
        return records, "file size does not match the header's record count"
    return records, None


PROGRESS_LINE = re.compile(rb"^\s*(\d+) rows processed$")


def kestrel_count_line(path):
    """The final count line of KESTREL's progress output."""
    with open(path, "rb") as f:
        f.seek(max(0, os.path.getsize(path) - 4096))
        lines = f.read().splitlines()
    for line in reversed(lines):
        m = PROGRESS_LINE.match(line)
        if m:
            return int(m.group(1))
    return None


# ---------------------------------------------------------------- running

class Command:
    """One way of unloading a table: what to run, and how to count what it wrote."""

    def __init__(self, label, argv, output, count, rows, env=None, stdout=None, kestrel=False):
        self.label = label
        self.argv = argv
        self.output = output          # file name in the output folder
        self.count = count            # path -> (rows, problem or None)
        self.rows = rows              # rows the table holds
        self.env = env
        self.stdout = stdout or output + ".stdout"
        self.kestrel = kestrel
        self.seconds = []
        self.rss_kib = []
        self.bytes = None
        self.error = None
        self.problems = set()


class Runner:
    def __init__(self, measure, out_dir):
        self.measure = measure
        self.out_dir = out_dir

    def run(self, cmd):
        out = os.path.join(self.out_dir, cmd.output)
        stdout = os.path.join(self.out_dir, cmd.stdout)
        for path in (out, stdout):
            if os.path.exists(path):
                os.remove(path)
        proc = subprocess.run([self.measure, stdout] + cmd.argv, cwd=self.out_dir, env=cmd.env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            seconds, kib, status = proc.stdout.split()[-3:]
            seconds, kib, status = float(seconds), int(kib), int(status)
        except ValueError:
            cmd.error = "could not be measured: %s" % proc.stderr.decode(errors="replace").strip()
            return False
        if status != 0 or not os.path.exists(out):
            said = proc.stderr.decode(errors="replace").strip()
            if os.path.exists(stdout):
                with open(stdout, "rb") as f:
                    tail = [line for line in f.read()[-2000:].decode(errors="replace").splitlines() if line.strip()]
                said = " / ".join(filter(None, [said] + tail[-2:]))
            cmd.error = "failed (exit status %d): %s" % (status, said[-400:])
            return False
        rows, problem = cmd.count(out)
        if rows != cmd.rows:
            cmd.problems.add("wrote %d rows, the table has %d" % (rows, cmd.rows))
        if problem:
            cmd.problems.add(problem)
        if cmd.kestrel:
            counted = kestrel_count_line(stdout)
            if counted != cmd.rows:
                cmd.problems.add("final count line says %s, the table has %d" % (counted, cmd.rows))
        cmd.bytes = os.path.getsize(out)
        cmd.seconds.append(seconds)
        cmd.rss_kib.append(kib)
        # Nothing is kept: dirty pages left behind would be written back
        # during a later run.
        os.remove(out)
        if os.path.exists(stdout):
            os.remove(stdout)
        return True


def run_group(runner, commands, runs, warmup):
    live = [c for c in commands if c.error is None]
    if warmup:
        for c in live:
            runner.run(c)
            c.seconds.clear()
            c.rss_kib.clear()
    for i in range(runs):
        live = [c for c in live if c.error is None]
        if not live:
            break
        shift = i % len(live)
        for c in live[shift:] + live[:shift]:
            runner.run(c)


# ---------------------------------------------------------------- printing

def fmt_rate(value):
    if value >= 1e6:
        return "%.2fM" % (value / 1e6)
    return "%.0fk" % (value / 1e3)


def print_commands(title, commands):
    print()
    print(title)
    print("  %-44s %9s %9s %9s %10s %10s  %s" % ("command", "median s", "rows/s", "MB/s", "peak RSS", "output",
                                                   "rows"))
    for c in commands:
        if c.error:
            print("  %-44s skipped: %s" % (c.label, c.error))
            continue
        median = statistics.median(c.seconds)
        check = "MISMATCH: " + "; ".join(sorted(c.problems)) if c.problems else "%d ok" % c.rows
        print("  %-44s %9.3f %9s %9.1f %6.1f MiB %7.1f MB  %s" % (
            c.label, median, fmt_rate(c.rows / median), c.bytes / 1e6 / median, max(c.rss_kib) / 1024,
            c.bytes / 1e6, check))


SUMMARY = []


def print_pair(name, a, b, target):
    """Prints KESTREL's command a against peer b; target is the highest ratio that meets the goal."""
    if a.error or b.error:
        missing = a if a.error else b
        line = "  %-50s skipped: %s is not available" % (name, missing.label)
        print(line)
        SUMMARY.append(line)
        return
    ratios = [x / y for x, y in zip(a.seconds, b.seconds)]
    ratio = statistics.median(ratios)
    verdict = ""
    if target is not None:
        verdict = "target <= %.2fx  %s" % (target, "met" if ratio <= target else "MISSED")
    if a.problems or b.problems:
        verdict += "  (row counts disagree)"
    line = "  %-50s %5.2fx  (rounds %.2f-%.2f)  %s" % (name, ratio, min(ratios), max(ratios), verdict)
    print(line)
    SUMMARY.append(line)


def print_memory(name, cmd, baseline=None):
    if cmd.error or (baseline is not None and baseline.error):
        line = "  %-50s skipped: a run is not available" % name
        print(line)
        SUMMARY.append(line)
        return
    peak = max(cmd.rss_kib) / 1024
    verdict = "target < %d MiB  %s" % (MEMORY_LIMIT_MIB, "met" if peak < MEMORY_LIMIT_MIB else "MISSED")
    text = "%.1f MiB" % peak
    if baseline is not None:
        growth = max(cmd.rss_kib) / max(baseline.rss_kib)
        flat = growth <= MEMORY_GROWTH
        text += " = %.2fx the %s" % (growth, baseline.label)
        verdict += ", flat (<= %.2fx)  %s" % (MEMORY_GROWTH, "met" if flat else "MISSED")
    line = "  %-50s %s  %s" % (name, text, verdict)
    print(line)
    SUMMARY.append(line)


# ---------------------------------------------------------------- set-up

def find_psqlodbc(unicode):
    name = "psqlodbcw.so" if unicode else "psqlodbca.so"
    for pattern in ("/usr/lib/*/odbc/", "/usr/lib/odbc/", "/usr/lib64/", "/usr/local/lib/", "/usr/lib/"):
        found = sorted(glob.glob(pattern + name))
        if found:
            return found[0]
    return None


def pg_settings():
    names = ("HOST", "PORT", "USER", "PASSWORD", "DATABASE")
    values = {n: os.environ.get("KESTREL_TEST_PG_" + n, "") for n in names}
    if not values["HOST"]:
        return None
    values["PORT"] = values["PORT"] or "5432"
    values["DATABASE"] = values["DATABASE"] or "postgres"
    return values


def base_env():
    env = dict(os.environ)
    env.pop("KESTREL_DATABASE", None)
    return env


def on_cores(cores):
    """The command prefix that runs a program on the first `cores` cores this
    one may use (KESTREL's threads follow its CPU affinity)."""
    return ["taskset", "-c", ",".join(str(c) for c in CORES[:cores])]


def core_counts():
    """The core counts every KESTREL run is measured on: 1, 2, 4 and all
    this process may use (None), as far as the machine has them."""
    counts = [n for n in (1, 2, 4) if n < len(CORES)]
    return counts + [None]


def kestrel_command(label, kestrel, database, userid, table, output, fmt, rows, count, stdout, cores=None):
    """KESTREL unloading `table`; on the first `cores` cores, or on all when
    None."""
    env = base_env()
    env["KESTREL_DATABASE"] = database
    argv = [kestrel, "USERID=" + userid, "TABLE=" + table, "FILE=" + output, "FORMAT=" + fmt]
    if cores is not None:
        argv = on_cores(cores) + argv
        label += ", %d core%s" % (cores, "" if cores == 1 else "s")
    return Command(label, argv, output, count, rows, env=env, stdout=stdout, kestrel=True)


FORMATS = (("COMMA", "csv", csv_rows(1)), ("FIXED", "txt", fixed_rows), ("DBASE", "dbf", dbase_rows))


def format_series(make, formats=FORMATS):
    """For each format, KESTREL on every core count: {format: {cores: Command}};
    make(label, fmt, output, count, cores) makes one command."""
    series = {}
    for fmt, ext, count in formats:
        series[fmt] = {}
        for n in core_counts():
            name = "all" if n is None else str(n)
            cmd = make("KESTREL " + fmt, fmt, "%s_%s.%s" % (fmt.lower(), name, ext), count, n)
            if n is None:
                cmd.label += ", all %d cores" % len(CORES)
            series[fmt][n] = cmd
    return series


def series_commands(series):
    return [c for by_cores in series.values() for c in by_cores.values()]


def print_group(prefix, series, pairs):
    """A group's pairs (name, KESTREL's command, peer, target), then every
    format on 2, 4 and all cores against its one-core time, then the highest
    peak RSS of KESTREL's runs."""
    for name, a, b, target in pairs:
        print_pair("%s %s" % (prefix, name), a, b, target)
    for fmt, by_cores in series.items():
        one = by_cores.get(1)
        for n, cmd in by_cores.items():
            if one is None or cmd is one:
                continue
            print_pair("%s %s, %s / 1 core" % (prefix, fmt, "all cores" if n is None else "%d cores" % n),
                       cmd, one, 1.0)
    # The widths FIXED and DBASE need must not cost much more than COMMA,
    # which measures none, on the same cores.
    comma = series.get("COMMA", {})
    for fmt in ("FIXED", "DBASE"):
        for n, cmd in series.get(fmt, {}).items():
            if n in comma:
                print_pair("%s %s / COMMA, %s" % (prefix, fmt, "all cores" if n is None else "%d core%s" % (
                    n, "" if n == 1 else "s")), cmd, comma[n], WIDTHS_TARGET)
    print_peak("%s peak RSS" % prefix, series_commands(series))


def print_peak(name, cmds):
    """The highest peak RSS of KESTREL's runs in cmds against the limit."""
    measured = [c for c in cmds if c.error is None and c.rss_kib]
    if not measured:
        print_memory(name, cmds[0])
        return
    print_memory("%s (highest: %s)" % (name, max(measured, key=lambda c: max(c.rss_kib)).label),
                 max(measured, key=lambda c: max(c.rss_kib)))


def rows_said(path):
    """The count a limit program prints on its standard output."""
    with open(path, "rb") as f:
        m = re.search(rb"^(\d+) rows$", f.read(), re.M)
    return (int(m.group(1)), None) if m else (0, "no row count printed")


def size_name(rows):
    return "%dM" % (rows // make_data.T1M_ROWS)


def brace(value, always):
    """A connection string value, brace-quoted as KESTREL quotes it: psqlODBC
    keeps braces around a user name as part of the name."""
    if always or any(c in value for c in ";{}") or value != value.strip() or not value:
        return "{" + value.replace("}", "}}") + "}"
    return value


def parse_sizes(text):
    sizes = []
    for part in text.split(","):
        part = part.strip().replace("_", "")
        if not part:
            continue
        if not part.isdigit() or int(part) < make_data.T1M_ROWS or int(part) % make_data.T1M_ROWS:
            raise ValueError("%r is not a multiple of %d rows" % (part, make_data.T1M_ROWS))
        if int(part) not in sizes:
            sizes.append(int(part))
    if not sizes:
        raise ValueError("no table size given")
    return sizes


class Bench:
    """What every group needs: the runner, the programs, the rounds."""

    def __init__(self, args, runner, bin_dir, data_dir, out_dir):
        self.runner = runner
        self.kestrel = os.path.abspath(args.kestrel)
        self.bin_dir = bin_dir
        self.data_dir = data_dir
        self.out_dir = out_dir
        self.runs = 1 if args.quick else args.runs
        self.warmup = not args.quick
        self.odbc_unicode = args.odbc_unicode
        self.rounds = "%d paired run%s%s" % (self.runs, "" if self.runs == 1 else "s",
                                             " after a warm-up" if self.warmup else "")
        self.pg = pg_settings()
        self.pg_env = None
        if self.pg is not None:
            self.pg_env = base_env()
            self.pg_env.update(PGHOST=self.pg["HOST"], PGPORT=self.pg["PORT"], PGUSER=self.pg["USER"],
                               PGPASSWORD=self.pg["PASSWORD"], PGDATABASE=self.pg["DATABASE"])

    def program(self, name):
        return os.path.join(self.bin_dir, name)

    def run(self, cmds):
        run_group(self.runner, cmds, self.runs, self.warmup)

    def sqlite_kestrel(self, label, db, table, output, fmt, rows, count, cores=None):
        return kestrel_command(label, self.kestrel, "sqlite:" + db, "bench/bench", table, output, fmt, rows, count,
                               output + ".progress", cores)

    def sqlite_shell(self, db, table, rows):
        return Command("sqlite3 -csv", ["sqlite3", "-csv", db, "SELECT * FROM %s" % table], "shell.csv",
                       csv_rows(0), rows, env=base_env(), stdout="shell.csv")

    def sqlite_c_limit(self, db, table, rows, connections=1):
        if connections == 1:
            return Command("C limit (sqlite_limit)", [self.program("sqlite_limit"), db, table, "limit.csv"],
                           "limit.csv", csv_rows(1), rows, env=base_env())
        return Command("C limit, %d connections" % connections,
                       [self.program("sqlite_limit"), db, table, "limit%d.csv" % connections, str(connections)],
                       "limit%d.csv" % connections, csv_rows(1), rows, env=base_env())

    def pg_userid(self):
        userid = "%s/%s" % (self.pg["USER"], self.pg["PASSWORD"])
        if len(userid) > 30:
            log("the user id %s/... is longer than the 30 characters KESTREL takes" % self.pg["USER"])
        return userid

    def pg_load(self, rows):
        path = make_data.make_t_file(self.data_dir, rows, log)
        make_data.load_postgres(self.pg_env, path, rows, log)
        return make_data.table_name(rows)


def run_sqlite(b, rows):
    db = make_data.make_t_file(b.data_dir, rows, log)
    size = size_name(rows)
    series = format_series(lambda label, fmt, output, count, n:
                           b.sqlite_kestrel(label, db, "T", output, fmt, rows, count, n))
    shell = b.sqlite_shell(db, "T", rows)
    limit = b.sqlite_c_limit(db, "T", rows)
    limit8 = b.sqlite_c_limit(db, "T", rows, 8)
    step = Command("step only (sqlite_step)", [b.program("sqlite_step"), db, "T"], "step.out", rows_said, rows,
                   env=base_env(), stdout="step.out")
    # The same table in a WAL file, on all cores: its parts take their view
    # under the write lock instead of shared locks.
    wal_db = make_data.make_wal_copy(db, log)
    wal = {fmt: b.sqlite_kestrel("KESTREL %s, WAL file, all %d cores" % (fmt, len(CORES)), wal_db, "T",
                                 "wal_%s.%s" % (fmt.lower(), ext), fmt, rows, count)
           for fmt, ext, count in FORMATS}
    cmds = series_commands(series) + list(wal.values()) + [shell, limit, limit8, step]
    b.run(cmds)
    print_commands("SQLite: table T, %s rows (%.0f MB file), %d cores, %s" % (
        format(rows, ","), os.path.getsize(db) / 1e6, len(CORES), b.rounds), cmds)
    comma, fixed, dbase = (series[f][None] for f in ("COMMA", "FIXED", "DBASE"))
    print_group("SQLite %s:" % size, series, [
        ("COMMA / step only", comma, step, 1.2),
        ("COMMA / sqlite3 -csv", comma, shell, 0.2),
        ("COMMA / C limit", comma, limit, None),
        ("COMMA / C limit, 8 connections", comma, limit8, 1.2),
        ("FIXED / sqlite3 -csv", fixed, shell, 0.25),
        ("DBASE / sqlite3 -csv", dbase, shell, 0.25),
    ] + [("%s WAL / rollback file, all cores" % fmt, wal[fmt], series[fmt][None], 1.1)
         for fmt in ("COMMA", "FIXED", "DBASE")])


def run_postgresql(b, rows):
    table = b.pg_load(rows)
    size = size_name(rows)
    userid = b.pg_userid()
    database = "postgresql:host=%s port=%s dbname=%s" % (b.pg["HOST"], b.pg["PORT"], b.pg["DATABASE"])

    def native(label, fmt, output, count, n, source=table):
        return kestrel_command(label, b.kestrel, database, userid, source, output, fmt, rows, count,
                               output + ".progress", n)

    def psql(label, source, output):
        return Command(label, ["psql", "-X", "-c", "\\copy (SELECT * FROM %s) TO '%s' CSV" % (source, output)],
                       output, csv_rows(0), rows, env=b.pg_env)

    series = format_series(native)
    copy = psql("psql \\copy", table, "psql.csv")
    parts = {}
    for n in (4, 8):
        parts[n] = Command("%d COPY sessions (pg_copy_parts)" % n,
                           [b.program("pg_copy_parts"), str(n), table, "parts%d.csv" % n], "parts%d.csv" % n,
                           csv_rows(0), rows, env=b.pg_env)
        if not os.path.exists(b.program("pg_copy_parts")):
            parts[n].error = "not built (no libpq headers?)"
    # The same rows in a partitioned table and in an inheritance tree, and
    # their bound: one COPY session a leaf at once.
    trees = []
    for source, what in zip(make_data.load_postgres_trees(b.pg_env, rows, log), ("partitioned", "inheritance")):
        leaves = Command("one COPY per leaf, %s (pg_copy_parts)" % what,
                         [b.program("pg_copy_parts"), "leaves", source, "leaves_%s.csv" % what],
                         "leaves_%s.csv" % what, csv_rows(0), rows, env=b.pg_env)
        if not os.path.exists(b.program("pg_copy_parts")):
            leaves.error = "not built (no libpq headers?)"
        trees.append((what, native("KESTREL COMMA, %s" % what, "COMMA", "comma_%s.csv" % what, csv_rows(1), None,
                                   source), leaves))
    cmds = series_commands(series) + [copy] + list(parts.values()) + [c for _, k, l in trees for c in (k, l)]
    text = rows == make_data.T1M_ROWS
    if text:
        # The same rows with text columns: no declared size, so FIXED measures
        # their widths first.
        comma_text = native("KESTREL COMMA, text columns", "COMMA", "comma_text.csv", csv_rows(1), None, "t_text")
        fixed_text = native("KESTREL FIXED, text columns", "FIXED", "fixed_text.txt", fixed_rows, None, "t_text")
        copy_text = psql("psql \\copy, text columns", "t_text", "psql_text.csv")
        cmds += [comma_text, fixed_text, copy_text]
    b.run(cmds)
    print_commands("PostgreSQL: table %s, %s rows, native backend, %d cores, %s" % (
        table, format(rows, ","), len(CORES), b.rounds), cmds)
    comma, fixed, dbase = (series[f][None] for f in ("COMMA", "FIXED", "DBASE"))
    pairs = [
        ("COMMA / 4 COPY sessions", comma, parts[4], None),
        ("COMMA / 8 COPY sessions", comma, parts[8], 1.2),
        ("COMMA / psql \\copy", comma, copy, 0.4),
        ("FIXED / psql \\copy", fixed, copy, 0.5),
        ("DBASE / psql \\copy", dbase, copy, 0.5),
    ] + [("COMMA %s / COPY per leaf" % what, kestrel, leaves, 1.2) for what, kestrel, leaves in trees]
    if text:
        pairs += [("COMMA / psql \\copy, text", comma_text, copy_text, 0.4),
                  ("FIXED with widths / psql, text", fixed_text, copy_text, 0.5)]
    print_group("PostgreSQL %s:" % size, series, pairs)


def run_odbc(b, rows):
    table = b.pg_load(rows)
    size = size_name(rows)
    userid = b.pg_userid()
    pg = b.pg
    driver = find_psqlodbc(b.odbc_unicode)
    settings = "Server=%s;Port=%s;Database=%s;UseDeclareFetch=1;Fetch=10000" % (pg["HOST"], pg["PORT"],
                                                                              pg["DATABASE"])
    # A driver list of our own: the system's may log every connection to a
    # file (CommLog), which would be timed with the rest.
    odbc_dir = os.path.join(b.out_dir, "odbc")
    os.makedirs(odbc_dir, exist_ok=True)
    driver_name = "PostgreSQL Unicode" if b.odbc_unicode else "PostgreSQL ANSI"
    with open(os.path.join(odbc_dir, "odbcinst.ini"), "w") as f:
        f.write("[%s]\nDriver = %s\n" % (driver_name, driver))
    open(os.path.join(odbc_dir, "odbc.ini"), "w").close()
    odbc_env = base_env()
    odbc_env.update(ODBCSYSINI=odbc_dir, ODBCINI=os.path.join(odbc_dir, "odbc.ini"))
    connection = "Driver=%s;%s" % (driver_name, settings)

    def via_odbc(label, fmt, output, count, n):
        cmd = kestrel_command(label + " (ODBC)", b.kestrel, "odbc:" + connection, userid, table, output, fmt, rows,
                              count, output + ".progress", n)
        cmd.env.update(ODBCSYSINI=odbc_dir, ODBCINI=os.path.join(odbc_dir, "odbc.ini"))
        if driver is None:
            cmd.error = "no psqlODBC driver (%s) found" % driver_name
        return cmd

    series = format_series(via_odbc)
    login = "UID=%s;PWD=%s" % (brace(pg["USER"], False), brace(pg["PASSWORD"], True))
    limit = Command("ODBC C limit (odbc_limit)", [b.program("odbc_limit"), connection + ";" + login, table,
                                                  "limit.csv"], "limit.csv", csv_rows(1), rows, env=odbc_env)
    if driver is None:
        limit.error = "no psqlODBC driver (%s) found" % driver_name
    if not os.path.exists(b.program("odbc_limit")):
        limit.error = "not built (no ODBC headers?)"
    cmds = series_commands(series) + [limit]
    b.run(cmds)
    print_commands("ODBC: table %s, %s rows, through %s, UseDeclareFetch=1;Fetch=10000, %s" % (
        table, format(rows, ","), driver_name, b.rounds), cmds)
    print_group("ODBC %s:" % size, series, [("COMMA / ODBC C limit", series["COMMA"][None], limit, 1.15)])


def maria_settings():
    names = ("HOST", "PORT", "USER", "PASSWORD", "DATABASE")
    values = {n: os.environ.get("KESTREL_TEST_MARIA_" + n, "") for n in names}
    return values if values["HOST"] else None


def run_mariadb(b, rows, with_memory):
    """KESTREL through its native MariaDB backend in every format and on
    every core count, and COMMA through MariaDB's ODBC driver, against the
    client's own plain export; with_memory adds their memory at 4M rows."""
    maria = maria_settings()
    size = size_name(rows)
    if maria is None:
        line = "  %-50s skipped: no MariaDB server (KESTREL_TEST_MARIA_HOST is not set)" % ("MariaDB %s" % size)
        print()
        print(line)
        SUMMARY.append(line)
        return
    client_env = base_env()
    client_env["MYSQL_PWD"] = maria["PASSWORD"]
    client = ["mariadb", "--no-defaults", "-h", maria["HOST"], "-P", maria["PORT"], "-u", maria["USER"],
              maria["DATABASE"]]
    table = make_data.table_name(rows)
    make_data.load_mariadb(client, client_env, table, make_data.make_t_file(b.data_dir, rows, log), rows, log)

    driver = None
    for pattern in ("/usr/lib/*/odbc/libmaodbc.so", "/usr/lib/libmaodbc.so", "/usr/local/lib/libmaodbc.so"):
        found = sorted(glob.glob(pattern))
        if found:
            driver = found[0]
            break
    odbc_dir = os.path.join(b.out_dir, "maria-odbc")
    os.makedirs(odbc_dir, exist_ok=True)
    with open(os.path.join(odbc_dir, "odbcinst.ini"), "w") as f:
        f.write("[MariaDB Unicode]\nDriver = %s\n" % driver)
    open(os.path.join(odbc_dir, "odbc.ini"), "w").close()
    # OPTION=1048576 asks the driver not to keep the whole result (a driver
    # older than 3.1.17 ignores it).
    database = "odbc:Driver=MariaDB Unicode;Server=%s;Port=%s;Database=%s;OPTION=1048576" % (
        maria["HOST"], maria["PORT"], maria["DATABASE"])
    userid = "%s/%s" % (maria["USER"], maria["PASSWORD"])

    def via_odbc(label, source, output, source_rows):
        cmd = kestrel_command(label, b.kestrel, database, userid, source, output, "COMMA", source_rows, csv_rows(1),
                              output + ".progress")
        cmd.env.update(ODBCSYSINI=odbc_dir, ODBCINI=os.path.join(odbc_dir, "odbc.ini"))
        if driver is None:
            cmd.error = "no MariaDB ODBC driver (libmaodbc.so) found"
        return cmd

    native_database = "mariadb:host=%s port=%s database=%s" % (maria["HOST"], maria["PORT"], maria["DATABASE"])

    def native(label, fmt, output, count, n, source=table, source_rows=rows):
        return kestrel_command(label + " (native)", b.kestrel, native_database, userid, source, output, fmt,
                               source_rows, count, output + ".progress", n)

    series = format_series(native)
    comma_odbc = via_odbc("KESTREL COMMA (ODBC)", table, "odbc.csv", rows)
    quick = Command("mariadb --quick --batch", client + ["--quick", "--batch", "-e", "SELECT * FROM %s" % table],
                    "maria.tsv", csv_rows(1), rows, env=client_env, stdout="maria.tsv")
    cmds = series_commands(series) + [comma_odbc, quick]
    b.run(cmds)
    print_commands("MariaDB: table %s, %s rows, %d cores, %s" % (table, format(rows, ","), len(CORES), b.rounds),
                   cmds)
    print_group("MariaDB %s:" % size, series, [
        ("%s native / mariadb --quick" % fmt, series[fmt][None], quick, target)
        for fmt, target in (("COMMA", 0.4), ("FIXED", 0.5), ("DBASE", 0.5))
    ] + [("COMMA ODBC / mariadb --quick", comma_odbc, quick, 1.2)])
    if not with_memory:
        return

    rows_4m = make_data.T4M_ROWS
    table_4m = make_data.table_name(rows_4m)
    make_data.load_mariadb(client, client_env, table_4m, make_data.make_t_file(b.data_dir, rows_4m, log), rows_4m,
                           log)
    direct_big = native("KESTREL COMMA", "COMMA", "native4m.csv", csv_rows(1), None, table_4m, rows_4m)
    direct_big.label += ", 4M rows"
    big = via_odbc("KESTREL COMMA (ODBC), 4M rows", table_4m, "odbc4m.csv", rows_4m)
    cmds = [direct_big, big]
    b.run(cmds)
    print_commands("MariaDB memory: table %s, %s rows, %s" % (table_4m, format(rows_4m, ","), b.rounds), cmds)
    print_memory("MariaDB native peak RSS, 4M rows", direct_big, series["COMMA"][None])
    print_memory("MariaDB ODBC peak RSS, 1M rows", comma_odbc)
    print_memory("MariaDB ODBC peak RSS, 4M rows", big, comma_odbc)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=5, help="paired runs of each command (default 5)")
    parser.add_argument("--quick", action="store_true", help="one run of each, no warm-up: a check that all works")
    parser.add_argument("--only", default=",".join(GROUPS), help="groups to run, of " + ", ".join(GROUPS))
    parser.add_argument("--rows", default=str(make_data.T1M_ROWS),
                        help="the sizes of table T in rows for the sqlite, postgresql, odbc and mariadb groups, "
                             "multiples of a million, comma-separated (default 1000000; 10000000 makes and loads "
                             "a table of ten million rows the first time)")
    parser.add_argument("--profile", action="store_true", help="profile KESTREL's COMMA run from SQLite with perf")
    parser.add_argument("--odbc-unicode", action="store_true", help="use psqlODBC's Unicode driver, not the ANSI one")
    parser.add_argument("--bin", required=True, help="folder with measure and the limit programs")
    parser.add_argument("--kestrel", required=True)
    args = parser.parse_args()
    if args.runs < 1:
        parser.error("--runs must be at least 1")
    try:
        sizes = parse_sizes(args.rows)
    except ValueError as e:
        parser.error("--rows: %s" % e)
    groups = [g.strip() for g in args.only.split(",") if g.strip()]
    for g in groups:
        if g not in GROUPS:
            parser.error("no group %r; the groups are %s" % (g, ", ".join(GROUPS)))

    data_dir = os.path.join(HERE, "data")
    out_dir = os.path.join(data_dir, "out")
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    started = time.monotonic()
    files = make_data.make_sqlite_files(data_dir, log)
    bin_dir = os.path.abspath(args.bin)
    runner = Runner(os.path.join(bin_dir, "measure"), out_dir)
    b = Bench(args, runner, bin_dir, data_dir, out_dir)
    rows_1m, rows_4m, rows_wide = make_data.T1M_ROWS, make_data.T4M_ROWS, make_data.WIDE_ROWS

    if b.pg is None:
        for group in ("postgresql", "odbc"):
            if group in groups:
                line = "  %-50s skipped: no PostgreSQL server (KESTREL_TEST_PG_HOST is not set)" % group
                print()
                print(line)
                SUMMARY.append(line)
    for rows in sizes:
        if "sqlite" in groups:
            run_sqlite(b, rows)
        if b.pg is not None and "postgresql" in groups:
            run_postgresql(b, rows)
        if b.pg is not None and "odbc" in groups:
            run_odbc(b, rows)
        if "mariadb" in groups:
            run_mariadb(b, rows, rows == rows_1m)

    if "memory" in groups:
        big = b.sqlite_kestrel("KESTREL COMMA, 4M rows", files["t4m"], "T", "kestrel4m.csv", "COMMA", rows_4m,
                               csv_rows(1))
        small = b.sqlite_kestrel("KESTREL COMMA, 1M rows", files["t1m"], "T", "kestrel1m.csv", "COMMA", rows_1m,
                                 csv_rows(1))
        cmds = [big, small]
        b.run(cmds)
        print_commands("Memory: table T of 4,000,000 and of 1,000,000 rows, %s" % b.rounds, cmds)
        print_memory("Memory: peak RSS, 1M rows", small)
        print_memory("Memory: peak RSS, 4M rows", big, small)

    if "wide" in groups:
        db = files["wide"]
        comma = b.sqlite_kestrel("KESTREL COMMA", db, "WIDE", "kestrel.csv", "COMMA", rows_wide, csv_rows(1))
        shell = b.sqlite_shell(db, "WIDE", rows_wide)
        limit = b.sqlite_c_limit(db, "WIDE", rows_wide)
        cmds = [comma, shell, limit]
        b.run(cmds)
        print_commands("50 columns: table WIDE, %s rows (%.0f MB file), %s" % (
            format(rows_wide, ","), os.path.getsize(db) / 1e6, b.rounds), cmds)
        print_pair("50 columns: COMMA / sqlite3 -csv", comma, shell, None)
        print_pair("50 columns: COMMA / C limit", comma, limit, None)
        print_memory("50 columns: peak RSS", comma)

    if "onevalue" in groups:
        one = make_data.make_one_value_files(data_dir, log)
        rows = make_data.ONE_VALUE_ROWS
        with_big = b.sqlite_kestrel("KESTREL COMMA, one 5 MB value", one["one_big"], "S", "big.csv", "COMMA", rows,
                                    csv_rows(1))
        without = b.sqlite_kestrel("KESTREL COMMA, short values only", one["short"], "S", "short.csv", "COMMA", rows,
                                   csv_rows(1))
        cmds = [with_big, without]
        b.run(cmds)
        print_commands("One wide value: %s short rows, one of them 5 MB, %s" % (format(rows, ","), b.rounds), cmds)
        print_pair("One 5 MB value / none", with_big, without, 2.0)

    if "longvalues" in groups:
        db = make_data.make_long_values_file(data_dir, log)
        rows = make_data.LONG_VALUE_ROWS
        value_mib = make_data.LONG_VALUE_BYTES / MIB
        cmds = []
        for fmt, ext, count in FORMATS[:2]:
            for n in (1, None):
                cmd = b.sqlite_kestrel("KESTREL %s" % fmt, db, "L", "long." + ext, fmt, rows, count, n)
                if n is None:
                    cmd.label += ", all %d cores" % len(CORES)
                cmds.append(cmd)
        b.run(cmds)
        print_commands("Long values: table L, %d rows of %.0f MB each, %s" % (
            rows, make_data.LONG_VALUE_BYTES / 1e6, b.rounds), cmds)
        ran = [cmd for cmd in cmds if not cmd.error]
        name = "Long values: peak RSS (highest of the runs)"
        if not ran:
            line = "  %-50s skipped: a run is not available" % name
        else:
            peak = max(max(cmd.rss_kib) for cmd in ran) / 1024
            bound = value_mib + MEMORY_LIMIT_MIB
            line = "  %-50s %.1f MiB  target < one value + %d MiB = %.1f MiB  %s" % (
                name, peak, MEMORY_LIMIT_MIB, bound, "met" if peak < bound else "MISSED")
        print(line)
        SUMMARY.append(line)

    if "sync" in groups:
        # The file is synced before the rename and its folder after, unless
        # KESTREL_SYNC=no: what that costs on this disk.
        synced = b.sqlite_kestrel("KESTREL COMMA, synced", files["t1m"], "T", "synced.csv", "COMMA", rows_1m,
                                  csv_rows(1))
        unsynced = b.sqlite_kestrel("KESTREL COMMA, KESTREL_SYNC=no", files["t1m"], "T", "unsynced.csv", "COMMA",
                                    rows_1m, csv_rows(1))
        unsynced.env["KESTREL_SYNC"] = "no"
        cmds = [synced, unsynced]
        b.run(cmds)
        print_commands("Sync: table T, %s rows, COMMA with and without the sync, %s" % (
            format(rows_1m, ","), b.rounds), cmds)
        print_pair("Synced / KESTREL_SYNC=no", synced, unsynced, None)

    if args.profile:
        profile(b.kestrel, files["t1m"], out_dir)

    print()
    print("Summary (KESTREL / peer, median of paired rounds; %.0f s in all)" % (time.monotonic() - started))
    for line in SUMMARY:
        print(line)
    shutil.rmtree(out_dir, ignore_errors=True)
    return 1 if any("MISMATCH" in line or "disagree" in line for line in SUMMARY) else 0


def profile(kestrel, db, out_dir):
    print()
    print("Profile: KESTREL COMMA from SQLite, 1M rows (perf, share of samples)")
    if shutil.which("perf") is None:
        print("  skipped: perf is not installed (Debian package linux-perf)")
        return
    env = base_env()
    env["KESTREL_DATABASE"] = "sqlite:" + db
    data = os.path.join(out_dir, "perf.data")
    # DWARF call graphs: the SQLite library keeps no frame pointers.
    with open(os.path.join(out_dir, "profile.progress"), "w") as progress:
        rc = subprocess.run(["perf", "record", "-q", "-F", "1000", "--call-graph", "dwarf,16384", "-o", data, "--",
                             kestrel, "USERID=bench/bench", "TABLE=T", "FILE=profile.csv", "FORMAT=COMMA"],
                            cwd=out_dir, env=env, stdout=progress, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    if rc.returncode != 0:
        print("  skipped: perf record failed: %s" % rc.stderr.decode(errors="replace").strip()[-300:])
        return

    def report(*options):
        out = subprocess.run(["perf", "report", "-i", data, "--stdio", "--sort", "dso,sym", "-g", "none"] +
                             list(options), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
        return [re.sub(r"(\s+-)+\s*$", "", line.strip()) for line in out.splitlines()
                if line.strip() and not line.startswith("#")]

    print("  KESTREL's functions with all they call (total, self):")
    entry_points = ("] _start", "] kestrel_main", "] main")
    own = [l for l in report("--children", "--percent-limit", "2") if " kestrel " in l and not l.endswith(entry_points)]
    for line in own[:12]:
        print("    " + line)
    print("  where the time goes (self):")
    for line in report("--no-children", "--percent-limit", "1.5")[:16]:
        print("    " + line)


if __name__ == "__main__":
    sys.exit(main())
