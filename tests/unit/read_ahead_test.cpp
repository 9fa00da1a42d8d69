#include "db/read_ahead.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace {

// A reading function that gives `rows` rows and then waits, as a database
// does on a stalled query, until it is cancelled.
struct StalledSource {
  int rows;
  int given = 0;
  std::mutex mutex;
  std::condition_variable changed;
  bool waiting = false;
  bool cancelled = false;
  int cancels = 0;

  ReadAhead::Read read(RowRecorder& row, StatusArea& status) {
    if (given < rows) {
      row.integer(0, given++);
      return ReadAhead::Read::ROW;
    }
    std::unique_lock<std::mutex> lock(mutex);
    waiting = true;
    changed.notify_all();
    changed.wait(lock, [&] { return cancelled; });
    status_fail(status, -1, "cancelled");
    return ReadAhead::Read::FAILED;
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
  StalledSource source{3};
  ReadAhead ahead;
  ahead.start([&](RowRecorder& row, StatusArea& status) { return source.read(row, status); });
  source.wait_for_stall();
  ahead.interrupt([&] { source.cancel(); });
  ahead.stop();  // returns only because the cancel freed the reader
  EXPECT_EQ(source.cancels, 1);
  EXPECT_FALSE(ahead.running());
}

TEST(ReadAhead, NoCancelOnceTheReaderHasEnded) {
  for (const ReadAhead::Read end : {ReadAhead::Read::END, ReadAhead::Read::FAILED}) {
    int cancels = 0;
    ReadAhead ahead;
    ahead.start([end](RowRecorder&, StatusArea& status) {
      if (end == ReadAhead::Read::FAILED) status_fail(status, -1, "broken");
      return end;
    });
    // The end is handed over before the fetch returns it.
    RowDelivery row;
    StatusArea status;
    status_reset(status);
    ahead.fetch(row, status);
    EXPECT_NE(status.status_code, STATUS_OK);
    ahead.interrupt([&] { cancels++; });
    ahead.stop();
    EXPECT_EQ(cancels, 0);
  }
}

}  // namespace
