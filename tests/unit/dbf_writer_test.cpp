/*
 * Builds field tables with dbf_add_field, writes them as dBASE headers through an OutputFile and
 * compares the bytes read back. The field table, field count, record length and pending header are
 * globals shared by the tests, so the fixture resets them before and after each one. Fields have
 * to be added before the header is written, since the header's sizes come from them; records
 * follow the header, and the record count is put in last. The refusal tests look at the globals
 * directly, because a refused call must leave them as they were.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dbf/dbf.h"
#include "writers/output_file.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Low byte first, as the header stores its numbers: 0x61 0x00 gives 97. Two calls, the second
// shifted by 16, make up the 32-bit record count.
unsigned le16(const Bytes& b, size_t at) { return b[at] | (b[at + 1] << 8); }

class DbfWriter : public ::testing::Test {
 protected:
  // The reset comes first because the globals outlive a test in the same process. mkdtemp writes
  // the directory's real name over the X's, so the pattern has to be a string of its own that can
  // be changed.
  void SetUp() override {
    dbf_reset();
    std::string pattern = ::testing::TempDir() + "dbf-writer-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/table.dbf";
  }
  // The files go before the directory, since rmdir removes only an empty one. Only one test makes
  // the FIFO; in the others that unlink fails and its result is ignored.
  void TearDown() override {
    ::unlink(path_.c_str());
    ::unlink((dir_ + "/fifo").c_str());
    ::rmdir(dir_.c_str());
    dbf_reset();
  }

  // Writes the header for the fields added so far, runs extra on the open
  // file, commits it and returns every byte of it.
  template <typename Extra>
  Bytes write_table(Extra extra) {
    OutputFile out;
    EXPECT_TRUE(output_open(out, path_.c_str()));
    EXPECT_EQ(dbf_write_header(out, dbf_field_count), 0);
    extra(out);
    // The commit comes before the reading, so that the stream opened on the path finds the
    // finished file.
    EXPECT_TRUE(output_commit(out));
    std::ifstream in(path_, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  Bytes write_table() {
    return write_table([](OutputFile&) {});
  }

  std::string dir_;
  std::string path_;
};

TEST_F(DbfWriter, NoFieldsGivesHeaderAndTerminatorOnly) {
  const Bytes b = write_table();
  // 32 bytes of header and the 0x0D terminator. The record length is 1 even without fields,
  // because each record starts with a flag byte.
  ASSERT_EQ(b.size(), 33u);
  EXPECT_EQ(b[0], 3);
  // The count stays zero until dbf_set_record_count fills it in.
  EXPECT_EQ(le16(b, 4) | (le16(b, 6) << 16), 0u);
  EXPECT_EQ(le16(b, 8), 33u);
  EXPECT_EQ(le16(b, 10), 1u);
  for (size_t i = 12; i < 32; i++) EXPECT_EQ(b[i], 0) << i;
  EXPECT_EQ(b[32], 0x0D);
}

TEST_F(DbfWriter, TwoFieldsLayOutHeaderDescriptorsAndTerminator) {
  ASSERT_EQ(dbf_add_field("NAME", 'C', 5, 0), 5);
  ASSERT_EQ(dbf_add_field("AMOUNT", 'N', 12, 2), 12);
  // One record of 18 bytes: the blank flag byte, 5 for NAME and 12 for AMOUNT, whose value stands
  // at the right behind six blanks.
  const Bytes b = write_table([](OutputFile& out) { output_write(out, " abcde      123.45", 18); });
  // The header takes 32 + 2 * 32 + 1 = 97 bytes, which is the 0x61 below; the record length 18 is
  // the 0x12.
  ASSERT_EQ(b.size(), 97u + 18u);
  EXPECT_EQ(b[8], 0x61);
  EXPECT_EQ(b[9], 0x00);
  EXPECT_EQ(b[10], 0x12);
  EXPECT_EQ(b[11], 0x00);

  // A descriptor has the name in bytes 0 to 10, padded with zeros, the type letter in 11, the
  // length in 16 and the decimals in 17. The short initializers leave the other bytes zero, so the
  // comparison also demands that nothing else is set.
  const uint8_t name[32] = {'N', 'A', 'M', 'E', 0, 0, 0, 0, 0, 0, 0, 'C', 0, 0, 0, 0, 5};
  const uint8_t amount[32] = {'A', 'M', 'O', 'U', 'N', 'T', 0, 0, 0, 0, 0, 'N', 0, 0, 0, 0, 12, 2};
  EXPECT_EQ(Bytes(b.begin() + 32, b.begin() + 64), Bytes(name, name + 32));
  EXPECT_EQ(Bytes(b.begin() + 64, b.begin() + 96), Bytes(amount, amount + 32));
  EXPECT_EQ(b[96], 0x0D);
  EXPECT_EQ(b[97], ' ');  // the first record starts right behind the terminator
}

TEST_F(DbfWriter, AddFieldStoresOrRefuses) {
  struct Case {
    const char* name;
    char type;
    unsigned length;
    uint8_t decimals;
    int16_t result;  // also the stored length when not negative
  } cases[] = {
      {"DUE", 'D', 10, 0, 8},        // dates are always 8 bytes
      {"DUE", 'D', 0, 0, 8},
      {"due", 'd', 10, 0, 10},       // only an upper-case D is a date
      {"ABCDEFGHIJ", 'C', 1, 0, 1},  // ten characters fit
      {"ABCDEFGHIJK", 'C', 1, 0, DBF_NAME_TOO_LONG},
      {"", 'C', 0, 0, 0},
      {"WIDE", 'C', 128, 0, 128},
      {"LONG_RAW", 'C', 241, 0, 241},
      {"WIDEST", 'C', 255, 0, 255},
      {"TOOWIDE", 'C', 256, 0, DBF_FIELD_TOO_LONG},
      {"HUGE", 'C', 65536 + 5, 0, DBF_FIELD_TOO_LONG},  // not taken modulo anything
      {"FLOAT", 'N', 42, 15, 42},
      {"x$#y", '?', 3, 200, 3},  // neither letter nor decimals are checked
  };
  for (const Case& c : cases) {
    // Each case starts from an empty table, so the field under test belongs in slot 0 and its
    // length is the whole record length.
    dbf_reset();
    const int16_t got = dbf_add_field(c.name, c.type, c.length, c.decimals);
    EXPECT_EQ(got, c.result) << c.name << " " << c.length;
    // A refusal must leave no half-written descriptor behind: count, record length and the slot
    // itself have to be as they are after a reset.
    if (c.result < 0) {
      EXPECT_EQ(dbf_field_count, 0) << c.name;
      EXPECT_EQ(dbf_record_length, 0) << c.name;
      const DbfFieldDescriptor empty{};
      EXPECT_EQ(std::memcmp(&dbf_field_table[0], &empty, sizeof empty), 0) << c.name;
      continue;
    }
    EXPECT_EQ(dbf_field_count, 1) << c.name;
    EXPECT_EQ(dbf_record_length, static_cast<unsigned>(c.result)) << c.name;
    uint8_t expected[32] = {};
    std::memcpy(expected, c.name, std::strlen(c.name));
    expected[11] = static_cast<uint8_t>(c.type);
    expected[16] = static_cast<uint8_t>(c.result);
    expected[17] = c.decimals;
    EXPECT_EQ(Bytes(dbf_field_table[0].bytes, dbf_field_table[0].bytes + 32), Bytes(expected, expected + 32))
        << c.name;
  }
}

// The slot of a refused field is used again: SECOND goes to index 1, right behind FIRST, and the
// refused 9 bytes are not in the sum.
TEST_F(DbfWriter, RefusedNameLeavesTheSlotForTheNextField) {
  ASSERT_EQ(dbf_add_field("FIRST", 'C', 4, 0), 4);
  EXPECT_EQ(dbf_add_field("ELEVENCHARS", 'C', 9, 0), DBF_NAME_TOO_LONG);
  EXPECT_EQ(dbf_add_field("SECOND", 'N', 7, 0), 7);
  EXPECT_EQ(dbf_field_count, 2);
  // 4 + 7 without the flag byte; the header adds it and says 12.
  EXPECT_EQ(dbf_record_length, 11);
  EXPECT_STREQ(reinterpret_cast<const char*>(dbf_field_table[1].bytes), "SECOND");
  const Bytes b = write_table();
  EXPECT_EQ(le16(b, 8), 97u);
  EXPECT_EQ(le16(b, 10), 12u);
}

// Lengths above 127 would turn negative if they were added up as signed bytes. Here the sum is
// 696, and 697 with the flag byte, which also needs both bytes of the header's field.
TEST_F(DbfWriter, WideFieldsSumUnsigned) {
  ASSERT_EQ(dbf_add_field("A", 'C', 200, 0), 200);
  ASSERT_EQ(dbf_add_field("B", 'C', 255, 0), 255);
  ASSERT_EQ(dbf_add_field("C", 'C', 241, 0), 241);
  const Bytes b = write_table();
  EXPECT_EQ(b[32 + 16], 200);
  EXPECT_EQ(b[64 + 16], 255);
  EXPECT_EQ(b[96 + 16], 241);
  EXPECT_EQ(le16(b, 10), 200u + 255u + 241u + 1u);
}

// 256 fields of 255 bytes are the most a table takes. Their 65,280 bytes and the flag byte still
// fit the 16-bit record length, so the sum cannot wrap.
TEST_F(DbfWriter, FullTableRefusesTheNextFieldAndChangesNothing) {
  for (int i = 0; i < DBF_MAX_FIELDS; i++)
    ASSERT_EQ(dbf_add_field(("F" + std::to_string(i)).c_str(), 'C', 255, 0), 255) << i;
  const std::vector<DbfFieldDescriptor> before(dbf_field_table, dbf_field_table + DBF_MAX_FIELDS);
  const uint16_t length_before = dbf_record_length;

  const int16_t refused = dbf_add_field("EXTRA", 'N', 3, 0);
  EXPECT_LT(refused, 0);
  // A full table needs a code of its own, or a caller could not tell it from the other failures.
  for (int16_t taken : {DBF_NAME_TOO_LONG, DBF_FIELD_TOO_LONG, DBF_HEADER_NOT_WRITTEN, DBF_CANNOT_REPOSITION,
                        DBF_HEADER_NOT_REWRITTEN})
    EXPECT_NE(refused, taken);
  EXPECT_EQ(dbf_field_count, DBF_MAX_FIELDS);
  EXPECT_EQ(dbf_record_length, length_before);
  EXPECT_EQ(std::memcmp(before.data(), dbf_field_table, sizeof dbf_field_table), 0);

  const Bytes b = write_table();
  // 32 + 256 * 32 + 1 = 8225, or 0x2021, stored as 0x21 0x20.
  ASSERT_EQ(b.size(), 8225u);
  EXPECT_EQ(b[8], 0x21);
  EXPECT_EQ(b[9], 0x20);
  EXPECT_EQ(le16(b, 10), 256u * 255u + 1u);  // 65,281: the largest record there can be
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[32])), "F0");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[32 + 255 * 32])), "F255");
  EXPECT_EQ(b[8224], 0x0D);
}

TEST_F(DbfWriter, RecordCountIsRewrittenInPlace) {
  ASSERT_EQ(dbf_add_field("N", 'N', 3, 0), 3);
  int64_t after_count = -1;
  const Bytes b = write_table([&](OutputFile& out) {
    for (int i = 0; i < 3; i++) output_write(out, "  42", 4);
    output_put(out, 0x1A);
    // A failing ASSERT here leaves only the lambda; write_table still commits the file.
    ASSERT_EQ(dbf_set_record_count(out, 70000), 0);
    after_count = output_tell(out);
  });
  // The rewrite leaves the position behind the 32 header bytes, not at the end of the file.
  // Anything written after it would land on the descriptors, so the records and the closing 0x1A
  // have to be out before.
  EXPECT_EQ(after_count, 32);
  ASSERT_EQ(b.size(), 65u + 3u * 4u + 1u);  // the rewrite did not change the length
  // 70000 is 0x00011170, lowest byte first. A count above 65,535 shows that more than the low two
  // bytes are written.
  EXPECT_EQ(b[4], 0x70);
  EXPECT_EQ(b[5], 0x11);
  EXPECT_EQ(b[6], 0x01);
  EXPECT_EQ(b[7], 0x00);
  EXPECT_EQ(le16(b, 8), 65u);
  EXPECT_EQ(b.back(), 0x1A);
}

TEST_F(DbfWriter, HeaderCarriesTodaysLocalDate) {
  auto today = [] {
    const std::time_t now = std::time(nullptr);
    std::tm t;
    localtime_r(&now, &t);
    // The year is stored as years since 1900, so 2024 is 124, and the month counts from 1 where
    // tm_mon counts from 0.
    return Bytes{static_cast<uint8_t>(t.tm_year), static_cast<uint8_t>(t.tm_mon + 1),
                 static_cast<uint8_t>(t.tm_mday)};
  };
  const Bytes before = today();
  const Bytes b = write_table();
  const Bytes after = today();
  const Bytes stamped(b.begin() + 1, b.begin() + 4);
  // Either side of a midnight that passed while writing.
  EXPECT_TRUE(stamped == before || stamped == after)
      << int(stamped[0]) << "-" << int(stamped[1]) << "-" << int(stamped[2]);
  EXPECT_GE(stamped[0], 100);  // years since 1900: this century is above 99
}

// A FIFO has no position to go back to, so the seek to the header fails. The count must reach the
// pending header only after that seek has worked.
TEST_F(DbfWriter, FailedRepositionKeepsThePendingCount) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A reader first, so that opening the FIFO for writing does not wait.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  OutputFile out;
  ASSERT_TRUE(output_open(out, fifo.c_str()));
  ASSERT_EQ(dbf_add_field("N", 'N', 3, 0), 3);
  ASSERT_EQ(dbf_write_header(out, 1), 0);
  // A copy of the whole header, so that a change to any byte of it shows, not only one to the
  // count.
  const DbfHeader before = dbf_pending_header;

  EXPECT_EQ(dbf_set_record_count(out, 70000), DBF_CANNOT_REPOSITION);
  EXPECT_EQ(std::memcmp(&before, &dbf_pending_header, sizeof before), 0);
  EXPECT_EQ(dbf_pending_header.bytes[4] | dbf_pending_header.bytes[5] | dbf_pending_header.bytes[6] |
                dbf_pending_header.bytes[7],
            0);
  output_discard(out);
  ::close(reader);
}

}  // namespace
