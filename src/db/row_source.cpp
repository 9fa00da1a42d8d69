#include "db/row_source.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

void fill_batch(RowBatch& batch, const RowReader& read, const std::atomic<bool>* stopping) {
  RowDelivery row(batch);
  batch.end = BatchEnd::FULL;
  bool in_row = false;
  try {
    while (!batch.full()) {
      if (stopping && stopping->load(std::memory_order_relaxed)) return;
      row.begin_row();
      in_row = true;
      status_reset(batch.failure);
      const RowRead got = read(row, batch.failure);
      if (got != RowRead::ROW) {
        row.drop_row();
        batch.end = got == RowRead::PART_END ? BatchEnd::PART_END
                    : got == RowRead::NO_MORE ? BatchEnd::NO_MORE
                                              : BatchEnd::FAILED;
        return;
      }
      if (row.unheld()) {
        row.drop_row();
        char message[80];
        std::snprintf(message, sizeof message, "out of memory for a value of %zu bytes", row.unheld());
        status_fail(batch.failure, -1, message);
        batch.end = BatchEnd::FAILED;
        return;
      }
      row.end_row();
      in_row = false;
    }
  } catch (const std::exception& thrown) {
    // A row whose reading threw (an allocation that failed, most likely)
    // is a row that failed to read, whichever thread reads: the rows
    // before it stay.
    if (in_row) row.drop_row();
    fail_read_by(batch, thrown);
  }
}

void RowSource::open(Backend* backend, int readers, ThreadStart start_thread) {
  stop();
  backend_ = backend;
  spool_ = nullptr;
  readers_ = readers;
  start_thread_ = std::move(start_thread);
  started_ = ended_ = false;
  parts_known_ = false;
  parts_ = 1;
  range_ = 0;
  ahead_.clear();
}

void RowSource::replay(RowSpool* spool, const StatusArea& end) {
  stop();
  spool_ = spool;
  spool_->rewind();
  // Marked as started so that fetch does not ask the backend to begin a reading.
  started_ = true;
  ended_ = false;
  end_ = end;
}

RowReader RowSource::reader(int part) const {
  Backend* b = backend_;
  // The lambdas hold copies of the pointer and the part. parts_ must be settled first, as it
  // chooses the call.
  if (parts_ == 1) return [b](RowDelivery& row, StatusArea& status) { return b->read_row(row, status); };
  return [b, part](RowDelivery& row, StatusArea& status) { return b->read_part(part, row, status); };
}

void RowSource::read_inline(int part, RowBatch& batch) {
  fill_batch(batch, reader(part));
}

// A part whose thread cannot be had is read on the fetching thread when
// its ranges come: the same rows, later.
void RowSource::start(const RowBatch& batch, StatusArea& status) {
  started_ = true;
  if (!parts_known_) parts_ = backend_->start_reading(most_parts(readers_), status);
  if (status.status_code != STATUS_OK) return;
  if (parts_ < 1) parts_ = 1;
  ahead_.resize(static_cast<size_t>(parts_));
  if (readers_ == 0 || (parts_ == 1 && !backend_->reads_ahead())) return;
  for (int k = 0; k < parts_; k++) {
    auto ahead = std::make_unique<ReadAhead>();
    const bool started = ahead->start(batch.shape(), batch.text_per_row(),
                                      [read = reader(k)](RowBatch& into, const std::atomic<bool>& stopping) {
                                        fill_batch(into, read, &stopping);
                                      },
                                      start_thread_);
    if (started) ahead_[static_cast<size_t>(k)] = std::move(ahead);
  }
}

bool RowSource::spool(RowSpool& row_spool, const RowShape& shape, const std::vector<bool>& wanted,
                      std::vector<int64_t>& longest, StatusArea& status) {
  // Why the file took no more changes nothing: the rows are read again.
  StatusArea refused;
  if (!row_spool.open(refused)) return false;
  RowShape open_shape = shape;
  const size_t n = open_shape.kinds.size();
  open_shape.width.assign(n, 0);
  open_shape.raw.assign(n, 0);
  for (size_t i = 0; i < n; i++) {
    // Kinds a buffer of their own length is taken for: cut as ever.
    const ColumnKind kind = open_shape.kinds[i];
    open_shape.width[i] = kind == KIND_DATE ? 10 : kind == KIND_ROWID ? 19 : 241;
    open_shape.raw[i] = kind == KIND_LONG_RAW;
  }
  open_shape.grows = true;
  for (size_t i = 0; i < wanted.size(); i++)
    if (wanted[i]) longest[i] = 0;
  RowBatch batch;
  batch.start(&open_shape, 0);
  StatusArea end;
  for (;;) {
    status_reset(end);
    fetch(batch, end);
    for (int r = 0; r < batch.rows(); r++)
      for (size_t i = 0; i < wanted.size() && i < n; i++) {
        if (!wanted[i]) continue;
        const int32_t length = batch.value(r, static_cast<int>(i)).length;
        // RAW is measured in bytes, not in the digits that show them.
        const int64_t bytes = open_shape.kinds[i] == KIND_RAW ? length / 2 : length;
        if (bytes > longest[i]) longest[i] = bytes;
      }
    // A file that takes no more: the rows are measured to their end all
    // the same and read again from the start, as a width pass would.
    if (row_spool.is_open() && !row_spool.write(batch, refused)) row_spool.close();
    // Before the next fetch, which lets a reader on to the next large row.
    batch.release_large();
    if (end.status_code != STATUS_OK) break;
  }
  if (row_spool.is_open()) {
    replay(&row_spool, end);
    return true;
  }
  open(backend_, readers_, start_thread_);
  backend_->open(status);
  return true;
}

