#include "db/row_spool.h"

#include <gtest/gtest.h>

#include <string>

#include "db/row_delivery.h"

// Values spooled at no width are cut to the widths they are read back at
// as a fetch cuts them: text at a character, bytes where they end.
TEST(RowSpool, ValuesReadBackCutAsAFetchCutsThem) {
  RowShape open;
  open.kinds = {KIND_CHARACTER, KIND_LONG_RAW};
  open.spellings.resize(2);
  open.width = {0, 8};
  open.raw = {0, 1};
  open.grows = true;
  const std::string value = "ab\xe2\x82\xac";
  RowBatch batch;
  batch.start(&open, 0);
  RowDelivery row(batch);
  row.begin_row();
  row.text(0, value.data(), value.size());
  row.bytes(1, value.data(), value.size());
  row.end_row();

  RowSpool spool;
  StatusArea why;
  ASSERT_TRUE(spool.open(why)) << why.message_text;
  ASSERT_TRUE(spool.write(batch, why)) << why.message_text;
  spool.rewind();
  RowShape narrow = open;
  narrow.width = {4, 4};
  narrow.grows = false;
  RowBatch back;
  back.start(&narrow, 0);
  StatusArea status;
  ASSERT_TRUE(spool.read(back, status));
  ASSERT_EQ(back.rows(), 1);
  const BatchValue& text = back.value(0, 0);
  const BatchValue& bytes = back.value(0, 1);
  EXPECT_EQ(std::string(back.bytes(text), static_cast<size_t>(text.length)), "ab");
  EXPECT_EQ(std::string(back.bytes(bytes), static_cast<size_t>(bytes.length)), "ab\xe2\x82");
  EXPECT_TRUE(text.cut && bytes.cut && back.row_cut(0));
}
