// A batch of fetched rows: the unit from the database to the file.  A
// backend's values go into one byte arena as they are delivered, with the
// descriptor's rules already applied (hexadecimal, dates, cuts to the
// width), and the writers format straight from it, so a value is copied
// once on its way in and once into the text.  A long value the backend
// keeps until its next read is lent to the batch instead, so that it is
// held once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "db/descriptor.h"
#include "db/status_area.h"

// How a NUMBER column spells its floating values: plain within the width
// its declaration gives (so a value's text never depends on other rows),
// and as a 4-byte float where the type is one.
struct FloatSpelling {
  int32_t width = 42;
  bool single = false;
};

// What every row of a run has in common: the described kinds, and the
// buffers the program set up for them.  Fixed from the first fetch on.
struct RowShape {
  std::vector<ColumnKind> kinds;
  std::vector<FloatSpelling> spellings;
  std::vector<int32_t> width;   // the program's buffer length L[i]
  std::vector<uint8_t> raw;     // fetched as LONG RAW bytes, not as text
  bool grows = false;           // no value is cut to its width
  int columns() const { return static_cast<int>(kinds.size()); }
  // Column i holds characters, cut only at a character's end; bytes and
  // their hexadecimal digits are cut anywhere.
  bool is_text(size_t i) const { return !raw[i] && kinds[i] != KIND_RAW && kinds[i] != KIND_LONG_RAW; }
};

struct BatchValue {
  size_t at = 0;                // offset of its bytes in the arena, or lent: its place among the lent
  int32_t length = kNullValue;  // kNullValue: NULL, or a date no form carries
  int32_t full_date = 0;        // DATE: YYYYMMDD, 0 when not known
  uint8_t cut = 0;              // cut to its width
  uint8_t lent = 0;             // its bytes are the backend's, not the arena's
};

// What ended the filling of a batch.
enum class BatchEnd : uint8_t {
  FULL,      // more rows follow
  PART_END,  // the end of one range of a table read in parts
  NO_MORE,   // the end of the rows
  FAILED,    // the read failed after the rows the batch holds
};

class RowBatch {
 public:
  // A batch ends at this many rows, or once its values take kBatchBytes,
  // or its text (rows times text_per_row) kBatchTextBytes; it holds at
  // least one row, however long.
  static constexpr int kBatchRows = 1000;
  static constexpr size_t kBatchBytes = 256 * 1024;
  static constexpr size_t kBatchTextBytes = 512 * 1024;
  // ... and at this many values, so wide rows keep few in a batch: with
  // eight readers and six workers, a 50-column table's batches in flight
  // stay within 64 MiB.
  static constexpr size_t kBatchValues = 16 * 1024;
  // A batch above this, in values or in text, goes through alone: the
  // threads hold no second such batch while it is on its way.
  static constexpr size_t kLargeBatchBytes = 2 * 1024 * 1024;
  // A value this long that the backend keeps until its next read is lent,
  // not copied: the batch ends with its row and, large, is written before
  // that read.
  static constexpr size_t kLentBytes = kLargeBatchBytes + 1;

  RowBatch() = default;
  RowBatch(const RowBatch&) = delete;
  RowBatch& operator=(const RowBatch&) = delete;
  RowBatch(RowBatch&& other) noexcept { swap(other); }
  RowBatch& operator=(RowBatch&& other) noexcept {
    swap(other);
    return *this;
  }
  ~RowBatch();
  void swap(RowBatch& other) noexcept;

  // Empties the batch for rows of `shape`, each taking at most text_per_row
  // bytes of text when formatted (0: no bound beyond twice its values).
  // An arena grown past a large batch is given back.
  void start(const RowShape* shape, size_t text_per_row);
  // Points the batch at `same`, a shape equal to its own, keeping its rows:
  // a batch read for a reader's copy of the shape goes on as the caller's.
  void rebind(const RowShape* same) { shape_ = same; }
  // Empties the batch for more rows of the same shape.
  void clear();
  // Frees what a large batch took, keeping the rows' count and end.
  void release_large();

  [[nodiscard]] bool full() const;
  [[nodiscard]] bool large() const;
  int rows() const { return rows_; }
  int columns() const { return static_cast<int>(columns_); }
  const RowShape& shape() const { return *shape_; }
  const RowShape* shape_pointer() const { return shape_; }
  size_t text_per_row() const { return text_per_row_; }
  const BatchValue& value(int row, int column) const {
    return values_[static_cast<size_t>(row) * columns_ + static_cast<size_t>(column)];
  }
  // Never null, so that a value of no bytes may be handed to memchr and
  // memcpy as it is.
  const char* bytes(const BatchValue& v) const {
    if (v.lent) return lent_[v.at];
    return arena_ ? arena_ + v.at : "";
  }
  // The fetch cut a value of the row or could not deliver it as it was.
  bool row_cut(int row) const { return row_cut_[static_cast<size_t>(row)] != 0; }
  size_t value_bytes() const { return used_; }

  BatchEnd end = BatchEnd::FULL;
  StatusArea failure;  // FAILED: the read's status

 private:
  friend class RowDelivery;
  friend class RowSpool;
  // Room for n more bytes in the arena; false when no memory can be had.
  [[nodiscard]] bool reserve(size_t n);
  BatchValue* add_row();
  void drop_row();

  const RowShape* shape_ = nullptr;
  size_t columns_ = 0;
  size_t text_per_row_ = 0;
  char* arena_ = nullptr;
  size_t used_ = 0;
  size_t row_start_ = 0;  // used_ before the row last begun
  size_t capacity_ = 0;
  int rows_ = 0;
  std::vector<BatchValue> values_;  // rows x columns
  std::vector<uint8_t> row_cut_;
  // The bytes of the lent values, the backend's until its next read, and
  // how many bytes they are.
  std::vector<const char*> lent_;
  size_t lent_bytes_ = 0;
};

// What reading one row gave.
enum class RowRead : uint8_t { ROW, PART_END, NO_MORE, FAILED };