bool RowSource::measure_in_parts(const std::vector<bool>& wanted, std::vector<int64_t>& longest,
                                 StatusArea& status) {
  if (readers_ < 2 || !backend_->measures_in_parts()) return false;
  StatusArea refused;
  const int parts = backend_->start_reading(most_parts(readers_), refused);
  // Asked again at the first fetch, which then reports the failure.
  if (refused.status_code != STATUS_OK) return false;
  // The rows are read in these parts: the backend is asked only once.
  parts_known_ = true;
  parts_ = parts < 1 ? 1 : parts;
  if (parts < 2) return false;
  std::vector<std::vector<int64_t>> found(static_cast<size_t>(parts), std::vector<int64_t>(longest.size(), 0));
  std::vector<StatusArea> failed(static_cast<size_t>(parts));
  const auto measure = [&](int k) {
    const size_t at = static_cast<size_t>(k);
    try {
      backend_->longest_in_part(k, wanted, found[at], failed[at]);
    } catch (const std::exception& thrown) {
      status_fail(failed[at], -1, std::string("error measuring the rows: ") + thrown.what());
    }
  };
  // A part whose thread cannot be had is measured here, after part 0.
  std::vector<std::thread> threads;
  std::vector<int> inline_parts{0};
  for (int k = 1; k < parts; k++) {
    try {
      threads.push_back(::start_thread(start_thread_, [&measure, k] { measure(k); }));
    } catch (const std::system_error&) {
      inline_parts.push_back(k);
    }
  }
  for (const int k : inline_parts) measure(k);
  for (std::thread& t : threads) t.join();
  for (const StatusArea& part : failed)
    if (part.status_code != STATUS_OK) {
      status = part;
      return true;
    }
  for (size_t i = 0; i < wanted.size() && i < longest.size(); i++) {
    if (!wanted[i]) continue;
    longest[i] = 0;
    for (const std::vector<int64_t>& part : found) longest[i] = std::max(longest[i], part[i]);
  }
  return true;
}

void RowSource::fetch(RowBatch& batch, StatusArea& status) {
  if (!started_) {
    start(batch, status);
    if (status.status_code != STATUS_OK) {
      ended_ = true;
      end_ = status;
      batch.clear();
      return;
    }
  }
  if (spool_) {
    if (!ended_ && spool_->read(batch, status)) return;
    // A false read means the end or a failure; only at the end is status still OK, and then end_
    // takes its place.
    if (status.status_code == STATUS_OK) status = end_;
    ended_ = true;
    end_ = status;
    return;
  }
  for (;;) {
    if (ended_) {
      batch.clear();
      status = end_;
      return;
    }
    // With 3 parts, range 4 comes from part 1. range_ moves only at PART_END, so a range of
    // several batches stays with its part.
    const int part = parts_ == 1 ? 0 : static_cast<int>(range_ % parts_);
    if (ReadAhead* ahead = ahead_[static_cast<size_t>(part)].get()) {
      ahead->fetch(batch);
    } else {
      batch.clear();
      read_inline(part, batch);
    }
    switch (batch.end) {
      case BatchEnd::FULL:
        return;
      case BatchEnd::PART_END:
        range_++;
        // An empty range gives the caller no empty batch; the next part is asked at once.
        if (batch.rows() > 0) return;
        continue;
      case BatchEnd::NO_MORE:
        // The batch may still hold the last rows beside this status. ended_ also keeps a finished
        // reader from being asked again.
        ended_ = true;
        status_reset(end_);
        end_.status_code = STATUS_NO_MORE_ROWS;
        status = end_;
        return;
      case BatchEnd::FAILED:
        ended_ = true;
        end_ = batch.failure;
        status = end_;
        return;
    }
  }
}

bool RowSource::ready() const {
  if (!started_ || ended_ || spool_) return true;
  // An empty end of a range sends the fetch on to the next part, so that
  // part must have its rows in too; past a round of the parts, too far to
  // tell, it counts as waiting.
  for (int64_t step = 0; step < parts_; step++) {
    const int part = parts_ == 1 ? 0 : static_cast<int>((range_ + step) % parts_);
    const ReadAhead* ahead = ahead_[static_cast<size_t>(part)].get();
    if (!ahead) return true;
    switch (ahead->next()) {
      case ReadAhead::Next::WAITING:
        return false;
      case ReadAhead::Next::BATCH:
        return true;
      case ReadAhead::Next::EMPTY_RANGE_END:
        continue;
    }
  }
  return false;
}

void RowSource::stop() {
  // All are interrupted before the first join, so the waits overlap instead of adding up.
  for (size_t k = 0; k < ahead_.size(); k++) {
    if (!ahead_[k]) continue;
    Backend* b = backend_;
    const int part = static_cast<int>(k);
    ahead_[k]->interrupt([b, part] { b->cancel_reading(part); });
  }
  for (std::unique_ptr<ReadAhead>& ahead : ahead_)
    if (ahead) ahead->stop();
  ahead_.clear();
}
