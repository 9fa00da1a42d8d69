"""The benchmark's tables, made once from a fixed seed and kept in bench/data.

- t1m.sqlite: table T, 1,000,000 rows of (ID INTEGER, NAME VARCHAR2(30),
  AMOUNT NUMBER(12,2), CREATED DATE, NOTE VARCHAR2(60)), a fifth of NOTE NULL;
- t4m.sqlite: the same table with 4,000,000 rows, t1m's million four times
  over with IDs counting on, for memory that must not grow with the row count;
  t10m.sqlite likewise with 10,000,000, made only when a run asks for it;
- wide.sqlite: table WIDE, 50 columns of mixed kinds, 200,000 rows;
- the rows of those files in PostgreSQL and MariaDB tables named by
  table_name() (t for the million, t4m, t10m), and in PostgreSQL t_text, the
  million with text columns.

A file is made under a temporary name and renamed when complete, so an
interrupted run leaves nothing that looks finished.  A stamp in each file
(and a comment on the PostgreSQL table) names the generator's version; a
change of the generator below must bump DATA_VERSION.
"""

import datetime
import os
import random
import shutil
import sqlite3
import subprocess

DATA_VERSION = "1"
SEED = 20240611

T_COLUMNS = "ID INTEGER, NAME VARCHAR2(30), AMOUNT NUMBER(12,2), CREATED DATE, NOTE VARCHAR2(60)"

LETTERS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
WORDS = ("order delivery invoice paid late early partial refund customer supplier north south east west "
         "urgent standard express returned damaged replaced checked pending open closed review account "
         "credit debit transfer cash card cheque stock warehouse shelf batch lot item unit box pallet").split()


def _pools(rng):
    """Value pools to draw from: drawing is much cheaper than making each value."""
    names = ["".join(rng.choices(LETTERS, k=rng.randint(5, 30))) for _ in range(65536)]
    notes = []
    for _ in range(65536):
        target = rng.randint(5, 60)
        text = rng.choice(WORDS)
        while len(text) < target:
            text += rng.choice((" ", " ", " ", ", ")) + rng.choice(WORDS)
        text = text[:target].rstrip()
        # Some notes carry a double quote, which CSV writers must double.
        if rng.random() < 0.02:
            text = text[: max(0, len(text) - 6)] + ' "ok"'
        notes.append(text)
    first = datetime.date(1990, 1, 1).toordinal()
    dates = [datetime.date.fromordinal(first + d).isoformat() for d in range(15000)]
    return names, notes, dates


def t_rows(count):
    rng = random.Random(SEED)
    names, notes, dates = _pools(rng)
    r = rng.random
    for i in range(1, count + 1):
        note = None if r() < 0.2 else notes[int(r() * 65536)]
        yield (i, names[int(r() * 65536)], int(r() * 100_000_000_000 - 1_000_000) / 100,
               dates[int(r() * 15000)], note)


WIDE_KINDS = [
    ("INTEGER", "int"), ("NUMBER(12,2)", "amount"), ("VARCHAR2(20)", "short"), ("DATE", "date"),
    ("VARCHAR2(40)", "long"), ("NUMBER(10)", "int"), ("VARCHAR2(10)", "code"), ("NUMBER(8,3)", "small"),
    ("CHAR(1)", "flag"), ("VARCHAR2(30)", "short"),
]


def wide_columns():
    return [("C%02d" % (i + 1), WIDE_KINDS[i % len(WIDE_KINDS)]) for i in range(50)]


def wide_rows(count):
    rng = random.Random(SEED + 1)
    names, notes, dates = _pools(rng)
    codes = ["".join(rng.choices(LETTERS, k=rng.randint(3, 10))) for _ in range(4096)]
    longs = [note[:40].rstrip() for note in notes]
    shorts = [name[:20] for name in names]
    pools = {"short": shorts, "long": longs, "code": codes, "date": dates, "flag": ["Y", "N"]}
    numbers = {"int": (2_000_000_000, 1_000_000_000, 1), "amount": (100_000_000_000, 1_000_000, 100),
               "small": (10_000_000, 0, 1000)}
    r = rng.random
    # Made a column at a time: a comprehension per column is several times
    # faster than a call per value.  A tenth of the values after ID are NULL.
    columns = [range(1, count + 1)]
    for _, (_, kind) in wide_columns()[1:]:
        if kind in pools:
            pool = pools[kind]
            size = len(pool)
            columns.append([None if r() < 0.1 else pool[int(r() * size)] for _ in range(count)])
        else:
            span, offset, divisor = numbers[kind]
            if divisor == 1:
                columns.append([None if r() < 0.1 else int(r() * span) - offset for _ in range(count)])
            else:
                columns.append([None if r() < 0.1 else int(r() * span - offset) / divisor for _ in range(count)])
    return zip(*columns)


