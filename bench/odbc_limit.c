/* The fastest plain way to turn a table read through ODBC into CSV: one
 * statement, a 1000-row array cursor with every column bound as SQL_C_CHAR,
 * and one 1 MiB write buffer.  KESTREL's COMMA output through ODBC is
 * measured against it, with the same driver and connection settings.
 *
 * Usage: odbc_limit CONNECTION_STRING TABLE OUTPUT
 *
 * Like COMMA it writes a header line of column names, leaves values of
 * numeric columns bare and puts every other value in double quotes, a double
 * quote inside doubled; NULL is an empty field.  Unlike COMMA it writes
 * values as the driver's text gives them (ISO dates) and trims no blanks. */

#include <fcntl.h>
#include <sql.h>
#include <sqlext.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "csv_out.h"

#define ROWS 1000

static void fail(SQLSMALLINT type, SQLHANDLE handle, const char *what) {
  SQLCHAR state[6], message[1024];
  SQLINTEGER native;
  SQLSMALLINT length;
  fprintf(stderr, "%s failed\n", what);
  for (SQLSMALLINT i = 1; SQLGetDiagRec(type, handle, i, state, &native, message, sizeof message, &length) == SQL_SUCCESS; i++)
    fprintf(stderr, "  %s %s\n", state, message);
  exit(1);
}

static int numeric_type(SQLSMALLINT type) {
  switch (type) {
    case SQL_NUMERIC: case SQL_DECIMAL: case SQL_INTEGER: case SQL_SMALLINT: case SQL_BIGINT:
    case SQL_TINYINT: case SQL_REAL: case SQL_FLOAT: case SQL_DOUBLE: case SQL_BIT:
      return 1;
    default:
      return 0;
  }
}

/* Bytes of SQL_C_CHAR text a value of the column can need, with its zero. */
static SQLLEN text_width(SQLSMALLINT type, SQLULEN size) {
  switch (type) {
    case SQL_NUMERIC: case SQL_DECIMAL: return (SQLLEN)size + 3;
    case SQL_INTEGER: case SQL_SMALLINT: case SQL_BIGINT: case SQL_TINYINT: case SQL_BIT: return 22;
    case SQL_REAL: case SQL_FLOAT: case SQL_DOUBLE: return 32;
    case SQL_TYPE_DATE: case SQL_TYPE_TIME: case SQL_TYPE_TIMESTAMP: return 40;
    default: return size == 0 || size > 2000 ? 8001 : (SQLLEN)size * 4 + 1;
  }
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s CONNECTION_STRING TABLE OUTPUT\n", argv[0]);
    return 2;
  }
  SQLHENV env;
  SQLHDBC dbc;
  SQLHSTMT stmt;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
  SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
  SQLCHAR completed[2048];
  SQLSMALLINT completed_length;
  if (!SQL_SUCCEEDED(SQLDriverConnect(dbc, NULL, (SQLCHAR *)argv[1], SQL_NTS, completed, sizeof completed,
                                      &completed_length, SQL_DRIVER_NOPROMPT)))
    fail(SQL_HANDLE_DBC, dbc, "SQLDriverConnect");
  SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);

  char sql[512];
  snprintf(sql, sizeof sql, "SELECT * FROM %s", argv[2]);
  if (!SQL_SUCCEEDED(SQLExecDirect(stmt, (SQLCHAR *)sql, SQL_NTS))) fail(SQL_HANDLE_STMT, stmt, "SQLExecDirect");

  SQLSMALLINT columns;
  SQLNumResultCols(stmt, &columns);
  int *numeric = calloc((size_t)columns, sizeof *numeric);
  SQLLEN *width = calloc((size_t)columns, sizeof *width);
  char **values = calloc((size_t)columns, sizeof *values);
  SQLLEN **lengths = calloc((size_t)columns, sizeof *lengths);

  out_fd = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (out_fd < 0) {
    perror(argv[3]);
    return 1;
  }

  SQLULEN fetched = 0;
  SQLUSMALLINT row_status[ROWS];
  SQLSetStmtAttr(stmt, SQL_ATTR_ROW_BIND_TYPE, (SQLPOINTER)SQL_BIND_BY_COLUMN, 0);
  SQLSetStmtAttr(stmt, SQL_ATTR_ROW_ARRAY_SIZE, (SQLPOINTER)(SQLULEN)ROWS, 0);
  SQLSetStmtAttr(stmt, SQL_ATTR_ROW_STATUS_PTR, row_status, 0);
  SQLSetStmtAttr(stmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0);

  for (SQLUSMALLINT i = 0; i < columns; i++) {
    SQLCHAR name[256];
    SQLSMALLINT name_length, type, digits, nullable;
    SQLULEN size;
    if (!SQL_SUCCEEDED(SQLDescribeCol(stmt, i + 1, name, sizeof name, &name_length, &type, &size, &digits, &nullable)))
      fail(SQL_HANDLE_STMT, stmt, "SQLDescribeCol");
    numeric[i] = numeric_type(type);
    width[i] = text_width(type, size);
    values[i] = malloc((size_t)width[i] * ROWS);
    lengths[i] = malloc(sizeof(SQLLEN) * ROWS);
    if (!SQL_SUCCEEDED(SQLBindCol(stmt, i + 1, SQL_C_CHAR, values[i], width[i], lengths[i])))
      fail(SQL_HANDLE_STMT, stmt, "SQLBindCol");
    if (i) put_char(',');
    put((const char *)name, strlen((const char *)name));
  }
  put_char('\n');

  long rows = 0, cut = 0;
  SQLRETURN rc;
  while (SQL_SUCCEEDED(rc = SQLFetchScroll(stmt, SQL_FETCH_NEXT, 0))) {
    for (SQLULEN r = 0; r < fetched; r++) {
      if (row_status[r] != SQL_ROW_SUCCESS && row_status[r] != SQL_ROW_SUCCESS_WITH_INFO) continue;
      for (SQLUSMALLINT i = 0; i < columns; i++) {
        if (i) put_char(',');
        const SQLLEN length = lengths[i][r];
        const char *text = values[i] + (size_t)width[i] * r;
        size_t n = 0;
        if (length == SQL_NULL_DATA) {
          if (!numeric[i]) put_quoted("", 0);
          continue;
        }
        if (length == SQL_NO_TOTAL || length >= width[i]) {
          n = strnlen(text, (size_t)width[i] - 1);
          cut++;
        } else {
          n = (size_t)length;
        }
        if (numeric[i]) put(text, n);
        else put_quoted(text, n);
      }
      put_char('\n');
      rows++;
    }
  }
  if (rc != SQL_NO_DATA) fail(SQL_HANDLE_STMT, stmt, "SQLFetchScroll");
  flush_buffer();
  if (close(out_fd) != 0) {
    perror("close");
    return 1;
  }
  SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  SQLDisconnect(dbc);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  printf("%ld rows\n", rows);
  if (cut) fprintf(stderr, "%ld values cut to their buffer\n", cut);
  return 0;
}
