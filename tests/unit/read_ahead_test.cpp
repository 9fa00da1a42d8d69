#include "db/read_ahead.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <string>

#include "db/row_delivery.h"

namespace {

const RowShape kShape = [] {
  RowShape shape;
  shape.kinds = {KIND_NUMBER};
  shape.spellings.resize(1);
  shape.width = {20};
  shape.raw = {0};
  return shape;
}();

// A reading that gives one batch of rows and then waits, as a database
// does on a stalled query, until it is cancelled.
struct StalledSource {
  std::mutex mutex;
  std::condition_variable changed;
  int batches = 0;
  bool waiting = false;
  bool cancelled = false;
  int cancels = 0;

  void fill(RowBatch& batch) {
    if (batches++ == 0) {
      RowDelivery row(batch);
      row.begin_row();
      row.integer(0, 1);
      row.end_row();
      batch.end = BatchEnd::FULL;
      return;
    }
    std::unique_lock<std::mutex> lock(mutex);
    waiting = true;
    changed.notify_all();
    changed.wait(lock, [&] { return cancelled; });
    status_fail(batch.failure, -1, "cancelled");
    batch.end = BatchEnd::FAILED;
  }
  void wait_for_stall() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return waiting; });
  }
  void cancel() {
    std::lock_guard<std::mutex> lock(mutex);
    cancelled = true;
    cancels++;
    changed.notify_all();
  }
};

TEST(ReadAhead, InterruptCancelsAReaderWaitingOnTheDatabase) {
  StalledSource source;
  ReadAhead ahead;
  ASSERT_TRUE(ahead.start(kShape, 0, [&](RowBatch& batch, const std::atomic<bool>&) { source.fill(batch); }));
  RowBatch batch;
  ahead.fetch(batch);
  EXPECT_EQ(batch.rows(), 1);
  source.wait_for_stall();
  ahead.interrupt([&] { source.cancel(); });
  ahead.stop();  // returns only because the cancel freed the reader
  EXPECT_EQ(source.cancels, 1);
  EXPECT_FALSE(ahead.running());
}

TEST(ReadAhead, NoCancelOnceTheReaderHasEnded) {
  for (const BatchEnd end : {BatchEnd::NO_MORE, BatchEnd::FAILED}) {
    int cancels = 0;
    ReadAhead ahead;
    ASSERT_TRUE(ahead.start(kShape, 0, [end](RowBatch& batch, const std::atomic<bool>&) {
      if (end == BatchEnd::FAILED) status_fail(batch.failure, -1, "broken");
      batch.end = end;
    }));
    // The end is handed over before the fetch returns it.
    RowBatch batch;
    ahead.fetch(batch);
    EXPECT_EQ(batch.end, end);
    ahead.interrupt([&] { cancels++; });
    ahead.stop();
    EXPECT_EQ(cancels, 0);
  }
}

TEST(ReadAhead, ALargeBatchIsNotFollowedUntilItIsDoneWith) {
  // The reader holds no second large batch while the first is on its way:
  // it reads on only once the fetching side comes back for the next.
  std::mutex mutex;
  int filled = 0;
  int done_with = 0;  // batches the fetching side is through with
  bool early = false;
  ReadAhead ahead;
  RowShape wide = kShape;
  wide.kinds = {KIND_CHARACTER};
  wide.width = {1 << 23};
  const std::string big(RowBatch::kLargeBatchBytes + 1, 'x');
  ASSERT_TRUE(ahead.start(wide, 0, [&](RowBatch& batch, const std::atomic<bool>&) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      early |= done_with < filled;
    }
    RowDelivery row(batch);
    row.begin_row();
    row.text(0, big.data(), big.size());
    row.end_row();
    std::lock_guard<std::mutex> lock(mutex);
    batch.end = ++filled == 4 ? BatchEnd::NO_MORE : BatchEnd::FULL;
  }));
  RowBatch batch;
  for (int k = 1; k <= 4; k++) {
    ahead.fetch(batch);
    EXPECT_TRUE(batch.large());
    // A reader that did not wait would be at work by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    batch.release_large();
    std::lock_guard<std::mutex> lock(mutex);
    done_with = k;
  }
  EXPECT_FALSE(early);
}

TEST(ReadAhead, AnExceptionWhileReadingEndsTheRowsInAFailure) {
  // Where it escaped the reading thread the process would end: each case
  // runs in a child of its own, which tells what the fetches gave.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool bad_alloc : {true, false}) {
    SCOPED_TRACE(bad_alloc ? "no memory" : "another fault");
    EXPECT_EXIT(
        {
          int filled = 0;
          ReadAhead ahead;
          if (!ahead.start(kShape, 0, [&](RowBatch& batch, const std::atomic<bool>&) {
                RowDelivery row(batch);
                row.begin_row();
                row.integer(0, filled);
                if (filled++ == 1) {
                  if (bad_alloc) throw std::bad_alloc();
                  throw std::runtime_error("the reading broke");
                }
                row.end_row();
                batch.end = BatchEnd::FULL;
              }))
            std::_Exit(1);
          RowBatch batch;
          ahead.fetch(batch);
          const int first = batch.rows();
          ahead.fetch(batch);
          std::fprintf(stderr, "%d row, then %d rows and %s, status %d %.*s\n", first, batch.rows(),
                       batch.end == BatchEnd::FAILED ? "the end" : "more", batch.failure.status_code,
                       static_cast<int>(batch.failure.message_length), batch.failure.message_text);
          std::fflush(stderr);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        std::string("1 row, then 0 rows and the end, status -1 ") +
            (bad_alloc ? "out of memory reading a row" : "error reading a row: the reading broke"));
  }
}

}  // namespace
