// Any database with an ODBC driver, through unixODBC.
//
// Rows are fetched in blocks (a row-array cursor over column-wise buffers)
// and handed to the program one per FETCH, since a call into the driver per
// row, let alone per value, costs more than the conversion itself.  The block
// is set up at the first FETCH, when the program has sized its buffers: each
// column is bound just wide enough for what the program will keep of it, so a
// longer value shows up as an indicator longer than the buffer (a cut).
//
// Values come in the forms that need no guessing: numbers as text ('.' is the
// decimal point in ODBC's own conversion), floating numbers as doubles (so
// they read as the SQLite backend writes them), dates as the database's own
// text (a driver's conversion to a date struct turns infinity or a BC date
// into some real date), binary as bytes, and wide character columns as
// UTF-16, turned into UTF-8 here: a driver's conversion to narrow text
// follows the process locale, and this program runs in the C locale.
//
// The whole run is one read-only transaction at the strongest isolation the
// driver offers (repeatable read where that is already a snapshot), so the
// widths measured by a first pass over the rows hold for the second.

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
#include <string.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "db/backend.h"
#include "db/client_library.h"
#include "db/network_settings.h"
#include "db/describe_columns.h"
#include "db/engine_transactions.h"
#include "db/quoted_names.h"
#include "db/sqlite_types.h"
#include "db/value_text.h"
#include "db/wide_text.h"

static_assert(sizeof(SQLWCHAR) == sizeof(uint16_t), "unixODBC's wide characters are UTF-16 units");

namespace {

// A block stays within this many bytes of buffers, and within kMaxBlockRows
// rows, however wide or narrow the rows are.
constexpr size_t kBlockBytes = 4 << 20;
constexpr size_t kMaxBlockRows = 1000;
// Described sizes beyond this are not sizes anyone can mean for one value.
constexpr SQLULEN kMaxDescribedSize = 1 << 28;
// Where buffers grow to fit, a column that may hold more than this is read
// whole with SQLGetData rather than bound.
constexpr SQLLEN kMaxBoundBytes = 64 << 10;

enum class Bind : uint8_t { TEXT, WIDE, DOUBLE, BIT, DATE_TEXT, HEX, RAW };
// Room for any date or timestamp text a database sends.
constexpr SQLLEN kDateTextWidth = 64;

struct Column {
  SQLSMALLINT sql_type = 0;
  ColumnKind kind = KIND_CHARACTER;
  // Character and binary columns: the most bytes a value can take by the
  // column's declaration, or -1 when the declaration does not bound it.
  SQLLEN most_bytes = -1;
  // Read with SQLGetData, whatever its length, instead of bound.
  bool read_whole = false;
  // A NUMBER whose declaration bounds its text: bound at its width.
  bool bounded_number = false;
  // Text in upper case where the database's own is lower (psqlODBC's uuid).
  bool lower_case = false;
  // A NUMBER of SQLite's driver, which gives every value as the text
  // SQLite makes of it: a REAL's is spelled again as the program spells it,
  // at number_width.
  bool sqlite_text = false;
  int32_t number_width = 0;
  // Text read as the bytes it holds: SQLite's driver gives a BLOB in a
  // text column as its bytes only so (as text, it makes X'..' of it).
  bool text_as_bytes = false;
  Bind bind = Bind::TEXT;
  SQLLEN width = 0;            // bytes per row in the block
  char* data = nullptr;        // first row of this column in the block
  SQLLEN* indicator = nullptr;
};

void to_lower_ascii(char* text, size_t n) {
  for (size_t k = 0; k < n; k++)
    if (text[k] >= 'A' && text[k] <= 'Z') text[k] = static_cast<char>(text[k] - 'A' + 'a');
}

bool is_wide(SQLSMALLINT type) { return type == SQL_WCHAR || type == SQL_WVARCHAR || type == SQL_WLONGVARCHAR; }

// The database product behind the driver ("PostgreSQL", "SQLite", ...).
std::string dbms_name(SQLHDBC dbc) {
  char name[64] = "";
  SQLSMALLINT length = 0;
  if (!SQL_SUCCEEDED(SQLGetInfo(dbc, SQL_DBMS_NAME, name, sizeof name, &length))) return {};
  return name;
}

SQLULEN clamp_size(SQLULEN size) { return size > kMaxDescribedSize ? kMaxDescribedSize : size; }

// A driver message is led by the tags of each layer it passed
// ("[unixODBC][Driver Manager]"); they say nothing to the user and would take
// a third of the 70 characters.  Line breaks and runs of blanks go too.  A
// message that names its context first ("connection to server at ...
// failed: the reason") is cut to its reason when the whole would not fit.
std::string readable_message(const SQLCHAR* state, const SQLCHAR* text) {
  std::string body;
  const char* p = reinterpret_cast<const char*>(text);
  while (*p == '[') {
    const char* close = std::strchr(p, ']');
    if (!close) break;
    p = close + 1;
  }
  body = single_line(p);
  std::string out(reinterpret_cast<const char*>(state));
  constexpr std::string_view kContextEnd = "failed: ";
  const size_t room = MESSAGE_TEXT_CAPACITY - out.size() - 1;
  if (const size_t at = body.find(kContextEnd); body.size() > room && at != std::string::npos &&
                                                 at + kContextEnd.size() < body.size())
    body.erase(0, at + kContextEnd.size());
  if (!body.empty()) out += ' ' + body;
  return out;
}

// The most telling diagnostic of a handle: the first error, or the first
// record of any kind when there is no error among them.
void fail_from(StatusArea& status, SQLSMALLINT handle_type, SQLHANDLE handle, const char* fallback) {
  SQLCHAR state[6] = {};
  SQLCHAR text[SQL_MAX_MESSAGE_LENGTH] = {};
  SQLINTEGER native = 0;
  std::string message;
  int32_t code = -1;
  for (SQLSMALLINT rec = 1;; rec++) {
    SQLCHAR s[6] = {};
    SQLCHAR t[SQL_MAX_MESSAGE_LENGTH] = {};
    SQLINTEGER n = 0;
    SQLSMALLINT len = 0;
    const SQLRETURN rc = SQLGetDiagRec(handle_type, handle, rec, s, &n, t, sizeof t, &len);
    if (!SQL_SUCCEEDED(rc)) break;
    const bool warning = s[0] == '0' && s[1] == '1';
    if (rec == 1 || !warning) {
      std::memcpy(state, s, sizeof state);
      std::memcpy(text, t, sizeof text);
      native = n;
    }
    if (!warning) break;
  }
  if (state[0]) {
    message = readable_message(state, text);
    code = native;
  } else {
    message = fallback;
  }
  status_fail(status, code, message);
}

bool is_cut_state(SQLSMALLINT handle_type, SQLHANDLE handle) {
  for (SQLSMALLINT rec = 1;; rec++) {
    SQLCHAR s[6] = {};
    SQLINTEGER n = 0;
    SQLSMALLINT len = 0;
    SQLCHAR t[8];
    const SQLRETURN rc = SQLGetDiagRec(handle_type, handle, rec, s, &n, t, sizeof t, &len);
    if (!SQL_SUCCEEDED(rc)) return false;
    if (std::memcmp(s, "01004", 5) == 0) return true;
  }
}

// Brace-quoted, '}' doubled: no character of the value can end it early.
void append_quoted(std::string& out, std::string_view value) {
  out += '{';
  for (char c : value) {
    out += c;
    if (c == '}') out += '}';
  }
  out += '}';
}

// Drivers take the braces off a password, but not all of them off a user or
// data source name (psqlODBC keeps them as part of the name): those are
// quoted only when they hold something that would end or open a value.
void append_value(std::string& out, std::string_view value) {
  const bool plain = value.find_first_of(";{}") == std::string_view::npos && !value.empty() &&
                     value.front() != ' ' && value.back() != ' ';
  if (plain) out += value;
  else append_quoted(out, value);
}

class OdbcBackend final : public FetchingBackend {
 public:
  OdbcBackend(SQLHENV env, SQLHDBC dbc) : env_(env), dbc_(dbc) {
    SQLUINTEGER extensions = 0;
    if (SQL_SUCCEEDED(SQLGetInfo(dbc_, SQL_GETDATA_EXTENSIONS, &extensions, sizeof extensions, nullptr)))
      reads_any_column_ = (extensions & SQL_GD_ANY_COLUMN) && (extensions & SQL_GD_ANY_ORDER);
    // SQLite keeps a declared size as text and holds longer values anyway.
    const std::string dbms = dbms_name(dbc_);
    sizes_bound_values_ = dbms.find("SQLite") == std::string::npos;
    // To these a plain name's '#' starts a comment; quoted, names keep
    // their case there, so the table named is the table read.
    quotes_names_ = dbms.find("MariaDB") != std::string::npos || dbms.find("MySQL") != std::string::npos;
    // These keep a decimal within its declared precision; other drivers may
    // make one up for a type without it.
    decimals_bound_values_ = quotes_names_;
    postgresql_ = dbms.find("PostgreSQL") != std::string::npos;
    sqlite_ = dbms == "SQLite";
  }
  ~OdbcBackend() override {
    drop_statement();
    SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK);
    if (connected_) SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
  }

