#include "db/read_ahead.h"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

void RowRecorder::add_bytes(Op op, int column, const void* value, size_t n) {
  Call& call = add(op, column);
  call.at = bytes_->size();
  call.length = n;
  const char* from = static_cast<const char*>(value);
  if (n) bytes_->insert(bytes_->end(), from, from + n);
}

void ReadAhead::start(ReadRow read_row) {
  stop();
  produced_ = consumed_ = 0;
  in_flight_ = 0;
  stopping_ = false;
  finished_ = false;
  holding_ = ended_ = false;
  next_row_ = 0;
  read_row_ = std::move(read_row);
  reading_here_ = !start_helper_thread(thread_, [this] { read(); });
}

void ReadAhead::read() {
  RowRecorder recorder;
  for (;;) {
    Block* block;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] {
        return stopping_ || (produced_ - consumed_ < kBlocks && (produced_ == consumed_ || in_flight_ < kBlocks * kBlockBytes));
      });
      if (stopping_) return;
      block = &blocks_[produced_ % kBlocks];
    }
    const bool last = fill(*block, recorder);
    std::lock_guard<std::mutex> lock(mutex_);
    in_flight_ += block->size;
    produced_++;
    if (block->end != Read::ROW) finished_ = true;
    changed_.notify_all();
    if (last || stopping_) return;
  }
}

bool ReadAhead::fill(Block& block, RowRecorder& recorder) {
  block.calls.clear();
  block.bytes.clear();
  block.row_end.clear();
  block.part_end.clear();
  block.end = Read::ROW;
  recorder.calls_ = &block.calls;
  recorder.bytes_ = &block.bytes;
  const auto bytes = [&] { return block.bytes.size() + block.calls.size() * sizeof(RowRecorder::Call); };
  while (block.row_end.size() < kBlockRows && bytes() < kBlockBytes && !stopping_) {
    status_reset(block.failure);
    const size_t calls_before = block.calls.size();
    const Read got = read_row_(recorder, block.failure);
    if (got == Read::END || got == Read::FAILED) {
      block.calls.resize(calls_before);
      block.end = got;
      break;
    }
    block.row_end.push_back(block.calls.size());
    block.part_end.push_back(got == Read::PART_END);
  }
  block.size = bytes();
  return block.end != Read::ROW;
}

bool ReadAhead::fetch(RowDelivery& row, StatusArea& status) {
  for (;;) {
    if (ended_) {
      if (end_ == Read::END) status.status_code = STATUS_NO_MORE_ROWS;
      else status = failure_;
      return true;
    }
    if (!holding_) {
      if (reading_here_) {
        RowRecorder recorder;
        Block& block = blocks_[produced_ % kBlocks];
        fill(block, recorder);
        in_flight_ += block.size;
        produced_++;
      } else {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return produced_ > consumed_; });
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
    // What a long row took goes back before the block is given back.
    if (block.bytes.capacity() > 2 * kBlockBytes) std::vector<char>().swap(blocks_[consumed_ % kBlocks].bytes);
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
  const size_t last = block.row_end[next_row_++];
  for (size_t k = first; k < last; k++) {
    const RowRecorder::Call& call = block.calls[k];
    const int i = call.column;
    switch (call.op) {
      case RowRecorder::Op::NULL_VALUE:
        row.null(i);
        break;
      case RowRecorder::Op::INTEGER:
        row.integer(i, call.number);
        break;
      case RowRecorder::Op::REAL:
        row.real(i, call.real);
        break;
      case RowRecorder::Op::REAL_TEXT:
        row.real_text(i, block.bytes.data() + call.at, call.length);
        break;
      case RowRecorder::Op::TEXT:
        row.text(i, block.bytes.data() + call.at, call.length);
        break;
      case RowRecorder::Op::BYTES:
        row.bytes(i, block.bytes.data() + call.at, call.length);
        break;
      case RowRecorder::Op::HEX_DIGITS:
        row.hex_digits(i, block.bytes.data() + call.at, call.length);
        break;
      case RowRecorder::Op::DATE_TEXT:
        row.date_text(i, block.bytes.data() + call.at, call.length);
        break;
      case RowRecorder::Op::DATE:
        row.date(i, static_cast<int>(call.number / 10000), static_cast<int>(call.number / 100 % 100),
                 static_cast<int>(call.number % 100));
        break;
      case RowRecorder::Op::NOT_A_DATE:
        row.not_a_date(i);
        break;
      case RowRecorder::Op::CUT:
        row.cut(i);
        break;
    }
  }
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

int plan_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int cores = CPU_COUNT(&set) > 0 ? CPU_COUNT(&set) : 1;
  rlimit limit;
  if (cores == 1 || getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return cores;
  // A thread's own malloc arena reserves 64 MiB of address space.
  mallopt(M_ARENA_MAX, 1);
  const size_t mapped = mapped_bytes();
  const size_t limit_bytes = static_cast<size_t>(limit.rlim_cur);
  if (mapped >= limit_bytes || limit_bytes - mapped <= kOwnBytes) return 1;
  const size_t helpers = (limit_bytes - mapped - kOwnBytes) / (thread_stack_bytes() + kHelperBytes);
  return helpers < static_cast<size_t>(cores - 1) ? 1 + static_cast<int>(helpers) : cores;
}

}  // namespace

int usable_cores() {
  static const int cores = plan_cores();
  return cores;
}
