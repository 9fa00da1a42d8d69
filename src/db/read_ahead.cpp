#include "db/read_ahead.h"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

void RowRecorder::add_bytes(Op op, int column, const void* value, size_t n) {
  const char* from = static_cast<const char*>(value);
  if (!direct_) {
    if (row_bytes_ + n > ReadAhead::kBlockBytes) hand_over();
  }
  if (!direct_) {
    const size_t calls_before = calls_->size();
    try {
      calls_->push_back(Call{op, column, {0}, n});
      calls_->back().at = bytes_->size();
      if (n) bytes_->insert(bytes_->end(), from, from + n);
      row_bytes_ += n;
      return;
    } catch (const std::bad_alloc&) {
      calls_->resize(calls_before);
      hand_over();
    }
  }
  if (direct_) make(Call{op, column, {0}, n}, from, *direct_);
}

void RowRecorder::hand_over() {
  if (owner_) owner_->hand_over(*this);
}

void RowRecorder::make(const Call& call, const char* bytes, RowDelivery& row) {
  const int i = call.column;
  switch (call.op) {
    case Op::NULL_VALUE:
      row.null(i);
      break;
    case Op::INTEGER:
      row.integer(i, call.number);
      break;
    case Op::REAL:
      row.real(i, call.real);
      break;
    case Op::REAL_TEXT:
      row.real_text(i, bytes, call.length);
      break;
    case Op::TEXT:
      row.text(i, bytes, call.length);
      break;
    case Op::BYTES:
      row.bytes(i, bytes, call.length);
      break;
    case Op::HEX_DIGITS:
      row.hex_digits(i, bytes, call.length);
      break;
    case Op::DATE_TEXT:
      row.date_text(i, bytes, call.length);
      break;
    case Op::DATE:
      row.date(i, static_cast<int>(call.number / 10000), static_cast<int>(call.number / 100 % 100),
               static_cast<int>(call.number % 100));
      break;
    case Op::NOT_A_DATE:
      row.not_a_date(i);
      break;
    case Op::CUT:
      row.cut(i);
      break;
  }
}

void ReadAhead::replay(const Block& block, size_t first, size_t last, RowDelivery& row) {
  for (size_t k = first; k < last; k++) {
    const RowRecorder::Call& call = block.calls[k];
    const bool has_bytes = call.op == RowRecorder::Op::REAL_TEXT || call.op == RowRecorder::Op::TEXT || call.op == RowRecorder::Op::BYTES ||
                           call.op == RowRecorder::Op::HEX_DIGITS || call.op == RowRecorder::Op::DATE_TEXT;
    RowRecorder::make(call, has_bytes ? block.bytes.data() + call.at : nullptr, row);
  }
}

void ReadAhead::start(ReadRow read_row) {
  stop();
  produced_ = consumed_ = 0;
  in_flight_ = 0;
  stopping_ = false;
  finished_ = false;
  holding_ = ended_ = false;
  handed_ = false;
  waiting_row_ = nullptr;
  next_row_ = 0;
  read_row_ = std::move(read_row);
  reading_here_ = usable_cores() < 2 || !start_helper_thread(thread_, [this] { read(); });
}

void ReadAhead::read() {
  RowRecorder recorder;
  recorder.owner_ = this;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] {
        return stopping_ || (produced_ - consumed_ < kBlocks && (produced_ == consumed_ || in_flight_ < kBlocks * kBlockBytes));
      });
      if (stopping_) return;
      filling_ = &blocks_[produced_ % kBlocks];
    }
    Block& block = *filling_;
    const bool last = fill(block, recorder);
    // A block handed over with the row after it is out already, and one
    // left with no row by that row has nothing to give.
    if (!block.published && (!block.row_end.empty() || block.end != Read::ROW)) publish(block);
    if (last || stopping_) return;
  }
}

void ReadAhead::publish(Block& block) {
  block.size = block.bytes.size() + block.calls.size() * sizeof(RowRecorder::Call);
  block.published = true;
  std::lock_guard<std::mutex> lock(mutex_);
  in_flight_ += block.size;
  produced_++;
  if (block.end != Read::ROW) finished_ = true;
  changed_.notify_all();
}

bool ReadAhead::fill(Block& block, RowRecorder& recorder) {
  block.calls.clear();
  block.bytes.clear();
  block.row_end.clear();
  block.part_end.clear();
  block.end = Read::ROW;
  block.published = false;
  recorder.calls_ = &block.calls;
  recorder.bytes_ = &block.bytes;
  while (block.row_end.size() < kBlockRows && block.bytes.size() + block.calls.size() * sizeof(RowRecorder::Call) < kBlockBytes &&
         !stopping_) {
    status_reset(block.failure);
    const size_t calls_before = block.calls.size();
    recorder.row_bytes_ = 0;
    const Read got = read_row_(recorder, block.failure);
    if (recorder.direct_) {
      // The row went straight to the fetching side, which goes on with it.
      recorder.direct_ = nullptr;
      block.calls.resize(calls_before);
      std::lock_guard<std::mutex> lock(mutex_);
      handed_ = true;
      handed_read_ = got;
      handed_failure_ = block.failure;
      if (got == Read::END || got == Read::FAILED) finished_ = true;
      changed_.notify_all();
      return got == Read::END || got == Read::FAILED;
    }
    if (got == Read::END || got == Read::FAILED) {
      block.calls.resize(calls_before);
      block.end = got;
      break;
    }
    block.row_end.push_back(block.calls.size());
    block.part_end.push_back(got == Read::PART_END);
  }
  return block.end != Read::ROW;
}

