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
MEMORY_LIMIT_MIB = 32
MEMORY_GROWTH = 1.10

GROUPS = ("sqlite", "postgresql", "odbc", "mariadb", "memory", "wide", "onevalue", "sync", "scaling")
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
    print("  %-34s %9s %9s %9s %10s %10s  %s" % ("command", "median s", "rows/s", "MB/s", "peak RSS", "output",
                                                   "rows"))
    for c in commands:
        if c.error:
            print("  %-34s skipped: %s" % (c.label, c.error))
            continue
        median = statistics.median(c.seconds)
        check = "MISMATCH: " + "; ".join(sorted(c.problems)) if c.problems else "%d ok" % c.rows
        print("  %-34s %9.3f %9s %9.1f %6.1f MiB %7.1f MB  %s" % (
            c.label, median, fmt_rate(c.rows / median), c.bytes / 1e6 / median, max(c.rss_kib) / 1024,
            c.bytes / 1e6, check))


SUMMARY = []


def print_pair(name, a, b, target):
    """Prints KESTREL's command a against peer b; target is the highest ratio that meets the goal."""
    if a.error or b.error:
        missing = a if a.error else b
        line = "  %-40s skipped: %s is not available" % (name, missing.label)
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
    line = "  %-40s %5.2fx  (rounds %.2f-%.2f)  %s" % (name, ratio, min(ratios), max(ratios), verdict)
    print(line)
    SUMMARY.append(line)


def print_memory(name, cmd, baseline=None):
    if cmd.error or (baseline is not None and baseline.error):
        line = "  %-40s skipped: a run is not available" % name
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
    line = "  %-40s %s  %s" % (name, text, verdict)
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


def kestrel_command(label, kestrel, database, userid, table, output, fmt, rows, count, stdout, cores=None):
    env = base_env()
    env["KESTREL_DATABASE"] = database
    argv = [kestrel, "USERID=" + userid, "TABLE=" + table, "FILE=" + output, "FORMAT=" + fmt]
    if cores is not None:
        argv = on_cores(cores) + argv
        label += ", %d core%s" % (cores, "" if cores == 1 else "s")
    return Command(label, argv, output, count, rows, env=env, stdout=stdout, kestrel=True)


