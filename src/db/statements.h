// The statement set: everything the program does with a database.  Each
// statement resets status_area and leaves its outcome there (0, 1403 at the
// end of rows, -1406 for a cut value, another negative number on failure).
// One connection, one prepared statement and one cursor per run.
#pragma once

#include <string>
#include <string_view>

#include "db/descriptor.h"

void db_connect(std::string_view userid);
void db_prepare(std::string_view statement_text);
// Names the cursor for the prepared statement; makes no call of its own, so
// the status is still that of PREPARE.
void db_declare_cursor();
void db_open();
void db_describe(SelectDescriptor& descriptor);
void db_fetch(SelectDescriptor& descriptor);
void db_close();
// Commits and, when that succeeded, ends the connection.
void db_commit_release();
// Rolls back and keeps the connection.
void db_rollback();
// The file the connected database lives in (an embedded one), so that the
// run never writes over it; empty for a server or when not connected.
std::string db_database_file();
