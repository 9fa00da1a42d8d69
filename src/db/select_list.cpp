#include "db/select_list.h"

ColumnInfo column_info;
SelectDescriptor* select_descriptor = nullptr;

int32_t column_buffer_length(uint8_t type, int32_t length_word) {
  switch (type) {
    case KIND_NUMBER: {
      const PrecisionScale ps = split_precision_scale(length_word);
      return declared_number_width(ps.precision, ps.scale);
    }
    case KIND_LONG:
    case KIND_LONG_RAW:
      return 241;
    case KIND_ROWID:
      return 19;
    case KIND_DATE:
      return 10;
    case KIND_RAW:
      return 2 * length_word;  // its hexadecimal form
    default:
      return length_word;
  }
}

void take_fetch_types(SelectDescriptor& d, ColumnInfo& info) {
  for (int i = 0; i < d.N; i++) {
    const NullSplit split = split_null_flag(d.T[i]);
    d.T[i] = split.type;
    info.described_type[i] = static_cast<uint8_t>(d.T[i] & 0xFF);
    info.described_scale[i] = 0;
    info.described_precision[i] = 0;
    if (d.T[i] == KIND_NUMBER) {
      const PrecisionScale ps = split_precision_scale(d.L[i]);
      info.described_scale[i] = static_cast<int8_t>(ps.scale);
      info.described_precision[i] = static_cast<uint8_t>(ps.precision);
    }
    d.L[i] = column_buffer_length(info.described_type[i], d.L[i]);
    // A database that keeps what it is given (SQLite), or a type without a
    // bound, may hold a number longer than its declaration: it is never cut.
    if (d.T[i] == KIND_NUMBER && d.longest_number[i] > d.L[i]) d.L[i] = d.longest_number[i];
    if (d.T[i] != FETCH_AS_RAW) d.T[i] = FETCH_AS_TEXT;
  }
}
