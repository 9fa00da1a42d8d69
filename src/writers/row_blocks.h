// Blocks of fetched rows formatted into bytes by worker threads while the
// fetch goes on.  Each block has one owner at a time: the fetching thread
// while it copies rows into it, one worker while it formats them, the
// fetching thread again while it writes them out in the order they came.
// The number of blocks in flight is fixed, so memory stays bounded by the
// ring, not by the table.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "db/descriptor.h"
#include "writers/fetch_loop.h"
#include "writers/output_file.h"

// A block ends at this many rows, or earlier once its values take
// kBlockBytes (a block holds at least one row, however long).
inline constexpr int kBlockRows = 1000;
inline constexpr size_t kBlockBytes = 256 * 1024;

struct RowBlock {
  RowBlock() = default;
  RowBlock(const RowBlock&) = delete;
  RowBlock& operator=(const RowBlock&) = delete;
  ~RowBlock();

  void clear(int columns);
  // Copies the row the descriptor holds: each value's own bytes (not the
  // fill behind them) and what FETCH said of it.
  void add_row(const SelectDescriptor& d, bool fetched_cut);
  bool full() const { return rows == kBlockRows || values_used >= kBlockBytes; }
  // Formats every row with body into text, one row after another.
  void format(RowBody body, const SelectDescriptor& shape);

  int rows = 0;
  int columns = 0;
  char* values = nullptr;  // each value's bytes followed by a zero byte
  size_t values_used = 0;
  size_t values_capacity = 0;
  std::vector<size_t> value_at;  // rows x columns, as are the four below
  std::vector<int32_t> buffer_length;
  std::vector<int32_t> value_length;
  std::vector<int32_t> full_date;
  std::vector<uint8_t> value_cut;
  std::vector<uint8_t> fetched_cut;  // per row: FETCH returned 1406

  // The result of format: the rows' bytes, where each row ends, and which
  // rows a body could not write as they were fetched.
  OutputFile text;
  std::vector<size_t> row_end;
  std::vector<uint8_t> altered;
};

class FormatWorkers {
 public:
  // Starts `threads` workers with every signal blocked, so that signals
  // stay with the thread that handles them.  `shape` is the select
  // descriptor; what of it does not change from row to row (the fetch
  // types) is taken now.
  FormatWorkers(RowBody body, const SelectDescriptor& shape, int threads, int blocks);
  ~FormatWorkers() { stop(); }

  int block_count() const { return static_cast<int>(ring_.size()); }
  RowBlock& block(int64_t index) { return *ring_[static_cast<size_t>(index % block_count())]; }
  // Hands block `index` (the next in order) to the workers.
  void submit(int64_t index);
  // Waits until block `index` is formatted; true when it already is.
  void wait_formatted(int64_t index);
  bool is_formatted(int64_t index);
  // Lets every worker finish its block and joins them; after this no
  // thread but the caller's runs, whatever path ends the run.
  void stop();

 private:
  void work();

  RowBody body_;
  const SelectDescriptor shape_;
  std::vector<std::unique_ptr<RowBlock>> ring_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable block_done_;
  int64_t submitted_ = 0;  // blocks handed over so far
  int64_t taken_ = 0;      // blocks a worker has begun
  std::vector<int64_t> formatted_;  // per ring slot: the index last formatted there, -1 before
  bool stopping_ = false;
};
