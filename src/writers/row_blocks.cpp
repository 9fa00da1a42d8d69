#include "writers/row_blocks.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <new>

#include "db/read_ahead.h"

RowBlock::~RowBlock() {
  std::free(values);
  std::free(text.buffer);
}

bool RowBlock::clear(int column_count) {
  rows = 0;
  text_bound = 0;
  values_used = 0;
  if (columns == column_count && row_limit > 0) return true;
  columns = column_count;
  row_limit = kBlockValues / (columns > 0 ? columns : 1);
  if (row_limit < 1) row_limit = 1;
  if (row_limit > kBlockRows) row_limit = kBlockRows;
  // Sized once for a full block: a row is then copied without a check.
  const size_t slots = static_cast<size_t>(row_limit) * static_cast<size_t>(columns);
  try {
    value_at.resize(slots);
    buffer_length.resize(slots);
    value_length.resize(slots);
    full_date.resize(slots);
    value_cut.resize(slots);
    fetched_cut.resize(static_cast<size_t>(row_limit));
  } catch (const std::bad_alloc&) {
    row_limit = 0;
    return false;
  }
  return true;
}

bool RowBlock::add_row(const SelectDescriptor& d, bool cut, size_t row_width) {
  if (full()) return false;
  size_t bytes = 0;
  for (int i = 0; i < columns; i++) bytes += (d.value_length[i] > 0 ? static_cast<size_t>(d.value_length[i]) : 0) + 1;
  // The most the row's text takes: each value twice (a quote doubled) and
  // two more bytes, beside what any row takes.
  const size_t row_text = row_width + 2 * bytes + static_cast<size_t>(columns) + 1;
  if (row_text > kBlockBytes) return false;
  if (values_capacity - values_used < bytes) {
    // Never more than two blocks' bytes: the block before this row stayed
    // under one, and the row is no longer than one.
    size_t wanted = values_capacity ? values_capacity * 2 : kBlockBytes + 4096;
    if (wanted < values_used + bytes) wanted = values_used + bytes;
    char* bigger = static_cast<char*>(std::realloc(values, wanted));
    if (!bigger) return false;
    values = bigger;
    values_capacity = wanted;
  }
  const size_t first = static_cast<size_t>(rows) * static_cast<size_t>(columns);
  size_t* at = value_at.data() + first;
  for (int i = 0; i < columns; i++) {
    const size_t n = d.value_length[i] > 0 ? static_cast<size_t>(d.value_length[i]) : 0;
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
  text_bound += row_text;
  rows++;
  return true;
}

// Each row is shown to the body as a descriptor of its own whose buffers
// are the block's copies; a body reads a value only up to its length.
void RowBlock::show_row(int r, SelectDescriptor& row) const {
  const size_t first = static_cast<size_t>(r) * static_cast<size_t>(columns);
  for (int i = 0; i < columns; i++) row.V[i] = values + value_at[first + static_cast<size_t>(i)];
  row.L = const_cast<int32_t*>(buffer_length.data() + first);
  row.value_length = const_cast<int32_t*>(value_length.data() + first);
  row.full_date = const_cast<int32_t*>(full_date.data() + first);
  row.value_cut = const_cast<uint8_t*>(value_cut.data() + first);
}

bool RowBlock::write_row(int r, RowBody body, const SelectDescriptor& shape, OutputFile& out) const {
  std::array<char*, MAX_SELECT_COLUMNS> buffers;
  SelectDescriptor row = shape;
  row.V = buffers.data();
  show_row(r, row);
  return body(out, row);
}

void RowBlock::format(RowBody body, const SelectDescriptor& shape) {
  if (!text.in_memory) output_open_memory(text);
  text.used = 0;
  text.failed = false;
  row_end.clear();
  altered.clear();
  try {
    row_end.reserve(static_cast<size_t>(rows));
    altered.reserve(static_cast<size_t>(rows));
  } catch (const std::bad_alloc&) {
    text.failed = true;
    return;
  }
  std::array<char*, MAX_SELECT_COLUMNS> buffers;
  SelectDescriptor row = shape;
  row.V = buffers.data();
  for (int r = 0; r < rows && !text.failed; r++) {
    show_row(r, row);
    altered.push_back(body(text, row));
    row_end.push_back(text.used);
  }
}

FormatWorkers::FormatWorkers(RowBody body, const SelectDescriptor& shape, int threads, int blocks)
    : body_(body), shape_(shape) {
  // Without memory for the ring no worker starts, and the rows are written
  // as one core writes them.
  try {
    formatted_.assign(static_cast<size_t>(blocks), -1);
    for (int k = 0; k < blocks; k++) ring_.push_back(std::make_unique<RowBlock>());
    threads_.reserve(static_cast<size_t>(threads));
  } catch (const std::bad_alloc&) {
    return;
  }
  for (int k = 0; k < threads; k++) {
    std::thread worker;
    if (!start_helper_thread(worker, [this] { work(); })) break;
    threads_.push_back(std::move(worker));
  }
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
    if (stopping_) return;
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
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}
