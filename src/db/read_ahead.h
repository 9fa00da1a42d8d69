// Rows read ahead by a thread of their own: a backend's reading function
// runs there and says each row's values to a RowRecorder, into a bounded
// ring of row blocks; FETCH replays one recorded row at a time into the
// RowDelivery, so the program still gets exactly one row per FETCH, with
// the same values and the same status.  Memory is bounded by the ring.
//
// The reading thread is the only one that touches the database connection
// while it runs; the backend stops it before anything else uses the
// connection (close, rollback, commit, the end of the run).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "db/row_delivery.h"
#include "db/status_area.h"

// What a reading function says of each value: the calls a backend makes
// on RowDelivery, kept to be made again on the fetching thread.
class RowRecorder {
 public:
  void null(int i) { add(Op::NULL_VALUE, i); }
  void integer(int i, int64_t value) { add(Op::INTEGER, i).number = value; }
  void real(int i, double value) { add(Op::REAL, i).real = value; }
  // Read on the fetching side, where the column's kind of float is known.
  void real_text(int i, const char* value, size_t n) { add_bytes(Op::REAL_TEXT, i, value, n); }
  void text(int i, const char* value, size_t n) { add_bytes(Op::TEXT, i, value, n); }
  void bytes(int i, const void* value, size_t n) { add_bytes(Op::BYTES, i, value, n); }
  void hex_digits(int i, const char* digits, size_t n) { add_bytes(Op::HEX_DIGITS, i, digits, n); }
  void date_text(int i, const char* text, size_t n) { add_bytes(Op::DATE_TEXT, i, text, n); }
  void date(int i, int year, int month, int day) {
    add(Op::DATE, i).number = (static_cast<int64_t>(year) * 100 + month) * 100 + day;
  }
  void not_a_date(int i) { add(Op::NOT_A_DATE, i); }
  void cut(int i) { add(Op::CUT, i); }

 private:
  friend class ReadAhead;
  enum class Op : uint8_t { NULL_VALUE, INTEGER, REAL, REAL_TEXT, TEXT, BYTES, HEX_DIGITS, DATE_TEXT, DATE, NOT_A_DATE, CUT };
  struct Call {
    Op op;
    int column;
    union {
      int64_t number;
      double real;
      size_t at;  // TEXT, BYTES: offset of the bytes in the block
    };
    size_t length = 0;
  };
  Call& add(Op op, int column) {
    calls_->push_back(Call{op, column, {0}, 0});
    return calls_->back();
  }
  void add_bytes(Op op, int column, const void* value, size_t n);

  std::vector<Call>* calls_ = nullptr;
  std::vector<char>* bytes_ = nullptr;
};

class ReadAhead {
 public:
  // PART_END: the reading has come to the end of one part of the rows
  // (one range of a table read in several); more parts may follow.
  enum class Read { ROW, PART_END, END, FAILED };
  // Reads one row into the recorder; on FAILED it has set the status.
  using ReadRow = std::function<Read(RowRecorder&, StatusArea&)>;

  ReadAhead() = default;
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead() { stop(); }

  bool running() const { return thread_.joinable(); }
  // Starts the reading thread with every signal blocked.
  void start(ReadRow read_row);
  // The next row, or 1403 after the last, or the failure the reading met,
  // at the row where it met it.  False, with nothing delivered, where a
  // part ended: the caller takes the next part from elsewhere and comes
  // back for the one after.
  bool fetch(RowDelivery& row, StatusArea& status);
  // Tells the reading thread to stop and returns at once.  Where it has not
  // come to the end of its rows it may be waiting on the database, so
  // `cancel` is called to free it (a thread-safe cancel of its query); a
  // caller ending several readers interrupts them all before joining any.
  void interrupt(const std::function<void()>& cancel);
  // Ends the reading thread and drops what it read; the connection is the
  // caller's again.  Joins without cancelling: a reader not interrupted
  // first may wait for the database before it sees the stop.
  void stop();

 private:
  struct Block {
    std::vector<RowRecorder::Call> calls;
    std::vector<char> bytes;
    std::vector<size_t> row_end;  // calls of each row end here
    std::vector<bool> part_end;   // per row: no row, the end of a part
    Read end = Read::ROW;         // END or FAILED: nothing follows this block
    StatusArea failure;
  };
  void read(ReadRow read_row);

  static constexpr int kBlocks = 4;
  static constexpr size_t kBlockRows = 1000;
  static constexpr size_t kBlockBytes = 256 * 1024;

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Block blocks_[kBlocks];
  int64_t produced_ = 0;  // blocks the reader has filled
  int64_t consumed_ = 0;  // blocks the fetching side has given back
  // Also looked at between rows, so that a stop need not wait for a block.
  std::atomic<bool> stopping_ = false;
  bool finished_ = false;  // the reader has handed over its last block
  // The fetching side's place: the block it reads from and its next row.
  bool holding_ = false;
  size_t next_row_ = 0;
  bool ended_ = false;
  Read end_ = Read::ROW;
  StatusArea failure_;
};

// How many threads the process may run on: its CPU affinity.
int usable_cores();
