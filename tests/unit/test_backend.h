// A backend with no database behind it, for what no real database does on
// demand: a failure at row k, a read that stalls until it is cancelled, a
// table read in parts.  Row k is (k, "value k" or a long value, a date).
#pragma once

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/backend.h"

struct TestTable {
  int64_t rows = 0;
  int64_t fail_at = -1;   // this row fails to read
  int64_t stall_at = -1;  // reading this row waits for a cancel, then fails
  // Reading this row throws after its first value: an allocation that
  // fails, or another fault of the code that reads it.
  int64_t bad_alloc_at = -1;
  int64_t length_error_at = -1;
  // Rows whose text is this many bytes long.
  std::vector<int64_t> long_rows;
  size_t long_bytes = 0;
  // Parts the rows may be read in, each range this many rows.
  int parts = 1;
  int64_t range_rows = 100;
  // The widths are measured by reading the rows into a local file; TEXT
  // then declares no size.
  bool spool = false;
};

class TestBackend final : public Backend {
 public:
  explicit TestBackend(TestTable table) : table_(std::move(table)) {}

  void prepare(std::string_view, StatusArea&) override {}
  void open(StatusArea&) override { next_ = 0; }
  void describe(std::vector<ColumnDescription>& columns, int, int& count, StatusArea&) override {
    columns.assign(3, ColumnDescription{});
    columns[0].name = "ID", columns[0].kind = KIND_NUMBER, columns[0].precision = 10, columns[0].bounded = true;
    columns[1].name = "TEXT";
    columns[1].declared_size = table_.spool ? -1 : static_cast<int32_t>(table_.long_bytes > 20 ? table_.long_bytes : 20);
    columns[2].name = "DAY", columns[2].kind = KIND_DATE;
    count = 3;
  }
  // TEXT's, when it is wanted: what the database's own pass would find.
  void longest_values(const std::vector<bool>& wanted, std::vector<int64_t>& longest, StatusArea&) override {
    if (wanted.size() < 2 || !wanted[1]) return;
    longest_passes_++;
    int64_t most = 0;
    const int64_t rows = table_.fail_at >= 0 && table_.fail_at < table_.rows ? table_.fail_at : table_.rows;
    for (int64_t k = 0; k < rows; k++) {
      const int64_t n = static_cast<int64_t>(("value " + std::to_string(k)).size());
      most = n > most ? n : most;
    }
    if (!table_.long_rows.empty() && static_cast<int64_t>(table_.long_bytes) > most)
      most = static_cast<int64_t>(table_.long_bytes);
    longest[1] = most;
  }
  bool measures_by_reading() const override { return table_.spool; }
  RowRead read_row(RowDelivery& row, StatusArea& status) override { return read(next_, row, status); }
  int start_reading(int most_parts, StatusArea&) override {
    parts_ = table_.parts < most_parts ? table_.parts : most_parts;
    if (parts_ < 2) return 1;
    next_in_part_.assign(static_cast<size_t>(parts_), 0);
    range_of_part_.resize(static_cast<size_t>(parts_));
    for (int k = 0; k < parts_; k++) range_of_part_[static_cast<size_t>(k)] = k;
    return parts_;
  }
  RowRead read_part(int part, RowDelivery& row, StatusArea& status) override {
    if (parts_ < 2) return read_row(row, status);
    const size_t k = static_cast<size_t>(part);
    const int64_t first = range_of_part_[k] * table_.range_rows;
    if (first >= table_.rows) return RowRead::NO_MORE;
    int64_t at = first + next_in_part_[k];
    if (next_in_part_[k] == table_.range_rows || at >= table_.rows) {
      range_of_part_[k] += parts_;
      next_in_part_[k] = 0;
      return RowRead::PART_END;
    }
    next_in_part_[k]++;
    return read(at, row, status);
  }
  void cancel_reading(int) override {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    cancels_++;
    changed_.notify_all();
  }
  void close(StatusArea&) override {}
  void commit_release(StatusArea&) override {}
  void rollback(StatusArea&) override {}

  int cancels() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancels_;
  }
  // Returns once a read waits at the stalled row.
  void wait_for_stall() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return stalled_; });
  }
  int parts_used() const { return parts_; }
  int longest_passes() const { return longest_passes_; }

 private:
  RowRead read(int64_t& k, RowDelivery& row, StatusArea& status) {
    if (k >= table_.rows) return RowRead::NO_MORE;
    if (k == table_.fail_at) {
      status_fail(status, -7, "row " + std::to_string(k) + " is unreadable");
      return RowRead::FAILED;
    }
    if (k == table_.stall_at) {
      std::unique_lock<std::mutex> lock(mutex_);
      stalled_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return cancelled_; });
      status_fail(status, -8, "cancelled");
      return RowRead::FAILED;
    }
    row.integer(0, k);
    if (k == table_.bad_alloc_at) throw std::bad_alloc();
    if (k == table_.length_error_at) throw std::length_error("row " + std::to_string(k) + " is too long");
    bool is_long = false;
    for (int64_t r : table_.long_rows) is_long |= r == k;
    if (is_long) {
      const std::string text(table_.long_bytes, static_cast<char>('a' + k % 26));
      row.text(1, text.data(), text.size());
    } else {
      const std::string text = "value " + std::to_string(k);
      row.text(1, text.data(), text.size());
    }
    row.date(2, 2000 + static_cast<int>(k % 50), 1 + static_cast<int>(k % 12), 1 + static_cast<int>(k % 28));
    k++;
    return RowRead::ROW;
  }

  TestTable table_;
  int64_t next_ = 0;
  int parts_ = 1;
  std::vector<int64_t> next_in_part_;
  std::vector<int64_t> range_of_part_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stalled_ = false;
  bool cancelled_ = false;
  int cancels_ = 0;
  int longest_passes_ = 0;
};
