#include "db/read_ahead.h"

#include <cstdio>
#include <new>
#include <system_error>

void fail_read_by(RowBatch& batch, const std::exception& thrown) noexcept {
  batch.end = BatchEnd::FAILED;
  if (dynamic_cast<const std::bad_alloc*>(&thrown)) {
    status_fail(batch.failure, -1, "out of memory reading a row");
    return;
  }
  // Longer than a message holds, so that the cut is status_fail's, at a
  // character's end.
  char message[2 * MESSAGE_TEXT_CAPACITY];
  std::snprintf(message, sizeof message, "error reading a row: %s", thrown.what());
  status_fail(batch.failure, -1, message);
}

bool ReadAhead::start(const RowShape& shape, size_t text_per_row, Fill fill, const ThreadStart& start_thread) {
  stop();
  shape_ = shape;
  text_per_row_ = text_per_row;
  produced_ = consumed_ = requests_ = 0;
  stopping_ = false;
  finished_ = false;
  try {
    auto body = [this, fill = std::move(fill)] { read(fill); };
    thread_ = ::start_thread(start_thread, std::move(body));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void ReadAhead::read(const Fill& fill) {
  // The last batch was large: the next waits until the fetching side is
  // done with it, which it is once it asks for the one after.
  bool after_large = false;
  for (;;) {
    RowBatch* batch;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] {
        if (stopping_) return true;
        if (produced_ - consumed_ >= kBatches) return false;
        return !after_large || requests_ > produced_;
      });
      if (stopping_) return;
      batch = &ring_[produced_ % kBatches];
    }
    try {
      batch->start(&shape_, text_per_row_);
      fill(*batch, stopping_);
    } catch (const std::exception& thrown) {
      // Past this thread's body it would end the process.
      batch->clear();
      fail_read_by(*batch, thrown);
    }
    after_large = batch->large();
    std::lock_guard<std::mutex> lock(mutex_);
    produced_++;
    const bool last = batch->end == BatchEnd::NO_MORE || batch->end == BatchEnd::FAILED;
    if (last) finished_ = true;
    changed_.notify_all();
    if (last) return;
  }
}

void ReadAhead::fetch(RowBatch& batch) {
  std::unique_lock<std::mutex> lock(mutex_);
  requests_++;
  changed_.notify_all();
  changed_.wait(lock, [&] { return produced_ > consumed_; });
  RowBatch& slot = ring_[consumed_ % kBatches];
  const RowShape* callers = batch.shape_pointer();
  batch.swap(slot);
  // Read for this reader's copy of the shape; the caller's is equal, and the
  // caller need not start its batch again for it.
  if (callers) batch.rebind(callers);
  // What the fetching side is done with: a large one goes now, not when
  // its slot comes round again.
  slot.release_large();
  consumed_++;
  changed_.notify_all();
}

ReadAhead::Next ReadAhead::next() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (produced_ == consumed_) return Next::WAITING;
  // Read and handed over: the reading thread is on to another slot.
  const RowBatch& batch = ring_[consumed_ % kBatches];
  return batch.end == BatchEnd::PART_END && batch.rows() == 0 ? Next::EMPTY_RANGE_END : Next::BATCH;
}

void ReadAhead::interrupt(const std::function<void()>& cancel) {
  if (!thread_.joinable()) return;
  bool reading;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    reading = !finished_;
  }
  changed_.notify_all();
  if (reading && cancel) cancel();
}

void ReadAhead::stop() {
  if (!thread_.joinable()) return;
  interrupt(nullptr);
  thread_.join();
}
