// Rows read ahead by a thread of their own: a backend's reading function
// runs there and says each row's values to a RowRecorder, into a bounded
// ring of row blocks; FETCH replays one recorded row at a time into the
// RowDelivery, so the program still gets exactly one row per FETCH, with
// the same values and the same status.  Memory is bounded by the ring and
// by the bytes it holds; a row longer than a block is never kept (see
// RowRecorder).  Where the system has no thread to give, FETCH reads each
// row itself.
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
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "db/row_delivery.h"
#include "db/status_area.h"
#include "run/fatal_signals.h"

class ReadAhead;

// What a reading function says of each value: the calls a backend makes
// on RowDelivery, kept to be made again on the fetching thread.  A row whose
// values come to more than a block is not kept: once the rows before it are
// delivered, its calls are made on the fetching side's RowDelivery as they
// come, while that side waits, so no long value is ever copied; so is a row
// where the memory to keep it runs out.
class RowRecorder {
 public:
  void null(int i) { add(Call{Op::NULL_VALUE, i, {0}, 0}); }
  void integer(int i, int64_t value) { add(Call{Op::INTEGER, i, {value}, 0}); }
  void real(int i, double value) {
    Call call{Op::REAL, i, {0}, 0};
    call.real = value;
    add(call);
  }
  // Read on the fetching side, where the column's kind of float is known.
  void real_text(int i, const char* value, size_t n) { add_bytes(Op::REAL_TEXT, i, value, n); }
  void text(int i, const char* value, size_t n) { add_bytes(Op::TEXT, i, value, n); }
  void bytes(int i, const void* value, size_t n) { add_bytes(Op::BYTES, i, value, n); }
  void hex_digits(int i, const char* digits, size_t n) { add_bytes(Op::HEX_DIGITS, i, digits, n); }
  void date_text(int i, const char* text, size_t n) { add_bytes(Op::DATE_TEXT, i, text, n); }
  void date(int i, int year, int month, int day) {
    add(Call{Op::DATE, i, {(static_cast<int64_t>(year) * 100 + month) * 100 + day}, 0});
  }
  void not_a_date(int i) { add(Call{Op::NOT_A_DATE, i, {0}, 0}); }
  void cut(int i) { add(Call{Op::CUT, i, {0}, 0}); }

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
  void add(const Call& call) {
    if (!direct_) {
      try {
        calls_->push_back(call);
        return;
      } catch (const std::bad_alloc&) {
        hand_over();
      }
    }
    if (direct_) make(call, nullptr, *direct_);
  }
  void add_bytes(Op op, int column, const void* value, size_t n);
  void hand_over();
  // Makes call on row; bytes: the value's bytes, for the calls that have some.
  static void make(const Call& call, const char* bytes, RowDelivery& row);

  std::vector<Call>* calls_ = nullptr;
  std::vector<char>* bytes_ = nullptr;
  size_t row_bytes_ = 0;            // what the row being read has kept so far
  ReadAhead* owner_ = nullptr;      // the reading thread's, which may hand a row over
  RowDelivery* direct_ = nullptr;   // the fetching side's row, once this row is handed over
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

  bool running() const { return thread_.joinable() || reading_here_; }
  // Starts the reading thread with signals left to the thread that handles
  // them; without one, FETCH reads each row itself, as without a read-ahead.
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
    size_t size = 0;              // the bytes it holds
    bool published = false;       // given to the fetching side before it was full
  };
  friend class RowRecorder;
  void read();
  // Reads the next rows into block; true when nothing follows them.
  bool fill(Block& block, RowRecorder& recorder);
  void publish(Block& block);
  // On the reading thread, in the middle of a row: waits until the fetching
  // side has every row before it and waits for the next, then makes the
  // calls kept of the row on its RowDelivery and has the recorder make the
  // rest there.  Without that when the reading is stopped.
  void hand_over(RowRecorder& recorder);
  static void replay(const Block& block, size_t first, size_t last, RowDelivery& row);

  static constexpr int kBlocks = 4;
  static constexpr size_t kBlockRows = 1000;
  static constexpr size_t kBlockBytes = 256 * 1024;

  ReadRow read_row_;
  std::thread thread_;
  bool reading_here_ = false;  // no thread: fetch reads each row into its RowDelivery
  std::mutex mutex_;
  std::condition_variable changed_;
  Block blocks_[kBlocks];
  int64_t produced_ = 0;  // blocks the reader has filled
  int64_t consumed_ = 0;  // blocks the fetching side has given back
  size_t in_flight_ = 0;  // the bytes of the blocks between the two
  Block* filling_ = nullptr;          // the reading thread's block
  RowDelivery* waiting_row_ = nullptr;  // the fetching side waits to fill it
  // A row handed over: what the reading function returned for it.
  bool handed_ = false;
  Read handed_read_ = Read::ROW;
  StatusArea handed_failure_;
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

// How many threads the process may run on: its CPU affinity, and no more
// than an address-space limit leaves room for (helper threads then share
// one malloc arena).  Planned at the first call; a read-ahead started when
// the plan has fallen to one core reads on the fetching thread.
int usable_cores();

// Before the first row, once the row buffers are made: under an
// address-space limit, gives up the threads that would leave no room for
// the database library's copy of a row of row_bytes.
void leave_room_for_rows(size_t row_bytes);

// Starts body in thread with signals left to the thread that handles them;
// false, with nothing started, where the system has no thread or memory
// for it.
template <typename Body>
[[nodiscard]] bool start_helper_thread(std::thread& thread, Body&& body) {
  const HelperThreadSignals signals;
  try {
    thread = std::thread(std::forward<Body>(body));
    return true;
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  return false;
}
