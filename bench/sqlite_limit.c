/* The fastest plain way to turn a SQLite table into CSV: step the statement,
 * take every value as SQLite's own text, and write through one 1 MiB buffer.
 * KESTREL's COMMA output is measured against it.
 *
 * Usage: sqlite_limit DATABASE TABLE OUTPUT [CONNECTIONS]
 *
 * Like COMMA it writes a header line of column names, leaves values of
 * numeric columns bare and puts every other value in double quotes, a double
 * quote inside doubled; NULL is an empty field.  Unlike COMMA it writes
 * numbers and dates as SQLite's text gives them and trims no blanks.
 *
 * With CONNECTIONS above 1, that many connections read the table at once,
 * each a range of rowids (the span from the least to the greatest cut into
 * equal parts) in a thread of its own; the first writes into OUTPUT, each
 * other into an unnamed temporary file beside it, appended in order once
 * every part is read. */

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "csv_out.h"

#define MAX_CONNECTIONS 64

/* Same words as SQLite's own numeric affinity rules. */
static int numeric_type(const char *decl) {
  static const char *const words[] = {"INT", "NUM", "DEC", "REAL", "FLOA", "DOUB"};
  if (!decl) return 0;
  if (strcasestr(decl, "CHAR") || strcasestr(decl, "TEXT") || strcasestr(decl, "DATE")) return 0;
  for (size_t i = 0; i < sizeof words / sizeof words[0]; i++)
    if (strcasestr(decl, words[i])) return 1;
  return 0;
}

struct part {
  const char *path, *table;
  int whole;             /* no rowid bounds: the one connection */
  int64_t from, to;      /* rowids, both inclusive */
  int fd;
  int header;            /* writes the header line first */
  long rows;
  int failed;
  pthread_t thread;
};

static void *read_part(void *arg) {
  struct part *p = arg;
  p->failed = 1;
  sqlite3 *db;
  if (sqlite3_open_v2(p->path, &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, NULL) != SQLITE_OK) {
    fprintf(stderr, "%s: %s\n", p->path, sqlite3_errmsg(db));
    return NULL;
  }
  char sql[512];
  if (p->whole)
    snprintf(sql, sizeof sql, "SELECT * FROM %s", p->table);
  else
    snprintf(sql, sizeof sql, "SELECT * FROM %s WHERE rowid BETWEEN %lld AND %lld", p->table, (long long)p->from,
             (long long)p->to);
  sqlite3_stmt *stmt;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, NULL) != SQLITE_OK) {
    fprintf(stderr, "%s\n", sqlite3_errmsg(db));
    return NULL;
  }
  out_fd = p->fd;
  const int columns = sqlite3_column_count(stmt);
  int *numeric = calloc((size_t)columns + 1, sizeof *numeric);
  for (int i = 0; i < columns; i++) {
    numeric[i] = numeric_type(sqlite3_column_decltype(stmt, i));
    if (!p->header) continue;
    const char *name = sqlite3_column_name(stmt, i);
    if (i) put_char(',');
    put(name, strlen(name));
  }
  if (p->header) put_char('\n');

  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    for (int i = 0; i < columns; i++) {
      if (i) put_char(',');
      const char *text = (const char *)sqlite3_column_text(stmt, i);
      size_t n = (size_t)sqlite3_column_bytes(stmt, i);
      if (numeric[i]) {
        if (text) put(text, n);
      } else {
        put_quoted(text ? text : "", text ? n : 0);
      }
    }
    put_char('\n');
    p->rows++;
  }
  if (rc != SQLITE_DONE) {
    fprintf(stderr, "step: %s\n", sqlite3_errmsg(db));
    return NULL;
  }
  flush_buffer();
  free(numeric);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  p->failed = 0;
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
  ssize_t n;
  while ((n = pread(from, buffer, sizeof buffer, offset)) > 0) {
    out_fd = to;
    used = (size_t)n;
    flush_buffer();
    offset += n;
  }
  return n < 0 ? -1 : 0;
}

/* The least and greatest rowid of the table. */
static int rowid_span(const char *path, const char *table, int64_t *least, int64_t *most) {
  sqlite3 *db;
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, NULL) != SQLITE_OK) return -1;
  char sql[512];
  snprintf(sql, sizeof sql, "SELECT min(rowid), max(rowid) FROM %s", table);
  sqlite3_stmt *stmt;
  int ok = sqlite3_prepare_v2(db, sql, -1, &stmt, NULL) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW;
  if (ok) {
    *least = sqlite3_column_int64(stmt, 0);
    *most = sqlite3_column_int64(stmt, 1);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return ok ? 0 : -1;
}

int main(int argc, char **argv) {
  if (argc != 4 && argc != 5) {
    fprintf(stderr, "usage: %s DATABASE TABLE OUTPUT [CONNECTIONS]\n", argv[0]);
    return 2;
  }
  const long connections = argc == 5 ? strtol(argv[4], NULL, 10) : 1;
  if (connections < 1 || connections > MAX_CONNECTIONS) {
    fprintf(stderr, "%s: CONNECTIONS must be a number from 1 to %d\n", argv[0], MAX_CONNECTIONS);
    return 2;
  }
  int out = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (out < 0) {
    perror(argv[3]);
    return 1;
  }
  int64_t least = 0, most = -1;
  if (connections > 1 && rowid_span(argv[1], argv[2], &least, &most) != 0) {
    fprintf(stderr, "%s: no rowids to split\n", argv[2]);
    return 1;
  }
  char *slash = strrchr(argv[3], '/');
  const char *dir = slash ? strndup(argv[3], (size_t)(slash - argv[3] + 1)) : ".";
  struct part parts[MAX_CONNECTIONS];
  const int64_t span = most - least + 1, width = span / connections + 1;
  for (long i = 0; i < connections; i++) {
    struct part *p = &parts[i];
    memset(p, 0, sizeof *p);
    p->path = argv[1];
    p->table = argv[2];
    p->whole = connections == 1;
    p->from = least + i * width;
    p->to = i + 1 == connections ? INT64_MAX : least + (i + 1) * width - 1;
    p->header = i == 0;
    p->fd = i == 0 ? out : open(dir, O_TMPFILE | O_RDWR, 0600);
    if (p->fd < 0) {
      perror("temporary file");
      return 1;
    }
    if (pthread_create(&p->thread, NULL, read_part, p) != 0) {
      fprintf(stderr, "no thread\n");
      return 1;
    }
  }
  long rows = 0;
  int failed = 0;
  for (long i = 0; i < connections; i++) {
    pthread_join(parts[i].thread, NULL);
    failed |= parts[i].failed;
    rows += parts[i].rows;
  }
  if (failed) return 1;
  for (long i = 1; i < connections; i++) {
    if (append(out, parts[i].fd) != 0) {
      perror("append");
      return 1;
    }
    close(parts[i].fd);
  }
  if (close(out) != 0) {
    perror("close");
    return 1;
  }
  printf("%ld rows\n", rows);
  return 0;
}
