#include "writers/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

constexpr size_t BUFFER_SIZE = 1 << 20;

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows symbolic links to the path the data must land at, even when the
// last link dangles (opening it for writing would create its target).
std::string resolve_links(std::string path) {
  for (int hops = 0; hops < 40; hops++) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char target[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n < 0) return path;
    target[n] = '\0';
    path = target[0] == '/' ? std::string(target) : folder_of(path) + "/" + target;
  }
  return path;
}

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

mode_t creation_mode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

}  // namespace

bool output_open(OutputFile& file, const char* file_name) {
  file = OutputFile{};
  file.path = resolve_links(file_name);
  struct stat st;
  const bool exists = ::stat(file.path.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    // A FIFO or a device cannot be replaced: write it in place.
    file.fd = ::open(file.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } else {
    if (exists) {
      // Refuse what opening FILE for writing would refuse, without touching it.
      const int probe = ::open(file.path.c_str(), O_WRONLY | O_CLOEXEC);
      if (probe < 0) return false;
      ::close(probe);
    }
    std::string temp = folder_of(file.path) + "/" + base_of(file.path) + ".kestrel-tmp-XXXXXX";
    file.fd = mkostemp(temp.data(), O_CLOEXEC);
    if (file.fd >= 0) {
      file.temp_path = temp;
      if (fchmod(file.fd, exists ? (st.st_mode & 07777) : creation_mode()) != 0) {
        output_discard(file);
        return false;
      }
    }
  }
  if (file.fd < 0) return false;
  file.buffer = static_cast<char*>(std::malloc(BUFFER_SIZE));
  if (!file.buffer) {
    output_discard(file);
    return false;
  }
  file.capacity = BUFFER_SIZE;
  return true;
}

bool output_flush(OutputFile& file) {
  if (file.failed) return false;
  if (file.used > 0 && !write_all(file.fd, file.buffer, file.used)) file.failed = true;
  file.used = 0;
  return !file.failed;
}

bool output_write_slow(OutputFile& file, const void* data, size_t n) {
  if (!output_flush(file)) return false;
  if (n >= file.capacity) {
    if (!write_all(file.fd, static_cast<const char*>(data), n)) file.failed = true;
    return !file.failed;
  }
  std::memcpy(file.buffer, data, n);
  file.used = n;
  return true;
}

bool output_rewind(OutputFile& file) {
  if (!output_flush(file)) return false;
  return ::lseek(file.fd, 0, SEEK_SET) == 0;
}

int64_t output_tell(const OutputFile& file) {
  const off_t at = ::lseek(file.fd, 0, SEEK_CUR);
  return at < 0 ? -1 : static_cast<int64_t>(at) + static_cast<int64_t>(file.used);
}

bool output_commit(OutputFile& file) {
  bool ok = output_flush(file);
  if (::close(file.fd) != 0) ok = false;
  file.fd = -1;
  if (ok && !file.temp_path.empty()) ok = ::rename(file.temp_path.c_str(), file.path.c_str()) == 0;
  if (!ok) {
    output_discard(file);
    return false;
  }
  file.temp_path.clear();
  std::free(file.buffer);
  file.buffer = nullptr;
  return true;
}

void output_discard(OutputFile& file) {
  if (file.fd >= 0) ::close(file.fd);
  file.fd = -1;
  if (!file.temp_path.empty()) ::unlink(file.temp_path.c_str());
  file.temp_path.clear();
  std::free(file.buffer);
  file.buffer = nullptr;
  file.used = file.capacity = 0;
}
