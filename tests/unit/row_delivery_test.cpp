#include "db/row_delivery.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

RowShape shape_of(std::vector<ColumnKind> kinds, std::vector<int32_t> widths, std::vector<uint8_t> raw = {}) {
  RowShape shape;
  shape.kinds = std::move(kinds);
  shape.spellings.resize(shape.kinds.size());
  shape.width = std::move(widths);
  shape.raw = std::move(raw);
  // Columns without a raw flag get 0, so most tests can leave the list out. The list must be as
  // long as the kinds, because it is looked up by column.
  shape.raw.resize(shape.kinds.size());
  return shape;
}

std::string text_of(const RowBatch& batch, int row, int column) {
  const BatchValue& v = batch.value(row, column);
  // The marker keeps NULL apart from empty text, and the explicit length keeps zero bytes inside a
  // binary value.
  return v.length == kNullValue ? "<null>" : std::string(batch.bytes(v), static_cast<size_t>(v.length));
}

}  // namespace

TEST(RowDelivery, ValuesCutToTheirWidthAndTold) {
  const RowShape shape = shape_of({KIND_CHARACTER, KIND_LONG_RAW}, {8, 6}, {0, 1});
  RowBatch batch;
  batch.start(&shape, 0);
  RowDelivery row(batch);
  row.begin_row();
  row.text(0, "abcdefgh", 8);
  row.bytes(1, "\x01\x02\x03\x04\x05\x06", 6);
  EXPECT_TRUE(row.whole());
  row.end_row();
  row.begin_row();
  row.null(0);
  row.text(1, "toolongvalue", 12);
  // whole() speaks of the row being filled, so it is asked before end_row; the first row was whole
  // and this one is not. Twelve bytes went into a width of 6.
  EXPECT_FALSE(row.whole());
  row.end_row();
  ASSERT_EQ(batch.rows(), 2);
  EXPECT_EQ(text_of(batch, 0, 1), std::string("\x01\x02\x03\x04\x05\x06", 6));
  EXPECT_FALSE(batch.row_cut(0));
  EXPECT_EQ(text_of(batch, 1, 0), "<null>");
  EXPECT_EQ(text_of(batch, 1, 1), "toolon");
  EXPECT_TRUE(batch.row_cut(1));
  EXPECT_EQ(batch.value(1, 1).cut, 1);  // which value was cut, not only that one was
  EXPECT_EQ(batch.value(1, 0).cut, 0);
}

TEST(RowDelivery, GrowingShapesCutNothingAndDroppedRowsLeaveNoTrace) {
  RowShape shape = shape_of({KIND_CHARACTER, KIND_NUMBER, KIND_DATE}, {4, 4, 10});
  shape.grows = true;
  RowBatch batch;
  batch.start(&shape, 0);
  RowDelivery row(batch);
  const std::string big(100000, 'z');
  row.begin_row();
  row.text(0, big.data(), big.size());
  row.text(1, "12345678901234567890", 20);  // a number grows like text
  row.text(2, "2024-01-02 10:11:12.123456", 26);  // a date does not: its form is 9 long
  EXPECT_TRUE(row.whole());
  row.end_row();
  // Taken after the kept row, to show that drop_row gives back the value bytes of the dropped one
  // as well as its place.
  const size_t used = batch.value_bytes();
  row.begin_row();
  row.text(0, "gone", 4);
  row.drop_row();
  EXPECT_EQ(batch.rows(), 1);
  EXPECT_EQ(batch.value_bytes(), used);
  EXPECT_EQ(text_of(batch, 0, 0), big);
  EXPECT_EQ(text_of(batch, 0, 1), "12345678901234567890");
  EXPECT_EQ(text_of(batch, 0, 2), "02-JAN-24");
  EXPECT_EQ(batch.value(0, 2).full_date, 20240102);
}

