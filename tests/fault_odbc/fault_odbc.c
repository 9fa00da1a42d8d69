/* An ODBC driver for the tests alone: just enough of the driver side of the
 * API for unixODBC's driver manager to load it, with faults that no real
 * driver shows on demand.  It serves one table of Rows= rows (default 3):
 *
 *   id    INTEGER          the row number
 *   note  WLONGVARCHAR     "n<id>": short, and of no declared size
 *   name  WVARCHAR(40)     "wide ñ € 𝄞 <id>": several bytes a character
 *   amount DOUBLE          <id>.5
 *
 * whatever the statement names.  Fault= in the connection string holds a
 * comma-separated list of:
 *
 *   refuse-rows-fetched-ptr, refuse-row-status-ptr, refuse-row-bind-type
 *       SQLSetStmtAttr fails (HYC00) for that attribute;
 *   fail-bind-col-N
 *       SQLBindCol fails for column N;
 *   fail-prepare-N, fail-execute-N (any number of them)
 *       the Nth SQLPrepare or SQLExecute of the connection (from 1, at
 *       most 31) fails (42000, "Statement N refused").
 *
 * Dbms=NAME is the DBMS name it reports (Fault unless set: MariaDB makes
 * the program treat it as MariaDB's driver), and Amount=REAL describes the
 * amount column as REAL, as MariaDB's driver describes a FLOAT.
 *
 * Report=PATH names a file the driver appends its findings to: a line
 * "stale binding" when, after a failed SQLBindCol, the statement is used or
 * freed while columns stay bound to the buffers the caller had given. */

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

/* Arrays indexed by column have kColumns + 1 slots, so ODBC's column numbers, which start at 1,
   index them directly and slot 0 stays empty. */
enum { kColumns = 4, kNameSize = 40 };

/* Bits of Dbc.faults. The first three make SQLSetStmtAttr refuse one attribute each;
   FAULT_OVERCOUNT, set by "overcount-rows" in Fault=, acts in SQLFetch. */
enum {
  FAULT_ROWS_FETCHED = 1 << 0,
  FAULT_ROW_STATUS = 1 << 1,
  FAULT_BIND_TYPE = 1 << 2,
  FAULT_OVERCOUNT = 1 << 3,
};

/* One diagnostic record per handle: the last failure. */
typedef struct {
  /* Five SQLSTATE characters and a zero byte. An empty state means there is no record: both
     diagnostic calls test it before they read the message. */
  char state[6];
  char message[128];
} Diag;

typedef struct {
  Diag diag;
} Env;

typedef struct {
  Diag diag;
  int rows;
  unsigned faults;
  int fail_bind_col;
  unsigned fail_prepare, fail_execute;  /* bit N: the Nth call fails */
  int prepares, executes;
  char dbms[64];
  int amount_real;
  char report[1024];
} Dbc;

/* One column's buffers as the caller gave them for the first row of the array; SQLFetch works out
   the later rows. The memory stays the caller's, and a null data means the column is not bound. */
typedef struct {
  SQLSMALLINT c_type;
  SQLPOINTER data;
  SQLLEN width;
  SQLLEN* indicator;
} Binding;

typedef struct {
  Diag diag;
  Dbc* dbc;
  int executed;
  int next_row;    /* 0-based row the next fetch starts at */
  int current;     /* 0-based row SQLGetData reads, -1 before the first */
  /* In bytes of the C type being read, so all pieces of one value must be asked for in the same
     type. SQLFetch sets them back to 0. */
  SQLLEN got[kColumns + 1];  /* bytes SQLGetData already gave per column */
  SQLULEN array_size;
  /* 0 binds by column, each column having an array of its own; any other value is the size in
     bytes of the caller's row structure. */
  SQLULEN bind_type;
  SQLUSMALLINT* row_status;
  SQLULEN* rows_fetched;
  Binding bound[kColumns + 1];
  /* Set by a failed SQLBindCol, and cleared by check_stale once it has reported. */
  int bind_failed;
} Stmt;

static void set_diag(Diag* d, const char* state, const char* message) {
  snprintf(d->state, sizeof d->state, "%s", state);
  snprintf(d->message, sizeof d->message, "%s", message);
}

