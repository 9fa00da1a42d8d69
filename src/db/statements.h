// The statement set: everything the program does with a database.  Each
// statement resets status_area and leaves its outcome there (0, 1403 at the
// end of rows, a negative number on failure).
// One connection, one prepared statement and one cursor per run.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <memory>

class Backend;

#include "db/descriptor.h"
#include "db/read_ahead.h"
#include "db/row_batch.h"

// A password given apart (read from a file: longer than a user id holds)
// stands for the user id's own; empty, the user id's counts.
void db_connect(std::string_view userid, std::string_view password = {});
// Connects to a backend made elsewhere: a test's stand-in for a database.
void db_connect_backend(std::unique_ptr<Backend> backend);
void db_prepare(std::string_view statement_text);
void db_open();
void db_describe(SelectDescriptor& descriptor);
// How many threads may read the rows (0: the fetching thread alone), and
// how each is started; called before PREPARE, where the readers' view may
// begin, and DESCRIBE, which may read the rows.
void db_plan_readers(int readers, ThreadStart start_thread = {});
// The array FETCH: the next rows into batch, each value by the fetch type
// and length the descriptor gives its column; no more than text_per_row bytes of text is made
// of a row (0: no bound).  The status is 0, 1403 once the last row is in
// the batch or before, or the failure that came after the batch's rows.
void db_fetch_rows(const SelectDescriptor& descriptor, size_t text_per_row, RowBatch& batch);
// False while the next db_fetch_rows would wait for a reading thread.
bool db_rows_ready();
void db_close();
// Commits and, when that succeeded, ends the connection.
void db_commit_release();
// Rolls back and keeps the connection.
void db_rollback();
// The file the connected database lives in (an embedded one), so that the
// run never writes over it; empty for a server or when not connected.
std::string db_database_file();
