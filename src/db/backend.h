// What one database library must do to carry the statement set.  Each backend
// lives in its own file; statements.cpp picks one at CONNECT and nothing above
// src/db knows which.  Every call leaves its outcome in the StatusArea, which
// statements.cpp has reset before the call.
//
// A backend only says what its database knows: plain column descriptions,
// the longest stored values, and each row's values in their natural form.
// Turning those into the select descriptor (kinds, the NULL bit, the
// precision/scale word, buffer contents) happens once, on the statement-set
// side, so every database gets the same rules.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/descriptor.h"
#include "db/row_batch.h"
#include "db/row_delivery.h"
#include "db/status_area.h"
#include "db/thread_start.h"

struct ColumnDescription {
  std::string name;
  ColumnKind kind = KIND_CHARACTER;
  // Character kinds: the declared size in characters; RAW: in bytes; -1 when
  // the type declares none.
  int32_t declared_size = -1;
  // NUMBER: the declared precision and scale; precision 0 for a floating
  // column or one declared without a precision.
  int precision = 0;
  int scale = 0;
  // NUMBER: the type keeps every value's text within what the declaration
  // gives (integers, floating types, a precision the database enforces), so
  // there is nothing to measure.
  bool bounded = false;
  // NUMBER: a 4-byte floating type, spelled as the float it holds.
  bool single_float = false;
  bool nullable = true;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Starts the one consistent view of the data that everything after it reads.
  // Thread: the one that connected, with no reading thread running.  A
  // failure leaves no statement to open; the run rolls back and ends.
  virtual void prepare(std::string_view statement, StatusArea& status) = 0;
  // Puts the cursor before its first row, in the view prepare took; called
  // again, it reads the same rows from the start.  Thread: as prepare.  A
  // failure leaves nothing to read; the run rolls back and ends.
  virtual void open(StatusArea& status) = 0;
  // At most `capacity` columns are described; `count` is set to the true
  // number of columns either way.  Thread: as prepare.  A failure leaves
  // `columns` and `count` meaning nothing; the run rolls back and ends.
  virtual void describe(std::vector<ColumnDescription>& columns, int capacity, int& count, StatusArea& status) = 0;
  // For each column with wanted[i], the longest value in bytes of the form
  // fetch delivers (raw bytes for RAW; for a NUMBER, the text RowDelivery
  // makes of it), from the same view as the rows.  Thread: as prepare,
  // before any row is read.  A failure leaves `longest` meaning nothing;
  // the run rolls back and ends.
  virtual void longest_values(const std::vector<bool>& wanted, std::vector<int64_t>& longest,
                              StatusArea& status) = 0;
  // True where the rows can be measured in the parts they are read in:
  // start_reading then comes before the width pass, and where it gives
  // several parts, longest_in_part measures part k's share of the rows
  // (the shares together all of them), each part on a thread of its own,
  // the maxima taken over the parts.  Thread: one for each part, as
  // read_part.  A failure leaves `longest` meaning nothing; the run rolls
  // back and ends.
  virtual bool measures_in_parts() const { return false; }
  virtual void longest_in_part(int part, const std::vector<bool>& wanted, std::vector<int64_t>& longest,
                               StatusArea& status) {
    (void)part;
    longest_values(wanted, longest, status);
  }
  // True where reading the rows once into a local file while their widths
  // are measured beats a width pass of the database's own: a server that
  // would scan the table twice, or could give no one view of it twice.
  virtual bool measures_by_reading() const { return false; }
  // False when the backend must know each buffer's length before the first
  // row (it binds them): DESCRIBE then measures instead of letting buffers grow.
  virtual bool delivers_any_length() const { return true; }
  // Delivers one row through `row`, every described column once.  FAILED
  // has set the status; nothing is read after it, and the connection is
  // fit for close and rollback.  Called on one thread at a time, not always
  // the one that opened the connection.
  virtual RowRead read_row(RowDelivery& row, StatusArea& status) = 0;
  // Called before prepare: the most parts start_reading will be asked for.
  // A backend whose parts must share a view that begins at prepare sets
  // them up there.  Thread: as prepare.
  virtual void plan_parts(int most_parts) { (void)most_parts; }
  // Called once, before the first row (where the backend measures in
  // parts, before the width pass): the number of parts the rows are read
  // in, at most `most_parts` (which is 1 where no thread is to spare) and
  // at most what the backend finds pays; 1 reads them by read_row.
  // Thread: the fetching one, with no reading
  // thread running.  A failure sets the status and leaves no rows to read.
  virtual int start_reading(int most_parts, StatusArea&) {
    (void)most_parts;
    return 1;
  }
  // Part k of the rows read in parts: the k-th of every `parts` ranges of
  // the table in turn, PART_END after each range, NO_MORE after the last.
  // The parts may be read at once, each by its own thread, one thread at a
  // time for each part.  FAILED ends the part as it ends read_row.
  virtual RowRead read_part(int part, RowDelivery& row, StatusArea& status) {
    (void)part;
    return read_row(row, status);
  }
  // False where the rows are read on the thread that fetches them only:
  // a driver of any make may not stand being read ahead (psqlODBC, its
  // server gone in the middle of an answer, crashes more readily then).
  virtual bool reads_ahead() const { return true; }
  // Safe from any thread, while part k (0 for read_row) is read on a
  // thread of its own: a read waiting on the database then fails soon, so
  // that its thread can be joined.  Every backend says how, or why it
  // needs nothing: a stop that joins a reader it cannot free waits as long
  // as the server is silent.  It comes only when the reading is given up,
  // so it may leave the connection fit for nothing but rollback and close.
  virtual void cancel_reading(int part) = 0;
  // Closes the cursor, giving up the rows not read.  Thread: the one that
  // connected, every reading thread stopped first.  A failure sets the
  // status and leaves the transaction to commit_release or rollback.
  virtual void close(StatusArea& status) = 0;
  // Commits and logs off.  Thread: as close.  A failure sets the status and
  // leaves the connection to rollback and a last commit_release, as the end
  // of a failed run takes them.
  virtual void commit_release(StatusArea& status) = 0;
  // Undoes the transaction; commit_release logs off after it.  Thread: as
  // close.  A failure sets the status, which the failed run it ends reports
  // no further.
  virtual void rollback(StatusArea& status) = 0;

