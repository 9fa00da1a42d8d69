/*
 * Fills select descriptors from column descriptions and checks the widths, names and type bits
 * that come out. columns_to_measure first says which columns need their longest stored value;
 * fill_descriptor then takes those lengths, with -1 for a column that was not measured. Each test
 * allocates its own descriptor and frees it at the end.
 */
#include "db/describe_columns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The larger of declared size and longest value wins: 10 characters whose longest value has 26
// bytes get 26, while 100 declared with a longest of 5 stay at 100. Dates and row ids have fixed
// widths and are not measured.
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
  // This has to be set before columns_to_measure, which then asks for no lengths at all.
  d->grow_to_fit = true;
  EXPECT_EQ(columns_to_measure(*d, columns), std::vector<bool>({false, false}));
  fill_descriptor(*d, columns, 300, {-1, -1});
  // A negative F reports how many columns the query has when the descriptor cannot take them; the
  // two that were described are filled in all the same.
  EXPECT_EQ(d->F, -300);  // more columns than entries
  // A start of 4096 bytes, not the 10485760 declared.
  EXPECT_EQ(d->L[0], 4096);
  // For a number, L holds precision and scale packed together, not a width in bytes.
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
  // Only S is cut; full_name keeps all 32 bytes.
  EXPECT_EQ(d->full_name[0], columns[0].name);
  // 29 letters and a two-byte é make 31 bytes, one more than S holds. The é is dropped whole, so C
  // is 29. The descriptor still has the first name in it, so the blank at the end must overwrite
  // the old byte there.
  columns[0].name = std::string(29, 'a') + "\xc3\xa9";
  fill_descriptor(*d, columns, 1, {-1});
  EXPECT_EQ(d->C[0], 29);
  EXPECT_EQ(std::string(d->S[0], 30), std::string(29, 'a') + " ");
  free_descriptor(d);
}
