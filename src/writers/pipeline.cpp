#include "writers/pipeline.h"

#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "db/select_list.h"
#include "db/statements.h"
#include "db/status_area.h"
#include "db/value_text.h"
#include "run/fatal_signals.h"
#include "run/run_settings.h"
#include "run/report_error.h"
#include "writers/output_file.h"

void report_write_error() {
  signal_error(SOURCE_PROGRAM, SEVERITY_ERROR, "Error writing output file %s.", run_settings.file_name);
  __builtin_unreachable();
}

// "%6ld rows processed\n", written without printf: it comes every ten rows.
static void print_count(int64_t rows) {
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
  ~Slot() { std::free(text.buffer); }

  RowBatch batch;
  bool by_writer = false;  // formatted straight into the file
  // A worker's text of the batch, where each row ends, and which rows a
  // body could not write as they were fetched; text.failed: no memory
  // for it, or formatting threw, so the writer formats the batch itself.
  OutputFile text;
  std::vector<size_t> row_end;
  std::vector<uint8_t> altered;
};

void format_into_memory(RowBody body, Slot& slot) {
  if (!slot.text.in_memory) output_open_memory(slot.text);
  slot.text.used = 0;
  slot.text.failed = false;
  slot.row_end.clear();
  slot.altered.clear();
  for (int r = 0; r < slot.batch.rows() && !slot.text.failed; r++) {
    slot.altered.push_back(body(slot.text, slot.batch, r));
    slot.row_end.push_back(slot.text.used);
  }
}

// The worker threads, owned by the scope that makes them: whatever ends
// the loop, they are stopped and joined before the run goes on.
class Workers {
 public:
  Workers(RowBody body, std::vector<Slot>& slots, int wanted) : body_(body), slots_(slots) {
    formatted_.assign(slots.size(), -1);
    const HelperThreadSignals signals;
    for (int k = 0; k < wanted; k++) {
      try {
        threads_.emplace_back([this] { work(); });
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
  size_t slot_of(int64_t index) const { return static_cast<size_t>(index % static_cast<int64_t>(slots_.size())); }
  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      work_ready_.wait(lock, [&] { return stopping_ || taken_ < submitted_; });
      if (stopping_) return;
      const int64_t index = taken_++;
      lock.unlock();
      Slot& slot = slots_[slot_of(index)];
      try {
        format_into_memory(body_, slot);
      } catch (const std::exception&) {
        // Past this thread's body it would end the process.  The writer
        // formats the batch as with no workers: the same bytes, and a fault
        // of the body itself comes again there, as on one core.
        slot.text.failed = true;
      }
      lock.lock();
      formatted_[slot_of(index)] = index;
      block_done_.notify_all();
    }
  }

  RowBody body_;
  std::vector<Slot>& slots_;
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
  Pipeline(RowBody body, size_t text_per_row, int64_t most_rows, OutputFile& out, LoopResult& tally)
      : body_(body), text_per_row_(text_per_row), most_rows_(most_rows), out_(out), tally_(tally) {}

  LoopEnd run(const ThreadPlan& plan) {
    // Enough batches that every worker has one while the writer writes
    // and the next is fetched.
    std::vector<Slot> slots(static_cast<size_t>(plan.workers > 0 ? 2 * plan.workers + 2 : 1));
    Workers workers(body_, slots, plan.workers);
    const int64_t ring = static_cast<int64_t>(slots.size());
    int64_t filled = 0;
    int64_t written = 0;
    LoopEnd outcome = LoopEnd::ROWS_DONE;
    const auto write_next = [&] {
      Slot& slot = slots[static_cast<size_t>(written % ring)];
      if (!slot.by_writer) workers.wait_formatted(written);
      written++;
      outcome = write(slot);
      return outcome == LoopEnd::ROWS_DONE;
    };
    for (;;) {
      if (filled - written == ring && !write_next()) return outcome;
      // Rows already read are written before a fetch that would wait on
      // the reading: a database gone quiet must not hold them back, nor
      // the failure of their write.
      while (written < filled && !db_rows_ready())
        if (!write_next()) return outcome;
      Slot& slot = slots[static_cast<size_t>(filled % ring)];
      db_fetch_rows(*select_descriptor, text_per_row_, slot.batch);
      const int32_t status = status_area.status_code;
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
      while (written < filled && (slots[static_cast<size_t>(written % ring)].by_writer || workers.formatted(written)))
        if (!write_next()) return outcome;
      if (status != STATUS_OK) break;
    }
    while (written < filled)
      if (!write_next()) return outcome;
    return status_area.status_code == STATUS_NO_MORE_ROWS ? LoopEnd::ROWS_DONE : LoopEnd::FETCH_FAILED;
  }

 private:
  // Each row in turn, with its count line and checks: the worker's text
  // of it, or the row formatted here.
  LoopEnd write(Slot& slot) {
    OutputFile& out = out_;
    const RowBatch& batch = slot.batch;
    const bool formatted = !slot.by_writer && !slot.text.failed;
    size_t start = 0;
    for (int r = 0; r < batch.rows(); r++) {
      if (++tally_.rows % 10 == 0) print_count(tally_.rows);
      if (tally_.rows > most_rows_) return LoopEnd::PAST_MOST_ROWS;
      bool altered;
      if (formatted) {
        const size_t end = slot.row_end[static_cast<size_t>(r)];
        output_write(out, slot.text.buffer + start, end - start);
        start = end;
        altered = slot.altered[static_cast<size_t>(r)] != 0;
      } else {
        altered = body_(out, batch, r);
      }
      if (batch.row_cut(r) || altered) tally_.rows_cut++;
      if (out.failed) return LoopEnd::WRITE_FAILED;
    }
    slot.batch.release_large();
    if (slot.text.capacity > RowBatch::kLargeBatchBytes) {
      std::free(slot.text.buffer);
      slot.text = OutputFile{};
    }
    return LoopEnd::ROWS_DONE;
  }

  RowBody body_;
  size_t text_per_row_;
  int64_t most_rows_;
  OutputFile& out_;
  LoopResult& tally_;
};

}  // namespace

LoopResult run_pipeline(RowBody body, size_t text_per_row, int64_t most_rows, const ThreadPlan& plan,
                        OutputFile& out) {
  LoopResult result;
  result.end = Pipeline(body, text_per_row, most_rows, out, result).run(plan);
  return result;
}

int64_t run_fetch_loop(RowBody body, size_t text_per_row, int64_t most_rows, const char* past_most_rows) {
  const LoopResult tally = run_pipeline(body, text_per_row, most_rows, run_settings.threads, *run_settings.output_file);
  switch (tally.end) {
    case LoopEnd::WRITE_FAILED:
      report_write_error();
    case LoopEnd::PAST_MOST_ROWS:
      signal_error(SOURCE_PROGRAM, SEVERITY_ERROR, "%s", past_most_rows);
      break;
    case LoopEnd::FETCH_FAILED:
      signal_error(SOURCE_DATABASE, SEVERITY_SEVERE, "Error fetching data");
      break;
    case LoopEnd::ROWS_DONE:
      break;
  }
  print_count(tally.rows);
  if (tally.rows_cut > 0)
    std::printf("Warning: %" PRId64 " rows had values cut to their column width\n", tally.rows_cut);
  return tally.rows;
}
