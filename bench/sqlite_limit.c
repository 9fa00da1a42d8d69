/* The fastest plain way to turn a SQLite table into CSV: step the statement,
 * take every value as SQLite's own text, and write through one 1 MiB buffer.
 * KESTREL's COMMA output is measured against it.
 *
 * Usage: sqlite_limit DATABASE TABLE OUTPUT
 *
 * Like COMMA it writes a header line of column names, leaves values of
 * numeric columns bare and puts every other value in double quotes, a double
 * quote inside doubled; NULL is an empty field.  Unlike COMMA it writes
 * numbers and dates as SQLite's text gives them and trims no blanks. */

#define _GNU_SOURCE
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "csv_out.h"

/* Same words as SQLite's own numeric affinity rules. */
static int numeric_type(const char *decl) {
  static const char *const words[] = {"INT", "NUM", "DEC", "REAL", "FLOA", "DOUB"};
  if (!decl) return 0;
  if (strcasestr(decl, "CHAR") || strcasestr(decl, "TEXT") || strcasestr(decl, "DATE")) return 0;
  for (size_t i = 0; i < sizeof words / sizeof words[0]; i++)
    if (strcasestr(decl, words[i])) return 1;
  return 0;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s DATABASE TABLE OUTPUT\n", argv[0]);
    return 2;
  }
  sqlite3 *db;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, NULL) != SQLITE_OK) {
    fprintf(stderr, "%s: %s\n", argv[1], sqlite3_errmsg(db));
    return 1;
  }
  char sql[512];
  snprintf(sql, sizeof sql, "SELECT * FROM %s", argv[2]);
  sqlite3_stmt *stmt;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, NULL) != SQLITE_OK) {
    fprintf(stderr, "%s\n", sqlite3_errmsg(db));
    return 1;
  }
  out_fd = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (out_fd < 0) {
    perror(argv[3]);
    return 1;
  }

  const int columns = sqlite3_column_count(stmt);
  int *numeric = calloc((size_t)columns + 1, sizeof *numeric);
  for (int i = 0; i < columns; i++) {
    numeric[i] = numeric_type(sqlite3_column_decltype(stmt, i));
    const char *name = sqlite3_column_name(stmt, i);
    if (i) put_char(',');
    put(name, strlen(name));
  }
  put_char('\n');

  long rows = 0;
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
    rows++;
  }
  if (rc != SQLITE_DONE) {
    fprintf(stderr, "step: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  flush_buffer();
  if (close(out_fd) != 0) {
    perror("close");
    return 1;
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  printf("%ld rows\n", rows);
  return 0;
}