  void prepare(std::string_view statement, StatusArea& status) override {
    drop_statement();
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt_))) {
      stmt_ = SQL_NULL_HSTMT;
      return fail_from(status, SQL_HANDLE_DBC, dbc_, "cannot allocate an ODBC statement");
    }
    // Rows are read once, front to back.  Some drivers (MariaDB's) make a
    // scrollable cursor by default, which keeps the whole result in memory.
    SQLSetStmtAttr(stmt_, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_FORWARD_ONLY), 0);
    statement_.assign(statement);
    prepared_ = quotes_names_ ? with_quoted_names(statement, '`') : std::string(statement);
    widened_ = false;
    if (!SQL_SUCCEEDED(
            SQLPrepare(stmt_, reinterpret_cast<SQLCHAR*>(prepared_.data()), static_cast<SQLINTEGER>(prepared_.size()))))
      return fail(status);
    // Some drivers only send the statement to the database when it runs;
    // asking for its columns makes them parse it now, so that a table that
    // does not exist fails here.
    SQLSMALLINT count = 0;
    if (!SQL_SUCCEEDED(SQLNumResultCols(stmt_, &count))) fail(status);
  }

  void open(StatusArea& status) override {
    if (!stmt_) return status_fail(status, -1, "no statement prepared");
    SQLFreeStmt(stmt_, SQL_CLOSE);
    reset_block();
    if (!SQL_SUCCEEDED(SQLExecute(stmt_))) fail(status);
  }

  void describe(std::vector<ColumnDescription>& described, int capacity, int& count, StatusArea& status) override {
    if (!stmt_) return status_fail(status, -1, "no statement prepared");
    SQLSMALLINT columns = 0;
    if (!SQL_SUCCEEDED(SQLNumResultCols(stmt_, &columns))) return fail(status);
    count = columns;
    const int n = count > capacity ? capacity : count;
    columns_.assign(static_cast<size_t>(n), Column{});
    unbounded_ = false;
    described.assign(static_cast<size_t>(n), ColumnDescription{});
    std::vector<SQLCHAR> name(256);
    for (int i = 0; i < n; i++) {
      const SQLUSMALLINT number = static_cast<SQLUSMALLINT>(i + 1);
      ColumnDescription& d = described[static_cast<size_t>(i)];
      Column& c = columns_[static_cast<size_t>(i)];
      Declared declared;
      if (!read_declaration(number, name, d, declared)) return fail(status);
      if (sqlite_) take_sqlite_type(number, c, d);
      else take_type(number, declared, c, d);
      take_bounds(c, d);
    }
    if (quotes_names_ && n == count) widen_floats(status);
  }

  // What the driver declares of a column, as SQLDescribeCol tells it.
  struct Declared {
    SQLSMALLINT type = 0;
    SQLULEN size = 0;
    SQLSMALLINT digits = 0;
  };

  // The column's name, whether it permits NULL and its declaration; false
  // where the driver fails.  `name` is the buffer names are read into, kept
  // from one column to the next.
  bool read_declaration(SQLUSMALLINT number, std::vector<SQLCHAR>& name, ColumnDescription& d, Declared& declared) {
    SQLSMALLINT name_length = 0, nullable = SQL_NULLABLE_UNKNOWN;
    const auto describe_column = [&] {
      return SQL_SUCCEEDED(SQLDescribeCol(stmt_, number, name.data(), static_cast<SQLSMALLINT>(name.size()),
                                          &name_length, &declared.type, &declared.size, &declared.digits, &nullable));
    };
    if (!describe_column()) return false;
    // The whole name, however long: a name cut here could equal another.
    // A driver may give the cut length (SQLite's), but its attribute
    // still tells the whole one.
    if (name_length >= static_cast<SQLSMALLINT>(name.size() - 1)) {
      SQLCHAR probe[1];
      SQLSMALLINT whole = 0;
      SQLColAttribute(stmt_, number, SQL_DESC_NAME, probe, sizeof probe, &whole, nullptr);
      whole = std::max(whole, name_length);
      if (whole >= static_cast<SQLSMALLINT>(name.size()) && whole < SHRT_MAX) {
        name.resize(static_cast<size_t>(whole) + 1);
        if (!describe_column()) return false;
      }
    }
    name_length = std::clamp<SQLSMALLINT>(name_length, 0, static_cast<SQLSMALLINT>(name.size() - 1));
    d.name.assign(reinterpret_cast<const char*>(name.data()), static_cast<size_t>(name_length));
    d.nullable = nullable != SQL_NO_NULLS;
    return true;
  }

  // The column's kind and what its type declares of its values' size,
  // precision and scale, from its SQL type and, where a driver's types
  // mislead, the type's name.
  void take_type(SQLUSMALLINT number, Declared declared, Column& c, ColumnDescription& d) {
    SQLSMALLINT type = declared.type;
    // psqlODBC describes money as a double, which cannot hold its largest
    // amounts exactly: it comes as the server's text, as it does natively.
    if (postgresql_ && (type == SQL_DOUBLE || type == SQL_FLOAT) && column_text(number, SQL_DESC_TYPE_NAME) == "money")
      type = SQL_VARCHAR;
    c.sql_type = type;
    const SQLULEN size = clamp_size(declared.size);
    const int32_t declared_size = size > 0 ? static_cast<int32_t>(size) : -1;
    switch (type) {
      case SQL_BINARY:
      case SQL_VARBINARY:
      case SQL_LONGVARBINARY:
        c.kind = KIND_RAW;
        d.declared_size = type == SQL_LONGVARBINARY ? -1 : declared_size;
        c.most_bytes = d.declared_size;
        break;
      case SQL_LONGVARCHAR:
      case SQL_WLONGVARCHAR:
        break;  // sized by its values alone
      case SQL_CHAR:
      case SQL_VARCHAR:
      case SQL_WCHAR:
      case SQL_WVARCHAR:
        take_character_type(number, size, c, d);
        break;
      case SQL_TYPE_DATE:
      case SQL_TYPE_TIMESTAMP:
        c.kind = KIND_DATE;
        break;
      case SQL_NUMERIC:
      case SQL_DECIMAL:
        c.kind = KIND_NUMBER;
        d.precision = static_cast<int>(size);
        d.scale = declared.digits;
        // psqlODBC describes a numeric without precision as numeric(28,6);
        // any other precision it gives is the column's own.
        d.bounded = decimals_bound_values_ || (postgresql_ && !(size == 28 && declared.digits == 6));
        break;
      case SQL_TINYINT:
      case SQL_SMALLINT:
      case SQL_INTEGER:
      case SQL_BIGINT:
      case SQL_BIT:
        c.kind = KIND_NUMBER;
        d.precision = integer_precision(type, is_unsigned(number));
        d.bounded = sizes_bound_values_;
        break;
      case SQL_REAL:
      case SQL_FLOAT:
      case SQL_DOUBLE:
        c.kind = KIND_NUMBER;
        d.bounded = sizes_bound_values_;
        d.single_float = type == SQL_REAL;
        break;
      default: {
        c.lower_case = postgresql_ && type == SQL_GUID;
        // Any other type comes as the driver's text for it.
        // A GUID's text is 36 characters, whatever size a driver gives it.
        const SQLLEN shown = type == SQL_GUID ? 36 : std::max<SQLLEN>(static_cast<SQLLEN>(size), display_size(number));
        d.declared_size = shown > 0 ? static_cast<int32_t>(shown) : -1;
        if (shown > 0) c.most_bytes = shown * 4;
      }
    }
    d.kind = c.kind;
  }

  // SQLite's driver makes up a type of its own for a declaration it does
  // not know (NUMBER(8,2) is text to it) and a size for one without
  // (255), so the column is read by the declaration SQLite keeps, by the
  // rules of the native backend: the same table gives the same file.  A
  // column of no table (an expression in a view) has none, as natively.
  void take_sqlite_type(SQLUSMALLINT number, Column& c, ColumnDescription& d) {
    std::string declared;
    const std::string table = column_text(number, SQL_DESC_BASE_TABLE_NAME);
    const std::string column = column_text(number, SQL_DESC_BASE_COLUMN_NAME);
    if (!table.empty() && !column.empty()) {
      const std::string database = column_text(number, SQL_DESC_CATALOG_NAME);
      declared = first_value("SELECT type FROM pragma_table_xinfo(CAST(" + hex_literal(table) + " AS TEXT), CAST(" +
                             hex_literal(database.empty() ? "main" : database) + " AS TEXT)) WHERE name = CAST(" +
                             hex_literal(column) + " AS TEXT)");
    }
    describe_sqlite_type(classify_sqlite_type(declared), d);
    c.kind = d.kind;
    const bool bytes = c.kind == KIND_RAW || c.kind == KIND_LONG_RAW;
    c.sql_type = bytes ? SQL_LONGVARBINARY : SQL_LONGVARCHAR;
    c.sqlite_text = c.kind == KIND_NUMBER;
    c.text_as_bytes = c.kind == KIND_CHARACTER || c.kind == KIND_LONG || c.kind == KIND_ROWID;
    c.number_width = declared_number_width(d.precision, d.scale);
  }

  // SQLite's text of a REAL (1.5, 1.0e+20, Inf); an INTEGER's is already
  // the program's, and any other text in a NUMBER column stays text.
  static bool sqlite_real_text(const char* text, size_t n, double* value) {
    const std::string_view t(text, n);
    if (t == "Inf" || t == "-Inf") {
      *value = t[0] == '-' ? -HUGE_VAL : HUGE_VAL;
      return true;
    }
    if (t.find_first_not_of("0123456789.e+-") != std::string_view::npos || t.find_first_of(".e") == t.npos)
      return false;
    return parse_double(text, n, value);
  }

  // A value of a NUMBER column of SQLite's driver, delivered as the native
  // backend delivers it; returns the bytes it takes.
  size_t deliver_sqlite_number(const Column& c, int i, const char* text, size_t n, RowDelivery* row) {
    double value;
    if (!sqlite_real_text(text, n, &value)) {
      if (row) row->text(i, text, n);
      return n;
    }
    if (row) row->real(i, value);
    char spelled[64];
    return format_double(spelled, sizeof spelled, value, c.number_width);
  }

  // A char or varchar column of c.sql_type, `size` as its declaration
  // gives it (clamped), or a type psqlODBC describes as one.
  void take_character_type(SQLUSMALLINT number, SQLULEN size, Column& c, ColumnDescription& d) {
    const int32_t declared = size > 0 ? static_cast<int32_t>(size) : -1;
    const std::string type_name = postgresql_ ? column_text(number, SQL_DESC_TYPE_NAME) : std::string();
    // psqlODBC describes its booleans as text ("1" or "0").
    if (type_name == "bool") {
      c.kind = KIND_NUMBER;
      d.precision = 1;
      d.bounded = true;
      return;
    }
    c.lower_case = type_name == "uuid";
    d.declared_size = declared;
    // psqlODBC gives an array, json or any type it does not know a
    // size it makes up (255): only char and varchar keep to theirs.
    const bool sized = !postgresql_ || type_name == "varchar" || type_name == "char" || type_name == "bpchar" ||
                       type_name == "uuid";
    // In UTF-8 a character takes up to four bytes, one UTF-16 unit up
    // to three.
    if (declared > 0 && sized)
      c.most_bytes = std::max<SQLLEN>(static_cast<SQLLEN>(size) * (is_wide(c.sql_type) ? 3 : 4), octet_length(number));
  }

  // Whether the declaration bounds the column's values, so that no value
  // of it need be measured, and how wide it may then be bound.
  void take_bounds(Column& c, const ColumnDescription& d) {
    c.bounded_number = bounded_by_declaration(d);
    if (c.most_bytes > kMaxBoundBytes || !sizes_bound_values_) c.most_bytes = -1;
    if (sized_by_stored_values(c.kind) && !c.bounded_number && c.most_bytes < 0) unbounded_ = true;
  }

  // MariaDB and MySQL send a FLOAT as text of six digits, and their driver
  // reads that text: the rows are read again with such columns widened to
  // doubles, as described above.  A server without common tables (MySQL
  // before 8.0) keeps the six digits: it refuses the widened statement when
  // it is prepared, or where the driver prepares on its own side, when it
  // runs.  The statement as it was then runs again; a failure of that is
  // the statement's own.
  void widen_floats(StatusArea& status) {
    if (widened_) return;
    std::vector<bool> widened(columns_.size());
    for (size_t i = 0; i < columns_.size(); i++) widened[i] = columns_[i].sql_type == SQL_REAL;
    if (std::find(widened.begin(), widened.end(), true) == widened.end()) return;
    const auto prepare_and_run = [this](std::string& sql) {
      SQLFreeStmt(stmt_, SQL_CLOSE);
      return SQL_SUCCEEDED(SQLPrepare(stmt_, reinterpret_cast<SQLCHAR*>(sql.data()), static_cast<SQLINTEGER>(sql.size()))) &&
             SQL_SUCCEEDED(SQLExecute(stmt_));
    };
    std::string text = with_floats_widened(prepared_, rows_name(statement_), widened);
    widened_ = prepare_and_run(text);
    if (!widened_ && !prepare_and_run(prepared_)) fail(status);
  }

  // A first pass over the rows, taking each wanted value's length from the
  // driver (the bytes it would deliver; for wide text, the UTF-8 they become).
  // The statement is then run again for the rows themselves, in the same
  // transaction.
  void longest_values(const std::vector<bool>& wanted, std::vector<int64_t>& longest, StatusArea& status) override {
    if (!stmt_) return status_fail(status, -1, "no statement prepared");
    if (quotes_names_ && !lock_if_no_transactions(status)) return;
    std::vector<char> value;
    for (;;) {
      const SQLRETURN rc = SQLFetch(stmt_);
      if (rc == SQL_NO_DATA) break;
      if (!SQL_SUCCEEDED(rc)) return fail(status);
      for (size_t i = 0; i < wanted.size(); i++) {
        if (!wanted[i]) continue;
        bool null = false;
        int64_t n = 0;
        const Column& c = columns_[i];
        if (!read_value(static_cast<SQLUSMALLINT>(i + 1), c, !c.sqlite_text, value, null, n, status)) return;
        if (c.sqlite_text && !null) n = static_cast<int64_t>(deliver_sqlite_number(c, 0, value.data(), value.size(), nullptr));
        longest[i] = std::max(longest[i], n);
      }
    }
    SQLFreeStmt(stmt_, SQL_CLOSE);
    if (!SQL_SUCCEEDED(SQLExecute(stmt_))) fail(status);
  }

  // psqlODBC: the rows read once into a local file while they are measured
  // take less time than the driver's pass over them and the second read
  // (where values of any length can be fetched at all).
  bool measures_by_reading() const override { return postgresql_ && delivers_any_length(); }

  // Where buffers grow, bound columns are bound as wide as their declaration
  // allows and the others read whole, which needs a driver that reads any
  // unbound column; otherwise the widths are measured first.
  bool delivers_any_length() const override { return !unbounded_ || reads_any_column_; }

  bool reads_ahead() const override { return false; }
  // Never called: with the rows read only on the thread that fetches them,
  // no thread waits in the driver while another stops it.
  void cancel_reading(int) override {}

  // One row as FETCH once took it: 1403 at the end.
  void fetch_row(RowDelivery& row, StatusArea& status) override {
    if (!stmt_) return status_fail(status, -1, "no statement prepared");
    if (!block_ && !bind_block(row, status)) return;
    if (next_row_ >= rows_in_block_) {
      if (done_) {
        status.status_code = STATUS_NO_MORE_ROWS;
        return;
      }
      clear_fixed_indicators();
      const SQLRETURN rc = SQLFetch(stmt_);
      if (rc == SQL_NO_DATA) {
        done_ = true;
        status.status_code = STATUS_NO_MORE_ROWS;
        return;
      }
      if (!SQL_SUCCEEDED(rc)) return fail(status);
      // A driver that cannot say which value it cut still says that it did.
      block_cut_ = rc == SQL_SUCCESS_WITH_INFO && is_cut_state(SQL_HANDLE_STMT, stmt_);
      if (!counts_rows_) {
        rows_fetched_ = 1;
        row_status_[0] = rc == SQL_SUCCESS_WITH_INFO ? SQL_ROW_SUCCESS_WITH_INFO : SQL_ROW_SUCCESS;
      }
      // The count comes from the driver: more rows than the block holds
      // would be read past its buffers.
      if (rows_fetched_ > row_status_.size())
        return status_fail(status, -1, "the ODBC driver reported more rows than it was asked for");
      rows_in_block_ = rows_fetched_;
      next_row_ = 0;
      if (rows_in_block_ == 0) {
        done_ = true;
        status.status_code = STATUS_NO_MORE_ROWS;
        return;
      }
    }
    const SQLULEN at = next_row_++;
    if (row_status_[at] == SQL_ROW_ERROR) return fail(status);
    for (int i = 0; i < static_cast<int>(columns_.size()); i++) {
      const Column& c = columns_[static_cast<size_t>(i)];
      if (!c.read_whole) {
        deliver(c, at, i, row);
        continue;
      }
      deliver_whole(c, i, row, status);
      if (status.status_code != STATUS_OK) return;
    }
    if (block_cut_ && row_status_[at] == SQL_ROW_SUCCESS_WITH_INFO) row.cut();
  }

  void close(StatusArea& status) override {
    if (!stmt_) return;
    if (!SQL_SUCCEEDED(SQLFreeStmt(stmt_, SQL_CLOSE))) return fail(status);
    reset_block();
  }

  void commit_release(StatusArea& status) override {
    drop_statement();
    if (!SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_COMMIT)))
      return fail_from(status, SQL_HANDLE_DBC, dbc_, "commit failed");
    if (!SQL_SUCCEEDED(SQLDisconnect(dbc_))) return fail_from(status, SQL_HANDLE_DBC, dbc_, "disconnect failed");
    connected_ = false;
  }

  void rollback(StatusArea& status) override {
    if (!SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK)))
      fail_from(status, SQL_HANDLE_DBC, dbc_, "rollback failed");
  }

 private:
  void fail(StatusArea& status) { fail_from(status, SQL_HANDLE_STMT, stmt_, "ODBC statement failed"); }

  // MariaDB and MySQL: a table of an engine without transactions (MyISAM)
  // has no snapshot, and the widths come from a read of their own before the
  // rows.  As the usual dump tools do, it is then read under a read lock for
  // the rest of the run, which ends with the connection; the statement runs
  // again under it.  A user the server refuses the lock reads it twice, as
  // before.  False only with the status set.
  bool lock_if_no_transactions(StatusArea& status) {
    const std::string table = column_text(1, SQL_DESC_BASE_TABLE_NAME);
    if (table.empty()) return true;  // a view, or nothing a lock would hold
    const std::string database = column_text(1, SQL_DESC_CATALOG_NAME);
    SQLFreeStmt(stmt_, SQL_CLOSE);  // the server reads one statement at a time
    const std::string engine_check =
        engine_transactions_query(database.empty() ? std::string("DATABASE()") : hex_literal(database), table);
    if (first_value(engine_check) == "NO") {
      // LOCK TABLES ends the transaction anyway.
      SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_COMMIT);
      first_value("LOCK TABLES " + prepared_.substr(std::string_view("SELECT * FROM ").size()) + " READ");
    }
    if (SQL_SUCCEEDED(SQLExecute(stmt_))) return true;
    fail(status);
    return false;
  }

  // A text attribute of a described column; empty when the driver has none.
  std::string column_text(SQLUSMALLINT number, SQLUSMALLINT field) {
    SQLCHAR text[256];
    SQLSMALLINT length = 0;
    if (!SQL_SUCCEEDED(SQLColAttribute(stmt_, number, field, text, sizeof text, &length, nullptr)) || length <= 0)
      return {};
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<size_t>(length < static_cast<SQLSMALLINT>(sizeof text) ? length : sizeof text - 1));
  }

  // Runs sql on a statement of its own; the first value of its first row as
  // text, empty when there is none or the statement fails.
  std::string first_value(const std::string& sql) {
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt))) return {};
    std::string value;
    std::string text = sql;
    if (SQL_SUCCEEDED(SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(text.data()), static_cast<SQLINTEGER>(text.size()))) &&
        SQL_SUCCEEDED(SQLFetch(stmt))) {
      SQLCHAR buffer[256];
      SQLLEN length = 0;
      if (SQL_SUCCEEDED(SQLGetData(stmt, 1, SQL_C_CHAR, buffer, sizeof buffer, &length)) && length > 0)
        value.assign(reinterpret_cast<const char*>(buffer),
                     static_cast<size_t>(length < static_cast<SQLLEN>(sizeof buffer) ? length : sizeof buffer - 1));
    }
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    return value;
  }

  void drop_statement() {
    if (stmt_) SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
    stmt_ = SQL_NULL_HSTMT;
    reset_block();
  }

  // The columns bound to the block are unbound before it goes: a driver
  // would write the next rows into freed memory.
  void reset_block() {
    if (block_ && stmt_) SQLFreeStmt(stmt_, SQL_UNBIND);
    block_.reset();
    rows_in_block_ = next_row_ = 0;
    done_ = false;
  }

  SQLLEN octet_length(SQLUSMALLINT number) {
    SQLLEN value = 0;
    if (!SQL_SUCCEEDED(SQLColAttribute(stmt_, number, SQL_DESC_OCTET_LENGTH, nullptr, 0, nullptr, &value))) return 0;
    return value > 0 ? static_cast<SQLLEN>(clamp_size(static_cast<SQLULEN>(value))) : 0;
  }

  SQLLEN display_size(SQLUSMALLINT number) {
    SQLLEN value = 0;
    if (!SQL_SUCCEEDED(SQLColAttribute(stmt_, number, SQL_DESC_DISPLAY_SIZE, nullptr, 0, nullptr, &value))) return 0;
    return value > 0 ? static_cast<SQLLEN>(clamp_size(static_cast<SQLULEN>(value))) : 0;
  }

  bool is_unsigned(SQLUSMALLINT number) {
    SQLLEN value = SQL_FALSE;
    return SQL_SUCCEEDED(SQLColAttribute(stmt_, number, SQL_DESC_UNSIGNED, nullptr, 0, nullptr, &value)) &&
           value == SQL_TRUE;
  }

  static int integer_precision(SQLSMALLINT type, bool unsigned_type) {
    switch (type) {
      case SQL_TINYINT: return 3;
      case SQL_SMALLINT: return 5;
      case SQL_INTEGER: return 10;
      case SQL_BIGINT: return unsigned_type ? 20 : 19;
      default: return 1;  // BIT
    }
  }

  // The current row's value of a column read whole with SQLGetData, as
  // bytes, narrow text or UTF-16 units by its kind.  False after a failure,
  // reported.  With only_length, narrow text and bytes are not read where
  // the driver tells their length.
  bool read_value(SQLUSMALLINT number, const Column& c, bool only_length, std::vector<char>& out, bool& null,
                  int64_t& length, StatusArea& status) {
    const bool wide = is_wide(c.sql_type);
    const SQLSMALLINT type = c.kind == KIND_RAW || c.text_as_bytes ? SQL_C_BINARY : wide ? SQL_C_WCHAR : SQL_C_CHAR;
    const SQLLEN terminator = type == SQL_C_BINARY ? 0 : wide ? static_cast<SQLLEN>(sizeof(SQLWCHAR)) : 1;
    out.clear();
    null = false;
    chunk_.resize(8192);
    for (;;) {
      SQLLEN indicator = 0;
      const SQLRETURN rc = SQLGetData(stmt_, number, type, chunk_.data(), static_cast<SQLLEN>(chunk_.size()), &indicator);
      if (rc == SQL_NO_DATA) break;
      if (!SQL_SUCCEEDED(rc)) {
        fail(status);
        return false;
      }
      if (indicator == SQL_NULL_DATA) {
        null = true;
        length = 0;
        return true;
      }
      const SQLLEN room = static_cast<SQLLEN>(chunk_.size()) - terminator;
      const bool more = rc == SQL_SUCCESS_WITH_INFO && (indicator == SQL_NO_TOTAL || indicator > room);
      if (only_length && !wide && out.empty() && indicator != SQL_NO_TOTAL && indicator >= 0) {
        length = indicator;
        return true;
      }
      const SQLLEN got = std::clamp<SQLLEN>(more ? room : indicator, 0, room);
      out.insert(out.end(), chunk_.data(), chunk_.data() + got);
      if (!more) break;
    }
    length = static_cast<int64_t>(out.size());
    if (wide) {
      whole_utf8_.resize(out.size() * 2);
      bool whole = true;
      length = static_cast<int64_t>(utf16_to_utf8(whole_utf8_.data(), whole_utf8_.size(),
                                                  reinterpret_cast<const uint16_t*>(out.data()),
                                                  out.size() / sizeof(SQLWCHAR), &whole));
    }
    return true;
  }

  void deliver_whole(const Column& c, int i, RowDelivery& row, StatusArea& status) {
    bool null = false;
    int64_t length = 0;
    if (!read_value(static_cast<SQLUSMALLINT>(i + 1), c, false, whole_value_, null, length, status)) return;
    if (null) return row.null(i);
    if (c.kind == KIND_RAW) return row.bytes(i, whole_value_.data(), whole_value_.size());
    const char* text = is_wide(c.sql_type) ? whole_utf8_.data() : whole_value_.data();
    const size_t n = is_wide(c.sql_type) ? static_cast<size_t>(length) : whole_value_.size();
    if (c.sqlite_text) {
      deliver_sqlite_number(c, i, text, n, &row);
      return;
    }
    // A floating value's text is the driver's: spelled as every backend spells it.
    if (c.kind == KIND_NUMBER && (c.sql_type == SQL_FLOAT || c.sql_type == SQL_DOUBLE || c.sql_type == SQL_REAL))
      return row.real_text(i, text, n);
    row.text(i, text, n);
  }

  // How each column is taken from the driver, from its kind and the buffer
  // the program gave it.
  static void choose_binding(Column& c, bool raw, int32_t len) {
    const SQLLEN l = len > 0 ? len : 0;
    if (raw || c.text_as_bytes) {
      c.bind = Bind::RAW, c.width = std::max<SQLLEN>(l, 1);
      return;
    }
    switch (c.kind) {
      case KIND_RAW:
        c.bind = Bind::HEX, c.width = std::max<SQLLEN>(l / 2, 1);
        return;
      case KIND_DATE:
        c.bind = Bind::DATE_TEXT, c.width = kDateTextWidth;
        return;
      case KIND_NUMBER:
        if (c.sql_type == SQL_FLOAT || c.sql_type == SQL_DOUBLE || c.sql_type == SQL_REAL) {
          c.bind = Bind::DOUBLE, c.width = sizeof(double);
          return;
        }
        // As text, MariaDB's driver gives a bit as the byte it is stored in.
        if (c.sql_type == SQL_BIT) {
          c.bind = Bind::BIT, c.width = 1;
          return;
        }
        // SQLite's text of a REAL may be longer than the program's.
        if (c.sqlite_text) {
          c.bind = Bind::TEXT, c.width = std::max<SQLLEN>(l, 32) + 1;
          return;
        }
        break;
      default:
        // A UTF-8 character never takes fewer bytes than its UTF-16 units.
        if (is_wide(c.sql_type)) {
          c.bind = Bind::WIDE, c.width = (l + 1) * static_cast<SQLLEN>(sizeof(SQLWCHAR));
          return;
        }
    }
    c.bind = Bind::TEXT, c.width = l + 1;
  }

  bool bind_block(const RowDelivery& row, StatusArea& status) {
    const int n = static_cast<int>(columns_.size());
    size_t row_bytes = 0;
    size_t widest_text = 0;
    bool any_whole = false;
    for (int i = 0; i < n; i++) {
      Column& c = columns_[static_cast<size_t>(i)];
      int32_t len = row.buffer_length(i);
      c.read_whole = false;
      if (row.grows() && sized_by_stored_values(c.kind) && !c.bounded_number && !row.fills_raw(i)) {
        // Bound as wide as the declaration allows (hexadecimal doubles a
        // binary one), so no value is cut; the program's buffer grows to it.
        c.read_whole = c.most_bytes < 0;
        len = static_cast<int32_t>(c.kind == KIND_RAW ? 2 * c.most_bytes : c.most_bytes);
      }
      any_whole |= c.read_whole;
      choose_binding(c, row.fills_raw(i), len);
      if (c.read_whole) c.width = 0;
      row_bytes += static_cast<size_t>(c.width) + sizeof(SQLLEN);
      if (c.bind == Bind::WIDE && !c.read_whole) widest_text = std::max(widest_text, static_cast<size_t>(len));
    }
    utf8_.resize(widest_text);
    // A value read whole is read from the one current row.
    size_t rows = any_whole ? 1 : std::clamp<size_t>(kBlockBytes / std::max<size_t>(row_bytes, 1), 1, kMaxBlockRows);
    if (SQL_SUCCEEDED(SQLSetStmtAttr(stmt_, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(rows), 0))) {
      SQLULEN granted = 0;
      if (SQL_SUCCEEDED(SQLGetStmtAttr(stmt_, SQL_ATTR_ROW_ARRAY_SIZE, &granted, 0, nullptr)) && granted >= 1 &&
          granted <= rows)
        rows = granted;
    } else {
      rows = 1;
    }
    row_status_.assign(rows, SQL_ROW_NOROW);
    counts_rows_ = set_array_attributes();
    if (!counts_rows_) {
      // Without them a fetch is of one row, which then needs neither a row
      // count nor a layout: a success is that row.
      SQLSetStmtAttr(stmt_, SQL_ATTR_ROW_STATUS_PTR, nullptr, 0);
      SQLSetStmtAttr(stmt_, SQL_ATTR_ROWS_FETCHED_PTR, nullptr, 0);
      const auto one = reinterpret_cast<SQLPOINTER>(1);
      if (rows > 1 && !SQL_SUCCEEDED(SQLSetStmtAttr(stmt_, SQL_ATTR_ROW_ARRAY_SIZE, one, 0))) {
        fail_from(status, SQL_HANDLE_STMT, stmt_, "the ODBC driver cannot fetch one row at a time");
        return false;
      }
      rows = 1;
      row_status_.resize(1);
    }
    // Column-wise: each column's rows side by side, every column starting on
    // a boundary fit for any value.
    constexpr size_t kAlign = alignof(std::max_align_t);
    size_t total = 0;
    std::vector<size_t> offsets(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
      offsets[i] = total;
      total += (static_cast<size_t>(columns_[i].width) * rows + kAlign - 1) / kAlign * kAlign;
    }
    const size_t indicator_offset = total;
    total += static_cast<size_t>(n) * rows * sizeof(SQLLEN);
    block_.reset(new (std::nothrow) std::max_align_t[total / sizeof(std::max_align_t) + 1]);
    if (!block_) {
      status_fail(status, -1, "out of memory for the fetch buffers");
      return false;
    }
    char* base = reinterpret_cast<char*>(block_.get());
    auto* indicators = reinterpret_cast<SQLLEN*>(base + indicator_offset);
    for (int i = 0; i < n; i++) {
      Column& c = columns_[i];
      c.data = base + offsets[i];
      c.indicator = indicators + static_cast<size_t>(i) * rows;
      if (c.read_whole) continue;
      if (!SQL_SUCCEEDED(SQLBindCol(stmt_, static_cast<SQLUSMALLINT>(i + 1), c_type(c.bind), c.data, c.width, c.indicator))) {
        fail(status);
        reset_block();
        return false;
      }
    }
    return true;
  }

  // MariaDB's driver leaves the indicator of a non-NULL SQL_C_BIT value
  // untouched, so a NULL once fetched into a row of the block would stand
  // for every later value there.  A fixed-length value's indicator can only
  // say NULL or its size: each fetch starts from the size.
  void clear_fixed_indicators() {
    const SQLULEN rows = row_status_.size();
    for (const Column& c : columns_)
      if (!c.read_whole && (c.bind == Bind::BIT || c.bind == Bind::DOUBLE)) std::fill_n(c.indicator, rows, c.width);
  }

  // What a fetch of several rows needs: without the count, a driver's rows
  // would all go unseen.
  bool set_array_attributes() {
    const auto by_column = reinterpret_cast<SQLPOINTER>(SQL_BIND_BY_COLUMN);
    return SQL_SUCCEEDED(SQLSetStmtAttr(stmt_, SQL_ATTR_ROW_BIND_TYPE, by_column, 0)) &&
           SQL_SUCCEEDED(SQLSetStmtAttr(stmt_, SQL_ATTR_ROW_STATUS_PTR, row_status_.data(), 0)) &&
           SQL_SUCCEEDED(SQLSetStmtAttr(stmt_, SQL_ATTR_ROWS_FETCHED_PTR, &rows_fetched_, 0));
  }

  static SQLSMALLINT c_type(Bind b) {
    switch (b) {
      case Bind::WIDE: return SQL_C_WCHAR;
      case Bind::DOUBLE: return SQL_C_DOUBLE;
      case Bind::BIT: return SQL_C_BIT;
      case Bind::HEX:
      case Bind::RAW: return SQL_C_BINARY;
      default: return SQL_C_CHAR;
    }
  }

  void deliver(const Column& c, SQLULEN at, int i, RowDelivery& row) {
    const SQLLEN indicator = c.indicator[at];
    const char* value = c.data + static_cast<SQLLEN>(at) * c.width;
    if (indicator == SQL_NULL_DATA) return row.null(i);
    // SQL_NO_TOTAL: longer than the buffer, by how much the driver cannot say.
    const bool unknown = indicator == SQL_NO_TOTAL || indicator < 0;
    switch (c.bind) {
      case Bind::TEXT:
      case Bind::DATE_TEXT: {
        const SQLLEN room = c.width - 1;
        const bool cut = unknown || indicator > room;
        const size_t n = static_cast<size_t>(cut ? room : indicator);
        if (c.bind == Bind::DATE_TEXT) return cut ? row.not_a_date(i) : row.date_text(i, value, n);
        if (c.lower_case) to_lower_ascii(c.data + static_cast<SQLLEN>(at) * c.width, n);
        if (c.sqlite_text && !cut) {
          deliver_sqlite_number(c, i, value, n, &row);
          break;
        }
        row.text(i, value, n);
        if (cut) row.cut(i);
        break;
      }
      case Bind::WIDE: {
        const SQLLEN room = c.width - static_cast<SQLLEN>(sizeof(SQLWCHAR));
        const bool cut = unknown || indicator > room;
        const size_t units = static_cast<size_t>((cut ? room : indicator) / static_cast<SQLLEN>(sizeof(SQLWCHAR)));
        bool whole = true;
        const size_t n = utf16_to_utf8(utf8_.data(), utf8_.size(), reinterpret_cast<const uint16_t*>(value), units, &whole);
        if (c.lower_case) to_lower_ascii(utf8_.data(), n);
        row.text(i, utf8_.data(), n);
        if (cut || !whole) row.cut(i);
        break;
      }
      case Bind::DOUBLE: {
        double v;
        std::memcpy(&v, value, sizeof v);
        return row.real(i, v);
      }
      case Bind::BIT:
        return row.text(i, *value ? "1" : "0", 1);
      case Bind::HEX:
      case Bind::RAW: {
        const bool cut = unknown || indicator > c.width;
        row.bytes(i, value, static_cast<size_t>(cut ? c.width : indicator));
        if (cut) row.cut(i);
        break;
      }
    }
  }

  SQLHENV env_;
  SQLHDBC dbc_;
  bool connected_ = true;
  SQLHSTMT stmt_ = SQL_NULL_HSTMT;
  std::vector<Column> columns_;
  std::unique_ptr<std::max_align_t[]> block_;
  std::vector<SQLUSMALLINT> row_status_;
  SQLULEN rows_fetched_ = 0;
  bool counts_rows_ = true;  // the driver fills rows_fetched_ and row_status_
  SQLULEN rows_in_block_ = 0;
  SQLULEN next_row_ = 0;
  bool done_ = false;
  bool block_cut_ = false;
  std::vector<char> utf8_;  // one bound wide value turned into UTF-8, as wide as the widest
  std::vector<char> whole_utf8_;  // one wide value read whole, turned into UTF-8
  std::vector<char> chunk_;
  std::vector<char> whole_value_;
  bool unbounded_ = false;  // some character or binary column has no bound
  bool reads_any_column_ = false;
  bool sizes_bound_values_ = true;
  bool decimals_bound_values_ = false;
  std::string statement_;  // as the program gave it
  std::string prepared_;   // as the driver got it
  bool widened_ = false;   // the rows are read with floats widened
  bool postgresql_ = false;
  bool sqlite_ = false;  // the SQLite ODBC driver
  bool quotes_names_ = false;
};

