#include "writers/pipeline.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "db/status_area.h"
#include "db/value_text.h"
#include "writers/output_file.h"

// Written without printf: it comes every ten rows.
void print_row_count(int64_t rows) {
  static const char kTail[] = " rows processed\n";
  char line[32 + sizeof kTail];
  char digits[24];
  const size_t n = format_int64(digits, rows);
  size_t at = 0;
  for (size_t pad = n; pad < 6; pad++) line[at++] = ' ';
  std::memcpy(line + at, digits, n);
  at += n;
  std::memcpy(line + at, kTail, sizeof kTail - 1);
  std::fwrite(line, 1, at + sizeof kTail - 1, stdout);
}

namespace {

// A batch on its way: fetched into, formatted (by a worker, or by the
// writing thread when it is large or no worker has it), written out.
struct Slot {
  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  RowBatch batch;
  bool by_writer = false;  // formatted straight into the file
  // A worker's text of the batch, where each row ends, and which rows a
  // body could not write as they were fetched; text.failed(): no memory
  // for it, or formatting threw, so the writer formats the batch itself.
  MemoryText text;
  std::vector<size_t> row_end;
  std::vector<uint8_t> altered;
};

void format_into_memory(const RowFormat& format, Slot& slot) {
  slot.text.clear();
  slot.row_end.clear();
  slot.altered.clear();
  for (int r = 0; r < slot.batch.rows() && !slot.text.failed(); r++) {
    slot.altered.push_back(format.body(format.layout, slot.text.file(), slot.batch, r));
    slot.row_end.push_back(slot.text.size());
  }
}

// The ring of slots and the worker threads that format into them, owned
// together: whatever ends the loop, the threads are stopped and joined
// before any slot goes.
class Workers {
 public:
  Workers(const RowFormat& format, const Formatters& wanted)
      // Enough batches that every worker has one while the writer writes
      // and the next is fetched.
      : format_(format), slots_(static_cast<size_t>(wanted.count > 0 ? 2 * wanted.count + 2 : 1)) {
    formatted_.assign(slots_.size(), -1);
    for (int k = 0; k < wanted.count; k++) {
      try {
        threads_.push_back(start_thread(wanted.start, [this] { work(); }));
      } catch (const std::system_error&) {
        break;  // fewer workers, or none: the writer formats then
      }
    }
  }
  ~Workers() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  int count() const { return static_cast<int>(threads_.size()); }
  int64_t ring() const { return static_cast<int64_t>(slots_.size()); }
  // The slot of batch `index`: batch index and index + ring() share one.
  Slot& slot(int64_t index) { return slots_[slot_of(index)]; }
  // Hands batch `index`, the next in order, to the workers.
  void submit(int64_t index) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      submitted_ = index + 1;
    }
    work_ready_.notify_one();
  }
  bool formatted(int64_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    return formatted_[slot_of(index)] == index;
  }
  void wait_formatted(int64_t index) {
    std::unique_lock<std::mutex> lock(mutex_);
    block_done_.wait(lock, [&] { return formatted_[slot_of(index)] == index; });
  }

 private:
  size_t slot_of(int64_t index) const { return static_cast<size_t>(index % ring()); }
  // Batches are taken in the order they were submitted; each is the only
  // one in its slot until the writer has written it.
  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      work_ready_.wait(lock, [&] { return stopping_ || taken_ < submitted_; });
      if (stopping_) return;
      const int64_t index = taken_++;
      lock.unlock();
      Slot& slot = slots_[slot_of(index)];
      try {
        format_into_memory(format_, slot);
      } catch (const std::exception&) {
        // Past this thread's body it would end the process.  The writer
        // formats the batch as with no workers: the same bytes, and a fault
        // of the body itself comes again there, as on one core.
        slot.text.set_failed();
      }
      lock.lock();
      formatted_[slot_of(index)] = index;
      block_done_.notify_all();
    }
  }

  const RowFormat& format_;
  std::vector<Slot> slots_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable block_done_;
  int64_t submitted_ = 0;  // batches handed over so far
  int64_t taken_ = 0;      // batches a worker has begun
  std::vector<int64_t> formatted_;  // per slot: the batch last formatted there, -1 before
  bool stopping_ = false;
};

