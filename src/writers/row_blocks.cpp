/*
 * Rows pass through a ring of reusable blocks: clear readies one, add_row copies each fetched row
 * in, submit hands it over, and a worker runs format on it. Batch indexes keep growing and map to
 * ring slots by remainder, so a slot must be written out before it is cleared for a later index.
 * The mutex guards the counters and formatted_, not the blocks' contents, which rely on that order
 * of calls.
 */
#include "writers/row_blocks.h"

#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>

#include "run/fatal_signals.h"

RowBlock::~RowBlock() {
  std::free(values);
  std::free(text.buffer);
}

void RowBlock::clear(int column_count) {
  rows = 0;
  columns = column_count;
  values_used = 0;
  // Sized once for a full block: a row is then copied without a check.
  const size_t slots = static_cast<size_t>(kBlockRows) * static_cast<size_t>(columns);
  // The arrays are resized only when the column count changes; 12 columns need 12000 entries.
  if (value_at.size() != slots) {
    value_at.resize(slots);
    buffer_length.resize(slots);
    value_length.resize(slots);
    full_date.resize(slots);
    value_cut.resize(slots);
    fetched_cut.resize(kBlockRows);
  }
}

void RowBlock::add_row(const SelectDescriptor& d, bool cut) {
  size_t bytes = 0;
  for (int i = 0; i < columns; i++) bytes += (d.value_length[i] > 0 ? static_cast<size_t>(d.value_length[i]) : 0) + 1;
  if (values_capacity - values_used < bytes) {
    // The first allocation is 266240 bytes, so a block still under its 262144-byte limit has room
    // for a row of up to 4096 bytes without growing.
    size_t wanted = values_capacity ? values_capacity * 2 : kBlockBytes + 4096;
    if (wanted < values_used + bytes) wanted = values_used + bytes;
    char* bigger = static_cast<char*>(std::realloc(values, wanted));
    if (!bigger) throw std::bad_alloc();
    values = bigger;
    values_capacity = wanted;
  }
  const size_t first = static_cast<size_t>(rows) * static_cast<size_t>(columns);
  size_t* at = value_at.data() + first;
  for (int i = 0; i < columns; i++) {
    const size_t n = d.value_length[i] > 0 ? static_cast<size_t>(d.value_length[i]) : 0;
    // An offset is kept, not a pointer, because a later realloc may move values.
    at[i] = values_used;
    std::memcpy(values + values_used, d.V[i], n);
    values[values_used + n] = '\0';
    values_used += n + 1;
  }
  const size_t count = static_cast<size_t>(columns);
  std::memcpy(buffer_length.data() + first, d.L, count * sizeof(int32_t));
  std::memcpy(value_length.data() + first, d.value_length, count * sizeof(int32_t));
  std::memcpy(full_date.data() + first, d.full_date, count * sizeof(int32_t));
  std::memcpy(value_cut.data() + first, d.value_cut, count);
  fetched_cut[static_cast<size_t>(rows)] = cut;
  rows++;
}

// Each row is shown to the body as a descriptor of its own whose buffers
// are the block's copies; a body reads a value only up to its length.
void RowBlock::format(RowBody body, const SelectDescriptor& shape) {
  if (!text.in_memory) output_open_memory(text);
  text.used = 0;
  text.failed = false;
  row_end.clear();
  altered.clear();
  std::vector<char*> buffers(static_cast<size_t>(columns));
  // The copy keeps what is the same for every row; only its per-row pointers are redirected into
  // the block.
  SelectDescriptor row = shape;
  row.V = buffers.data();
  for (int r = 0; r < rows; r++) {
    const size_t first = static_cast<size_t>(r) * static_cast<size_t>(columns);
    for (int i = 0; i < columns; i++) buffers[static_cast<size_t>(i)] = values + value_at[first + static_cast<size_t>(i)];
    row.L = buffer_length.data() + first;
    row.value_length = value_length.data() + first;
    row.full_date = full_date.data() + first;
    row.value_cut = value_cut.data() + first;
    altered.push_back(body(text, row));
    row_end.push_back(text.used);
  }
}

// Starting at -1 keeps index 0 from looking formatted before any worker has run. The blocks are
// made before the threads, which reach into the ring.
FormatWorkers::FormatWorkers(RowBody body, const SelectDescriptor& shape, int threads, int blocks)
    : body_(body), shape_(shape), formatted_(static_cast<size_t>(blocks), -1) {
  for (int k = 0; k < blocks; k++) ring_.push_back(std::make_unique<RowBlock>());
  const HelperThreadSignals signals;
  for (int k = 0; k < threads; k++) threads_.emplace_back([this] { work(); });
}

void FormatWorkers::submit(int64_t index) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    submitted_ = index + 1;
  }
  work_ready_.notify_one();
}

bool FormatWorkers::is_formatted(int64_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Comparing the whole index tells laps apart: with 6 blocks, 7 shares slot 1 with index 1, whose
  // old entry does not count.
  return formatted_[static_cast<size_t>(index % block_count())] == index;
}

void FormatWorkers::wait_formatted(int64_t index) {
  std::unique_lock<std::mutex> lock(mutex_);
  block_done_.wait(lock, [&] { return formatted_[static_cast<size_t>(index % block_count())] == index; });
}

void FormatWorkers::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [&] { return stopping_ || taken_ < submitted_; });
    // Stopping wins over blocks still queued, which stay unformatted, so nobody may wait for them
    // afterwards.
    if (stopping_) return;
    // Taken under the mutex, so no two workers get the same block.
    const int64_t index = taken_++;
    lock.unlock();
    block(index).format(body_, shape_);
    lock.lock();
    formatted_[static_cast<size_t>(index % block_count())] = index;
    block_done_.notify_all();
  }
}

void FormatWorkers::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The destructor calls this again after an explicit stop, and then finds nothing to join.
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
  }
  work_ready_.notify_all();
  // Joined without the mutex, which a worker needs to record its block and leave.
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}
