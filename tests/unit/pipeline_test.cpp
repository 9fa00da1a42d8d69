// The row loop alone: rows from a source of the test's own and a layout
// handed in, no database, no cursor and no run settings behind them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/row_delivery.h"
#include "writers/output_file.h"
#include "writers/pipeline.h"
#include "writers/write_padded.h"
#include "writers/writers.h"

namespace {

// Rows "r<k>c<i>" of two text columns, in batches of `per_batch`, then
// `end` (1403, or a failure).
class ListedRows final : public BatchSource {
 public:
  // Both columns are 8 wide, enough for the longest value the tests make, "r2499c1" of 7 bytes, so
  // delivery cuts nothing and rows_cut can be expected to be 0.
  ListedRows(int rows, int per_batch, int32_t end) : rows_(rows), per_batch_(per_batch), end_(end) {
    shape_.kinds = {KIND_CHARACTER, KIND_CHARACTER};
    shape_.spellings.resize(2);
    shape_.width = {8, 8};
    shape_.raw = {0, 0};
  }
  int32_t fetch(size_t text_per_row, RowBatch& batch) override {
    batch.start(&shape_, text_per_row);
    RowDelivery row(batch);
    // next_ is kept between fetches, so each batch goes on where the last one stopped.
    for (int k = 0; k < per_batch_ && next_ < rows_; k++, next_++) {
      row.begin_row();
      for (int i = 0; i < 2; i++) {
        const std::string value = "r" + std::to_string(next_) + "c" + std::to_string(i);
        row.text(i, value.data(), value.size());
      }
      row.end_row();
    }
    // The end comes with the last rows, not in a fetch after them: 2500 rows by 7 leave one row
    // for the 358th fetch, which returns 1403 along with it. The loop has to write that batch
    // before it acts on the code.
    return next_ < rows_ ? 0 : end_;
  }
  bool ready() override { return true; }

 private:
  RowShape shape_;
  int rows_, per_batch_, next_ = 0;
  int32_t end_;
};

// Each value padded to the field length its layout gives.
bool padded_row(const RowLayout& layout, OutputFile& out, const RowBatch& batch, int row) {
  bool altered = false;
  for (int i = 0; i < batch.columns(); i++) {
    const BatchValue& v = batch.value(row, i);
    // The |= still calls write_padded once altered is true; a short-circuiting || would leave
    // later values out of the line.
    altered |= write_padded(out, batch.bytes(v), v.length, layout[static_cast<size_t>(i)].field_length);
  }
  output_put(out, '\n');
  return altered;
}

std::string expected(int rows, size_t first, size_t second) {
  std::string text;
  for (int k = 0; k < rows; k++)
    for (size_t i = 0; i < 2; i++) {
      std::string value = "r" + std::to_string(k) + "c" + std::to_string(i);
      // resize both pads and cuts: at 9 and 3, row 0 becomes "r0c0" with five blanks, then "r0c".
      value.resize(i ? second : first, ' ');
      text += value + (i ? "\n" : "");
    }
  return text;
}

TEST(RowLoop, WritesASourcesRowsInOrderByTheLayoutGiven) {
  struct Case {
    int rows, per_batch;
    int32_t end;
    LoopEnd loop_end;
  } cases[] = {
      {0, 10, 1403, LoopEnd::ROWS_DONE},
      {2500, 7, 1403, LoopEnd::ROWS_DONE},
      {2500, 1000, -7, LoopEnd::FETCH_FAILED},
  };
  for (const Case& c : cases) {
    // The text expected does not depend on the number of workers, so batches formatted side by
    // side must still come out in fetch order.
    for (const int workers : {0, 1, 3, 6}) {
      SCOPED_TRACE(std::to_string(c.rows) + " rows by " + std::to_string(c.per_batch) + ", " +
                   std::to_string(workers) + " workers");
      ListedRows rows(c.rows, c.per_batch, c.end);
      RowFormat format;
      format.body = padded_row;
      // The second value cut to 3 bytes: no zero byte, so no row is altered.
      format.layout = {ColumnLayout{KIND_CHARACTER, 9, 0}, ColumnLayout{KIND_CHARACTER, 3, 0}};
      MemoryText text;
      text.clear();
      const LoopResult result = run_pipeline(format, rows, Formatters{workers, nullptr}, text.file());
      EXPECT_EQ(result.end, c.loop_end);
      // This holds for the case ending in -7 too: rows delivered up to the failure are counted and
      // written.
      EXPECT_EQ(result.rows, c.rows);
      EXPECT_EQ(result.rows_cut, 0);
      EXPECT_EQ(std::string(text.data(), text.size()), expected(c.rows, 9, 3));
    }
  }
}

TEST(RowLoop, ARowPastTheMostEndsTheLoopBeforeItIsWritten) {
  for (const int workers : {0, 3}) {
    ListedRows rows(300, 100, 1403);
    RowFormat format;
    format.body = padded_row;
    format.layout = {ColumnLayout{KIND_CHARACTER, 6, 0}, ColumnLayout{KIND_CHARACTER, 6, 0}};
    // 150 falls inside the second batch of 100, so the limit must work by the row: the first half
    // of that batch is still written.
    format.most_rows = 150;
    MemoryText text;
    text.clear();
    const LoopResult result = run_pipeline(format, rows, Formatters{workers, nullptr}, text.file());
    EXPECT_EQ(result.end, LoopEnd::PAST_MOST_ROWS);
    // The row that passes the limit is counted but not written, hence 151 here and 150 rows of
    // text.
    EXPECT_EQ(result.rows, 151);
    EXPECT_EQ(std::string(text.data(), text.size()), expected(150, 6, 6));
  }
}

}  // namespace
