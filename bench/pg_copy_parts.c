/* The bound of a PostgreSQL unload read by several sessions at once: the
 * table split into PARTS ranges of its blocks, each range sent by its own
 * session as COPY (SELECT * FROM TABLE WHERE ctid >= '(a,0)' AND ctid <
 * '(b,0)') TO STDOUT (FORMAT csv), the parts concatenated in order into
 * OUTPUT.  Every session reads the snapshot the first one exports, so the
 * parts together are one state of the table.
 *
 * Usage: pg_copy_parts PARTS TABLE OUTPUT
 *        pg_copy_parts leaves TABLE OUTPUT
 *
 * With "leaves", TABLE is a partitioned table or a parent of inheritance
 * children, and each of its leaves (the parent's own rows too) is read
 * whole by a session of its own: COPY (SELECT the parent's columns FROM
 * ONLY leaf) TO STDOUT, the leaves in the order they were made.
 *
 * The server and login come from the PG* environment variables, as for
 * psql.  The first part is written straight into OUTPUT; each later one into
 * an unnamed temporary file beside it, appended once the parts before it are
 * in.  Prints "ROWS rows" on standard output. */

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define BUFFER_SIZE (1 << 20)
#define MAX_PARTS 64

struct part {
  pthread_t thread;
  long first_block, end_block; /* end_block < 0: to the table's end */
  char *leaf_sql;              /* set: this whole leaf's COPY statement */
  int fd;
  long long rows;
  char error[512];
};

static const char *table_sql; /* the table's name, quoted */
static const char *snapshot_sql; /* the snapshot's id, quoted */

static void say(struct part *p, const char *what, PGconn *conn) {
  snprintf(p->error, sizeof p->error, "%s: %s", what, conn ? PQerrorMessage(conn) : strerror(errno));
}