/* The old message may stay, since nothing reads it while the state is empty. */
static void clear_diag(Diag* d) { d->state[0] = 0; }

static SQLRETURN fail(Diag* d, const char* state, const char* message) {
  set_diag(d, state, message);
  return SQL_ERROR;
}

/* Opened to append and closed for each line, so findings of several connections add up in one
   file. Without a path, or when the file does not open, the line is dropped and the ODBC call goes
   on as usual. */
static void report(const Dbc* dbc, const char* line) {
  if (!dbc->report[0]) return;
  FILE* f = fopen(dbc->report, "a");
  if (!f) return;
  fprintf(f, "%s\n", line);
  fclose(f);
}

/* After a failed bind the caller has no reason to keep any column bound: its
 * buffers may already be gone. */
static void check_stale(Stmt* s) {
  if (!s->bind_failed) return;
  for (int i = 1; i <= kColumns; i++) {
    /* One column still bound is enough. Clearing the flag here keeps it to one line for a failed
       bind, however many columns are left and however many calls follow. */
    if (s->bound[i].data) {
      report(s->dbc, "stale binding");
      s->bind_failed = 0;
      return;
    }
  }
}

/* The value of a column in a 0-based row, as UTF-8. */
static void value_of(int column, int row, char* out, size_t cap) {
  switch (column) {
    case 1: snprintf(out, cap, "%d", row + 1); break;
    case 2: snprintf(out, cap, "n%d", row + 1); break;
    case 4: snprintf(out, cap, "%d.5", row + 1); break;
    /* Column 3 has characters of 2, 3 and 4 bytes, so byte, unit and character counts all differ:
       in row 0 the text is 18 bytes of UTF-8 but 13 UTF-16 units, or 26 bytes. */
    default: snprintf(out, cap, "wide \xc3\xb1 \xe2\x82\xac \xf0\x9d\x84\x9e %d", row + 1); break;
  }
}

/* UTF-8 into UTF-16 units; returns the number of units. */
static size_t to_utf16(const char* text, uint16_t* out, size_t cap) {
  const unsigned char* p = (const unsigned char*)text;
  size_t n = 0;
  /* Two units must be free before each character, as it may need a surrogate pair; a pair is thus
     never split. No terminator is written: put() adds it. */
  while (*p && n + 2 <= cap) {
    uint32_t c;
    /* The lead byte alone tells the length of the sequence. Continuation bytes are not checked, so
       the text must be well-formed UTF-8, as value_of gives it. */
    if (*p < 0x80) c = *p++;
    else if (*p < 0xe0) c = (uint32_t)(*p & 0x1f) << 6 | (p[1] & 0x3f), p += 2;
    else if (*p < 0xf0) c = (uint32_t)(*p & 0x0f) << 12 | (uint32_t)(p[1] & 0x3f) << 6 | (p[2] & 0x3f), p += 3;
    else
      c = (uint32_t)(*p & 0x07) << 18 | (uint32_t)(p[1] & 0x3f) << 12 | (uint32_t)(p[2] & 0x3f) << 6 | (p[3] & 0x3f),
      p += 4;
    /* Beyond 16 bits a character becomes a surrogate pair: U+1D11E less 0x10000 is 0xD11E, whose
       upper bits give 0xD834 and lower ten bits 0xDD1E. */
    if (c >= 0x10000) {
      c -= 0x10000;
      out[n++] = (uint16_t)(0xd800 | (c >> 10));
      out[n++] = (uint16_t)(0xdc00 | (c & 0x3ff));
    } else {
      out[n++] = (uint16_t)c;
    }
  }
  return n;
}

/* The value's bytes in a C type: narrow text as UTF-8, wide as UTF-16. */
static SQLLEN encoded(int column, int row, SQLSMALLINT c_type, char* out, size_t cap) {
  char text[128];
  value_of(column, row, text, sizeof text);
  /* Lengths are in bytes throughout, as ODBC indicators are, so units are doubled on the way out
     and the capacity halved on the way in. */
  if (c_type == SQL_C_WCHAR) return (SQLLEN)(to_utf16(text, (uint16_t*)out, cap / 2) * 2);
  size_t n = strlen(text);
  memcpy(out, text, n < cap ? n : cap);
  return (SQLLEN)n;
}

