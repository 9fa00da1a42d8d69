// How a backend hands over one row: each value in its natural form, put
// into a row of a RowBatch by one set of rules for every database.  A value
// is cut to its column's width unless the shape lets values grow; what the
// text alone cannot say (NULL, a cut, the full date) goes beside it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "db/row_batch.h"

class RowDelivery {
 public:
  explicit RowDelivery(RowBatch& batch) : batch_(&batch), shape_(batch.shape_pointer()) {}

  // Starts a row at the end of the batch, every value NULL until delivered.
  void begin_row();
  // Keeps the row begun; dropping it leaves the batch as it was before.
  void end_row();
  void drop_row();
  // False when a value was cut to its width or could not be delivered as
  // it was (a date that no date form can carry): the row counts as cut.
  bool whole() const { return whole_; }
  // The bytes of a value no memory could be found for; 0 when there is
  // none.  Such a value is a failure, never a cut one.
  size_t unheld() const { return unheld_; }

  // What a value of column i may take: its width, and whether it is kept
  // raw (LONG RAW) rather than as text.
  int32_t buffer_length(int i) const { return shape_->width[static_cast<size_t>(i)]; }
  bool fills_raw(int i) const { return shape_->raw[static_cast<size_t>(i)] != 0; }
  // Values are never cut to their width: a backend that binds need not
  // bound them.
  bool grows() const { return shape_->grows; }

  void null(int i);
  // The database's character form of a value (any kind but RAW).
  void text(int i, const char* value, size_t n);
  // Binary data: hexadecimal for RAW, the bytes themselves for LONG RAW.
  void bytes(int i, const void* value, size_t n);
  // As text() and bytes(), for a value the backend keeps where it is until
  // its next read of the same rows (or their close): a long one is lent to
  // the batch rather than copied, so that it is held once.
  void held_text(int i, const char* value, size_t n);
  void held_bytes(int i, const void* value, size_t n);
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
  // Delivered as NULL is, never as some other date, and the row counts as
  // cut.
  void not_a_date(int i);
  // The backend could not deliver value i whole.  Text that now ends in
  // part of a character loses that part.
  void cut(int i);
  // The backend could not tell which value of the row it cut.
  void cut() { whole_ = false; }

 private:
  ColumnKind kind(int i) const { return shape_->kinds[static_cast<size_t>(i)]; }
  // Value i is text, cut at characters, rather than bytes.
  bool is_text(int i) const;
  // The most bytes a value of column i keeps.
  size_t room(int i) const;
  // n bytes of arena for value i, or null (the value unheld).
  char* place(int i, size_t n);
  void put(int i, const char* value, size_t n);
  // Lends value i when it is long and goes in as it is; false otherwise.
  bool lend(int i, const char* value, size_t n);

  RowBatch* batch_;
  const RowShape* shape_;
  BatchValue* row_ = nullptr;
  bool whole_ = true;
  size_t unheld_ = 0;
};