// One transaction for the whole run, read-only, at the strongest isolation
// the driver offers.  Where repeatable read already reads one snapshot
// (PostgreSQL, MariaDB and MySQL), it is taken instead: stronger levels there
// only add locks or serialization failures.  A driver that cannot do some of
// this still unloads, as it always did.
void start_snapshot(SQLHDBC dbc) {
  const std::string name = dbms_name(dbc);
  const bool snapshot_at_repeatable_read =
      name.find("PostgreSQL") != std::string::npos || name.find("MariaDB") != std::string::npos ||
      name.find("MySQL") != std::string::npos;
  SQLUINTEGER offered = 0;
  SQLGetInfo(dbc, SQL_TXN_ISOLATION_OPTION, &offered, sizeof offered, nullptr);
  SQLUINTEGER level = 0;
  if (snapshot_at_repeatable_read && (offered & SQL_TXN_REPEATABLE_READ)) level = SQL_TXN_REPEATABLE_READ;
  else if (offered & SQL_TXN_SERIALIZABLE) level = SQL_TXN_SERIALIZABLE;
  else if (offered & SQL_TXN_REPEATABLE_READ) level = SQL_TXN_REPEATABLE_READ;
  else if (offered & SQL_TXN_READ_COMMITTED) level = SQL_TXN_READ_COMMITTED;
  SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
  if (level) SQLSetConnectAttr(dbc, SQL_ATTR_TXN_ISOLATION, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(level)), 0);
  SQLSetConnectAttr(dbc, SQL_ATTR_ACCESS_MODE, reinterpret_cast<SQLPOINTER>(SQL_MODE_READ_ONLY), 0);
}

