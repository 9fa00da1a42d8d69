/* The floor of any unload that reads a SQLite table through one cursor:
 * step the statement to its end and read no column.  KESTREL's COMMA output
 * from SQLite is measured against it.
 *
 * Usage: sqlite_step DATABASE TABLE
 *
 * Prints "ROWS rows" on standard output; writes no file. */

#include <sqlite3.h>
#include <stdio.h>

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s DATABASE TABLE\n", argv[0]);
    return 2;
  }
  sqlite3 *db;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, NULL) != SQLITE_OK) {
    fprintf(stderr, "%s: %s\n", argv[1], sqlite3_errmsg(db));
    return 1;
  }
  /* %w doubles quotes inside the name: it stays one identifier. */
  char *sql = sqlite3_mprintf("SELECT * FROM \"%w\"", argv[2]);
  sqlite3_stmt *stmt;
  if (!sql || sqlite3_prepare_v2(db, sql, -1, &stmt, NULL) != SQLITE_OK) {
    fprintf(stderr, "%s\n", sqlite3_errmsg(db));
    return 1;
  }
  sqlite3_free(sql);
  long rows = 0;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) rows++;
  if (rc != SQLITE_DONE) {
    fprintf(stderr, "step: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  printf("%ld rows\n", rows);
  return 0;
}
