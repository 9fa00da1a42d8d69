// Dispatches the statement set to the backend chosen at CONNECT.

#include "db/statements.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <memory>

#include "db/backend.h"
#include "db/client_library.h"
#include "db/describe_columns.h"
#include "db/row_batch.h"
#include "db/row_source.h"
#include "db/status_area.h"
#include "db/target.h"

static std::unique_ptr<Backend> connection;
// What DESCRIBE found, completed from the program's buffers at the first
// fetch; lives as long as the cursor.
static RowShape row_shape;
static bool shape_taken = false;
// The cursor's rows and the threads that read them.
static RowSource row_source;
// The rows read at DESCRIBE where that measures them best.
static RowSpool row_spool;
static int readers_planned = 0;
static ThreadStart thread_start;
// The test pause of this statement is over (or was never asked for).
static bool paused_for_test = false;

static Backend* connected() {
  if (!connection) status_fail(status_area, -1, "not connected to a database");
  return connection.get();
}

void db_connect(std::string_view userid, std::string_view password) {
  status_reset(status_area);
  row_source.stop();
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
  const Login login{parts.name, password.empty() ? parts.password : password};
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

void db_connect_backend(std::unique_ptr<Backend> backend) {
  status_reset(status_area);
  row_source.stop();
  connection = std::move(backend);
}

void db_prepare(std::string_view statement_text) {
  status_reset(status_area);
  paused_for_test = false;
  if (Backend* b = connected()) b->prepare(statement_text, status_area);
}

// KESTREL_TEST_PAUSE_BEFORE_ROWS names a FIFO, read here to its end.
static void pause_for_test() {
  const char* path = std::getenv("KESTREL_TEST_PAUSE_BEFORE_ROWS");
  if (!path || !*path) return;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char bytes[64];
  while (::read(fd, bytes, sizeof bytes) > 0 || errno == EINTR) {
  }
  ::close(fd);
}

// The one point a test may change the database at: the statement prepared
// and its view of the table taken, nothing read of the table yet (neither
// its widths nor its rows) and the table not yet split.  Once a statement:
// rows read again from the start are read in the view taken before it.
static void begin_reading() {
  if (paused_for_test) return;
  paused_for_test = true;
  pause_for_test();
}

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
  row_spool.close();
  row_source.open(b, readers_planned, thread_start);
  row_shape = RowShape{};
  for (int i = 0; i < count && i < static_cast<int>(columns.size()); i++) {
    const ColumnDescription& c = columns[static_cast<size_t>(i)];
    row_shape.kinds.push_back(c.kind);
    row_shape.spellings.push_back({declared_number_width(c.precision, c.scale), c.single_float});
  }
  std::vector<int64_t> longest(columns.size(), -1);
  const std::vector<bool> wanted = columns_to_measure(descriptor, columns);
  if (std::find(wanted.begin(), wanted.end(), true) != wanted.end()) {
    begin_reading();
    if (!row_source.measure_in_parts(wanted, longest, status_area) &&
        (!b->measures_by_reading() || !row_source.spool(row_spool, row_shape, wanted, longest, status_area)))
      b->longest_values(wanted, longest, status_area);
    if (status_area.status_code != STATUS_OK) return;
  }
  fill_descriptor(descriptor, columns, count, longest);
  shape_taken = false;
}

void db_plan_readers(int readers, ThreadStart start_thread) {
  readers_planned = readers;
  thread_start = std::move(start_thread);
  if (connection) {
    connection->thread_start = thread_start;
    connection->plan_parts(RowSource::most_parts(readers));
  }
}

// The buffers the program set up after DESCRIBE bound the values from the
// first row on.
static void take_shape(const SelectDescriptor& d) {
  if (shape_taken) return;
  shape_taken = true;
  const size_t n = row_shape.kinds.size();
  row_shape.width.assign(n, 0);
  row_shape.raw.assign(n, 0);
  for (size_t i = 0; i < n && i < static_cast<size_t>(d.N); i++) {
    row_shape.width[i] = d.L[i];
    row_shape.raw[i] = d.T[i] == FETCH_AS_RAW;
  }
  row_shape.grows = d.grow_to_fit;
}

void db_fetch_rows(const SelectDescriptor& descriptor, size_t text_per_row, RowBatch& batch) {
  status_reset(status_area);
  if (!connected()) return;
  take_shape(descriptor);
  if (batch.shape_pointer() != &row_shape || batch.columns() != row_shape.columns() ||
      batch.text_per_row() != text_per_row)
    batch.start(&row_shape, text_per_row);
  begin_reading();
  row_source.fetch(batch, status_area);
}

bool db_rows_ready() { return row_source.ready(); }

void db_close() {
  status_reset(status_area);
  row_source.stop();
  row_spool.close();
  if (Backend* b = connected()) b->close(status_area);
}

void db_commit_release() {
  status_reset(status_area);
  row_source.stop();
  if (Backend* b = connected()) {
    b->commit_release(status_area);
    if (status_area.status_code == STATUS_OK) connection.reset();
  }
}

std::string db_database_file() { return connection ? connection->database_file : std::string(); }

void db_rollback() {
  status_reset(status_area);
  row_source.stop();
  if (Backend* b = connected()) b->rollback(status_area);
}