/* A double column's value, bound or read as a double. */
static int put_double(int column, int row, SQLSMALLINT c_type, char* buffer, SQLLEN* indicator) {
  /* The C type asked for decides, not the column: id read as a double gives 1.0 in the first row.
     A 0 sends the caller on to the text path. */
  if (c_type != SQL_C_DOUBLE) return 0;
  char text[32];
  value_of(column, row, text, sizeof text);
  const double v = strtod(text, NULL);
  /* Copied by bytes, so the caller's buffer needs no particular alignment. */
  memcpy(buffer, &v, sizeof v);
  if (indicator) *indicator = sizeof v;
  return 1;
}

/* Copies from offset of a value into a buffer of width bytes, terminated;
 * returns whether it was cut. */
static int put(SQLSMALLINT c_type, const char* bytes, SQLLEN length, SQLLEN offset, char* buffer, SQLLEN width) {
  /* Room is kept for a terminator of one unit, and an odd byte is given up so that no UTF-16 unit
     is halved: a wide buffer of 7 bytes takes 4 bytes of text and 2 of terminator. */
  const SQLLEN unit = c_type == SQL_C_WCHAR ? 2 : 1;
  SQLLEN room = width >= unit ? width - unit : 0;
  room -= room % unit;
  SQLLEN left = length - offset;
  SQLLEN n = left < room ? left : room;
  /* A buffer too small even for the terminator is not touched; the value then counts as cut if it
     has anything left. */
  if (width >= unit) {
    memcpy(buffer, bytes + offset, (size_t)n);
    memset(buffer + n, 0, (size_t)unit);
  }
  return left > n;
}

/* The call numbers of every "<prefix>N" in a fault list, as bits. */
static unsigned call_numbers(const char* list, const char* prefix) {
  unsigned bits = 0;
  for (const char* p = strstr(list, prefix); p; p = strstr(p + 1, prefix)) {
    const int n = atoi(p + strlen(prefix));
    if (n >= 1 && n <= 31) bits |= 1u << n;
  }
  return bits;
}

static void parse_connection(Dbc* dbc, const char* text, size_t length) {
  dbc->rows = 3;
  snprintf(dbc->dbms, sizeof dbc->dbms, "Fault");
  size_t i = 0;
  while (i < length) {
    size_t end = i;
    while (end < length && text[end] != ';') end++;
    char pair[2048];
    size_t n = end - i < sizeof pair - 1 ? end - i : sizeof pair - 1;
    memcpy(pair, text + i, n);
    pair[n] = 0;
    char* eq = strchr(pair, '=');
    if (eq) {
      *eq = 0;
      const char* value = eq + 1;
      if (strcasecmp(pair, "Rows") == 0) dbc->rows = atoi(value);
      if (strcasecmp(pair, "Report") == 0) snprintf(dbc->report, sizeof dbc->report, "%s", value);
      if (strcasecmp(pair, "Fault") == 0) {
        if (strstr(value, "refuse-rows-fetched-ptr")) dbc->faults |= FAULT_ROWS_FETCHED;
        if (strstr(value, "refuse-row-status-ptr")) dbc->faults |= FAULT_ROW_STATUS;
        if (strstr(value, "refuse-row-bind-type")) dbc->faults |= FAULT_BIND_TYPE;
        if (strstr(value, "overcount-rows")) dbc->faults |= FAULT_OVERCOUNT;
        const char* col = strstr(value, "fail-bind-col-");
        if (col) dbc->fail_bind_col = atoi(col + strlen("fail-bind-col-"));
        dbc->fail_prepare = call_numbers(value, "fail-prepare-");
        dbc->fail_execute = call_numbers(value, "fail-execute-");
      }
      if (strcasecmp(pair, "Dbms") == 0) snprintf(dbc->dbms, sizeof dbc->dbms, "%s", value);
      if (strcasecmp(pair, "Amount") == 0) dbc->amount_real = strcasecmp(value, "REAL") == 0;
    }
    i = end + 1;
  }
}

/* calloc matters here: zeros stand for no diagnostic, no faults, no report path, nothing bound and
   not executed. Only what differs from zero is set below. */
