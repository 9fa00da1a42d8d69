// Blocks of fetched rows formatted into bytes by worker threads while the
// fetch goes on.  Each block has one owner at a time: the fetching thread
// while it copies rows into it, one worker while it formats them, the
// fetching thread again while it writes them out in the order they came.
// The number of blocks in flight is fixed and each is bounded by its values'
// bytes and by the most its text can take, so memory stays bounded by the
// ring, not by the table; a row too long for a block is written by the
// fetching thread itself, as one core writes it, once the blocks before it
// are out.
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

// A block ends at this many rows, at kBlockValues values (a wide table has
// fewer rows a block), or earlier once its values or the most their text
// can take come to kBlockBytes.
inline constexpr int kBlockRows = 1000;
inline constexpr int kBlockValues = 16 * 1024;
inline constexpr size_t kBlockBytes = 256 * 1024;

struct RowBlock {
  RowBlock() = default;
  RowBlock(const RowBlock&) = delete;
  RowBlock& operator=(const RowBlock&) = delete;
  ~RowBlock();

  // False when there is no memory for the block: it then takes no row.
  [[nodiscard]] bool clear(int columns);
  // Copies the row the descriptor holds: each value's own bytes (not the
  // fill behind them) and what FETCH said of it; row_width is what the row
  // body writes for any row whatever its values.  False, with nothing
  // added, when the row does not fit: the block is full, the row or the
  // most its text can take is longer than a block, or its bytes cannot be
  // had.
  [[nodiscard]] bool add_row(const SelectDescriptor& d, bool fetched_cut, size_t row_width);
  bool full() const { return rows == row_limit || values_used >= kBlockBytes || text_bound >= kBlockBytes; }
  // Formats every row with body into text, one row after another.  Where
  // the text cannot be had (no memory) it sets text.failed, and the rows
  // are left to write_row.
  void format(RowBody body, const SelectDescriptor& shape);
  // Formats row r with body into out; the result of the body.
  bool write_row(int r, RowBody body, const SelectDescriptor& shape, OutputFile& out) const;
  // Points row (V included) at row r of the block.
  void show_row(int r, SelectDescriptor& row) const;

  int rows = 0;
  int columns = 0;
  int row_limit = 0;
  size_t text_bound = 0;  // the most the rows' text can take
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
  // rows a body could not write as they were fetched.  text.failed: format
  // found no memory for them.
  OutputFile text;
  std::vector<size_t> row_end;
  std::vector<uint8_t> altered;
};

class FormatWorkers {
 public:
  // Starts up to `threads` workers, as many as the system lets it start,
  // with signals left to the thread that handles them.  `shape` is the
  // select descriptor; what of it does not change from row to row (the
  // fetch types) is taken now.
  FormatWorkers(RowBody body, const SelectDescriptor& shape, int threads, int blocks);
  ~FormatWorkers() { stop(); }

  // The workers running; 0 when not one could be started.
  int threads() const { return static_cast<int>(threads_.size()); }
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