  // The file an embedded database lives in, as its connect function found
  // it, so that the run never writes over it; empty for a server.
  std::string database_file;
  // How a thread the backend needs of its own is started (so that signals
  // stay with the main thread), set before prepare; empty: a plain one.
  ThreadStart thread_start;
};

// A backend that reads a row as FETCH once did: the status it leaves says
// what the reading came to, 1403 for the end.
class FetchingBackend : public Backend {
 public:
  RowRead read_row(RowDelivery& row, StatusArea& status) final {
    fetch_row(row, status);
    if (status.status_code == STATUS_NO_MORE_ROWS) return RowRead::NO_MORE;
    return status.status_code == STATUS_OK ? RowRead::ROW : RowRead::FAILED;
  }

 protected:
  // One row through `row`, or the status of the end (1403) or of the
  // failure; called as read_row is, on one thread at a time.
  virtual void fetch_row(RowDelivery& row, StatusArea& status) = 0;
};

// Credentials are handed over separately from the target, so that nothing in
// them can change what the target says.
struct Login {
  std::string_view name;
  std::string_view password;
};

std::unique_ptr<Backend> sqlite_connect(std::string_view path, const Login& login, StatusArea& status);
// target: a data source name, or a connection string (it holds a '=').
std::unique_ptr<Backend> odbc_connect(std::string_view target, const Login& login, StatusArea& status);
std::unique_ptr<Backend> postgres_connect(std::string_view conninfo, const Login& login, StatusArea& status);
// target: blank-separated host=, port=, socket=, database= words, or a URI
// //host[:port]/database.
std::unique_ptr<Backend> maria_connect(std::string_view target, const Login& login, StatusArea& status);
