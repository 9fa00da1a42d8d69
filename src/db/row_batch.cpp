/*
 * Keeps a batch's rows in one growing byte arena, with a value table that refers to it by offset,
 * so the arena may move as it grows. Filling repeats a cycle: add a row, reserve room for its
 * values, then keep or drop it, until the batch is full. Clearing keeps a modest arena for reuse.
 */
#include "db/row_batch.h"

#include <cstdlib>
#include <utility>

RowBatch::~RowBatch() { std::free(arena_); }

void RowBatch::swap(RowBatch& other) noexcept {
  std::swap(shape_, other.shape_);
  std::swap(columns_, other.columns_);
  std::swap(text_per_row_, other.text_per_row_);
  std::swap(arena_, other.arena_);
  std::swap(used_, other.used_);
  std::swap(row_start_, other.row_start_);
  std::swap(capacity_, other.capacity_);
  std::swap(rows_, other.rows_);
  values_.swap(other.values_);
  row_cut_.swap(other.row_cut_);
  lent_.swap(other.lent_);
  std::swap(lent_bytes_, other.lent_bytes_);
  std::swap(end, other.end);
  std::swap(failure, other.failure);
}

void RowBatch::start(const RowShape* shape, size_t text_per_row) {
  shape_ = shape;
  columns_ = shape ? static_cast<size_t>(shape->columns()) : 0;
  text_per_row_ = text_per_row;
  clear();
}

void RowBatch::clear() {
  if (capacity_ > kLargeBatchBytes) release_large();
  used_ = 0;
  rows_ = 0;
  values_.clear();
  row_cut_.clear();
  lent_.clear();
  lent_bytes_ = 0;
  end = BatchEnd::FULL;
  status_reset(failure);
}

// Offsets in values_ outlive the arena they point into, so the values must not be read after this
// until the batch is refilled.
void RowBatch::release_large() {
  if (capacity_ <= kLargeBatchBytes) return;
  std::free(arena_);
  arena_ = nullptr;
  capacity_ = used_ = 0;
}

bool RowBatch::full() const {
  // The backend's next read takes back what it lent.
  if (!lent_.empty()) return true;
  if (rows_ >= kBatchRows || used_ >= kBatchBytes || values_.size() >= kBatchValues) return true;
  // At 600 bytes a row, 873 rows make 523800 and go on; the 874th makes 524400, past 524288, and
  // ends the batch.
  return text_per_row_ > 0 && static_cast<size_t>(rows_) * text_per_row_ >= kBatchTextBytes;
}

bool RowBatch::large() const {
  return used_ + lent_bytes_ > kLargeBatchBytes || static_cast<size_t>(rows_) * text_per_row_ > kLargeBatchBytes;
}

bool RowBatch::reserve(size_t n) {
  if (n <= capacity_ - used_) return true;
  size_t wanted = capacity_ ? capacity_ * 2 : kBatchBytes + 64 * 1024;
  if (wanted < used_ + n) wanted = used_ + n;
  // A failed realloc leaves the old block alone, so arena_ changes only on success and earlier
  // values survive.
  char* bigger = static_cast<char*>(std::realloc(arena_, wanted));
  if (!bigger && wanted > used_ + n) {
    // Room for this value alone, if not for the next ones too.
    wanted = used_ + n;
    bigger = static_cast<char*>(std::realloc(arena_, wanted));
  }
  if (!bigger) return false;
  arena_ = bigger;
  capacity_ = wanted;
  return true;
}

BatchValue* RowBatch::add_row() {
  row_start_ = used_;
  // Resized before rows_ is counted, so a throw here adds no row.
  values_.resize(values_.size() + columns_);
  rows_++;
  return values_.data() + values_.size() - columns_;
}

void RowBatch::drop_row() {
  values_.resize(values_.size() - columns_);
  rows_--;
  used_ = row_start_;
  // A lent value ends the batch with its row, so whatever was lent is the
  // dropped row's.
  lent_.clear();
  lent_bytes_ = 0;
  if (row_cut_.size() > static_cast<size_t>(rows_)) row_cut_.resize(static_cast<size_t>(rows_));
}