def brace(value, always):
    """A connection string value, brace-quoted as KESTREL quotes it: psqlODBC
    keeps braces around a user name as part of the name."""
    if always or any(c in value for c in ";{}") or value != value.strip() or not value:
        return "{" + value.replace("}", "}}") + "}"
    return value


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=5, help="paired runs of each command (default 5)")
    parser.add_argument("--quick", action="store_true", help="one run of each, no warm-up: a check that all works")
    parser.add_argument("--only", default=",".join(GROUPS), help="groups to run, of " + ", ".join(GROUPS))
    parser.add_argument("--profile", action="store_true", help="profile KESTREL's COMMA run from SQLite with perf")
    parser.add_argument("--odbc-unicode", action="store_true", help="use psqlODBC's Unicode driver, not the ANSI one")
    parser.add_argument("--bin", required=True, help="folder with measure, sqlite_limit and odbc_limit")
    parser.add_argument("--kestrel", required=True)
    args = parser.parse_args()
    if args.runs < 1:
        parser.error("--runs must be at least 1")

    runs = 1 if args.quick else args.runs
    warmup = not args.quick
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
    kestrel = os.path.abspath(args.kestrel)
    sqlite_limit = os.path.join(bin_dir, "sqlite_limit")
    odbc_limit = os.path.join(bin_dir, "odbc_limit")
    rounds = "%d paired run%s%s" % (runs, "" if runs == 1 else "s", " after a warm-up" if warmup else "")
    rows_1m, rows_4m, rows_wide = make_data.T1M_ROWS, make_data.T4M_ROWS, make_data.WIDE_ROWS

    def sqlite_kestrel(label, db, table, output, fmt, rows, count, cores=None):
        return kestrel_command(label, kestrel, "sqlite:" + db, "bench/bench", table, output, fmt, rows, count,
                               output + ".progress", cores)

    def sqlite_shell(db, table, rows):
        return Command("sqlite3 -csv", ["sqlite3", "-csv", db, "SELECT * FROM %s" % table], "shell.csv",
                       csv_rows(0), rows, env=base_env(), stdout="shell.csv")

    def sqlite_c_limit(db, table, rows):
        return Command("C limit (sqlite_limit)", [sqlite_limit, db, table, "limit.csv"], "limit.csv", csv_rows(1),
                       rows, env=base_env())

    if "sqlite" in groups:
        db = files["t1m"]
        comma = sqlite_kestrel("KESTREL COMMA", db, "T", "kestrel.csv", "COMMA", rows_1m, csv_rows(1))
        fixed = sqlite_kestrel("KESTREL FIXED", db, "T", "kestrel.txt", "FIXED", rows_1m, fixed_rows)
        dbase = sqlite_kestrel("KESTREL DBASE", db, "T", "kestrel.dbf", "DBASE", rows_1m, dbase_rows)
        shell = sqlite_shell(db, "T", rows_1m)
        limit = sqlite_c_limit(db, "T", rows_1m)
        # The single-threaded path (one core) and two cores, paired with the rest.
        one = [sqlite_kestrel(c.label, db, "T", "one_" + c.output, c.argv[-1][len("FORMAT="):], rows_1m, c.count, 1)
               for c in (comma, fixed, dbase)]
        two = [sqlite_kestrel(c.label, db, "T", "two_" + c.output, c.argv[-1][len("FORMAT="):], rows_1m, c.count, 2)
               for c in (comma, fixed, dbase)]
        cmds = [comma, fixed, dbase, shell, limit] + one + two
        run_group(runner, cmds, runs, warmup)
        print_commands("SQLite: table T, %s rows (%.0f MB file), %d cores, %s" % (
            format(rows_1m, ","), os.path.getsize(db) / 1e6, len(CORES), rounds), cmds)
        print_pair("1. COMMA / sqlite3 -csv", comma, shell, 0.4)
        print_pair("2. COMMA / C limit", comma, limit, 0.6)
        print_pair("3. FIXED / sqlite3 -csv", fixed, shell, 0.4)
        print_pair("3. DBASE / sqlite3 -csv", dbase, shell, 0.4)
        for name, a, b in zip(("COMMA", "FIXED", "DBASE"), two, one):
            print_pair("8. %s, 2 cores / 1 core" % name, a, b, 1.0)

    pg = pg_settings()
    if pg is None and ("postgresql" in groups or "odbc" in groups):
        for group, name in (("postgresql", "4. PostgreSQL native / psql \\copy"), ("odbc", "5. ODBC / ODBC C limit")):
            if group not in groups:
                continue
            line = "  %-40s skipped: no PostgreSQL server (KESTREL_TEST_PG_HOST is not set)" % name
            print()
            print(line)
            SUMMARY.append(line)
    if pg is not None:
        pg_env = base_env()
        pg_env.update(PGHOST=pg["HOST"], PGPORT=pg["PORT"], PGUSER=pg["USER"], PGPASSWORD=pg["PASSWORD"],
                      PGDATABASE=pg["DATABASE"])
    if pg is not None and ("postgresql" in groups or "odbc" in groups):
        make_data.load_postgres(pg_env, files["t1m"], log)
        userid = "%s/%s" % (pg["USER"], pg["PASSWORD"])
        if len(userid) > 30:
            log("the user id %s/... is longer than the 30 characters KESTREL takes" % pg["USER"])

    if pg is not None and "postgresql" in groups:
        database = "postgresql:host=%s port=%s dbname=%s" % (pg["HOST"], pg["PORT"], pg["DATABASE"])
        native = kestrel_command("KESTREL COMMA (native)", kestrel, database, userid, "t", "kestrel.csv", "COMMA",
                                 rows_1m, csv_rows(1), "kestrel.progress")
        psql = Command("psql \\copy", ["psql", "-X", "-c", "\\copy (SELECT * FROM t) TO 'psql.csv' CSV"], "psql.csv",
                       csv_rows(0), rows_1m, env=pg_env)
        native_text = kestrel_command("KESTREL COMMA (native), text columns", kestrel, database, userid, "t_text",
                                      "kestrel_text.csv", "COMMA", rows_1m, csv_rows(1), "kestrel_text.progress")
        psql_text = Command("psql \\copy, text columns", ["psql", "-X", "-c",
                            "\\copy (SELECT * FROM t_text) TO 'psql_text.csv' CSV"], "psql_text.csv",
                            csv_rows(0), rows_1m, env=pg_env)
        fixed = kestrel_command("KESTREL FIXED (native), text columns", kestrel, database, userid, "t_text",
                                "kestrel_text.txt", "FIXED", rows_1m, fixed_rows, "kestrel_fixed.progress")
        native_one = kestrel_command("KESTREL COMMA (native)", kestrel, database, userid, "t", "one.csv", "COMMA",
                                     rows_1m, csv_rows(1), "one.progress", 1)
        native_two = kestrel_command("KESTREL COMMA (native)", kestrel, database, userid, "t", "two.csv", "COMMA",
                                     rows_1m, csv_rows(1), "two.progress", 2)
        cmds = [native, psql, native_text, psql_text, fixed, native_one, native_two]
        run_group(runner, cmds, runs, warmup)
        print_commands("PostgreSQL: table t and t_text, %s rows, %d cores, %s" % (format(rows_1m, ","), len(CORES),
                                                                                 rounds), cmds)
        print_pair("4. PostgreSQL native / psql \\copy", native, psql, 0.5)
        print_pair("4. PostgreSQL native / psql \\copy, text", native_text, psql_text, 0.5)
        print_pair("4. FIXED with widths / psql \\copy, text", fixed, psql_text, None)
        print_pair("8. PostgreSQL native, 2 cores / 1 core", native_two, native_one, 1.0)

    if "scaling" in groups:
        counts = [n for n in (1, 2, 4, 8) if n <= len(CORES)]
        cmds = [sqlite_kestrel("KESTREL COMMA", files["t1m"], "T", "scale%d.csv" % n, "COMMA", rows_1m, csv_rows(1), n)
                for n in counts]
        if pg is not None:
            database = "postgresql:host=%s port=%s dbname=%s" % (pg["HOST"], pg["PORT"], pg["DATABASE"])
            make_data.load_postgres(pg_env, files["t1m"], log)
            cmds += [kestrel_command("KESTREL COMMA (native)", kestrel, database, "%s/%s" % (pg["USER"], pg["PASSWORD"]), "t", "pgscale%d.csv" % n,
                                     "COMMA", rows_1m, csv_rows(1), "pgscale%d.progress" % n, n) for n in counts]
        run_group(runner, cmds, runs, warmup)
        print_commands("Scaling: COMMA of 1,000,000 rows on 1, 2, 4 and 8 cores, %s" % rounds, cmds)
        for k in range(0, len(cmds), len(counts)):
            for n, c in zip(counts[1:], cmds[k + 1:k + len(counts)]):
                print_pair("9. %s / 1 core" % c.label, c, cmds[k], None)

    if pg is not None and "odbc" in groups:
        driver = find_psqlodbc(args.odbc_unicode)
        settings = "Server=%s;Port=%s;Database=%s;UseDeclareFetch=1;Fetch=10000" % (
            pg["HOST"], pg["PORT"], pg["DATABASE"])
        # A driver list of our own: the system's may log every connection to
        # a file (CommLog), which would be timed with the rest.
        odbc_dir = os.path.join(out_dir, "odbc")
        os.makedirs(odbc_dir, exist_ok=True)
        driver_name = "PostgreSQL Unicode" if args.odbc_unicode else "PostgreSQL ANSI"
        with open(os.path.join(odbc_dir, "odbcinst.ini"), "w") as f:
            f.write("[%s]\nDriver = %s\n" % (driver_name, driver))
        open(os.path.join(odbc_dir, "odbc.ini"), "w").close()
        odbc_env = base_env()
        odbc_env.update(ODBCSYSINI=odbc_dir, ODBCINI=os.path.join(odbc_dir, "odbc.ini"))
        connection = "Driver=%s;%s" % (driver_name, settings)
        via_odbc = kestrel_command("KESTREL COMMA (ODBC)", kestrel, "odbc:" + connection, userid, "t", "kestrel.csv",
                                   "COMMA", rows_1m, csv_rows(1), "kestrel.progress")
        via_odbc.env.update(ODBCSYSINI=odbc_dir, ODBCINI=os.path.join(odbc_dir, "odbc.ini"))
        login = "UID=%s;PWD=%s" % (brace(pg["USER"], False), brace(pg["PASSWORD"], True))
        limit = Command("ODBC C limit (odbc_limit)", [odbc_limit, connection + ";" + login, "t", "limit.csv"],
                        "limit.csv", csv_rows(1), rows_1m, env=odbc_env)
        if driver is None:
            via_odbc.error = limit.error = "no psqlODBC driver (%s) found" % driver_name
        if not os.path.exists(odbc_limit):
            limit.error = "not built (no ODBC headers?)"
        cmds = [via_odbc, limit]
        run_group(runner, cmds, runs, warmup)
        print_commands("ODBC: table t through %s, UseDeclareFetch=1;Fetch=10000, %s" % (driver_name, rounds), cmds)
        print_pair("5. ODBC / ODBC C limit", via_odbc, limit, 1.15)

    if "mariadb" in groups:
        run_mariadb(runner, kestrel, files, runs, warmup, rounds, out_dir)

    if "memory" in groups:
        big = sqlite_kestrel("KESTREL COMMA, 4M rows", files["t4m"], "T", "kestrel4m.csv", "COMMA", rows_4m,
                             csv_rows(1))
        small = sqlite_kestrel("KESTREL COMMA, 1M rows", files["t1m"], "T", "kestrel1m.csv", "COMMA", rows_1m,
                               csv_rows(1))
        cmds = [big, small]
        run_group(runner, cmds, runs, warmup)
        print_commands("Memory: table T of 4,000,000 and of 1,000,000 rows, %s" % rounds, cmds)
        print_memory("6. peak RSS, 1M rows", small)
        print_memory("6. peak RSS, 4M rows", big, small)

    if "wide" in groups:
        db = files["wide"]
        comma = sqlite_kestrel("KESTREL COMMA", db, "WIDE", "kestrel.csv", "COMMA", rows_wide, csv_rows(1))
        shell = sqlite_shell(db, "WIDE", rows_wide)
        limit = sqlite_c_limit(db, "WIDE", rows_wide)
        cmds = [comma, shell, limit]
        run_group(runner, cmds, runs, warmup)
        print_commands("50 columns: table WIDE, %s rows (%.0f MB file), %s" % (
            format(rows_wide, ","), os.path.getsize(db) / 1e6, rounds), cmds)
        print_pair("50 columns: COMMA / sqlite3 -csv", comma, shell, None)
        print_pair("50 columns: COMMA / C limit", comma, limit, None)
        print_memory("6. peak RSS, 50 columns", comma)

    if "onevalue" in groups:
        one = make_data.make_one_value_files(data_dir, log)
        rows = make_data.ONE_VALUE_ROWS
        with_big = sqlite_kestrel("KESTREL COMMA, one 5 MB value", one["one_big"], "S", "big.csv", "COMMA", rows,
                                  csv_rows(1))
        without = sqlite_kestrel("KESTREL COMMA, short values only", one["short"], "S", "short.csv", "COMMA", rows,
                                 csv_rows(1))
        cmds = [with_big, without]
        run_group(runner, cmds, runs, warmup)
        print_commands("One wide value: %s short rows, one of them 5 MB, %s" % (format(rows, ","), rounds), cmds)
        print_pair("7. one 5 MB value / none", with_big, without, 2.0)

    if "sync" in groups:
        # The file is synced before the rename and its folder after, unless
        # KESTREL_SYNC=no: what that costs on this disk.
        synced = sqlite_kestrel("KESTREL COMMA, synced", files["t1m"], "T", "synced.csv", "COMMA", rows_1m,
                                csv_rows(1))
        unsynced = sqlite_kestrel("KESTREL COMMA, KESTREL_SYNC=no", files["t1m"], "T", "unsynced.csv", "COMMA",
                                  rows_1m, csv_rows(1))
        unsynced.env["KESTREL_SYNC"] = "no"
        cmds = [synced, unsynced]
        run_group(runner, cmds, runs, warmup)
        print_commands("Sync: table T, %s rows, COMMA with and without the sync, %s" % (
            format(rows_1m, ","), rounds), cmds)
        print_pair("8. synced / KESTREL_SYNC=no", synced, unsynced, None)

    if args.profile:
        profile(kestrel, files["t1m"], out_dir)

    print()
    print("Summary (KESTREL / peer, median of paired rounds; %.0f s in all)" % (time.monotonic() - started))
    for line in SUMMARY:
        print(line)
    shutil.rmtree(out_dir, ignore_errors=True)
    return 1 if any("MISMATCH" in line or "disagree" in line for line in SUMMARY) else 0


