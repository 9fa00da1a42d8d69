// How a backend hands over one row: each value in its natural form, put into
// the select descriptor by one set of rules for every database.  Character
// values are blank-filled to L[i], raw ones zero-filled, NULL is the fill
// alone; value_length and full_date say what the fill hides.
//
// The work per value is in proportion to its own bytes: only the part of a
// buffer that an earlier, longer value left behind is filled again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "db/descriptor.h"

// How a NUMBER column spells its floating values: plain within the width
// its declaration gives (so a value's text never depends on other rows),
// and as a 4-byte float where the type is one.
struct FloatSpelling {
  int32_t width = 42;
  bool single = false;
};

class RowDelivery {
 public:
  // The kinds of the described columns, before the first row; spellings
  // per column where they differ from the default.
  void start(std::vector<ColumnKind> kinds, std::vector<FloatSpelling> spellings = {});
  // Starts a row into d; whatever the buffers held before is unknown the
  // first time a descriptor is seen.
  void begin_row(SelectDescriptor& d);
  // False when a value was cut to its buffer or could not be delivered as
  // it was (a date that no date form can carry): the row counts as cut.
  bool whole() const { return whole_; }
  // The bytes of a value no buffer could be grown to hold (no memory for
  // it); 0 when there is none.  Such a value is a failure, never a cut one.
  size_t unheld() const { return unheld_; }

  // What the program's buffer of column i takes: its length, and whether it
  // is filled raw (LONG RAW) rather than as text.
  int32_t buffer_length(int i) const { return d_->L[i]; }
  bool fills_raw(int i) const { return d_->T[i] == FETCH_AS_RAW; }
  // Buffers grow to each value: a backend that binds need not bound them.
  bool grows() const { return d_->grow_to_fit; }

  void null(int i);
  // The database's character form of a value (any kind but RAW).
  void text(int i, const char* value, size_t n);
  // Binary data: hexadecimal for RAW, the bytes themselves for LONG RAW.
  void bytes(int i, const void* value, size_t n);
  // Binary data already in hexadecimal digits (either case).
  void hex_digits(int i, const char* digits, size_t n);
  void integer(int i, int64_t value);
  void real(int i, double value);
  // A floating value's text as a server sends it: delivered as every
  // backend gives one ("1e-07" becomes 0.0000001, "nan" NaN); text that is
  // none, as it came.
  void real_text(int i, const char* text, size_t n);
  // A calendar date; one that DD-MON-YY and a dBASE D field cannot carry
  // (before year 1, after 9999, no such day) is no date.
  void date(int i, int year, int month, int day);
  // ISO-8601 text (a time may follow; " BC" makes it no date) or a Julian
  // day number; anything else is no date.
  void date_text(int i, const char* text, size_t n);
  // Delivered as NULL is (blanks, value_length kNullValue), never as some
  // other date, and the row counts as cut.
  void not_a_date(int i);
  // The backend could not deliver value i whole.
  void cut(int i) {
    whole_ = false;
    d_->value_cut[i] = 1;
  }
  // The backend could not tell which value of the row it cut.
  void cut() { whole_ = false; }

 private:
  void put(int i, const char* value, size_t n);
  // Makes room for n bytes when the descriptor lets buffers grow.
  bool grow(int i, size_t n);
  void fill_after(int i, size_t n);
  char fill_byte(int i) const { return d_->T[i] == FETCH_AS_RAW ? '\0' : ' '; }

  SelectDescriptor* d_ = nullptr;
  const SelectDescriptor* seen_ = nullptr;
  std::vector<ColumnKind> kinds_;
  std::vector<FloatSpelling> spellings_;
  // Bytes at the front of each buffer that may differ from its fill.
  std::vector<size_t> dirty_;
  bool whole_ = true;
  size_t unheld_ = 0;
};