// The driver gets the connect timeout as its login timeout (psqlODBC hands it
// to libpq as connect_timeout).  A connection string that names a
// connect_timeout of its own (psqlODBC: pqopt={connect_timeout=N}) is left to
// it, as psqlODBC refuses two different ones.
constexpr SQLULEN kLoginTimeoutSeconds = kConnectTimeoutSeconds;

// The longest connection string ODBC can hand over, its length being a SQLSMALLINT.
constexpr int kMostConnectionBytes = SHRT_MAX;

// A driver for an embedded database (SQLite's) names the file it opened;
// a server's database name is no file of ours.
std::string embedded_file(SQLHDBC dbc) {
  char name[4096] = "";
  SQLSMALLINT n = 0;
  if (dbms_name(dbc) != "SQLite") return {};
  if (!SQL_SUCCEEDED(SQLGetInfo(dbc, SQL_DATABASE_NAME, name, sizeof name, &n))) return {};
  return name;
}

bool sets_its_own_timeout(std::string_view target) {
  std::string lower(target);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower.find("connect_timeout") != std::string::npos;
}

}  // namespace

std::unique_ptr<Backend> odbc_connect(std::string_view target, const Login& login, StatusArea& status) {
  const KeptSigpipe kept_sigpipe;
  SQLHENV env = SQL_NULL_HENV;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) {
    status_fail(status, -1, "cannot start the ODBC driver manager");
    return nullptr;
  }
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLHDBC dbc = SQL_NULL_HDBC;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
    fail_from(status, SQL_HANDLE_ENV, env, "cannot allocate an ODBC connection");
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return nullptr;
  }
  if (!sets_its_own_timeout(target))
    SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(kLoginTimeoutSeconds), 0);

  // The login goes last, and quoted where it must be, so that nothing in it
  // can add or override an attribute of the target.  Reserved up front: a
  // reallocation would leave a copy of the password behind that nothing wipes.
  // A login left empty adds nothing, so a data source's own one still counts.
  const bool dsn = target.find('=') == std::string_view::npos;
  std::string connection;
  connection.reserve(target.size() + 2 * (login.name.size() + login.password.size()) + 32);
  if (dsn) {
    connection += "DSN=";
    append_value(connection, target);
  } else {
    connection += target;
  }
  if (!login.name.empty()) {
    if (!connection.empty() && connection.back() != ';') connection += ';';
    connection += "UID=";
    append_value(connection, login.name);
  }
  if (!login.password.empty()) {
    if (!connection.empty() && connection.back() != ';') connection += ';';
    connection += "PWD=";
    append_quoted(connection, login.password);
  }
  // Its length goes to the driver as a SQLSMALLINT: a longer string would be
  // cut, the login at its end first.
  const bool too_long = connection.size() > static_cast<size_t>(kMostConnectionBytes);
  const SQLRETURN rc = too_long ? SQL_ERROR
                                : SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(connection.data()),
                                                   static_cast<SQLSMALLINT>(connection.size()), nullptr, 0, nullptr,
                                                   SQL_DRIVER_NOPROMPT);
  explicit_bzero(connection.data(), connection.size());
  if (!SQL_SUCCEEDED(rc)) {
    if (too_long)
      status_fail(status, -1, "ODBC connection string longer than " + std::to_string(kMostConnectionBytes) + " bytes");
    else
      fail_from(status, SQL_HANDLE_DBC, dbc, "ODBC connection failed");
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return nullptr;
  }
  start_snapshot(dbc);
  auto backend = std::make_unique<OdbcBackend>(env, dbc);
  backend->database_file = embedded_file(dbc);
  return backend;
}
