#include "run/query.h"

#include <cstring>

#include "db/statements.h"
#include "db/status_area.h"
#include "run/fatal_signals.h"
#include "run/report_error.h"
#include "run/run_settings.h"
#include "run/unload_rows.h"

StatementText statement_text;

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

  // Before PREPARE, where the view every reader shares may begin, and
  // DESCRIBE, which may read the rows already to measure them.
  db_plan_readers(run_settings.threads.readers, start_helper_thread);
  db_prepare(std::string_view(statement_text.text, statement_text.length));
  if (status_area.status_code != 0) signal_error(SOURCE_DATABASE, SEVERITY_SEVERE, "Error preparing statement");
  db_open();
  if (status_area.status_code != 0) signal_error(SOURCE_DATABASE, SEVERITY_SEVERE, "Error opening data cursor");
  db_describe(d);
  if (status_area.status_code != 0)
    signal_error(SOURCE_DATABASE, SEVERITY_SEVERE, "Error describing select variables");
  // Fetching only the first 256 columns would lose the rest without a word.
  if (d.F < 0) signal_error(SOURCE_PROGRAM, SEVERITY_SEVERE, "Table has more than 256 columns");
  d.N = d.F;

  take_fetch_types(d, column_info);
}

void finish_query() {
  unload_rows();
  free_descriptor(select_descriptor);
  select_descriptor = nullptr;
  db_close();
  if (status_area.status_code != 0) signal_error(SOURCE_DATABASE, SEVERITY_SEVERE, "Error closing data cursor");
}
