#include "db/query.h"

#include <cstdlib>
#include <cstring>

#include "db/statements.h"
#include "db/status_area.h"
#include "run/run_settings.h"
#include "run/signal_error.h"
#include "writers/writers.h"

StatementText statement_text;
ColumnInfo column_info;
SelectDescriptor* select_descriptor = nullptr;

static bool is_plain_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
static bool is_plain_rest(char c) {
  return is_plain_start(c) || (c >= '0' && c <= '9') || c == '_' || c == '$' || c == '#';
}

// Consumes one identifier from the front of name; false when there is none.
static bool take_identifier(std::string_view& name) {
  if (name.empty()) return false;
  if (name[0] == '"') {
    const size_t close = name.find('"', 1);
    // Inside quotes anything but the quote names the table, control
    // characters too: reports show those as '?'.
    if (close == std::string_view::npos || close == 1) return false;
    name.remove_prefix(close + 1);
    return true;
  }
  if (!is_plain_start(name[0])) return false;
  size_t n = 1;
  while (n < name.size() && is_plain_rest(name[n])) n++;
  name.remove_prefix(n);
  return true;
}

bool is_valid_table_name(std::string_view name) {
  if (!take_identifier(name)) return false;
  if (name.empty()) return true;
  if (name[0] != '.') return false;
  name.remove_prefix(1);
  return take_identifier(name) && name.empty();
}

int32_t column_buffer_length(uint8_t type, int32_t length_word) {
  switch (type) {
    case KIND_NUMBER: {
      const PrecisionScale ps = split_precision_scale(length_word);
      return declared_number_width(ps.precision, ps.scale);
    }
    case KIND_LONG:
    case KIND_LONG_RAW:
      return 241;
    case KIND_ROWID:
      return 19;
    case KIND_DATE:
      return 10;
    case KIND_RAW:
      return 2 * length_word;  // its hexadecimal form
    default:
      return length_word;
  }
}

void prepare_query() {
  const char* table = run_settings.table_name;
  if (table[0] == '\0') signal_error(SOURCE_PROGRAM, SEVERITY_SEVERE, "No table name specfied\n");
  if (!is_valid_table_name(table))
    signal_error(SOURCE_PROGRAM, SEVERITY_SEVERE, "Table name \"%s\" is not TABLE or OWNER.TABLE", table);

  static const char kSelect[] = "SELECT * FROM ";
  const size_t prefix = sizeof kSelect - 1;
  const size_t n = std::strlen(table);
  if (prefix + n + 1 > sizeof statement_text.text)
    signal_error(SOURCE_PROGRAM, SEVERITY_SEVERE, "Table name \"%s\" is too long", table);
  std::memcpy(statement_text.text, kSelect, prefix);
  std::memcpy(statement_text.text + prefix, table, n + 1);
  statement_text.length = static_cast<uint16_t>(prefix + n);

  select_descriptor = alloc_descriptor(MAX_SELECT_COLUMNS, COLUMN_NAME_LENGTH, 0);
  if (!select_descriptor)
    signal_error(SOURCE_PROGRAM, SEVERITY_SEVERE, "Error allocating select list descriptor area");
  SelectDescriptor& d = *select_descriptor;
  d.N = MAX_SELECT_COLUMNS;
  // A COMMA line shows no widths: its buffers may grow to each value instead
  // of being sized by a pass over the table first.
  d.grow_to_fit = run_settings.format == COMMA;

  db_prepare(std::string_view(statement_text.text, statement_text.length));
  if (status_area.status_code != 0) signal_error(SOURCE_DATABASE, SEVERITY_SEVERE, "Error preparing statement");
  db_declare_cursor();
  if (status_area.status_code != 0) signal_error(SOURCE_DATABASE, SEVERITY_SEVERE, "Error declaring data cursor");
  db_open();
  if (status_area.status_code != 0) signal_error(SOURCE_DATABASE, SEVERITY_SEVERE, "Error opening data cursor");
  // Before DESCRIBE, which may read the rows already to measure them.
  db_plan_readers(run_settings.threads.readers);
  db_describe(d);
  if (status_area.status_code != 0)
    signal_error(SOURCE_DATABASE, SEVERITY_SEVERE, "Error describing select variables");
  // Fetching only the first 256 columns would lose the rest without a word.
  if (d.F < 0) signal_error(SOURCE_PROGRAM, SEVERITY_SEVERE, "Table has more than 256 columns");
  d.N = d.F;

  for (int i = 0; i < d.N; i++) {
    const NullSplit split = split_null_flag(d.T[i]);
    d.T[i] = split.type;
    column_info.described_type[i] = static_cast<uint8_t>(d.T[i] & 0xFF);
    column_info.described_scale[i] = 0;
    column_info.described_precision[i] = 0;
    if (d.T[i] == KIND_NUMBER) {
      const PrecisionScale ps = split_precision_scale(d.L[i]);
      column_info.described_scale[i] = static_cast<int8_t>(ps.scale);
      column_info.described_precision[i] = static_cast<uint8_t>(ps.precision);
    }
    d.L[i] = column_buffer_length(column_info.described_type[i], d.L[i]);
    // A database that keeps what it is given (SQLite), or a type without a
    // bound, may hold a number longer than its declaration: it is never cut.
    if (d.T[i] == KIND_NUMBER && d.longest_number[i] > d.L[i]) d.L[i] = d.longest_number[i];
    // The rows come in batches, which hold their own values: no buffer of
    // a column's whole width (a long value's, say) is taken for them.
    d.V[i] = nullptr;
    if (d.T[i] != FETCH_AS_RAW) d.T[i] = FETCH_AS_TEXT;
  }
}

void finish_query() {
  SelectDescriptor& d = *select_descriptor;
  switch (run_settings.format) {
    case COMMA:
      unload_comma();
      break;
    case FIXED:
      unload_fixed();
      break;
    case DBASE:
      unload_dbase();
      break;
  }
  for (int i = 0; i < d.F; i++) std::free(d.V[i]);
  free_descriptor(select_descriptor);
  select_descriptor = nullptr;
  db_close();
  if (status_area.status_code != 0) signal_error(SOURCE_DATABASE, SEVERITY_SEVERE, "Error closing data cursor");
}