def maria_settings():
    names = ("HOST", "PORT", "USER", "PASSWORD", "DATABASE")
    values = {n: os.environ.get("KESTREL_TEST_MARIA_" + n, "") for n in names}
    return values if values["HOST"] else None


def run_mariadb(runner, kestrel, files, runs, warmup, rounds, out_dir):
    """KESTREL through its native MariaDB backend and through MariaDB's ODBC
    driver against the client's own plain export, and their memory at 1M and
    4M rows."""
    maria = maria_settings()
    name = "7. MariaDB native / mariadb --quick"
    if maria is None:
        line = "  %-40s skipped: no MariaDB server (KESTREL_TEST_MARIA_HOST is not set)" % name
        print()
        print(line)
        SUMMARY.append(line)
        return
    client_env = base_env()
    client_env["MYSQL_PWD"] = maria["PASSWORD"]
    client = ["mariadb", "--no-defaults", "-h", maria["HOST"], "-P", maria["PORT"], "-u", maria["USER"],
              maria["DATABASE"]]
    rows_1m, rows_4m = make_data.T1M_ROWS, make_data.T4M_ROWS
    make_data.load_mariadb(client, client_env, "t", files["t1m"], rows_1m, log)
    make_data.load_mariadb(client, client_env, "t4", files["t4m"], rows_4m, log)

    driver = None
    for pattern in ("/usr/lib/*/odbc/libmaodbc.so", "/usr/lib/libmaodbc.so", "/usr/local/lib/libmaodbc.so"):
        found = sorted(glob.glob(pattern))
        if found:
            driver = found[0]
            break
    odbc_dir = os.path.join(out_dir, "maria-odbc")
    os.makedirs(odbc_dir, exist_ok=True)
    with open(os.path.join(odbc_dir, "odbcinst.ini"), "w") as f:
        f.write("[MariaDB Unicode]\nDriver = %s\n" % driver)
    open(os.path.join(odbc_dir, "odbc.ini"), "w").close()
    # OPTION=1048576 asks the driver not to keep the whole result (a driver
    # older than 3.1.17 ignores it).
    database = "odbc:Driver=MariaDB Unicode;Server=%s;Port=%s;Database=%s;OPTION=1048576" % (
        maria["HOST"], maria["PORT"], maria["DATABASE"])
    userid = "%s/%s" % (maria["USER"], maria["PASSWORD"])

    def via_odbc(label, table, output, rows):
        cmd = kestrel_command(label, kestrel, database, userid, table, output, "COMMA", rows, csv_rows(1),
                              output + ".progress")
        cmd.env.update(ODBCSYSINI=odbc_dir, ODBCINI=os.path.join(odbc_dir, "odbc.ini"))
        if driver is None:
            cmd.error = "no MariaDB ODBC driver (libmaodbc.so) found"
        return cmd

    native_database = "mariadb:host=%s port=%s database=%s" % (maria["HOST"], maria["PORT"], maria["DATABASE"])

    def native(label, table, output, rows):
        return kestrel_command(label, kestrel, native_database, userid, table, output, "COMMA", rows, csv_rows(1),
                               output + ".progress")

    direct = native("KESTREL COMMA (MariaDB native)", "t", "native.csv", rows_1m)
    comma = via_odbc("KESTREL COMMA (MariaDB ODBC)", "t", "kestrel.csv", rows_1m)
    quick = Command("mariadb --quick --batch", client + ["--quick", "--batch", "-e", "SELECT * FROM t"],
                    "maria.tsv", csv_rows(1), rows_1m, env=client_env, stdout="maria.tsv")
    cmds = [direct, comma, quick]
    run_group(runner, cmds, runs, warmup)
    print_commands("MariaDB: table t, %s rows, %s" % (format(rows_1m, ","), rounds), cmds)
    print_pair(name, direct, quick, 1.2)
    print_pair("7. MariaDB ODBC / mariadb --quick", comma, quick, 1.2)

    direct_big = native("KESTREL COMMA (MariaDB native), 4M rows", "t4", "native4m.csv", rows_4m)
    big = via_odbc("KESTREL COMMA (MariaDB ODBC), 4M rows", "t4", "kestrel4m.csv", rows_4m)
    cmds = [direct_big, big]
    run_group(runner, cmds, runs, warmup)
    print_commands("MariaDB memory: table t4, %s rows, %s" % (format(rows_4m, ","), rounds), cmds)
    print_memory("7. MariaDB native peak RSS, 1M rows", direct)
    print_memory("7. MariaDB native peak RSS, 4M rows", direct_big, direct)
    print_memory("7. MariaDB ODBC peak RSS, 1M rows", comma)
    print_memory("7. MariaDB ODBC peak RSS, 4M rows", big, comma)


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
