// The rows of the open cursor, in batches: read on the fetching thread, by
// one thread ahead of it, or by a thread for each part of a table read in
// parts, and handed over in the order one reader gives them.  The one place
// the reading threads are started and stopped.
#pragma once

#include <memory>
#include <vector>

#include "db/backend.h"
#include "db/read_ahead.h"
#include "db/row_batch.h"
#include "db/row_spool.h"

// Reads a started batch full from `read`, the one row loop of every
// reading: it ends at a full batch, at the end of a part or of the rows, at
// a failure (the rows before it kept), or between rows once `stopping`.
using RowReader = std::function<RowRead(RowDelivery&, StatusArea&)>;
void fill_batch(RowBatch& batch, const RowReader& read, const std::atomic<bool>* stopping = nullptr);

class RowSource {
 public:
  RowSource() = default;
  RowSource(const RowSource&) = delete;
  RowSource& operator=(const RowSource&) = delete;
  ~RowSource() { stop(); }

  // A new cursor of `backend`; `readers`: threads that may read its rows
  // (0: the fetching thread reads them), each started by `start_thread`.
  // Thread: the fetching one, as are all calls below; nothing fails here.
  void open(Backend* backend, int readers, ThreadStart start_thread = {});
  // The rows are the spool's from now on, and after them `end` (1403, or
  // the failure the reading came to).
  void replay(RowSpool* spool, const StatusArea& end);
  // Reads every row into the spool as it will be fetched, but at no width
  // (none is known yet), each wanted column's longest value measured on the
  // way; the rows are then fetched from the spool.  A failure to read a row
  // is kept for its place among the rows.  Where the local file fills, the
  // rows are measured to their end and the cursor is opened again.
  // False, with nothing read, where no local file can be had; otherwise
  // `status` is that of opening the cursor again, where it was.
  [[nodiscard]] bool spool(RowSpool& row_spool, const RowShape& shape, const std::vector<bool>& wanted,
                           std::vector<int64_t>& longest, StatusArea& status);
  // Where the backend measures in parts and the rows are read in several,
  // the longest value of each wanted column, each part measured by a
  // thread of its own at once; false, with nothing measured, otherwise.
  // A failure of any part is `status`.
  [[nodiscard]] bool measure_in_parts(const std::vector<bool>& wanted, std::vector<int64_t>& longest,
                                      StatusArea& status);
  // Fills batch, started for the rows' shape, with the next rows.  The
  // status: 0, 1403 once the last row is in the batch or before, or the
  // failure that came after the rows the batch holds.  Thread: one fetching
  // thread at a time.  Order: a batch holds rows of one range only, and the
  // ranges are handed over in turn, part after part, whether a part is read
  // by its own thread or inline here, so the rows come as one reader gives
  // them.  A failure keeps the rows before it in the batch; every later
  // fetch gives no rows and the same status.
  void fetch(RowBatch& batch, StatusArea& status);
  // False while fetch would wait for the reading thread of the rows that
  // come next; a fetch by the fetching thread itself counts as ready.
  // Past an empty end of a range it looks on to the part that comes next.
  bool ready() const;
  // The most parts a table is read in by `readers` reading threads.
  static int most_parts(int readers) { return readers < 2 ? 1 : readers < kMostParts ? readers : kMostParts; }
  // Stops every reading thread: each still reading has its query
  // cancelled before any is joined.  The connection is the caller's again,
  // fit at least for rollback and close; nothing is fetched until open.
  void stop();

 private:
  void start(const RowBatch& batch, StatusArea& status);
  // Part `part`'s rows as the backend reads them (the whole cursor's where
  // the table is not split).
  RowReader reader(int part) const;
  void read_inline(int part, RowBatch& batch);

  // Connections past eight wait on each other at the database more than
  // they add; a backend may take fewer (start_reading says how many).
  static constexpr int kMostParts = 8;

  Backend* backend_ = nullptr;
  RowSpool* spool_ = nullptr;
  int readers_ = 0;
  ThreadStart start_thread_;
  bool started_ = false;
  bool ended_ = false;
  StatusArea end_;  // the status of the end, once ended_
  int parts_ = 1;
  bool parts_known_ = false;  // the backend has said how many, for the widths
  int64_t range_ = 0;  // in parts: the range being handed over
  // Per part: its reading thread, or null where the fetching thread reads it.
  std::vector<std::unique_ptr<ReadAhead>> ahead_;
};
