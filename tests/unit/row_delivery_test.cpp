#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "db/describe_columns.h"
#include "db/row_delivery.h"

namespace {

// A descriptor with one buffer per column of the given lengths, as
// prepare_query leaves it (contents unknown until the first row).
struct Buffers {
  explicit Buffers(std::vector<int32_t> lengths, std::vector<uint16_t> fetch_types = {}) {
    d = alloc_descriptor(static_cast<int>(lengths.size()), COLUMN_NAME_LENGTH, 0);
    for (size_t i = 0; i < lengths.size(); i++) {
      d->L[i] = lengths[i];
      d->T[i] = i < fetch_types.size() ? fetch_types[i] : FETCH_AS_TEXT;
      d->V[i] = static_cast<char*>(std::malloc(static_cast<size_t>(lengths[i]) + 1));
      std::memset(d->V[i], '#', static_cast<size_t>(lengths[i]));
    }
  }
  ~Buffers() {
    for (int i = 0; i < d->N; i++) std::free(d->V[i]);
    free_descriptor(d);
  }
  std::string value(int i) const { return std::string(d->V[i], static_cast<size_t>(d->L[i])); }
  SelectDescriptor* d;
};

}  // namespace

TEST(DescribeColumns, WidthsFromDeclaredSizeAndLongestValue) {
  struct Case {
    ColumnKind kind;
    int32_t declared;
    int64_t longest;
    int32_t size;
  } cases[] = {
      {KIND_CHARACTER, 100, 5, 100},  // varchar(100) holding a@b.c
      {KIND_CHARACTER, 10, 26, 26},   // 10 characters of UTF-8 in 26 bytes
      {KIND_CHARACTER, -1, 1000, 1000},  // text: its longest value alone
      {KIND_CHARACTER, -1, 0, 1},     // never 0 wide, even with no rows
      {KIND_RAW, 4, 5, 5},            // binary in bytes; the buffer doubles it
      {KIND_DATE, -1, -1, 9},
      {KIND_ROWID, -1, -1, 18},
  };
  for (const Case& c : cases) {
    std::vector<ColumnDescription> columns(1);
    columns[0].kind = c.kind;
    columns[0].declared_size = c.declared;
    columns[0].name = "c";
    SelectDescriptor* d = alloc_descriptor(MAX_SELECT_COLUMNS, COLUMN_NAME_LENGTH, 0);
    const bool measured = columns_to_measure(*d, columns)[0];
    EXPECT_EQ(measured, sized_by_stored_values(c.kind));
    fill_descriptor(*d, columns, 1, {measured ? c.longest : -1});
    EXPECT_EQ(d->F, 1);
    EXPECT_EQ(d->L[0], c.size) << c.kind << " " << c.declared;
    free_descriptor(d);
  }
}

TEST(DescribeColumns, GrowingBuffersMeasureNothingAndStartSmall) {
  std::vector<ColumnDescription> columns(2);
  columns[0].declared_size = 10485760;  // PostgreSQL's largest varchar
  columns[1].kind = KIND_NUMBER, columns[1].precision = 8, columns[1].scale = 2;
  SelectDescriptor* d = alloc_descriptor(MAX_SELECT_COLUMNS, COLUMN_NAME_LENGTH, 0);
  d->grow_to_fit = true;
  EXPECT_EQ(columns_to_measure(*d, columns), std::vector<bool>({false, false}));
  fill_descriptor(*d, columns, 300, {-1, -1});
  EXPECT_EQ(d->F, -300);  // more columns than entries
  EXPECT_EQ(d->L[0], 4096);
  EXPECT_EQ(split_precision_scale(d->L[1]).precision, 8);
  EXPECT_EQ(d->T[1], KIND_NUMBER | NULL_PERMITTED_BIT);
  free_descriptor(d);
}

TEST(DescribeColumns, NamesCutAtACharacterBoundaryAndKeptWhole) {
  std::vector<ColumnDescription> columns(1);
  columns[0].name = std::string(28, 'a') + "\xc3\xa9\xc3\xa9";  // 32 bytes, the cut inside an é
  SelectDescriptor* d = alloc_descriptor(MAX_SELECT_COLUMNS, COLUMN_NAME_LENGTH, 0);
  fill_descriptor(*d, columns, 1, {-1});
  EXPECT_EQ(d->C[0], 30);
  EXPECT_EQ(std::string(d->S[0], 30), std::string(28, 'a') + "\xc3\xa9");
  EXPECT_EQ(d->full_name[0], columns[0].name);
  columns[0].name = std::string(29, 'a') + "\xc3\xa9";
  fill_descriptor(*d, columns, 1, {-1});
  EXPECT_EQ(d->C[0], 29);
  EXPECT_EQ(std::string(d->S[0], 30), std::string(29, 'a') + " ");
  free_descriptor(d);
}

