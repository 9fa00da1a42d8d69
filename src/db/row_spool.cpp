#include "db/row_spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// A batch in the file: this header, then per value its length (+1, so 0
// is NULL; the top bit a cut) and full date, then each row's cut flag,
// then the values' bytes in row and column order.
struct BatchHeader {
  uint32_t rows;
  uint32_t columns;
  uint64_t bytes;
};
constexpr uint32_t kCutBit = 0x80000000u;

bool write_all(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool read_all(int fd, void* data, size_t n, uint64_t& at) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t r = ::pread(fd, p, n, static_cast<off_t>(at));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
    at += static_cast<uint64_t>(r);
  }
  return true;
}

}  // namespace

bool RowSpool::open(std::string& error) {
  close();
  const char* dir = std::getenv("TMPDIR");
  if (!dir || !*dir) dir = "/tmp";
  fd_ = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd_ < 0) {
    // A file system without unnamed files: a named one, removed at once.
    std::string name = std::string(dir) + "/kestrel-rows-XXXXXX";
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ >= 0) ::unlink(name.c_str());
  }
  if (fd_ < 0) {
    error = std::string("no local file for the rows in ") + dir + ": " + std::strerror(errno);
    return false;
  }
  written_ = read_at_ = 0;
  stored_rows_ = next_row_ = 0;
  return true;
}

bool RowSpool::write(const RowBatch& batch, std::string& error) {
  const size_t values = batch.values_.size();
  std::vector<uint32_t> meta(2 * values);
  std::vector<char> bytes;
  bytes.reserve(batch.used_);
  for (size_t k = 0; k < values; k++) {
    const BatchValue& v = batch.values_[k];
    meta[2 * k] = static_cast<uint32_t>(v.length + 1) | (v.cut ? kCutBit : 0);
    meta[2 * k + 1] = static_cast<uint32_t>(v.full_date);
    if (v.length > 0) bytes.insert(bytes.end(), batch.arena_ + v.at, batch.arena_ + v.at + v.length);
  }
  const BatchHeader header{static_cast<uint32_t>(batch.rows_), static_cast<uint32_t>(batch.columns_), bytes.size()};
  const bool ok = write_all(fd_, &header, sizeof header) && write_all(fd_, meta.data(), meta.size() * sizeof(uint32_t)) &&
                  write_all(fd_, batch.row_cut_.data(), batch.row_cut_.size()) &&
                  write_all(fd_, bytes.data(), bytes.size());
  if (!ok) {
    error = std::string("the local file of the rows took no more: ") + std::strerror(errno ? errno : ENOSPC);
    return false;
  }
  written_ += sizeof header + meta.size() * sizeof(uint32_t) + batch.row_cut_.size() + bytes.size();
  return true;
}

void RowSpool::rewind() {
  read_at_ = 0;
  stored_rows_ = next_row_ = 0;
}

bool RowSpool::read(RowBatch& batch, StatusArea& status) {
  batch.clear();
  const auto fail = [&] {
    status_fail(status, -1, "the local file of the rows could not be read back");
    batch.clear();
    return false;
  };
  if (next_row_ == stored_rows_) {
    if (read_at_ >= written_) return false;
    BatchHeader header;
    if (!read_all(fd_, &header, sizeof header, read_at_) || header.columns != batch.columns_) return fail();
    columns_ = header.columns;
    stored_rows_ = header.rows;
    next_row_ = 0;
    meta_.resize(2 * static_cast<size_t>(header.rows) * header.columns);
    row_cut_.resize(header.rows);
    if (!read_all(fd_, meta_.data(), meta_.size() * sizeof(uint32_t), read_at_) ||
        !read_all(fd_, row_cut_.data(), header.rows, read_at_))
      return fail();
    bytes_at_ = read_at_;
    read_at_ += header.bytes;
  }
  // Rows were kept before their widths were known: as many go into a
  // batch as its bound on their text lets.
  uint32_t take = stored_rows_ - next_row_;
  if (batch.text_per_row_ > 0) {
    const size_t most = RowBatch::kBatchTextBytes / batch.text_per_row_;
    if (take > most) take = most > 0 ? static_cast<uint32_t>(most) : 1;
  }
  const size_t first = static_cast<size_t>(next_row_) * columns_;
  const size_t values = static_cast<size_t>(take) * columns_;
  uint64_t bytes = 0;
  for (size_t k = first; k < first + values; k++) {
    const int32_t length = static_cast<int32_t>(meta_[2 * k] & ~kCutBit) - 1;
    if (length > 0) bytes += static_cast<uint64_t>(length);
  }
  if (!batch.reserve(bytes) || !read_all(fd_, batch.arena_, bytes, bytes_at_)) return fail();
  batch.values_.resize(values);
  batch.row_cut_.assign(row_cut_.begin() + next_row_, row_cut_.begin() + next_row_ + take);
  batch.rows_ = static_cast<int>(take);
  batch.used_ = bytes;
  const RowShape& shape = *batch.shape_;
  size_t at = 0;
  for (size_t k = 0; k < values; k++) {
    const uint32_t word = meta_[2 * (first + k)];
    BatchValue& v = batch.values_[k];
    v.length = static_cast<int32_t>(word & ~kCutBit) - 1;
    v.cut = (word & kCutBit) != 0;
    v.full_date = static_cast<int32_t>(meta_[2 * (first + k) + 1]);
    v.at = at;
    if (v.length > 0) at += static_cast<size_t>(v.length);
    // Measured, a column is as wide as its longest value; but a width has a
    // bound of its own, and a value past it is cut as a fetch cuts it.
    const size_t column = k % columns_;
    const int32_t width = shape.width[column];
    if (!shape.grows && v.length > width) {
      const bool hex = shape.kinds[column] == KIND_RAW && !shape.raw[column];
      v.length = hex ? width & ~1 : width;
      v.cut = 1;
      batch.row_cut_[k / columns_] = 1;
    }
  }
  next_row_ += take;
  return true;
}

void RowSpool::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  written_ = read_at_ = 0;
  stored_rows_ = next_row_ = 0;
}
