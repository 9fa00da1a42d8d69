/*
 * Builds a dBASE III header and field table in global buffers laid out byte for byte as in the
 * file, and writes them out. Fields are added first, then the header is written with a count of
 * zero; once the records are written, the count is patched in by rewriting the header from the
 * same buffer. That state serves one table at a time, so dbf_reset must come between two files.
 */
#include "dbf/dbf.h"

#include <cstring>
#include <ctime>

#include "writers/output_file.h"

DbfHeader dbf_pending_header;
DbfFieldDescriptor dbf_field_table[DBF_MAX_FIELDS];
int dbf_field_count = 0;
uint16_t dbf_record_length = 0;

static void put16(uint8_t* p, unsigned v) {
  p[0] = static_cast<uint8_t>(v & 0xFF);
  p[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
}

// Low byte first whatever the machine's byte order: 1000 is stored as E8 03 00 00.
static void put32(uint8_t* p, uint32_t v) {
  put16(p, v & 0xFFFF);
  put16(p + 2, v >> 16);
}

// All checks come before the first write, so a refused field leaves the table and the record
// length unchanged.
int16_t dbf_add_field(const char* name, char type, unsigned length, uint8_t decimals) {
  const size_t name_length = std::strlen(name);
  if (name_length > DBF_NAME_LENGTH) return DBF_NAME_TOO_LONG;
  if (dbf_field_count >= DBF_MAX_FIELDS) return DBF_TABLE_FULL;
  if (length > 255) return DBF_FIELD_TOO_LONG;
  uint8_t* slot = dbf_field_table[dbf_field_count].bytes;
  std::memset(slot, 0, sizeof dbf_field_table[0].bytes);
  // At most 10 bytes are copied into the zeroed slot, so byte 10 stays zero and ends the name
  // before the type at byte 11.
  std::memcpy(slot, name, name_length);
  slot[11] = static_cast<uint8_t>(type);
  if (type == 'D') length = 8;
  slot[16] = static_cast<uint8_t>(length);
  slot[17] = decimals;
  // Cannot overflow: 256 fields of 255 bytes make 65280, which leaves room for the flag byte too.
  dbf_record_length = static_cast<uint16_t>(dbf_record_length + length);
  dbf_field_count++;
  return static_cast<int16_t>(length);
}

void dbf_stamp_date() {
  uint8_t* h = dbf_pending_header.bytes;
  const std::time_t now = std::time(nullptr);
  std::tm local;
  if (now == static_cast<std::time_t>(-1) || !localtime_r(&now, &local)) {
    h[1] = 0, h[2] = 1, h[3] = 1;  // no clock: 1 January 1900
    return;
  }
  // tm_year counts from 1900, so 2024 is stored as 124.
  h[1] = static_cast<uint8_t>(local.tm_year & 0xFF);
  h[2] = static_cast<uint8_t>(local.tm_mon + 1);
  h[3] = static_cast<uint8_t>(local.tm_mday);
}

int16_t dbf_write_header(OutputFile& out, int n) {
  // Descriptors past those added hold nothing worth writing.
  if (n < 0 || n > dbf_field_count) return DBF_HEADER_NOT_WRITTEN;
  dbf_stamp_date();
  uint8_t* h = dbf_pending_header.bytes;
  h[0] = 3;
  put32(h + 4, 0);
  // The offset of the first record: 32 header bytes, 32 per field and the terminator, so 3 fields
  // give 129.
  put16(h + 8, 32u * static_cast<unsigned>(n) + 33u);
  put16(h + 10, dbf_record_length + 1u);
  std::memset(h + 12, 0, 20);
  if (!output_write(out, h, 32)) return DBF_HEADER_NOT_WRITTEN;
  if (n > 0 && !output_write(out, dbf_field_table, 32u * static_cast<unsigned>(n))) return DBF_HEADER_NOT_WRITTEN;
  if (!output_put(out, 0x0D)) return DBF_HEADER_NOT_WRITTEN;
  return 0;
}

int16_t dbf_set_record_count(OutputFile& out, uint32_t record_count) {
  if (!output_rewind(out)) return DBF_CANNOT_REPOSITION;
  // Only the count changes; the date and lengths are still those dbf_write_header left in the
  // buffer, so it must have run for this file.
  put32(dbf_pending_header.bytes + 4, record_count);
  if (!output_write(out, dbf_pending_header.bytes, 32) || !output_flush(out)) return DBF_HEADER_NOT_REWRITTEN;
  return 0;
}

void dbf_reset() {
  std::memset(&dbf_pending_header, 0, sizeof dbf_pending_header);
  std::memset(dbf_field_table, 0, sizeof dbf_field_table);
  dbf_field_count = 0;
  dbf_record_length = 0;
}
