#include "writers/output_file.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "run/fatal_signals.h"

namespace {

constexpr size_t BUFFER_SIZE = 1 << 20;
constexpr int kMaxLinkHops = 40;

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The descriptor a name stands for when it names one of this process's
// own (/dev/stdout, /dev/fd/N, /proc/self/fd/N, ...), or -1.  Such a name is
// the caller's descriptor, to be written as the caller opened it: the path
// its link shows may be a file that has since been deleted or replaced.
int descriptor_named(const std::string& path) {
  if (path == "/dev/stdin") return 0;
  if (path == "/dev/stdout") return 1;
  if (path == "/dev/stderr") return 2;
  const std::string own = "/proc/" + std::to_string(getpid()) + "/fd/";
  for (const std::string& prefix : {std::string("/dev/fd/"), std::string("/proc/self/fd/"),
                                    std::string("/proc/thread-self/fd/"), own}) {
    if (path.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string digits = path.substr(prefix.size());
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
      return -1;
    return std::stoi(digits);
  }
  return -1;
}

enum class Landing { PATH, DESCRIPTOR, LINK_LOOP };

struct Destination {
  Landing landing = Landing::PATH;
  std::string path;
  int descriptor = -1;
};

// Follows symbolic links to where the data must land, even when the last
// link dangles (opening it for writing would create its target).
Destination follow_links(std::string path) {
  for (int hops = 0; hops <= kMaxLinkHops; hops++) {
    if (const int fd = descriptor_named(path); fd >= 0) return {Landing::DESCRIPTOR, path, fd};
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {Landing::PATH, path};
    char target[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n < 0) return {Landing::PATH, path};
    target[n] = '\0';
    path = target[0] == '/' ? std::string(target) : folder_of(path) + "/" + target;
  }
  return {Landing::LINK_LOOP, path};
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// True when writing there would write the database, or a file its library
// keeps beside it and would take for its own (a journal, a write-ahead log):
// the same file by any name, or a file of one of those names in its folder.
// existing: the file there now, if any; path: its name, if it has one.
bool is_database_file(const struct stat* existing, const std::string* path, const std::string& database) {
  if (database.empty()) return false;
  struct stat folder, database_folder;
  const bool same_folder = path && ::stat(folder_of(*path).c_str(), &folder) == 0 &&
                           ::stat(folder_of(database).c_str(), &database_folder) == 0 &&
                           same_file(folder, database_folder);
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    const std::string name = database + suffix;
    struct stat st;
    if (existing && ::stat(name.c_str(), &st) == 0 && same_file(*existing, st)) return true;
    if (same_folder && base_of(*path) == base_of(name)) return true;
  }
  return false;
}

// A file mounted on its own (a bind mount) cannot be replaced by renaming
// another over it.
bool is_mount_point(const std::string& path) {
  struct statx sx;
  if (statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS, &sx) == 0 &&
      (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT))
    return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  struct stat file, folder;
  return ::stat(path.c_str(), &file) == 0 && ::stat(folder_of(path).c_str(), &folder) == 0 &&
         file.st_dev != folder.st_dev;
}

bool sync_wanted() {
  const char* setting = std::getenv("KESTREL_SYNC");
  return !(setting && strcasecmp(setting, "no") == 0);
}

bool is_regular(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// The rename is only as durable as the folder entry that records it.
bool sync_folder(const std::string& path) {
  const int fd = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // Some file systems cannot sync a folder at all; nothing is lost there.
  const bool ok = fsync(fd) == 0 || errno == EINVAL;
  ::close(fd);
  return ok;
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

// The temporary file's name: FILE's own name and a marker a person can
// recognise, kept within the 255 bytes a name may have.
std::string temp_template(const std::string& path) {
  static const char kMarker[] = ".kestrel-tmp-XXXXXX";
  std::string base = base_of(path);
  const size_t room = 255 - (sizeof kMarker - 1);
  if (base.size() > room) base.resize(room);
  return folder_of(path) + "/" + base + kMarker;
}

// The caller's own descriptor, written where and as the caller opened it.
bool open_descriptor(OutputFile& file, const Destination& to, const std::string& database) {
  const int flags = fcntl(to.descriptor, F_GETFL);
  struct stat st;
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY || fstat(to.descriptor, &st) != 0) return false;
  if (S_ISREG(st.st_mode) && is_database_file(&st, nullptr, database)) return false;
  file.fd = fcntl(to.descriptor, F_DUPFD_CLOEXEC, 3);
  if (file.fd < 0) return false;
  file.path = to.path;
  file.caller_descriptor = true;
  file.appending = (flags & O_APPEND) != 0;
  const off_t at = ::lseek(file.fd, 0, SEEK_CUR);
  file.start = file.appending && S_ISREG(st.st_mode) ? st.st_size : at < 0 ? 0 : at;
  return true;
}

// A regular file, or none yet: written under a temporary name and renamed
// into place at the end, unless it is a mount point.
bool open_regular(OutputFile& file, const std::string& path, const std::string& database) {
  file.path = path;
  struct stat st;
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (is_database_file(exists ? &st : nullptr, &path, database)) return false;
  if (exists) {
    // Refuse what opening FILE for writing would refuse, without touching it.
    const int probe = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (probe < 0) return false;
    ::close(probe);
    if (is_mount_point(path)) {
      file.fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      return file.fd >= 0;
    }
  }
  std::string temp = temp_template(path);
  file.fd = mkostemp(temp.data(), O_CLOEXEC);
  if (file.fd < 0) return false;
  file.temp_path = temp;
  remove_on_fatal_signal(file.temp_path.c_str());
  if (exists) {
    // The file stays its owner's, where this process may say so; a file
    // that is no program never becomes a set-id one.
    if (fchown(file.fd, st.st_uid, st.st_gid) != 0 && fchown(file.fd, static_cast<uid_t>(-1), st.st_gid) != 0) {
    }
  }
  if (fchmod(file.fd, exists ? (st.st_mode & 0777) : creation_mode()) != 0) {
    output_discard(file);
    return false;
  }
  return true;
}

}  // namespace

bool output_open(OutputFile& file, const char* file_name, const std::string& database_file) {
  file = OutputFile{};
  const Destination to = follow_links(file_name);
  struct stat st;
  switch (to.landing) {
    case Landing::LINK_LOOP:
      return false;
    case Landing::DESCRIPTOR:
      if (!open_descriptor(file, to, database_file)) return false;
      break;
    case Landing::PATH:
      if (::stat(to.path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        // A FIFO or a device cannot be replaced: write it in place.
        file.path = to.path;
        file.fd = ::open(to.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      } else if (!open_regular(file, to.path, database_file)) {
        return false;
      }
      break;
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

// Room for n more bytes in an in-memory buffer.
static bool output_grow(OutputFile& file, size_t n) {
  if (n <= file.capacity - file.used) return true;
  size_t wanted = file.capacity ? file.capacity * 2 : 4096;
  if (wanted < file.used + n) wanted = file.used + n;
  char* bigger = static_cast<char*>(std::realloc(file.buffer, wanted));
  if (!bigger) {
    file.failed = true;
    return false;
  }
  file.buffer = bigger;
  file.capacity = wanted;
  return true;
}

void output_open_memory(OutputFile& file) {
  file = OutputFile{};
  file.in_memory = true;
  // Never without a buffer: even an empty write copies to it.
  output_grow(file, 1);
}

bool output_flush(OutputFile& file) {
  if (file.failed) return false;
  if (file.in_memory) return output_grow(file, file.capacity - file.used + 1);
  // The console may be the same file: what it was told comes first.
  if (file.caller_descriptor) std::fflush(stdout);
  if (file.used > 0 && !write_all(file.fd, file.buffer, file.used)) file.failed = true;
  file.used = 0;
  return !file.failed;
}

bool output_write_slow(OutputFile& file, const void* data, size_t n) {
  if (file.in_memory) {
    if (!output_grow(file, n)) return false;
    std::memcpy(file.buffer + file.used, data, n);
    file.used += n;
    return true;
  }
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
  // A descriptor opened for appending would put the rewritten bytes at the
  // end: it writes where it is told until the file is done.
  if (file.appending && file.restore_flags < 0) {
    const int flags = fcntl(file.fd, F_GETFL);
    if (flags < 0 || fcntl(file.fd, F_SETFL, flags & ~O_APPEND) != 0) return false;
    file.restore_flags = flags;
  }
  if (file.resume_at < 0) file.resume_at = ::lseek(file.fd, 0, SEEK_CUR);
  return ::lseek(file.fd, file.start, SEEK_SET) == file.start;
}

int64_t output_tell(const OutputFile& file) {
  const off_t at = ::lseek(file.fd, 0, SEEK_CUR);
  return at < 0 ? -1 : static_cast<int64_t>(at - file.start) + static_cast<int64_t>(file.used);
}

// A caller's descriptor is left as the caller will go on using it: at the
// end of the data, appending again if it did.
static void restore_flags(OutputFile& file) {
  if (file.caller_descriptor && file.resume_at >= 0) ::lseek(file.fd, file.resume_at, SEEK_SET);
  if (file.restore_flags >= 0) fcntl(file.fd, F_SETFL, file.restore_flags);
  file.restore_flags = -1;
}

bool output_commit(OutputFile& file) {
  const bool sync = sync_wanted();
  bool ok = output_flush(file);
  // The data reaches the disk before the name points at it, so a crash soon
  // after leaves the old file or the new one, never an empty one.
  if (ok && sync && is_regular(file.fd)) ok = fsync(file.fd) == 0;
  restore_flags(file);
  if (::close(file.fd) != 0) ok = false;
  file.fd = -1;
  if (ok && !file.temp_path.empty()) {
    ok = ::rename(file.temp_path.c_str(), file.path.c_str()) == 0;
    if (ok) {
      remove_on_fatal_signal(nullptr);
      file.temp_path.clear();
      if (sync) ok = sync_folder(file.path);
    }
  }
  if (!ok) {
    output_discard(file);
    return false;
  }
  std::free(file.buffer);
  file.buffer = nullptr;
  return true;
}

void output_discard(OutputFile& file) {
  if (file.fd >= 0) {
    restore_flags(file);
    ::close(file.fd);
  }
  file.fd = -1;
  if (!file.temp_path.empty()) ::unlink(file.temp_path.c_str());
  remove_on_fatal_signal(nullptr);
  file.temp_path.clear();
  std::free(file.buffer);
  file.buffer = nullptr;
  file.used = file.capacity = 0;
}
