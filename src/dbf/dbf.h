// dBASE III table files (version 3, no memo file): the header, the field
// descriptors and the record count.  Knows nothing of databases; the caller
// adds fields, has the header written, writes the records itself and finally
// has the record count stored.  Results: 0 or a length on success, a
// negative code on failure; nothing is printed.
#pragma once

#include <cstdint>

struct OutputFile;

inline constexpr int DBF_MAX_FIELDS = 256;
inline constexpr int DBF_NAME_LENGTH = 10;

inline constexpr int16_t DBF_NAME_TOO_LONG = -11;
inline constexpr int16_t DBF_FIELD_TOO_LONG = -12;
inline constexpr int16_t DBF_HEADER_NOT_WRITTEN = -13;
inline constexpr int16_t DBF_CANNOT_REPOSITION = -14;
inline constexpr int16_t DBF_HEADER_NOT_REWRITTEN = -15;
inline constexpr int16_t DBF_TABLE_FULL = -16;

struct DbfHeader {
  uint8_t bytes[32];
};
struct DbfFieldDescriptor {
  uint8_t bytes[32];
};

extern DbfHeader dbf_pending_header;
extern DbfFieldDescriptor dbf_field_table[DBF_MAX_FIELDS];
extern int dbf_field_count;
extern uint16_t dbf_record_length;  // sum of the field lengths, without the flag byte

// Returns the stored length; a "D" field is always 8 bytes long.
int16_t dbf_add_field(const char* name, char type, unsigned length, uint8_t decimals);
// Header, descriptors 0 to n-1 and the 0x0D terminator, at the current offset.
int16_t dbf_write_header(OutputFile& out, int n);
// Rewrites the header at offset 0 with the count; leaves the file at offset 32.
int16_t dbf_set_record_count(OutputFile& out, uint32_t record_count);
void dbf_stamp_date();

// Back to the empty state, for another table file.
void dbf_reset();