static int write_all(int fd, const char *data, size_t n) {
  while (n > 0) {
    ssize_t done = write(fd, data, n);
    if (done < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    data += done;
    n -= (size_t)done;
  }
  return 0;
}

static int command_ok(PGconn *conn, const char *sql) {
  PGresult *res = PQexec(conn, sql);
  int ok = PQresultStatus(res) == PGRES_COMMAND_OK;
  PQclear(res);
  return ok;
}

static void *read_part(void *arg) {
  struct part *p = arg;
  char *buffer = malloc(BUFFER_SIZE);
  PGconn *conn = PQconnectdb("");
  if (!buffer) {
    say(p, "buffer", NULL);
    goto out;
  }
  if (PQstatus(conn) != CONNECTION_OK) {
    say(p, "connect", conn);
    goto out;
  }
  char sql[8192];
  snprintf(sql, sizeof sql, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY; SET TRANSACTION SNAPSHOT %s",
           snapshot_sql);
  if (!command_ok(conn, sql)) {
    say(p, "snapshot", conn);
    goto out;
  }
  if (p->leaf_sql)
    snprintf(sql, sizeof sql, "%s", p->leaf_sql);
  else if (p->end_block < 0)
    snprintf(sql, sizeof sql, "COPY (SELECT * FROM %s WHERE ctid >= '(%ld,0)') TO STDOUT (FORMAT csv)", table_sql,
             p->first_block);
  else
    snprintf(sql, sizeof sql,
             "COPY (SELECT * FROM %s WHERE ctid >= '(%ld,0)' AND ctid < '(%ld,0)') TO STDOUT (FORMAT csv)",
             table_sql, p->first_block, p->end_block);
  PGresult *res = PQexec(conn, sql);
  if (PQresultStatus(res) != PGRES_COPY_OUT) {
    PQclear(res);
    say(p, "COPY", conn);
    goto out;
  }
  PQclear(res);
  size_t used = 0;
  char *row;
  int n;
  while ((n = PQgetCopyData(conn, &row, 0)) > 0) {
    if ((size_t)n > BUFFER_SIZE - used) {
      if (write_all(p->fd, buffer, used) != 0) {
        PQfreemem(row);
        say(p, "write", NULL);
        goto out;
      }
      used = 0;
    }
    if ((size_t)n > BUFFER_SIZE) {
      if (write_all(p->fd, row, (size_t)n) != 0) {
        PQfreemem(row);
        say(p, "write", NULL);
        goto out;
      }
    } else {
      memcpy(buffer + used, row, (size_t)n);
      used += (size_t)n;
    }
    PQfreemem(row);
  }
  if (n == -2) {
    say(p, "COPY data", conn);
    goto out;
  }
  res = PQgetResult(conn);
  if (PQresultStatus(res) != PGRES_COMMAND_OK) {
    PQclear(res);
    say(p, "COPY end", conn);
    goto out;
  }
  p->rows = atoll(PQcmdTuples(res));
  PQclear(res);
  if (write_all(p->fd, buffer, used) != 0) {
    say(p, "write", NULL);
    goto out;
  }
  if (!command_ok(conn, "COMMIT")) say(p, "COMMIT", conn);
out:
  free(buffer);
  PQfinish(conn);
  return NULL;
}

/* Appends all of `from`, from its start, to `to`. */
static int append(int to, int from) {
  off_t offset = 0;
  for (;;) {
    ssize_t n = copy_file_range(from, &offset, to, NULL, 1 << 30, 0);
    if (n == 0) return 0;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return -1;
    break;
  }
  static char buffer[BUFFER_SIZE];
  ssize_t n;
  while ((n = pread(from, buffer, sizeof buffer, offset)) > 0) {
    if (write_all(to, buffer, (size_t)n) != 0) return -1;
    offset += n;
  }
  return n < 0 ? -1 : 0;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s PARTS|leaves TABLE OUTPUT\n", argv[0]);
    return 2;
  }
  char *end;
  const int by_leaf = strcmp(argv[1], "leaves") == 0;
  long parts = by_leaf ? 1 : strtol(argv[1], &end, 10);
  if (!by_leaf && (*end || parts < 1 || parts > MAX_PARTS)) {
    fprintf(stderr, "%s: PARTS must be a number from 1 to %d\n", argv[0], MAX_PARTS);
    return 2;
  }
  PGconn *conn = PQconnectdb("");
  if (PQstatus(conn) != CONNECTION_OK) {
    fprintf(stderr, "connect: %s", PQerrorMessage(conn));
    return 1;
  }
  table_sql = PQescapeIdentifier(conn, argv[2], strlen(argv[2]));
  if (!table_sql || !command_ok(conn, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY")) {
    fprintf(stderr, "begin: %s", PQerrorMessage(conn));
    return 1;
  }
  const char *params[] = {table_sql};
  PGresult *res = PQexecParams(conn,
                               "SELECT pg_export_snapshot(), pg_relation_size($1::regclass) / "
                               "current_setting('block_size')::bigint",
                               1, NULL, params, NULL, NULL, 0);
  if (PQresultStatus(res) != PGRES_TUPLES_OK) {
    fprintf(stderr, "snapshot: %s", PQerrorMessage(conn));
    return 1;
  }
  const char *id = PQgetvalue(res, 0, 0);
  snapshot_sql = PQescapeLiteral(conn, id, strlen(id));
  const long blocks = atol(PQgetvalue(res, 0, 1));
  PQclear(res);
  if (!snapshot_sql) {
    fprintf(stderr, "snapshot: %s", PQerrorMessage(conn));
    return 1;
  }

  int out = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (out < 0) {
    perror(argv[3]);
    return 1;
  }
  char *slash = strrchr(argv[3], '/');
  const char *dir = slash ? strndup(argv[3], (size_t)(slash - argv[3] + 1)) : ".";
  static struct part p[MAX_PARTS];
  if (by_leaf) {
    res = PQexecParams(conn,
                       "WITH RECURSIVE tree(oid) AS (SELECT $1::regclass::oid UNION"
                       " SELECT i.inhrelid FROM pg_inherits i JOIN tree ON i.inhparent = tree.oid)"
                       " SELECT format('COPY (SELECT %s FROM ONLY %I.%I) TO STDOUT (FORMAT csv)',"
                       " (SELECT string_agg(format('%I', attname), ', ' ORDER BY attnum) FROM pg_attribute"
                       " WHERE attrelid = $1::regclass AND attnum > 0 AND NOT attisdropped), n.nspname, c.relname)"
                       " FROM tree JOIN pg_class c ON c.oid = tree.oid JOIN pg_namespace n ON n.oid = c.relnamespace"
                       " WHERE c.relkind = 'r' ORDER BY c.oid",
                       1, NULL, params, NULL, NULL, 0);
    if (PQresultStatus(res) != PGRES_TUPLES_OK || PQntuples(res) < 1 || PQntuples(res) > MAX_PARTS) {
      fprintf(stderr, "leaves: %s", PQresultStatus(res) == PGRES_TUPLES_OK ? "none, or too many\n" : PQerrorMessage(conn));
      return 1;
    }
    parts = PQntuples(res);
    for (long i = 0; i < parts; i++) p[i].leaf_sql = strdup(PQgetvalue(res, (int)i, 0));
    PQclear(res);
  }
  for (long i = 0; i < parts; i++) {
    p[i].first_block = blocks * i / parts;
    p[i].end_block = i + 1 == parts ? -1 : blocks * (i + 1) / parts;
    p[i].fd = i == 0 ? out : open(dir, O_TMPFILE | O_RDWR, 0600);
    if (p[i].fd < 0) {
      perror("temporary file");
      return 1;
    }
    int rc = pthread_create(&p[i].thread, NULL, read_part, &p[i]);
    if (rc != 0) {
      fprintf(stderr, "thread: %s\n", strerror(rc));
      return 1;
    }
  }
  /* Each part is appended as soon as those before it are in, while the
   * later ones still read. */
  long long rows = 0;
  int failed = 0;
  for (long i = 0; i < parts; i++) {
    pthread_join(p[i].thread, NULL);
    if (p[i].error[0]) {
      fprintf(stderr, "part %ld: %s\n", i + 1, p[i].error);
      failed = 1;
    }
    rows += p[i].rows;
    if (i > 0) {
      if (!failed && append(out, p[i].fd) != 0) {
        perror("append");
        failed = 1;
      }
      close(p[i].fd);
    }
  }
  if (close(out) != 0) {
    perror("close");
    failed = 1;
  }
  if (!command_ok(conn, "COMMIT")) {
    fprintf(stderr, "commit: %s", PQerrorMessage(conn));
    failed = 1;
  }
  PQfinish(conn);
  if (failed) return 1;
  printf("%lld rows\n", rows);
  return 0;
}
