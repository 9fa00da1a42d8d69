// Dispatches the statement set to the backend chosen at CONNECT.

#include "db/statements.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>
#include <memory>

#include "db/backend.h"
#include "db/client_library.h"
#include "db/describe_columns.h"
#include "db/row_delivery.h"
#include "db/status_area.h"
#include "db/target.h"

static std::unique_ptr<Backend> connection;
// Puts each fetched row into the descriptor; lives as long as the cursor.
static RowDelivery row_delivery;

static Backend* connected() {
  if (!connection) status_fail(status_area, -1, "not connected to a database");
  return connection.get();
}

void db_connect(std::string_view userid) {
  status_reset(status_area);
  connection.reset();
  const SplitUserid parts = split_userid(userid);
  Target target;
  if (!parts.target.empty()) {
    target = parse_target(parts.target);
  } else if (const char* setting = std::getenv("KESTREL_DATABASE"); setting && *setting) {
    target = parse_target(setting);
    if (target.kind == TargetKind::NONE) {
      status_fail(status_area, -1, "KESTREL_DATABASE must begin sqlite:, odbc:, postgresql: or mariadb:");
      return;
    }
  } else {
    status_fail(status_area, -1, "no database named: set KESTREL_DATABASE or end the userid @TARGET");
    return;
  }
  const Login login{parts.name, parts.password};
  // A server's client library may find a password of its own (a password
  // file, odbc.ini) as well as take the one given: either way it keeps it.
  if (target.kind != TargetKind::SQLITE && target.kind != TargetKind::NONE) keep_out_of_core_files();
  switch (target.kind) {
    case TargetKind::SQLITE:
      connection = sqlite_connect(target.address, login, status_area);
      break;
    case TargetKind::ODBC:
      connection = odbc_connect(target.address, login, status_area);
      break;
    case TargetKind::POSTGRESQL:
      connection = postgres_connect(target.address, login, status_area);
      break;
    case TargetKind::MARIADB:
      connection = maria_connect(target.address, login, status_area);
      break;
    case TargetKind::NONE:
      break;
  }
  if (status_area.status_code != STATUS_OK) connection.reset();
}

void db_prepare(std::string_view statement_text) {
  status_reset(status_area);
  if (Backend* b = connected()) b->prepare(statement_text, status_area);
}

void db_declare_cursor() {}

void db_open() {
  status_reset(status_area);
  if (Backend* b = connected()) b->open(status_area);
}

void db_describe(SelectDescriptor& descriptor) {
  status_reset(status_area);
  Backend* b = connected();
  if (!b) return;
  std::vector<ColumnDescription> columns;
  int count = 0;
  b->describe(columns, descriptor.N, count, status_area);
  if (status_area.status_code != STATUS_OK) return;
  if (!b->delivers_any_length()) descriptor.grow_to_fit = false;
  std::vector<int64_t> longest(columns.size(), -1);
  const std::vector<bool> wanted = columns_to_measure(descriptor, columns);
  if (std::find(wanted.begin(), wanted.end(), true) != wanted.end()) {
    b->longest_values(wanted, longest, status_area);
    if (status_area.status_code != STATUS_OK) return;
  }
  fill_descriptor(descriptor, columns, count, longest);
  std::vector<ColumnKind> kinds;
  std::vector<FloatSpelling> spellings;
  for (const ColumnDescription& c : columns) {
    kinds.push_back(c.kind);
    spellings.push_back({declared_number_width(c.precision, c.scale), c.single_float});
  }
  row_delivery.start(std::move(kinds), std::move(spellings));
}

void db_fetch(SelectDescriptor& descriptor) {
  status_reset(status_area);
  Backend* b = connected();
  if (!b) return;
  row_delivery.begin_row(descriptor);
  b->fetch(row_delivery, status_area);
  if (status_area.status_code != STATUS_OK) return;
  if (row_delivery.unheld()) {
    char message[80];
    std::snprintf(message, sizeof message, "out of memory for a value of %zu bytes", row_delivery.unheld());
    return status_fail(status_area, -1, message);
  }
  if (!row_delivery.whole()) status_area.status_code = STATUS_VALUE_CUT;
}

void db_close() {
  status_reset(status_area);
  if (Backend* b = connected()) b->close(status_area);
}

void db_commit_release() {
  status_reset(status_area);
  if (Backend* b = connected()) {
    b->commit_release(status_area);
    if (status_area.status_code == STATUS_OK) connection.reset();
  }
}

std::string db_database_file() { return connection ? connection->database_file : std::string(); }

void db_rollback() {
  status_reset(status_area);
  if (Backend* b = connected()) b->rollback(status_area);
}