def _stamp_ok(path):
    if not os.path.exists(path):
        return False
    try:
        con = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
        try:
            return con.execute("SELECT version FROM bench_stamp").fetchone()[0] == DATA_VERSION
        finally:
            con.close()
    except sqlite3.Error:
        return False


def _make_sqlite(path, table, columns_sql, fill, log):
    if _stamp_ok(path):
        return False
    log("making %s" % os.path.basename(path))
    tmp = path + ".tmp"
    if os.path.exists(tmp):
        os.remove(tmp)
    con = sqlite3.connect(tmp)
    con.execute("PRAGMA journal_mode=OFF")
    con.execute("PRAGMA synchronous=OFF")
    con.execute("CREATE TABLE %s (%s)" % (table, columns_sql))
    fill(con)
    con.execute("CREATE TABLE bench_stamp (version TEXT)")
    con.execute("INSERT INTO bench_stamp VALUES (?)", (DATA_VERSION,))
    con.commit()
    con.close()
    os.replace(tmp, path)
    return True


T1M_ROWS = 1_000_000
T4M_ROWS = 4_000_000
WIDE_ROWS = 200_000


def make_wal_copy(path, log):
    """A copy of the SQLite file at path in WAL mode, beside it, made again
    whenever the file is newer."""
    wal = path[:-len(".sqlite")] + "-wal.sqlite"
    if os.path.exists(wal) and os.path.getmtime(wal) >= os.path.getmtime(path):
        return wal
    log("making %s" % os.path.basename(wal))
    tmp = wal + ".tmp"
    shutil.copyfile(path, tmp)
    con = sqlite3.connect(tmp)
    con.execute("PRAGMA journal_mode=WAL")
    con.close()  # the last connection checkpoints and leaves no -wal or -shm
    os.replace(tmp, wal)
    return wal


