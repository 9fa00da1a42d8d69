#include "run/unload_rows.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "db/statements.h"
#include "run/query.h"
#include "run/run_settings.h"
#include "run/thread_plan.h"
#include "test_backend.h"
#include "writers/output_file.h"

namespace {

// id|text|day, each value as far as its length goes.
bool test_row(const RowLayout&, OutputFile& out, const RowBatch& batch, int row) {
  for (int i = 0; i < batch.columns(); i++) {
    const BatchValue& v = batch.value(row, i);
    if (i) output_put(out, '|');
    if (v.length != kNullValue) output_write(out, batch.bytes(v), static_cast<size_t>(v.length));
  }
  output_put(out, '\n');
  return false;
}

// As test_row, but a thread other than the writer's that formats the row
// chosen (every row: -2) throws.
struct WorkerFault {
  std::thread::id writer;
  int64_t row = -1;
  bool bad_alloc = true;
} worker_fault;

bool row_faulting_in_workers(const RowLayout& layout, OutputFile& out, const RowBatch& batch, int row) {
  const BatchValue& id = batch.value(row, 0);
  if (std::this_thread::get_id() != worker_fault.writer &&
      (worker_fault.row == -2 ||
       std::string_view(batch.bytes(id), static_cast<size_t>(id.length)) == std::to_string(worker_fault.row))) {
    if (worker_fault.bad_alloc) throw std::bad_alloc();
    throw std::runtime_error("no text for this row");
  }
  return test_row(layout, out, batch, row);
}

std::string expected_rows(const TestTable& table, int64_t rows) {
  static const char* kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  std::string text;
  for (int64_t k = 0; k < rows; k++) {
    bool is_long = false;
    for (int64_t r : table.long_rows) is_long |= r == k;
    char day[16];
    std::snprintf(day, sizeof day, "%02d-%s-%02d", static_cast<int>(1 + k % 28), kMonths[k % 12], static_cast<int>(k % 50));
    text += std::to_string(k) + "|" +
            (is_long ? std::string(table.long_bytes, static_cast<char>('a' + k % 26)) : "value " + std::to_string(k)) +
            "|" + day + "\n";
  }
  return text;
}

// The output: a file of its own, or a device, through a buffer of the
// given size.
struct Sink {
  explicit Sink(const char* device = nullptr, size_t capacity = 64 * 1024)
      : fd(device ? ::open(device, O_WRONLY) : ::memfd_create("out", 0)) {
    output_attach(out, fd, capacity);
  }
  ~Sink() {
    output_detach(out);
    ::close(fd);
  }
  std::string text() {
    output_flush(out);
    std::string all(static_cast<size_t>(::lseek(fd, 0, SEEK_END)), '\0');
    EXPECT_EQ(::pread(fd, all.data(), all.size(), 0), static_cast<ssize_t>(all.size()));
    return all;
  }
  const int fd;
  OutputFile out;
};

RowFormat format_of(RowBody body, size_t text_per_row = 0, int64_t most_rows = INT64_MAX) {
  RowFormat format;
  format.body = body;
  format.text_per_row = text_per_row;
  format.most_rows = most_rows;
  return format;
}

// Every layout of threads a run can have.
const ThreadPlan kPlans[] = {
    {1, 0, 0}, {2, 1, 0}, {3, 1, 1}, {8, 3, 3}, {8, 4, 6}, {8, 0, 3},
};

std::string plan_name(const ThreadPlan& plan) {
  return std::to_string(plan.readers) + " readers, " + std::to_string(plan.workers) + " workers";
}

class Pipeline : public ::testing::Test {
 protected:
  TestBackend* open_table(const TestTable& table, const ThreadPlan& plan, UnloadFormat format = COMMA) {
    run_settings.threads = plan;
    auto backend = std::make_unique<TestBackend>(table);
    TestBackend* b = backend.get();
    db_connect_backend(std::move(backend));
    std::strcpy(run_settings.table_name, "T");
    run_settings.format = format;
    prepare_query();
    return b;
  }
  void TearDown() override {
    db_rollback();
    if (select_descriptor) {
      free_descriptor(select_descriptor);
      select_descriptor = nullptr;
    }
    db_close();
    db_connect_backend(nullptr);
  }
  CursorRows cursor;
  LoopResult unload(const TestTable& table, const ThreadPlan& plan, Sink& sink, size_t text_per_row = 0,
                    int64_t most_rows = INT64_MAX, UnloadFormat format = COMMA) {
    open_table(table, plan, format);
    return run_pipeline(format_of(test_row, text_per_row, most_rows), cursor, {plan.workers}, sink.out);
  }
};

TEST_F(Pipeline, EveryPlanWritesTheSameRowsInOrder) {
  TestTable plain;
  plain.rows = 4321;
  TestTable in_parts = plain;
  in_parts.parts = 3;
  in_parts.range_rows = 700;
  TestTable long_values = in_parts;
  long_values.rows = 300;
  long_values.range_rows = 40;
  long_values.long_rows = {0, 41, 42, 299};
  long_values.long_bytes = 3 * 1024 * 1024;  // each batch of its own, written straight through
  for (const TestTable* table : {&plain, &in_parts, &long_values}) {
    const std::string expected = expected_rows(*table, table->rows);
    for (const ThreadPlan& plan : kPlans) {
      SCOPED_TRACE(plan_name(plan) + ", " + std::to_string(table->parts) + " parts");
      Sink sink;
      const LoopResult result = unload(*table, plan, sink, table->long_bytes ? table->long_bytes + 32 : 0);
      EXPECT_EQ(result.end, LoopEnd::ROWS_DONE);
      EXPECT_EQ(result.rows, table->rows);
      EXPECT_EQ(sink.text(), expected);
      TearDown();
    }
  }
}

TEST_F(Pipeline, AFailedRowEndsTheRunAfterTheRowsBeforeIt) {
  for (const int64_t fail_at : {0, 1, 999, 1000, 2345}) {
    for (const int parts : {1, 3}) {
      for (const ThreadPlan& plan : kPlans) {
        SCOPED_TRACE(plan_name(plan) + ", row " + std::to_string(fail_at) + ", " + std::to_string(parts) + " parts");
        TestTable table;
        table.rows = 3000;
        table.fail_at = fail_at;
        table.parts = parts;
        table.range_rows = 500;
        Sink sink;
        const LoopResult result = unload(table, plan, sink);
        EXPECT_EQ(result.end, LoopEnd::FETCH_FAILED);
        EXPECT_EQ(result.rows, fail_at);
        EXPECT_EQ(status_area.status_code, -7);
        EXPECT_EQ(std::string(status_area.message_text).find("row " + std::to_string(fail_at) + " is unreadable"), 0u);
        EXPECT_EQ(sink.text(), expected_rows(table, fail_at));
        TearDown();
      }
    }
  }
}

TEST_F(Pipeline, AWriteFailureEndsTheRunWithoutWaitingForAStalledRead) {
  // The write fails long before the reading comes to the stalled row; the
  // rollback after the failure stops the readers, however far ahead.
  for (const size_t buffer : {size_t{64}, size_t{4096}, size_t{1} << 16}) {
    for (const ThreadPlan& plan : kPlans) {
      if (plan.readers == 0) continue;  // the main thread would wait itself
      SCOPED_TRACE(plan_name(plan) + ", buffer " + std::to_string(buffer));
      TestTable table;
      table.rows = 30000;
      table.stall_at = 20000;
      table.parts = 2;
      table.range_rows = 15000;
      Sink sink("/dev/full", buffer);
      const LoopResult result = unload(table, plan, sink);
      EXPECT_EQ(result.end, LoopEnd::WRITE_FAILED);
      EXPECT_LT(result.rows, 20000);
      TearDown();  // returns once the stalled reader is cancelled
    }
  }
}

TEST_F(Pipeline, RowsReadAreWrittenBeforeTheLoopWaitsOnTheReading) {
  // The reading stalls after two batches, whose write fails: the loop
  // writes them, formatted by workers or not, instead of waiting for a
  // third.
  for (const ThreadPlan& plan : kPlans) {
    if (plan.readers == 0) continue;  // the main thread would wait itself
    SCOPED_TRACE(plan_name(plan));
    TestTable table;
    table.rows = 30000;
    table.stall_at = 2 * RowBatch::kBatchRows;
    Sink sink("/dev/full", 32 * 1024);
    const LoopResult result = unload(table, plan, sink);
    EXPECT_EQ(result.end, LoopEnd::WRITE_FAILED);
    EXPECT_GT(result.rows, RowBatch::kBatchRows);
    EXPECT_LT(result.rows, table.stall_at);
    TearDown();
  }
}

TEST_F(Pipeline, RowsReadAreWrittenBeforeAnEmptyRangeEndLeadsToAStalledPart) {
  // Part 0's first range fills a batch, so an empty range end follows it;
  // part 1 stalls at its first row.  Past that end the fetch would wait on
  // part 1: the rows in hand are written first, and their write fails.
  for (const ThreadPlan& plan : kPlans) {
    if (plan.readers == 0) continue;  // the main thread would wait itself
    SCOPED_TRACE(plan_name(plan));
    TestTable table;
    table.rows = 30000;
    table.parts = 2;
    table.range_rows = RowBatch::kBatchRows;
    table.stall_at = RowBatch::kBatchRows;
    Sink sink("/dev/full", 4096);
    const LoopResult result = unload(table, plan, sink);
    EXPECT_EQ(result.end, LoopEnd::WRITE_FAILED);
    EXPECT_LT(result.rows, table.stall_at);
    TearDown();
  }
}

TEST_F(Pipeline, ARollbackFreesAReaderWaitingOnTheDatabase) {
  // A reader waits at the stalled row once the first batch is taken: the
  // one reader, the part not yet being written, or the part that is.
  struct Case {
    const char* name;
    int parts;
    int64_t stall_at;
  };
  for (const Case& c : {Case{"one reading", 1, 1500}, Case{"the part after", 2, 1500}, Case{"the part written", 2, 2500}}) {
    for (const ThreadPlan& plan : kPlans) {
      if (plan.readers == 0) continue;  // the main thread would wait itself
      SCOPED_TRACE(plan_name(plan) + ", " + c.name);
      TestTable table;
      table.rows = 30000;
      table.stall_at = c.stall_at;
      table.parts = c.parts;
      table.range_rows = 1000;
      TestBackend* b = open_table(table, plan);
      RowBatch batch;
      db_fetch_rows(*select_descriptor, 0, batch);
      EXPECT_EQ(batch.rows(), RowBatch::kBatchRows);
      b->wait_for_stall();
      db_rollback();  // returns only once the waiting reader is cancelled
      EXPECT_GE(b->cancels(), 1);
      TearDown();
    }
  }
}

TEST_F(Pipeline, ARowPastTheMostEndsTheRunBeforeItIsWritten) {
  for (const ThreadPlan& plan : kPlans) {
    SCOPED_TRACE(plan_name(plan));
    TestTable table;
    table.rows = 2500;
    Sink sink;
    const LoopResult result = unload(table, plan, sink, 0, 1500);
    EXPECT_EQ(result.end, LoopEnd::PAST_MOST_ROWS);
    EXPECT_EQ(result.rows, 1501);
    EXPECT_EQ(sink.text(), expected_rows(table, 1500));
    TearDown();
  }
}

TEST_F(Pipeline, RowsReadIntoALocalFileToBeMeasuredComeBackAsRead) {
  // Widths measured on the way into the file: no value is cut, the long
  // ones come back in batches their text allows, and a failed read comes
  // back at its row.
  TestTable measured;
  measured.spool = true;
  measured.rows = 3000;
  measured.parts = 2;
  measured.range_rows = 1100;
  measured.long_rows = {5, 2999};
  measured.long_bytes = 3 * 1024 * 1024;
  TestTable failing = measured;
  failing.long_rows.clear();
  failing.long_bytes = 0;
  failing.fail_at = 1500;
  for (const TestTable* table : {&measured, &failing}) {
    const int64_t good = table->fail_at < 0 ? table->rows : table->fail_at;
    for (const ThreadPlan& plan : kPlans) {
      SCOPED_TRACE(plan_name(plan) + (table->fail_at < 0 ? "" : ", failing"));
      Sink sink;
      const LoopResult result = unload(*table, plan, sink, table->long_bytes + 40, INT64_MAX, FIXED);
      EXPECT_EQ(select_descriptor->L[1], table->long_bytes ? static_cast<int32_t>(table->long_bytes) : 10);
      EXPECT_EQ(result.end, table->fail_at < 0 ? LoopEnd::ROWS_DONE : LoopEnd::FETCH_FAILED);
      EXPECT_EQ(result.rows, good);
      EXPECT_EQ(result.rows_cut, 0);
      EXPECT_EQ(sink.text(), expected_rows(*table, good));
      TearDown();
    }
  }
}

TEST_F(Pipeline, ALocalFileThatFillsMeansTheRowsAreReadTwice) {
  // The file size limit stops the local file part way, before a write
  // past it would raise SIGXFSZ: the rows are measured to their end and
  // read again from a cursor opened anew.
  TestTable table;
  table.spool = true;
  table.rows = 2000;
  for (const ThreadPlan& plan : {kPlans[0], kPlans[3]}) {
    SCOPED_TRACE(plan_name(plan));
    Sink sink;
    rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit small = before;
    small.rlim_cur = 70 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    TestBackend* backend = open_table(table, plan, FIXED);
    const LoopResult result = run_pipeline(format_of(test_row, 40), cursor, {plan.workers}, sink.out);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
    EXPECT_EQ(backend->longest_passes(), 0);
    EXPECT_EQ(select_descriptor->L[1], 10);  // "value 1999"
    EXPECT_EQ(result.end, LoopEnd::ROWS_DONE);
    EXPECT_EQ(sink.text(), expected_rows(table, table.rows));
    TearDown();
  }
}

// A fault on a reading or formatting thread could end the process: each
// case runs in a child of its own, which tells on stderr what the run came
// to (the expected words are matched as a regular expression: no sign of
// one in them).
[[noreturn]] void tell(const std::string& outcome) {
  std::fputs(outcome.c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(0);
}

std::string told_status() {
  std::string message(status_area.message_text);
  while (!message.empty() && message.back() == ' ') message.pop_back();
  return "status " + std::to_string(status_area.status_code) + " " + message;
}

std::string told_end(const LoopResult& result) {
  static const char* const kEnds[] = {"rows done", "fetch failed", "write failed", "past the most rows"};
  return std::string(kEnds[static_cast<int>(result.end)]) + ", " + std::to_string(result.rows) + " rows";
}

TEST_F(Pipeline, AnExceptionInAReadEndsTheRunAtItsRowWhicheverThreadReads) {
  // On the main thread, on the one reading ahead, on a part's own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int64_t at = 1234;
  for (const bool bad_alloc : {true, false}) {
    for (const int parts : {1, 3}) {
      for (const ThreadPlan& plan : kPlans) {
        SCOPED_TRACE(plan_name(plan) + ", " + std::to_string(parts) + " parts" + (bad_alloc ? "" : ", not memory"));
        TestTable table;
        table.rows = 3000;
        table.parts = parts;
        table.range_rows = 500;
        (bad_alloc ? table.bad_alloc_at : table.length_error_at) = at;
        const std::string expected = "fetch failed, 1234 rows, the rows before it written, status -1 " +
                                     std::string(bad_alloc ? "out of memory reading a row"
                                                           : "error reading a row: row 1234 is too long");
        EXPECT_EXIT(
            {
              Sink sink;
              const LoopResult result = unload(table, plan, sink);
              const bool written = sink.text() == expected_rows(table, at);
              tell(told_end(result) + (written ? ", the rows before it written, " : ", other rows, ") + told_status());
            },
            ::testing::ExitedWithCode(0), expected);
      }
    }
  }
}

TEST_F(Pipeline, AReadOutOfMemoryIsReportedAsAFailedFetch) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TestTable table;
  table.rows = 3000;
  table.parts = 3;
  table.range_rows = 500;
  table.bad_alloc_at = 1234;
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);  // the report, where the test sees it
        Sink sink;
        open_table(table, kPlans[4]);
        run_settings.output_file = &sink.out;
        report_rows_ended(run_pipeline(format_of(test_row), cursor, {kPlans[4].workers}, sink.out), nullptr);
        tell("no report");
      },
      ::testing::ExitedWithCode(255), "error occurred: out of memory reading a row.*Error fetching data");
}

TEST_F(Pipeline, AnExceptionInAWorkerHasTheWriterFormatTheBatch) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const WorkerFault faults[] = {{{}, 1500, true}, {{}, 0, false}, {{}, -2, true}};
  TestTable table;
  table.rows = 4321;
  const std::string expected = "rows done, 4321 rows, the same bytes";
  for (const WorkerFault& fault : faults) {
    for (const ThreadPlan& plan : kPlans) {
      SCOPED_TRACE(plan_name(plan) + ", row " + std::to_string(fault.row) + (fault.bad_alloc ? "" : ", not memory"));
      EXPECT_EXIT(
          {
            worker_fault = fault;
            worker_fault.writer = std::this_thread::get_id();
            Sink sink;
            open_table(table, plan);
            const LoopResult result = run_pipeline(format_of(row_faulting_in_workers), cursor, {plan.workers}, sink.out);
            tell(told_end(result) + (sink.text() == expected_rows(table, table.rows) ? ", the same bytes" : ", other bytes"));
          },
          ::testing::ExitedWithCode(0), expected);
    }
  }
}

}  // namespace