TEST(RowDelivery, BinaryAsHexAndDatesOrNoDates) {
  // The raw flags are 0 here, so binary comes out as two hex digits a byte: three bytes take 6 of
  // the 8.
  const RowShape shape = shape_of({KIND_RAW, KIND_DATE, KIND_DATE, KIND_DATE}, {8, 10, 10, 10});
  struct Case {
    const char* text;
    const char* shown;
    // full_date is the date as the number yyyymmdd, which keeps the century that the shown form
    // drops. It is 0 where there is no date or the century is unknown.
    int32_t full_date;
  } dates[] = {
      {"1945-05-08", "08-MAY-45", 19450508},
      {"2050-01-01 10:00:00", "01-JAN-50", 20500101},
      {"15-MAR-92", "15-MAR-92", 0},  // no century to tell
      {"0044-03-15 BC", "<null>", 0},
      {"infinity", "<null>", 0},
      {"10000-01-01", "<null>", 0},
      {"0000-01-01", "<null>", 0},
      {"2460000.5", "25-FEB-23", 20230225},  // a Julian day number
  };
  for (const Case& c : dates) {
    RowBatch batch;
    batch.start(&shape, 0);
    RowDelivery row(batch);
    row.begin_row();
    row.bytes(0, "\x00\xab\x10", 3);
    row.date_text(1, c.text, std::strlen(c.text));
    row.hex_digits(2, "00ff", 4);
    row.date(3, 2024, 2, 30);
    EXPECT_FALSE(row.whole());  // 30 February is no date
    row.end_row();
    EXPECT_EQ(text_of(batch, 0, 0), "00AB10");
    // No date is told apart from empty text as NULL is.
    EXPECT_EQ(text_of(batch, 0, 1), c.shown) << c.text;
    EXPECT_EQ(batch.value(0, 1).full_date, c.full_date) << c.text;
    EXPECT_EQ(text_of(batch, 0, 2), "00FF");
    EXPECT_EQ(text_of(batch, 0, 3), "<null>");
  }
}

// A batch is full once a limit is reached, so the row that reaches it still belongs to it. With
// 1000-byte values, 262 rows make 262,000 bytes, short of 262,144, and the 263rd fills it. At
// 100,000 bytes of text a row, five rows stay below 524,288 and the sixth goes past.
TEST(RowBatch, EndsByRowsValuesOrText) {
  const RowShape shape = shape_of({KIND_CHARACTER}, {1000000});
  struct Case {
    size_t value;
    size_t text_per_row;
    int rows;
  } cases[] = {
      {1, 0, RowBatch::kBatchRows},
      {1000, 0, 263},  // 256 KiB of values
      {1, 100000, 6},  // 512 KiB of text: a wide FIXED line
      {600000, 0, 1},  // a row longer than a batch goes alone
  };
  for (const Case& c : cases) {
    RowBatch batch;
    batch.start(&shape, c.text_per_row);
    RowDelivery row(batch);
    const std::string value(c.value, 'v');
    while (!batch.full()) {
      row.begin_row();
      row.text(0, value.data(), value.size());
      row.end_row();
    }
    EXPECT_EQ(batch.rows(), c.rows) << c.value << " " << c.text_per_row;
  }
}

TEST(RowDelivery, TextIsCutAtACharacterAndBytesWhereTheyEnd) {
  // LONG, then LONG RAW, RAW fetched raw and RAW as hexadecimal, 5 bytes
  // each (RAW's hexadecimal 2 bytes).
  const RowShape shape =
      shape_of({KIND_LONG, KIND_LONG_RAW, KIND_RAW, KIND_RAW}, {5, 5, 5, 4}, {0, 1, 1, 0});
  RowBatch batch;
  batch.start(&shape, 0);
  RowDelivery row(batch);
  const std::string text = "ab\xe2\x82\xac";  // a character across the fifth byte
  const std::string more = text + "z";
  row.begin_row();
  row.text(0, more.data(), more.size());
  row.bytes(1, more.data(), more.size());
  row.bytes(2, more.data(), more.size());
  row.bytes(3, "\xc3\xa9\xc3", 3);
  EXPECT_FALSE(row.whole());
  row.end_row();
  EXPECT_EQ(text_of(batch, 0, 0), "ab\xe2\x82\xac");  // the cut after the character
  row.begin_row();
  row.text(0, "abc\xe2\x82\xac", 6);
  row.bytes(1, "abc\xe2\x82\xac", 6);
  row.bytes(2, "abc\xe2\x82\xac", 6);
  row.end_row();
  EXPECT_EQ(text_of(batch, 1, 0), "abc");
  EXPECT_EQ(text_of(batch, 1, 1), "abc\xe2\x82");
  EXPECT_EQ(text_of(batch, 1, 2), "abc\xe2\x82");
  EXPECT_EQ(text_of(batch, 0, 3), "C3A9");
  for (int i = 0; i < 3; i++) EXPECT_EQ(batch.value(1, i).cut, 1) << i;
  EXPECT_TRUE(batch.row_cut(1));
}

