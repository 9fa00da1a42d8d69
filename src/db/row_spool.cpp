#include "db/row_spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "db/whole_characters.h"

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
// Free room a file system keeps at least, beside a tenth of its size.
constexpr uint64_t kKeptFree = 256ULL << 20;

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

bool RowSpool::open(StatusArea& status) {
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
    status_fail(status, -1, std::string("no local file for the rows in ") + dir + ": " + std::strerror(errno));
    return false;
  }
  written_ = read_at_ = 0;
  stored_rows_ = next_row_ = 0;
  // The file never takes the last of the room its file system has: other
  // programs need it more than this run needs the file.
  struct statvfs fs;
  room_ = UINT64_MAX;
  if (::fstatvfs(fd_, &fs) == 0) {
    const uint64_t available = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    const uint64_t total = static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize;
    uint64_t keep = total / 10;
    if (keep < kKeptFree) keep = kKeptFree;
    room_ = available > keep ? available - keep : 0;
  }
  // Past the file size limit a write fails: stopping short of it keeps the
  // rows measured twice, as where the disk fills, not a failed run.
  rlimit size;
  if (::getrlimit(RLIMIT_FSIZE, &size) == 0 && size.rlim_cur != RLIM_INFINITY && size.rlim_cur < room_)
    room_ = static_cast<uint64_t>(size.rlim_cur);
  return true;
}

// Writes the pieces whole, as few calls as IOV_MAX allows.
static bool write_pieces(int fd, std::vector<iovec>& pieces) {
  size_t first = 0;
  while (first < pieces.size()) {
    const int count = static_cast<int>(pieces.size() - first < IOV_MAX ? pieces.size() - first : IOV_MAX);
    const ssize_t w = ::writev(fd, pieces.data() + first, count);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    size_t left = static_cast<size_t>(w);
    while (left > 0 && left >= pieces[first].iov_len) left -= pieces[first++].iov_len;
    if (left > 0) {
      pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
      pieces[first].iov_len -= left;
    }
    while (first < pieces.size() && pieces[first].iov_len == 0) first++;
  }
  return true;
}

bool RowSpool::write(const RowBatch& batch, StatusArea& status) {
  const size_t values = batch.values_.size();
  std::vector<uint32_t> meta(2 * values);
  uint64_t bytes = 0;
  for (size_t k = 0; k < values; k++) {
    const BatchValue& v = batch.values_[k];
    meta[2 * k] = static_cast<uint32_t>(v.length + 1) | (v.cut ? kCutBit : 0);
    meta[2 * k + 1] = static_cast<uint32_t>(v.full_date);
    if (v.length > 0) bytes += static_cast<uint64_t>(v.length);
  }
  const BatchHeader header{static_cast<uint32_t>(batch.rows_), static_cast<uint32_t>(batch.columns_), bytes};
  const uint64_t adding = sizeof header + meta.size() * sizeof(uint32_t) + batch.row_cut_.size() + bytes;
  if (written_ + adding > room_) {
    status_fail(status, -1, "the local file of the rows would fill its disk");
    return false;
  }
  // The values' bytes straight from the arena, in row and column order,
  // with no copy of them made here.
  std::vector<iovec> pieces;
  pieces.reserve(values + 3);
  pieces.push_back({const_cast<BatchHeader*>(&header), sizeof header});
  pieces.push_back({meta.data(), meta.size() * sizeof(uint32_t)});
  pieces.push_back({const_cast<uint8_t*>(batch.row_cut_.data()), batch.row_cut_.size()});
  for (size_t k = 0; k < values; k++) {
    const BatchValue& v = batch.values_[k];
    if (v.length <= 0) continue;
    char* at = const_cast<char*>(batch.bytes(v));
    // Values that lie one after the other in the arena go as one piece.
    iovec& last = pieces.back();
    if (pieces.size() > 3 && static_cast<char*>(last.iov_base) + last.iov_len == at)
      last.iov_len += static_cast<size_t>(v.length);
    else
      pieces.push_back({at, static_cast<size_t>(v.length)});
  }
  errno = 0;
  if (!write_pieces(fd_, pieces)) {
    status_fail(status, -1, std::string("the local file of the rows took no more: ") + std::strerror(errno ? errno : ENOSPC));
    return false;
  }
  written_ += adding;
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
  if (take > static_cast<uint32_t>(RowBatch::kBatchRows)) take = static_cast<uint32_t>(RowBatch::kBatchRows);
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
    v.lent = 0;
    v.at = at;
    if (v.length > 0) at += static_cast<size_t>(v.length);
    // Measured, a column is as wide as its longest value; but a width has a
    // bound of its own, and a value past it is cut as a fetch cuts it.
    const size_t column = k % columns_;
    const int32_t width = shape.width[column];
    if (!shape.grows && v.length > width) {
      const ColumnKind kind = shape.kinds[column];
      const bool hex = kind == KIND_RAW && !shape.raw[column];
      const std::string_view value(batch.arena_ + v.at, static_cast<size_t>(v.length));
      v.length = hex                     ? width & ~1
                 : shape.is_text(column) ? static_cast<int32_t>(whole_characters(value, static_cast<size_t>(width)))
                                         : width;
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
