// The select descriptor: DESCRIBE reports the select list through it, and the
// fetch types and buffer lengths the program sets in it rule how each value
// is delivered.  The record, its arrays and its name areas belong to the
// access layer.  The rows themselves come in batches (row_batch.h), so the
// value buffers V[i] of the classic record stay null.
#pragma once

#include <cstdint>
#include <string>

inline constexpr int MAX_SELECT_COLUMNS = 256;
inline constexpr int COLUMN_NAME_LENGTH = 30;

// Type codes DESCRIBE reports (the classic internal codes) and the two that
// FETCH accepts.
enum ColumnKind : uint8_t {
  KIND_CHARACTER = 1,
  KIND_NUMBER = 2,
  KIND_LONG = 8,
  KIND_ROWID = 11,
  KIND_DATE = 12,
  KIND_RAW = 23,
  KIND_LONG_RAW = 24,
};
// Character, RAW and NUMBER columns are as wide as their longest stored
// value where their declaration allows less.
inline bool sized_by_stored_values(ColumnKind kind) {
  return kind == KIND_CHARACTER || kind == KIND_RAW || kind == KIND_NUMBER;
}

// Room a NUMBER declaration gives its widest value: sign, digits and point.
// A column without a precision (a floating one) gets 42.
inline int32_t declared_number_width(int precision, int scale) {
  if (precision == 0) return 42;
  if (scale >= 0) return (precision > scale + 1 ? precision : scale + 1) + 2;
  return precision - scale + 2;
}

inline constexpr uint16_t FETCH_AS_TEXT = 1;
inline constexpr uint16_t FETCH_AS_RAW = 24;
inline constexpr uint16_t NULL_PERMITTED_BIT = 0x8000;

struct SelectDescriptor {
  int16_t N = 0;            // entries; after DESCRIBE the program sets it to F
  char** V = nullptr;       // value buffer of each column: none taken
  int32_t* L = nullptr;     // described size / precision-scale word, then buffer length
  uint16_t* T = nullptr;    // described type (+ NULL bit), then fetch type
  int16_t** I = nullptr;    // indicator variables: never supplied
  int16_t F = 0;            // select-list items found; negated when above N
  char** S = nullptr;       // column-name areas, M[i] characters, blank-padded
  int16_t* M = nullptr;     // name area lengths
  int16_t* C = nullptr;     // found name lengths
  char** X = nullptr;       // indicator-name areas: absent
  int16_t* Y = nullptr;
  int16_t* Z = nullptr;
  // Beyond the classic record.  Each column's whole name as the database gave it, which S[i] holds cut
  // to its area: two names that agree in their first 30 bytes stay two.
  std::string* full_name = nullptr;
  // NUMBER columns, after DESCRIBE: bytes of the longest stored value's
  // text, -1 when not measured (its declaration bounds every value).
  int32_t* longest_number = nullptr;
  // Set by the program before DESCRIBE: no pass over the stored values sizes
  // character and RAW buffers, each value takes the room it needs in its
  // batch instead, so no value is ever cut.  For a format that shows no widths.
  // DESCRIBE clears it for a backend that must bind its buffers first.
  bool grow_to_fit = false;
};

// A value's length in a batch where it is NULL, or a date no form carries.
inline constexpr int32_t kNullValue = -1;

// Returns null when memory runs out; nothing stays allocated then.
SelectDescriptor* alloc_descriptor(int entries, int name_length, int indicator_name_length);
// Releases the record, its arrays and its name areas.
void free_descriptor(SelectDescriptor* descriptor);

struct NullSplit {
  uint16_t type;
  bool null_permitted;
};
NullSplit split_null_flag(uint16_t type_code);

struct PrecisionScale {
  int precision;  // 0 to 255
  int scale;      // -128 to 127
};
PrecisionScale split_precision_scale(int32_t length_word);
int32_t make_precision_scale(int precision, int scale);

// Stores a column name the way DESCRIBE does: cut at the area's length,
// blank-padded, no terminating zero inside the area; and whole in full_name.
void descriptor_set_name(SelectDescriptor& d, int i, const char* name, int length);
