// Batches of rows read ahead by a thread of their own, into a small ring:
// the fetching side swaps the batch it is done with for the next one read,
// so no row is copied between the threads.  Memory is bounded by the ring,
// and a large batch is read alone: the thread reads on only once the
// fetching side has come back for the batch after it.
//
// The reading thread is the only one that touches the database connection
// while it runs; it is stopped before anything else uses the connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "db/row_batch.h"
#include "db/thread_start.h"

// Ends a batch whose reading threw as a failed read ends it: no memory
// gives "out of memory reading a row", any other exception its own text.
void fail_read_by(RowBatch& batch, const std::exception& thrown) noexcept;


class ReadAhead {
 public:
  // Fills a started batch with rows and sets its end (and failure); ends
  // early, between rows, once `stopping` is set.  One that throws loses
  // the batch's rows, which then ends in a failure.
  using Fill = std::function<void(RowBatch&, const std::atomic<bool>& stopping)>;

  ReadAhead() = default;
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead() { stop(); }

  bool running() const { return thread_.joinable(); }
  // Starts the reading thread by `start_thread`; false, with nothing
  // started, when the system gives no thread.  The shape is copied: the
  // batches read are started for the copy, which lives as long as this
  // reader, whatever becomes of the caller's.
  [[nodiscard]] bool start(const RowShape& shape, size_t text_per_row, Fill fill,
                           const ThreadStart& start_thread = {});
  // Swaps batch for the next one read; after the batch that ended the
  // reading (NO_MORE or FAILED) nothing more may be asked for.
  void fetch(RowBatch& batch);
  // What fetch would give now: nothing yet (it would wait), a batch that
  // only ends a range, or a batch with rows or the end of the reading.
  enum class Next { WAITING, EMPTY_RANGE_END, BATCH };
  Next next() const;
  // Tells the reading thread to stop and returns at once.  Where it has
  // not come to the end of its rows it may be waiting on the database, so
  // `cancel` is called to free it (a thread-safe cancel of its query); a
  // caller ending several readers interrupts them all before joining any.
  void interrupt(const std::function<void()>& cancel);
  // Ends the reading thread and drops what it read.  Joins without
  // cancelling: a reader not interrupted first may wait for the database.
  void stop();

 private:
  void read(const Fill& fill);

  static constexpr int kBatches = 4;

  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  RowShape shape_;  // before the ring, whose batches point to it
  RowBatch ring_[kBatches];
  size_t text_per_row_ = 0;
  int64_t produced_ = 0;  // batches the reader has filled
  int64_t consumed_ = 0;  // batches the fetching side has taken
  int64_t requests_ = 0;  // fetches begun
  // Looked at between rows too, so that a stop need not wait for a batch.
  std::atomic<bool> stopping_ = false;
  bool finished_ = false;  // the reader has handed over its last batch
};
