// Rows kept in an unnamed local file: read from the database once while
// their widths are measured, then read back from the file, so a server's
// table is scanned once and every row comes from one view of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "db/row_batch.h"

class RowSpool {
 public:
  RowSpool() = default;
  RowSpool(const RowSpool&) = delete;
  RowSpool& operator=(const RowSpool&) = delete;
  ~RowSpool() { close(); }

  // An unnamed file in TMPDIR (or /tmp), readable by no one else; false,
  // the status a failure with the reason, when none can be made.
  [[nodiscard]] bool open(StatusArea& status);
  bool is_open() const { return fd_ >= 0; }
  // Appends the batch's rows; false, the status a failure with the reason,
  // when the file will not take them: a full disk, or one it would leave
  // with less than a tenth of its size (256 MiB at least) free.
  [[nodiscard]] bool write(const RowBatch& batch, StatusArea& status);
  // From the first batch written on.
  void rewind();
  // The next rows written, as many as the batch's bound on text lets, its
  // values cut to the shape's widths as a
  // fetch cuts them; false with batch empty after the last.  A failure to
  // read sets the status.
  bool read(RowBatch& batch, StatusArea& status);
  void close();
  uint64_t bytes() const { return written_; }

 private:
  int fd_ = -1;
  uint64_t written_ = 0;
  uint64_t room_ = 0;  // bytes the file may grow to
  uint64_t read_at_ = 0;
  // The batch being read back: its rows, those handed out, its lengths
  // and dates, its rows' cut flags, and where its bytes still to come are.
  uint32_t stored_rows_ = 0;
  uint32_t next_row_ = 0;
  uint32_t columns_ = 0;
  std::vector<uint32_t> meta_;
  std::vector<uint8_t> row_cut_;
  uint64_t bytes_at_ = 0;
};