TEST(RowDelivery, ShorterValuesLeaveOnlyTheFill) {
  Buffers b({8, 6}, {FETCH_AS_TEXT, FETCH_AS_RAW});
  RowDelivery row;
  row.start({KIND_CHARACTER, KIND_LONG_RAW});
  row.begin_row(*b.d);
  row.text(0, "abcdefgh", 8);
  row.bytes(1, "\x01\x02\x03\x04\x05\x06", 6);
  EXPECT_TRUE(row.whole());
  row.begin_row(*b.d);
  row.text(0, "xy", 2);
  row.bytes(1, "\x07", 1);
  EXPECT_EQ(b.value(0), "xy      ");
  EXPECT_EQ(b.value(1), std::string("\x07\0\0\0\0\0", 6));
  EXPECT_EQ(b.d->value_length[0], 2);
  row.begin_row(*b.d);
  row.null(0);
  row.text(1, "toolongvalue", 12);
  EXPECT_FALSE(row.whole());
  EXPECT_EQ(b.value(0), "        ");
  EXPECT_EQ(b.d->value_length[0], kNullValue);
  EXPECT_EQ(b.value(1), "toolon");
  EXPECT_EQ(b.d->value_cut[1], 1);  // which value was cut, not only that one was
  EXPECT_EQ(b.d->value_cut[0], 0);
}

TEST(RowDelivery, BuffersGrowWhereTheDescriptorLetsThem) {
  Buffers b({4, 4});
  b.d->grow_to_fit = true;
  RowDelivery row;
  row.start({KIND_CHARACTER, KIND_NUMBER});
  row.begin_row(*b.d);
  const std::string big(100000, 'z');
  row.text(0, big.data(), big.size());
  row.text(1, "12345678901234567890", 20);  // a number grows like text
  EXPECT_TRUE(row.whole());
  EXPECT_GE(b.d->L[0], 100000);
  EXPECT_EQ(b.value(1).substr(0, 20), "12345678901234567890");
  EXPECT_EQ(b.value(0).substr(0, 100000), big);
  EXPECT_EQ(b.value(0).find_first_not_of(' ', 100000), std::string::npos);
  row.begin_row(*b.d);
  row.text(0, "a", 1);
  EXPECT_TRUE(row.whole());
  EXPECT_EQ(b.value(0), "a" + std::string(static_cast<size_t>(b.d->L[0]) - 1, ' '));
}

TEST(RowDelivery, BinaryAsHexAndDatesOrNoDates) {
  Buffers b({8, 10, 10, 10});
  RowDelivery row;
  row.start({KIND_RAW, KIND_DATE, KIND_DATE, KIND_DATE});
  struct Case {
    const char* text;
    const char* shown;
    int32_t full_date;
  } dates[] = {
      {"1945-05-08", "08-MAY-45 ", 19450508},
      {"2050-01-01 10:00:00", "01-JAN-50 ", 20500101},
      {"15-MAR-92", "15-MAR-92 ", 0},  // no century to tell
      {"0044-03-15 BC", "          ", 0},
      {"infinity", "          ", 0},
      {"10000-01-01", "          ", 0},
      {"0000-01-01", "          ", 0},
      {"2460000.5", "25-FEB-23 ", 20230225},  // a Julian day number
  };
  for (const Case& c : dates) {
    row.begin_row(*b.d);
    row.bytes(0, "\x00\xab\x10", 3);
    row.date_text(1, c.text, std::strlen(c.text));
    row.hex_digits(2, "00ff", 4);
    row.date(3, 2024, 2, 30);
    EXPECT_FALSE(row.whole());  // 30 February is no date
    EXPECT_EQ(b.value(0), "00AB10  ");
    EXPECT_EQ(b.value(1), c.shown) << c.text;
    EXPECT_EQ(b.d->full_date[1], c.full_date) << c.text;
    // No date is told apart from empty text as NULL is.
    EXPECT_EQ(b.d->value_length[1], c.shown[0] == ' ' ? kNullValue : 9) << c.text;
    EXPECT_EQ(b.d->value_length[3], kNullValue);
    EXPECT_EQ(b.value(2), "00FF      ");
    EXPECT_EQ(b.value(3), "          ");
  }
}