void ReadAhead::hand_over(RowRecorder& recorder) {
  Block& block = *filling_;
  const size_t row_start = block.row_end.empty() ? 0 : block.row_end.back();
  // The rows before this one go first.
  if (!block.row_end.empty() && !block.published) publish(block);
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return stopping_ || (consumed_ == produced_ && waiting_row_); });
  if (stopping_) return;
  RowDelivery& row = *waiting_row_;
  // The fetching side waits until handed_ is set: the row is this thread's.
  lock.unlock();
  replay(block, row_start, block.calls.size(), row);
  recorder.direct_ = &row;
}

bool ReadAhead::fetch(RowDelivery& row, StatusArea& status) {
  for (;;) {
    if (ended_) {
      if (end_ == Read::END) status.status_code = STATUS_NO_MORE_ROWS;
      else status = failure_;
      return true;
    }
    if (!holding_ && reading_here_) {
      RowRecorder recorder;
      recorder.direct_ = &row;
      StatusArea failure;
      status_reset(failure);
      const Read got = read_row_(recorder, failure);
      if (got == Read::ROW) return true;
      if (got == Read::PART_END) return false;
      ended_ = true;
      end_ = got;
      failure_ = failure;
      continue;
    }
    if (!holding_) {
      std::unique_lock<std::mutex> lock(mutex_);
      waiting_row_ = &row;
      changed_.notify_all();
      changed_.wait(lock, [&] { return produced_ > consumed_ || handed_; });
      waiting_row_ = nullptr;
      if (handed_) {
        // A row the reading thread made on row itself comes before any
        // block it read after it.
        handed_ = false;
        const Read got = handed_read_;
        if (got == Read::ROW) return true;
        if (got == Read::PART_END) return false;
        ended_ = true;
        end_ = got;
        failure_ = handed_failure_;
        continue;
      }
      holding_ = true;
      next_row_ = 0;
    }
    const Block& block = blocks_[consumed_ % kBlocks];
    if (next_row_ < block.row_end.size()) break;
    // The block is done with: the row after it, or the end it holds.
    if (block.end != Read::ROW) {
      ended_ = true;
      end_ = block.end;
      failure_ = block.failure;
      continue;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    in_flight_ -= block.size;
    consumed_++;
    holding_ = false;
    changed_.notify_all();
  }
  const Block& block = blocks_[consumed_ % kBlocks];
  if (block.part_end[next_row_]) {
    next_row_++;
    return false;
  }
  const size_t first = next_row_ ? block.row_end[next_row_ - 1] : 0;
  replay(block, first, block.row_end[next_row_++], row);
  return true;
}

void ReadAhead::interrupt(const std::function<void()>& cancel) {
  if (!thread_.joinable()) return;
  bool reading;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    reading = !finished_;
  }
  changed_.notify_all();
  if (reading && cancel) cancel();
}

void ReadAhead::stop() {
  reading_here_ = false;
  if (!thread_.joinable()) return;
  interrupt(nullptr);
  thread_.join();
}

namespace {

// What a helper thread needs beside its stack: the blocks it reads or
// formats, a session's buffers.
constexpr size_t kHelperBytes = 4u << 20;
// What the run keeps for itself under an address-space limit, beyond what
// it has mapped when the threads are planned: the buffers of the first rows.
constexpr size_t kOwnBytes = 16u << 20;

size_t mapped_bytes() {
  FILE* statm = std::fopen("/proc/self/statm", "re");
  if (!statm) return SIZE_MAX;
  unsigned long pages = 0;
  const bool read = std::fscanf(statm, "%lu", &pages) == 1;
  std::fclose(statm);
  return read ? pages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) : SIZE_MAX;
}

size_t thread_stack_bytes() {
  pthread_attr_t attr;
  size_t size = 8u << 20;
  if (pthread_getattr_default_np(&attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  return size + static_cast<size_t>(sysconf(_SC_PAGESIZE));  // and its guard page
}

// The cores an address-space limit leaves room for, beside what is mapped
// now and `kept` bytes more for the run itself; `cores` without a limit.
int fitting_cores(int cores, size_t kept) {
  rlimit limit;
  if (cores == 1 || getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return cores;
  const size_t mapped = mapped_bytes();
  const size_t limit_bytes = static_cast<size_t>(limit.rlim_cur);
  if (mapped >= limit_bytes || limit_bytes - mapped <= kOwnBytes + kept) return 1;
  const size_t helpers = (limit_bytes - mapped - kOwnBytes - kept) / (thread_stack_bytes() + kHelperBytes);
  return helpers < static_cast<size_t>(cores - 1) ? 1 + static_cast<int>(helpers) : cores;
}

int plan_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int cores = CPU_COUNT(&set) > 0 ? CPU_COUNT(&set) : 1;
  rlimit limit;
  // A thread's own malloc arena reserves 64 MiB of address space.
  if (cores > 1 && getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) mallopt(M_ARENA_MAX, 1);
  return fitting_cores(cores, 0);
}

int planned_cores = 0;  // 0 until the first call plans them

}  // namespace

int usable_cores() {
  if (planned_cores == 0) planned_cores = plan_cores();
  return planned_cores;
}

void leave_room_for_rows(size_t row_bytes) { planned_cores = fitting_cores(usable_cores(), row_bytes); }
