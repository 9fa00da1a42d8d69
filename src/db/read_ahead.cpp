#include "db/read_ahead.h"

#include <pthread.h>
#include <sched.h>

#include <csignal>
#include <cstring>

#include "run/fatal_signals.h"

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
  stopping_ = false;
  finished_ = false;
  holding_ = ended_ = false;
  next_row_ = 0;
  const HelperThreadSignals signals;
  thread_ = std::thread([this, read_row = std::move(read_row)] { read(read_row); });
}

void ReadAhead::read(ReadRow read_row) {
  RowRecorder recorder;
  for (;;) {
    Block* block;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || produced_ - consumed_ < kBlocks; });
      if (stopping_) return;
      block = &blocks_[produced_ % kBlocks];
    }
    block->calls.clear();
    block->bytes.clear();
    block->row_end.clear();
    block->part_end.clear();
    block->end = Read::ROW;
    recorder.calls_ = &block->calls;
    recorder.bytes_ = &block->bytes;
    while (block->row_end.size() < kBlockRows && block->bytes.size() < kBlockBytes && !stopping_) {
      status_reset(block->failure);
      const size_t calls_before = block->calls.size();
      const Read got = read_row(recorder, block->failure);
      if (got == Read::END || got == Read::FAILED) {
        block->calls.resize(calls_before);
        block->end = got;
        break;
      }
      block->row_end.push_back(block->calls.size());
      block->part_end.push_back(got == Read::PART_END);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    produced_++;
    if (block->end != Read::ROW) finished_ = true;
    changed_.notify_all();
    if (block->end != Read::ROW || stopping_) return;
  }
}

bool ReadAhead::fetch(RowDelivery& row, StatusArea& status) {
  for (;;) {
    if (ended_) {
      if (end_ == Read::END) status.status_code = STATUS_NO_MORE_ROWS;
      else status = failure_;
      return true;
    }
    if (!holding_) {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return produced_ > consumed_; });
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
  if (!thread_.joinable()) return;
  interrupt(nullptr);
  thread_.join();
}

int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? count : 1;
}