TEST(RowDelivery, ABackendsCutLosesAnUnfinishedCharacterOfText) {
  RowShape shape = shape_of({KIND_CHARACTER, KIND_CHARACTER, KIND_RAW, KIND_CHARACTER}, {8, 8, 8, 4}, {0, 0, 1, 0});
  RowBatch batch;
  batch.start(&shape, 0);
  RowDelivery row(batch);
  row.begin_row();
  // A driver's buffer ended inside a character: 3 bytes of 4.
  row.text(0, "a\xf0\x9f\x98", 4);
  row.cut(0);
  // One that ended at a character, and bytes that begin none.
  row.text(1, "a\xc3\xa9\x80", 4);
  row.cut(1);
  row.bytes(2, "a\xf0\x9f\x98", 4);
  row.cut(2);
  // Cut here first (before the é of broken text), then told cut by the
  // backend: not cut again.
  row.text(3, "ab\xc3\xc3\xa9", 5);
  row.cut(3);
  row.end_row();
  EXPECT_EQ(text_of(batch, 0, 0), "a");
  EXPECT_EQ(text_of(batch, 0, 1), "a\xc3\xa9\x80");
  EXPECT_EQ(text_of(batch, 0, 2), "a\xf0\x9f\x98");
  EXPECT_EQ(text_of(batch, 0, 3), "ab\xc3");
  for (int i = 0; i < 4; i++) EXPECT_EQ(batch.value(0, i).cut, 1) << i;
  EXPECT_TRUE(batch.row_cut(0));
}

// A long value the backend keeps until its next read is lent, not copied;
// the batch then ends with its row and is large, so it goes out before that
// read.  What is short, or cut short, or made of the value, is copied.
TEST(RowDelivery, LongHeldValuesAreLentAndEndTheBatch) {
  RowShape shape = shape_of({KIND_CHARACTER, KIND_CHARACTER, KIND_RAW, KIND_LONG_RAW},
                            {1 << 30, 1 << 30, 1 << 30, 241}, {0, 0, 0, 1});
  const std::string held(RowBatch::kLentBytes + 3, 'h');
  RowBatch batch;
  batch.start(&shape, 0);
  RowDelivery row(batch);
  row.begin_row();
  row.held_text(0, "short", 5);
  row.held_text(1, "gone", 4);
  row.drop_row();
  row.begin_row();
  row.held_text(0, "short", 5);
  EXPECT_FALSE(batch.full());
  row.held_text(1, held.data(), held.size());
  row.held_bytes(2, "\xAB", 1);
  row.held_bytes(3, held.data(), held.size());  // cut to 241: copied
  row.end_row();
  EXPECT_TRUE(batch.full());
  EXPECT_TRUE(batch.large());
  EXPECT_EQ(batch.bytes(batch.value(0, 1)), held.data());
  EXPECT_EQ(text_of(batch, 0, 1), held);
  EXPECT_NE(batch.bytes(batch.value(0, 0)), "short");
  EXPECT_EQ(text_of(batch, 0, 0), "short");
  EXPECT_EQ(text_of(batch, 0, 2), "AB");
  EXPECT_EQ(text_of(batch, 0, 3), held.substr(0, 241));
  EXPECT_TRUE(batch.row_cut(0));

  // Dropped, the row takes its lent value with it.
  batch.clear();
  row.begin_row();
  row.held_text(1, held.data(), held.size());
  row.drop_row();
  EXPECT_FALSE(batch.full());
  EXPECT_FALSE(batch.large());

  // A value cut to a width its column has is cut at a character, lent or not.
  shape.width[1] = static_cast<int32_t>(RowBatch::kLentBytes + 1);
  std::string accented(RowBatch::kLentBytes, 'a');
  accented += "\xC3\xA9\xC3\xA9";
  batch.start(&shape, 0);
  row = RowDelivery(batch);
  row.begin_row();
  row.held_text(1, accented.data(), accented.size());
  EXPECT_FALSE(row.whole());
  row.end_row();
  EXPECT_EQ(text_of(batch, 0, 1), accented.substr(0, RowBatch::kLentBytes));
  EXPECT_EQ(batch.value(0, 1).cut, 1);
}