class Pipeline {
 public:
  Pipeline(const RowFormat& format, BatchSource& rows, OutputFile& out, LoopResult& tally)
      : format_(format), rows_(rows), out_(out), tally_(tally) {}

  // Batches are numbered as they are fetched: `filled` fetched with rows,
  // `written` written, written <= filled <= written + ring.  Rows stay in
  // order because batches are written strictly by number, each once its
  // own formatting is done, whichever worker did it.  Memory is bounded by
  // the ring: no batch is fetched while every slot holds one not yet
  // written, and a large batch is written before the next fetch.
  LoopEnd run(const Formatters& wanted) {
    Workers workers(format_, wanted);
    const int64_t ring = workers.ring();
    int64_t filled = 0;
    int64_t written = 0;
    LoopEnd outcome = LoopEnd::ROWS_DONE;
    const auto write_next = [&] {
      Slot& slot = workers.slot(written);
      if (!slot.by_writer) workers.wait_formatted(written);
      written++;
      outcome = write(slot);
      return outcome == LoopEnd::ROWS_DONE;
    };
    int32_t status = STATUS_OK;
    for (;;) {
      if (filled - written == ring && !write_next()) return outcome;
      // Rows already read are written before a fetch that would wait on
      // the reading: a database gone quiet must not hold them back, nor
      // the failure of their write.
      while (written < filled && !rows_.ready())
        if (!write_next()) return outcome;
      Slot& slot = workers.slot(filled);
      status = rows_.fetch(format_.text_per_row, slot.batch);
      if (slot.batch.rows() > 0) {
        // A large batch is formatted straight into the file, the ones
        // before it first, so no second copy of it is ever made.
        slot.by_writer = workers.count() == 0 || slot.batch.large();
        if (slot.by_writer) {
          filled++;
          while (written < filled)
            if (!write_next()) return outcome;
        } else {
          workers.submit(filled++);
        }
      }
      while (written < filled && (workers.slot(written).by_writer || workers.formatted(written)))
        if (!write_next()) return outcome;
      if (status != STATUS_OK) break;
    }
    while (written < filled)
      if (!write_next()) return outcome;
    return status == STATUS_NO_MORE_ROWS ? LoopEnd::ROWS_DONE : LoopEnd::FETCH_FAILED;
  }

 private:
  // Each row in turn, with its count line and checks: the worker's text
  // of it, or the row formatted here.
  LoopEnd write(Slot& slot) {
    OutputFile& out = out_;
    const RowBatch& batch = slot.batch;
    const bool formatted = !slot.by_writer && !slot.text.failed();
    size_t start = 0;
    for (int r = 0; r < batch.rows(); r++) {
      if (++tally_.rows % 10 == 0) print_row_count(tally_.rows);
      if (tally_.rows > format_.most_rows) return LoopEnd::PAST_MOST_ROWS;
      bool altered;
      if (formatted) {
        const size_t end = slot.row_end[static_cast<size_t>(r)];
        output_write(out, slot.text.data() + start, end - start);
        start = end;
        altered = slot.altered[static_cast<size_t>(r)] != 0;
      } else {
        altered = format_.body(format_.layout, out, batch, r);
      }
      if (batch.row_cut(r) || altered) tally_.rows_cut++;
      if (out.failed) return LoopEnd::WRITE_FAILED;
    }
    slot.batch.release_large();
    if (slot.text.capacity() > RowBatch::kLargeBatchBytes) slot.text.release();
    return LoopEnd::ROWS_DONE;
  }

  const RowFormat& format_;
  BatchSource& rows_;
  OutputFile& out_;
  LoopResult& tally_;
};

}  // namespace

LoopResult run_pipeline(const RowFormat& format, BatchSource& rows, const Formatters& workers, OutputFile& out) {
  LoopResult result;
  result.end = Pipeline(format, rows, out, result).run(workers);
  return result;
}