SQLRETURN SQL_API SQLAllocHandle(SQLSMALLINT type, SQLHANDLE input, SQLHANDLE* output) {
  switch (type) {
    case SQL_HANDLE_ENV: *output = calloc(1, sizeof(Env)); break;
    case SQL_HANDLE_DBC: *output = calloc(1, sizeof(Dbc)); break;
    case SQL_HANDLE_STMT: {
      Stmt* s = calloc(1, sizeof(Stmt));
      if (s) {
        /* The statement reads its connection's rows, faults and report path through this pointer,
           so the connection has to outlive it. */
        s->dbc = (Dbc*)input;
        s->array_size = 1;
        s->current = -1;
      }
      *output = s;
      break;
    }
    default: return SQL_ERROR;
  }
  return *output ? SQL_SUCCESS : SQL_ERROR;
}

SQLRETURN SQL_API SQLFreeHandle(SQLSMALLINT type, SQLHANDLE handle) {
  /* Before the free, as the check reads the statement and, through it, the connection. */
  if (type == SQL_HANDLE_STMT) check_stale((Stmt*)handle);
  free(handle);
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLSetEnvAttr(SQLHENV env, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER length) {
  (void)env, (void)attribute, (void)value, (void)length;
  return SQL_SUCCESS;
}

/* SQLSetEnvAttr stores nothing, so the answer is ODBC 3 whatever version was set. */
SQLRETURN SQL_API SQLGetEnvAttr(SQLHENV env, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER cap,
                                SQLINTEGER* length) {
  (void)env, (void)cap, (void)length;
  if (attribute != SQL_ATTR_ODBC_VERSION || !value) return SQL_ERROR;
  *(SQLINTEGER*)value = SQL_OV_ODBC3;
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLSetConnectAttr(SQLHDBC dbc, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER length) {
  (void)dbc, (void)attribute, (void)value, (void)length;
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLGetConnectAttr(SQLHDBC dbc, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER cap,
                                    SQLINTEGER* length) {
  (void)attribute, (void)value, (void)cap, (void)length;
  return fail(&((Dbc*)dbc)->diag, "HYC00", "Optional feature not implemented");
}

SQLRETURN SQL_API SQLDriverConnect(SQLHDBC handle, SQLHWND window, SQLCHAR* in, SQLSMALLINT in_length,
                                   SQLCHAR* out, SQLSMALLINT out_cap, SQLSMALLINT* out_length,
                                   SQLUSMALLINT completion) {
  (void)window, (void)completion;
  Dbc* dbc = (Dbc*)handle;
  const size_t length = in_length == SQL_NTS ? strlen((const char*)in) : (size_t)in_length;
  parse_connection(dbc, (const char*)in, length);
  if (out && out_cap > 0) {
    /* The copy is cut to the caller's buffer, but the length given below is that of the whole
       string, so the caller can tell. */
    size_t n = length < (size_t)out_cap - 1 ? length : (size_t)out_cap - 1;
    memcpy(out, in, n);
    out[n] = 0;
  }
  if (out_length) *out_length = (SQLSMALLINT)length;
  return SQL_SUCCESS;
}

/* No connection string is parsed on this path, so no fault or report can be set. The row count
   must be, or the zero from calloc would make an empty table. */
SQLRETURN SQL_API SQLConnect(SQLHDBC dbc, SQLCHAR* dsn, SQLSMALLINT dsn_length, SQLCHAR* user,
                             SQLSMALLINT user_length, SQLCHAR* password, SQLSMALLINT password_length) {
  (void)dsn, (void)dsn_length, (void)user, (void)user_length, (void)password, (void)password_length;
  ((Dbc*)dbc)->rows = 3;
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLDisconnect(SQLHDBC dbc) {
  (void)dbc;
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLEndTran(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT completion) {
  (void)type, (void)handle, (void)completion;
  return SQL_SUCCESS;
}

/* Shared by SQLGetInfo and SQLGetDiagField. The length is that of the full text even when the copy
   is cut. */
static SQLRETURN info_text(const char* text, SQLPOINTER value, SQLSMALLINT cap, SQLSMALLINT* length) {
  if (value && cap > 0) snprintf((char*)value, (size_t)cap, "%s", text);
  if (length) *length = (SQLSMALLINT)strlen(text);
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLGetInfo(SQLHDBC handle, SQLUSMALLINT type, SQLPOINTER value, SQLSMALLINT cap,
                             SQLSMALLINT* length) {
  Dbc* dbc = (Dbc*)handle;
  switch (type) {
    case SQL_DBMS_NAME: return info_text(dbc->dbms[0] ? dbc->dbms : "Fault", value, cap, length);
    case SQL_DBMS_VER: return info_text("01.00.0000", value, cap, length);
    case SQL_DRIVER_ODBC_VER: return info_text("03.80", value, cap, length);
    case SQL_DATABASE_NAME: return info_text("fault", value, cap, length);
    case SQL_GETDATA_EXTENSIONS:
      *(SQLUINTEGER*)value = SQL_GD_ANY_COLUMN | SQL_GD_ANY_ORDER;
      return SQL_SUCCESS;
    case SQL_TXN_ISOLATION_OPTION:
      *(SQLUINTEGER*)value = SQL_TXN_SERIALIZABLE;
      return SQL_SUCCESS;
    case SQL_CURSOR_COMMIT_BEHAVIOR:
    case SQL_CURSOR_ROLLBACK_BEHAVIOR:
      *(SQLUSMALLINT*)value = SQL_CB_CLOSE;
      return SQL_SUCCESS;
    default: return fail(&dbc->diag, "HY096", "Information type out of range");
  }
}

/* A refused attribute breaks out to the failure at the end and leaves the statement as it was: a
   refused pointer stays null, and SQLFetch writes nothing through it. Attributes not listed are
   accepted and ignored. */
SQLRETURN SQL_API SQLSetStmtAttr(SQLHSTMT handle, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER length) {
  (void)length;
  Stmt* s = (Stmt*)handle;
  clear_diag(&s->diag);
  const unsigned faults = s->dbc->faults;
  switch (attribute) {
    case SQL_ATTR_ROW_ARRAY_SIZE:
      s->array_size = (SQLULEN)value;
      return SQL_SUCCESS;
    case SQL_ATTR_ROW_BIND_TYPE:
      if (faults & FAULT_BIND_TYPE) break;
      s->bind_type = (SQLULEN)value;
      return SQL_SUCCESS;
    case SQL_ATTR_ROW_STATUS_PTR:
      if (faults & FAULT_ROW_STATUS) break;
      s->row_status = value;
      return SQL_SUCCESS;
    case SQL_ATTR_ROWS_FETCHED_PTR:
      if (faults & FAULT_ROWS_FETCHED) break;
      s->rows_fetched = value;
      return SQL_SUCCESS;
    default: return SQL_SUCCESS;
  }
  return fail(&s->diag, "HYC00", "Optional feature not implemented");
}

SQLRETURN SQL_API SQLGetStmtAttr(SQLHSTMT handle, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER cap,
                                 SQLINTEGER* length) {
  (void)cap, (void)length;
  Stmt* s = (Stmt*)handle;
  switch (attribute) {
    case SQL_ATTR_ROW_ARRAY_SIZE: *(SQLULEN*)value = s->array_size; return SQL_SUCCESS;
    /* The driver manager asks for these when it makes a statement; none is
     * used. */
    case SQL_ATTR_APP_ROW_DESC:
    case SQL_ATTR_APP_PARAM_DESC:
    case SQL_ATTR_IMP_ROW_DESC:
    case SQL_ATTR_IMP_PARAM_DESC: *(SQLPOINTER*)value = s; return SQL_SUCCESS;
    default: return fail(&s->diag, "HYC00", "Optional feature not implemented");
  }
}

/* Fails the call when its number is among the faults asked for. */
static SQLRETURN refused(Stmt* s, int* calls, unsigned faults) {
  const int n = ++*calls;
  if (n > 31 || !(faults & (1u << n))) return SQL_SUCCESS;
  char message[64];
  snprintf(message, sizeof message, "Statement %d refused", n);
  return fail(&s->diag, "42000", message);
}

SQLRETURN SQL_API SQLPrepare(SQLHSTMT handle, SQLCHAR* text, SQLINTEGER length) {
  (void)text, (void)length;
  Stmt* s = (Stmt*)handle;
  clear_diag(&s->diag);
  check_stale(s);
  s->executed = 0;
  return refused(s, &s->dbc->prepares, s->dbc->fail_prepare);
}

SQLRETURN SQL_API SQLExecute(SQLHSTMT handle) {
  Stmt* s = (Stmt*)handle;
  clear_diag(&s->diag);
  check_stale(s);
  if (refused(s, &s->dbc->executes, s->dbc->fail_execute) != SQL_SUCCESS) return SQL_ERROR;
  s->executed = 1;
  s->next_row = 0;
  s->current = -1;
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLExecDirect(SQLHSTMT handle, SQLCHAR* text, SQLINTEGER length) {
  (void)text, (void)length;
  Stmt* s = (Stmt*)handle;
  clear_diag(&s->diag);
  check_stale(s);
  s->executed = 1;
  s->next_row = 0;
  s->current = -1;
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLNumResultCols(SQLHSTMT handle, SQLSMALLINT* count) {
  (void)handle;
  *count = kColumns;
  return SQL_SUCCESS;
}

/* These three arrays, value_of and kColumns describe the same columns by position; a change to one
   needs the others. */
static const char* const kNames[kColumns + 1] = {"", "id", "note", "name", "amount"};
static const SQLSMALLINT kTypes[kColumns + 1] = {0, SQL_INTEGER, SQL_WLONGVARCHAR, SQL_WVARCHAR, SQL_DOUBLE};
static const SQLULEN kSizes[kColumns + 1] = {0, 10, 0, kNameSize, 15};

SQLRETURN SQL_API SQLDescribeCol(SQLHSTMT handle, SQLUSMALLINT column, SQLCHAR* name, SQLSMALLINT cap,
                                 SQLSMALLINT* name_length, SQLSMALLINT* type, SQLULEN* size, SQLSMALLINT* digits,
                                 SQLSMALLINT* nullable) {
  Stmt* s = (Stmt*)handle;
  if (column < 1 || column > kColumns) return fail(&s->diag, "07009", "Invalid descriptor index");
  if (name && cap > 0) snprintf((char*)name, (size_t)cap, "%s", kNames[column]);
  if (name_length) *name_length = (SQLSMALLINT)strlen(kNames[column]);
  if (type) *type = column == 4 && s->dbc->amount_real ? SQL_REAL : kTypes[column];
  if (size) *size = kSizes[column];
  if (digits) *digits = 0;
  if (nullable) *nullable = SQL_NO_NULLS;
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLColAttribute(SQLHSTMT handle, SQLUSMALLINT column, SQLUSMALLINT field, SQLPOINTER text,
                                  SQLSMALLINT cap, SQLSMALLINT* length, SQLLEN* number) {
  (void)text, (void)cap, (void)length;
  Stmt* s = (Stmt*)handle;
  if (column < 1 || column > kColumns) return fail(&s->diag, "07009", "Invalid descriptor index");
  SQLLEN v = 0;
  switch (field) {
    /* Two bytes for each UTF-16 unit: 80 for name, and 0 for note, whose size stays undeclared
       here too. */
    case SQL_DESC_OCTET_LENGTH: v = (SQLLEN)kSizes[column] * 2; break;
    case SQL_DESC_DISPLAY_SIZE: v = (SQLLEN)kSizes[column]; break;
    case SQL_DESC_UNSIGNED: v = SQL_FALSE; break;
    default: return fail(&s->diag, "HY091", "Invalid descriptor field identifier");
  }
  if (number) *number = v;
  return SQL_SUCCESS;
}

/* A null data unbinds the column, since it is stored like any other binding. */
SQLRETURN SQL_API SQLBindCol(SQLHSTMT handle, SQLUSMALLINT column, SQLSMALLINT c_type, SQLPOINTER data,
                             SQLLEN width, SQLLEN* indicator) {
  Stmt* s = (Stmt*)handle;
  clear_diag(&s->diag);
  if (column < 1 || column > kColumns) return fail(&s->diag, "07009", "Invalid descriptor index");
  /* Only a real bind fails; unbinding the same column still works, so a caller can clean up. The
     bindings already made are kept, which is what check_stale looks for. */
  if (data && column == s->dbc->fail_bind_col) {
    s->bind_failed = 1;
    return fail(&s->diag, "HY001", "Memory allocation error binding a column");
  }
  if (data && c_type != SQL_C_CHAR && c_type != SQL_C_WCHAR && c_type != SQL_C_DOUBLE)
    return fail(&s->diag, "HY003", "Program type out of range");
  Binding b = {c_type, data, width, indicator};
  s->bound[column] = b;
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLFreeStmt(SQLHSTMT handle, SQLUSMALLINT option) {
  Stmt* s = (Stmt*)handle;
  /* Returns before the check: unbinding is the very clean-up the check asks for, and must not be
     reported. Afterwards no column has data, so a later check finds nothing. */
  if (option == SQL_UNBIND) {
    memset(s->bound, 0, sizeof s->bound);
    return SQL_SUCCESS;
  }
  check_stale(s);
  if (option == SQL_CLOSE) s->executed = 0;
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLFetch(SQLHSTMT handle) {
  Stmt* s = (Stmt*)handle;
  clear_diag(&s->diag);
  check_stale(s);
  if (!s->executed) return fail(&s->diag, "24000", "Invalid cursor state");
  /* Past the last row only the count is written; the status array and the current row stay as the
     last fetch left them. */
  if (s->next_row >= s->dbc->rows) {
    if (s->rows_fetched) *s->rows_fetched = 0;
    return SQL_NO_DATA;
  }
  const SQLULEN size = s->array_size ? s->array_size : 1;
  SQLULEN n = 0;
  int any_cut = 0;
  /* Fills up to array_size rows. With 5 rows and an array of 3, the first fetch gives 3 and the
     second 2. */
  for (; n < size && s->next_row < s->dbc->rows; n++, s->next_row++) {
    int cut = 0;
    for (int c = 1; c <= kColumns; c++) {
      const Binding* b = &s->bound[c];
      if (!b->data) continue;
      /* Bound by row, data and indicator both step by the structure's size: with 64, row 2 is 128
         bytes on. Bound by column, text steps by its buffer width and the indicator by one SQLLEN. */
      const SQLLEN stride = s->bind_type ? (SQLLEN)s->bind_type : b->width;
      char* buffer = (char*)b->data + (SQLLEN)n * stride;
      SQLLEN* indicator = b->indicator ? (SQLLEN*)((char*)b->indicator + (SQLLEN)n *
                                                   (s->bind_type ? (SQLLEN)s->bind_type : (SQLLEN)sizeof(SQLLEN)))
                                       : NULL;
      if (put_double(c, s->next_row, b->c_type, buffer, indicator)) continue;
      char bytes[256];
      const SQLLEN length = encoded(c, s->next_row, b->c_type, bytes, sizeof bytes);
      cut |= put(b->c_type, bytes, length, 0, buffer, b->width);
      /* The full length, even when the text was cut, so the caller can see how much is missing. */
      if (indicator) *indicator = length;
    }
    if (s->row_status) s->row_status[n] = cut ? SQL_ROW_SUCCESS_WITH_INFO : SQL_ROW_SUCCESS;
    any_cut |= cut;
  }
  /* Slots behind the last row are marked empty, so a short last block does not show the statuses
     of the block before. */
  for (SQLULEN r = n; s->row_status && r < size; r++) s->row_status[r] = SQL_ROW_NOROW;
  /* A lying driver: more rows than the array it was given holds. */
  if (s->rows_fetched) *s->rows_fetched = (s->dbc->faults & FAULT_OVERCOUNT) ? size + 1 : n;
  /* First row of this block: if next_row is now 5 and 2 rows were fetched, it is 3. The offsets
     below go back to 0 because SQLGetData starts on a new row. */
  s->current = s->next_row - (int)n;
  memset(s->got, 0, sizeof s->got);
  /* One cut value in any row gives the whole fetch this result; row_status tells which row it was. */
  if (any_cut) {
    set_diag(&s->diag, "01004", "String data, right truncated");
    return SQL_SUCCESS_WITH_INFO;
  }
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLFetchScroll(SQLHSTMT handle, SQLSMALLINT orientation, SQLLEN offset) {
  (void)offset;
  if (orientation != SQL_FETCH_NEXT) return fail(&((Stmt*)handle)->diag, "HYC00", "Optional feature not implemented");
  return SQLFetch(handle);
}

/* Gives a long value in pieces, each call going on where the last one stopped. For the 18 bytes of
   name in row 0 and a width of 10: 9 bytes with indicator 18, then 9 with indicator 9, then
   SQL_NO_DATA. */
SQLRETURN SQL_API SQLGetData(SQLHSTMT handle, SQLUSMALLINT column, SQLSMALLINT c_type, SQLPOINTER data,
                             SQLLEN width, SQLLEN* indicator) {
  Stmt* s = (Stmt*)handle;
  clear_diag(&s->diag);
  if (s->current < 0 || s->current >= s->dbc->rows) return fail(&s->diag, "24000", "Invalid cursor state");
  if (column < 1 || column > kColumns) return fail(&s->diag, "07009", "Invalid descriptor index");
  /* A double is given whole and leaves the offset alone, so reading it again gives it again. */
  if (put_double(column, s->current, c_type, data, indicator)) return SQL_SUCCESS;
  if (c_type != SQL_C_CHAR && c_type != SQL_C_WCHAR && c_type != SQL_C_BINARY)
    return fail(&s->diag, "HY003", "Program type out of range");
  char bytes[256];
  const SQLLEN length = encoded(column, s->current, c_type == SQL_C_BINARY ? SQL_C_CHAR : c_type, bytes, sizeof bytes);
  const SQLLEN offset = s->got[column];
  if (offset > 0 && offset >= length) return SQL_NO_DATA;
  /* What was left before this piece, the piece included. */
  if (indicator) *indicator = length - offset;
  const int cut = put(c_type, bytes, length, offset, data, width);
  const SQLLEN unit = c_type == SQL_C_WCHAR ? 2 : 1;
  /* The same sum as in put(), so the offset moves by just the bytes copied. If the two differed,
     the next piece would repeat or skip some. */
  SQLLEN room = width >= unit ? width - unit : 0;
  s->got[column] = cut ? offset + room - room % unit : length;
  if (cut) {
    set_diag(&s->diag, "01004", "String data, right truncated");
    return SQL_SUCCESS_WITH_INFO;
  }
  return SQL_SUCCESS;
}

/* -1 is ODBC's answer for a count that is not known. */
SQLRETURN SQL_API SQLRowCount(SQLHSTMT handle, SQLLEN* count) {
  (void)handle;
  *count = -1;
  return SQL_SUCCESS;
}

/* Any type but statement and connection is taken for an environment, so the type must match the
   handle. */
static const Diag* diag_of(SQLSMALLINT type, SQLHANDLE handle) {
  return type == SQL_HANDLE_STMT ? &((Stmt*)handle)->diag
         : type == SQL_HANDLE_DBC ? &((Dbc*)handle)->diag
                                  : &((Env*)handle)->diag;
}

/* Reading does not clear the record. It lasts until the next failure replaces it or, on a
   statement, until a call that begins with clear_diag. */
SQLRETURN SQL_API SQLGetDiagRec(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT record, SQLCHAR* state,
                                SQLINTEGER* native, SQLCHAR* message, SQLSMALLINT cap, SQLSMALLINT* length) {
  const Diag* d = diag_of(type, handle);
  if (record != 1 || !d->state[0]) return SQL_NO_DATA;
  if (state) memcpy(state, d->state, 6);
  if (native) *native = 0;
  if (message && cap > 0) snprintf((char*)message, (size_t)cap, "%s", d->message);
  if (length) *length = (SQLSMALLINT)strlen(d->message);
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLGetDiagField(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT record, SQLSMALLINT field,
                                  SQLPOINTER value, SQLSMALLINT cap, SQLSMALLINT* length) {
  const Diag* d = diag_of(type, handle);
  /* Comes before the test of the record number, because the count belongs to the handle and not to
     one record. */
  if (field == SQL_DIAG_NUMBER) {
    *(SQLINTEGER*)value = d->state[0] ? 1 : 0;
    return SQL_SUCCESS;
  }
  if (record != 1 || !d->state[0]) return SQL_NO_DATA;
  switch (field) {
    case SQL_DIAG_SQLSTATE: return info_text(d->state, value, cap, length);
    case SQL_DIAG_MESSAGE_TEXT: return info_text(d->message, value, cap, length);
    case SQL_DIAG_NATIVE: *(SQLINTEGER*)value = 0; return SQL_SUCCESS;
    default: return SQL_NO_DATA;
  }
}