def table_name(rows):
    """The server table that holds the rows of table T with `rows` rows."""
    return "t" if rows == T1M_ROWS else "t%dm" % (rows // T1M_ROWS)


def make_t_file(data_dir, rows, log):
    """The SQLite file of table T with `rows` rows, a multiple of a million:
    t1m's million over and over with IDs counting on."""
    if rows < T1M_ROWS or rows % T1M_ROWS:
        raise ValueError("the table's rows must be a multiple of %d, not %d" % (T1M_ROWS, rows))
    os.makedirs(data_dir, exist_ok=True)
    path = os.path.join(data_dir, "t%dm.sqlite" % (rows // T1M_ROWS))
    one = os.path.join(data_dir, "t1m.sqlite")

    def fill_t1m(con):
        con.executemany("INSERT INTO T VALUES (?,?,?,?,?)", t_rows(T1M_ROWS))

    def fill_copies(con):
        # Copied in SQL: several times faster than making the rows again.
        con.execute("ATTACH DATABASE ? AS src", (one,))
        for k in range(rows // T1M_ROWS):
            con.execute("INSERT INTO T SELECT ID + ?, NAME, AMOUNT, CREATED, NOTE FROM src.T",
                        (k * T1M_ROWS,))
        con.commit()
        con.execute("DETACH DATABASE src")

    _make_sqlite(one, "T", T_COLUMNS, fill_t1m, log)
    if rows != T1M_ROWS:
        _make_sqlite(path, "T", T_COLUMNS, fill_copies, log)
    return path


def make_sqlite_files(data_dir, log):
    files = {
        "t1m": make_t_file(data_dir, T1M_ROWS, log),
        "t4m": make_t_file(data_dir, T4M_ROWS, log),
        "wide": os.path.join(data_dir, "wide.sqlite"),
    }

    def fill_wide(con):
        con.executemany("INSERT INTO WIDE VALUES (%s)" % ",".join("?" * 50), wide_rows(WIDE_ROWS))

    wide_sql = ", ".join("%s %s" % (name, decl) for name, (decl, _) in wide_columns())
    _make_sqlite(files["wide"], "WIDE", wide_sql, fill_wide, log)
    return files


def load_postgres(pg_env, sqlite_path, rows, log):
    """Loads the rows of a SQLite file's table T into table_name(rows) unless
    the same data is already there; the million also into t_text."""
    stamp = "kestrel benchmark data %s, %d rows" % (DATA_VERSION, rows)
    table = table_name(rows)

    def psql(sql, stdin=None):
        return subprocess.run(["psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-c", sql], env=pg_env,
                              stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, check=True).stdout

    current = psql("SELECT obj_description(to_regclass('%s'), 'pg_class')" % table).strip()
    if current == stamp:
        return False
    log("loading table %s into PostgreSQL" % table)
    psql("DROP TABLE IF EXISTS %s; CREATE TABLE %s (id integer, name varchar(30), amount numeric(12,2), "
         "created date, note varchar(60))" % (table, table))
    # The sqlite3 shell writes NULL as an unquoted empty field, which COPY
    # reads back as NULL; no NOTE is an empty string.
    dump = subprocess.Popen(["sqlite3", "-batch", "-csv", sqlite_path, "SELECT * FROM T"], stdout=subprocess.PIPE)
    psql("\\copy %s FROM STDIN CSV" % table, stdin=dump.stdout)
    dump.stdout.close()
    if dump.wait() != 0:
        raise RuntimeError("sqlite3 could not dump %s" % sqlite_path)
    # VACUUM sets the hint bits now, so that no timed run pays for them.
    psql("VACUUM ANALYZE %s" % table)
    if rows == T1M_ROWS:
        # The same rows with text columns, which have no declared size.
        psql("DROP TABLE IF EXISTS t_text; CREATE TABLE t_text AS "
             "SELECT id, name::text AS name, amount, created, note::text AS note FROM t")
        psql("VACUUM ANALYZE t_text")
    psql("COMMENT ON TABLE %s IS '%s'" % (table, stamp))
    return True


TREE_LEAVES = 8


def load_postgres_trees(pg_env, rows, log):
    """The rows of table_name(rows) again in a table partitioned by ranges
    of id into eight leaves (NAME_parted) and in a parent of seven
    inheritance children that holds an eighth of the rows itself
    (NAME_kin), unless they are there already.  Returns their names."""
    table = table_name(rows)
    parted, kin = table + "_parted", table + "_kin"
    stamp = "kestrel benchmark data %s, %d rows, %d leaves" % (DATA_VERSION, rows, TREE_LEAVES)

    def psql(sql):
        return subprocess.run(["psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-c", sql], env=pg_env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, check=True).stdout

    if all(psql("SELECT obj_description(to_regclass('%s'), 'pg_class')" % t).strip() == stamp for t in (parted, kin)):
        return parted, kin
    log("loading tables %s and %s into PostgreSQL" % (parted, kin))
    columns = "(id integer, name varchar(30), amount numeric(12,2), created date, note varchar(60))"
    step = (rows + TREE_LEAVES - 1) // TREE_LEAVES
    sql = ["DROP TABLE IF EXISTS %s CASCADE; DROP TABLE IF EXISTS %s CASCADE" % (parted, kin),
           "CREATE TABLE %s %s PARTITION BY RANGE (id)" % (parted, columns),
           "CREATE TABLE %s %s" % (kin, columns)]
    for k in range(TREE_LEAVES):
        sql.append("CREATE TABLE %s_%d PARTITION OF %s FOR VALUES FROM (%s) TO (%s)" % (
            parted, k, parted, "MINVALUE" if k == 0 else k * step + 1,
            "MAXVALUE" if k == TREE_LEAVES - 1 else (k + 1) * step + 1))
        if k:
            sql.append("CREATE TABLE %s_%d () INHERITS (%s)" % (kin, k, kin))
    sql.append("INSERT INTO %s SELECT * FROM %s" % (parted, table))
    sql.append("INSERT INTO %s SELECT * FROM %s WHERE (id - 1) / %d = 0" % (kin, table, step))
    for k in range(1, TREE_LEAVES):
        sql.append("INSERT INTO %s_%d SELECT * FROM %s WHERE (id - 1) / %d = %d" % (kin, k, table, step, k))
    psql("; ".join(sql))
    psql("VACUUM ANALYZE %s" % parted)
    psql("VACUUM ANALYZE %s" % kin)
    for t in (parted, kin):
        psql("COMMENT ON TABLE %s IS '%s'" % (t, stamp))
    return parted, kin


ONE_VALUE_ROWS = 100_000


def make_one_value_files(data_dir, log):
    """Two tables of 100,000 short rows, one of them with a single 5 MB value
    among them: the cost of a row must not follow its column's widest value."""
    files = {"short": os.path.join(data_dir, "short.db"), "one_big": os.path.join(data_dir, "one_big.db")}

    def fill(big):
        def rows(con):
            con.executemany("INSERT INTO S VALUES (?, ?)", (
                (i, ("x" * (5 << 20)) if big and i == ONE_VALUE_ROWS // 2 else "short %d" % i)
                for i in range(1, ONE_VALUE_ROWS + 1)))
        return rows

    _make_sqlite(files["short"], "S", "ID INTEGER, NOTE TEXT", fill(False), log)
    _make_sqlite(files["one_big"], "S", "ID INTEGER, NOTE TEXT", fill(True), log)
    return files


LONG_VALUE_ROWS = 50
LONG_VALUE_BYTES = 100 * 1000 * 1000


def make_long_values_file(data_dir, log):
    """Table L of 50 rows, each with a 100 MB value (5 GB): a run must hold
    no more than one copy of its longest value."""
    path = os.path.join(data_dir, "long_values.db")

    def rows(con):
        for i in range(1, LONG_VALUE_ROWS + 1):
            con.execute("INSERT INTO L VALUES (?, ?)", (i, chr(ord("a") + i % 26) * LONG_VALUE_BYTES))

    _make_sqlite(path, "L", "ID INTEGER, BODY TEXT", rows, log)
    return path


def load_mariadb(client, client_env, table, sqlite_path, rows, log):
    """Loads a SQLite file's table T into a MariaDB table unless the same data
    is already there (its comment names the generator's version)."""
    # Keyed by id, as the large tables users keep are: InnoDB then reads it
    # in id order, and KESTREL by several connections.
    stamp = "kestrel benchmark data %s, %d rows, id the primary key" % (DATA_VERSION, rows)

    def sql(text, stdin=None, extra=()):
        return subprocess.run(client + list(extra) + ["--batch", "--skip-column-names", "-e", text], env=client_env,
                              stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              check=True).stdout

    current = sql("SELECT table_comment FROM information_schema.tables "
                  "WHERE table_schema = DATABASE() AND table_name = '%s'" % table).strip()
    if current == stamp:
        return False
    log("loading table %s into MariaDB" % table)
    sql("DROP TABLE IF EXISTS %s; CREATE TABLE %s (id integer PRIMARY KEY, name varchar(30), amount decimal(12,2), "
        "created date, note varchar(60)) ENGINE=InnoDB CHARACTER SET utf8mb4" % (table, table))
    # The sqlite3 shell writes NULL as an unquoted empty field; no NOTE is an
    # empty string.
    dump = subprocess.Popen(["sqlite3", "-batch", "-csv", sqlite_path, "SELECT * FROM T"], stdout=subprocess.PIPE)
    sql("LOAD DATA LOCAL INFILE '/dev/stdin' INTO TABLE %s FIELDS TERMINATED BY ',' OPTIONALLY ENCLOSED BY '\"' "
        "ESCAPED BY '' LINES TERMINATED BY '\\n' (id, name, amount, created, @note) SET note = NULLIF(@note, '')"
        % table, stdin=dump.stdout, extra=["--local-infile=1"])
    dump.stdout.close()
    if dump.wait() != 0:
        raise RuntimeError("sqlite3 could not dump %s" % sqlite_path)
    sql("ANALYZE TABLE %s; ALTER TABLE %s COMMENT = '%s'" % (table, table, stamp))
    return True
