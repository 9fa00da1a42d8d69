#include "writers/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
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

// The temporary file a signal must not leave behind.  Set only while the
// path's storage is stable, read by the handler.
volatile const char* pending_temp_path = nullptr;

// Interrupted runs end as the signal asks, but leave FILE as it was.
void remove_temp_and_reraise(int sig) {
  if (const char* path = const_cast<const char*>(pending_temp_path)) ::unlink(path);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void watch_signals() {
  struct sigaction action = {};
  action.sa_handler = remove_temp_and_reraise;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ, SIGALRM, SIGUSR1, SIGUSR2}) {
    struct sigaction old;
    // A signal the caller chose to ignore stays ignored (nohup, ulimit -f).
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &action, nullptr);
  }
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

}  // namespace

bool output_open(OutputFile& file, const char* file_name) {
  file = OutputFile{};
  struct stat st;
  // A FIFO or a device cannot be replaced: write it in place, under the name
  // given (a pipe's /dev/fd/N name leads to no path of its own).
  if (::stat(file_name, &st) == 0 && !S_ISREG(st.st_mode)) {
    file.path = file_name;
    file.fd = ::open(file_name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } else {
    file.path = resolve_links(file_name);
    const bool exists = ::stat(file.path.c_str(), &st) == 0;
    if (exists) {
      // Refuse what opening FILE for writing would refuse, without touching it.
      const int probe = ::open(file.path.c_str(), O_WRONLY | O_CLOEXEC);
      if (probe < 0) return false;
      ::close(probe);
    }
    std::string temp = temp_template(file.path);
    file.fd = mkostemp(temp.data(), O_CLOEXEC);
    if (file.fd >= 0) {
      file.temp_path = temp;
      watch_signals();
      pending_temp_path = file.temp_path.c_str();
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
  pending_temp_path = nullptr;
  file.temp_path.clear();
  std::free(file.buffer);
  file.buffer = nullptr;
  return true;
}

void output_discard(OutputFile& file) {
  if (file.fd >= 0) ::close(file.fd);
  file.fd = -1;
  if (!file.temp_path.empty()) ::unlink(file.temp_path.c_str());
  pending_temp_path = nullptr;
  file.temp_path.clear();
  std::free(file.buffer);
  file.buffer = nullptr;
  file.used = file.capacity = 0;
}
