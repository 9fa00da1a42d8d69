#include "writers/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "db/whole_characters.h"

namespace {

FileSignals file_signals;

void remove_on_signal(int folder_fd, const char* name) {
  if (file_signals.remove_on_signal) file_signals.remove_on_signal(folder_fd, name);
}
void hold_signals() {
  if (file_signals.hold) file_signals.hold();
}
void release_signals() {
  if (file_signals.release) file_signals.release();
}

constexpr size_t BUFFER_SIZE = 1 << 20;
constexpr int kMaxLinkHops = 40;
// Descriptors looked at when there is no /proc to list them.
constexpr int kMaxScannedDescriptors = 1 << 16;

// Sorted.  A library's socket or file gets the lowest free number, so a
// /dev/fd/N the caller did not hand over may well be the server connection.
std::vector<int> caller_descriptors;

bool opened_by_caller(int fd) {
  return std::binary_search(caller_descriptors.begin(), caller_descriptors.end(), fd);
}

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

// Opens FILE's folder for the rest of the run, and finds out now - long
// before the rename - how its entry will be synced: a folder that may be
// written and entered but not read cannot be opened for an fsync, and its
// whole file system is synced instead.
bool open_folder(OutputFile& file, const std::string& folder) {
  file.folder_sync = FolderSync::DESCRIPTOR;
  file.folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (file.folder_fd >= 0 || errno != EACCES) return file.folder_fd >= 0;
  file.folder_sync = FolderSync::FILE_SYSTEM;
  file.folder_fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  return file.folder_fd >= 0;
}

// The rename is only as durable as the folder entry that records it.
// any_fd: a descriptor of a file in that file system.
bool sync_folder(const OutputFile& file, int any_fd) {
  if (file.folder_sync == FolderSync::FILE_SYSTEM) return syncfs(any_fd) == 0;
  // Some file systems cannot sync a folder at all; nothing is lost there.
  return fsync(file.folder_fd) == 0 || errno == EINVAL;
}

// True while FILE's folder is still the one opened at the start: a folder
// renamed away and replaced (by a link, say) means FILE is no longer where
// the data would land.
bool folder_still_named(const OutputFile& file) {
  struct stat named, opened;
  return ::stat(folder_of(file.path).c_str(), &named) == 0 && fstat(file.folder_fd, &opened) == 0 &&
         same_file(named, opened);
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

// A fresh temporary name for FILE's folder: FILE's name with a marker a
// person can recognise and six random letters, within the 255 bytes a name
// may have (FILE's part cut at a character).
std::string temp_name_for(const std::string& base, int attempt) {
  static const char kMarker[] = ".kestrel-tmp-";
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr size_t kRandom = 6;
  std::string name = base;
  const size_t room = 255 - (sizeof kMarker - 1) - kRandom;
  name.resize(whole_characters(name, room));
  name += kMarker;
  unsigned char noise[kRandom];
  if (getrandom(noise, sizeof noise, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof noise)) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t mix = static_cast<uint64_t>(now.tv_nsec) * 2654435761u ^ static_cast<uint64_t>(getpid()) ^
                         static_cast<uint64_t>(attempt) << 40;
    for (size_t k = 0; k < kRandom; k++) noise[k] = static_cast<unsigned char>(mix >> (8 * k));
  }
  for (unsigned char c : noise) name += kLetters[c % (sizeof kLetters - 1)];
  return name;
}

constexpr int kNameAttempts = 100;

// Creates the temporary file in FILE's folder under a temporary name,
// readable too as mkstemp makes it: where the file system has no unnamed
// files.
int create_temp(OutputFile& file, const std::string& base) {
  for (int attempt = 0; attempt < kNameAttempts; attempt++) {
    const std::string name = temp_name_for(base, attempt);
    const int fd = ::openat(file.folder_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      file.temp_name = name;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

struct OwnName {
  char text[32];
};

// The name /proc gives a descriptor of this process.
OwnName own_name(int fd) {
  OwnName name;
  std::snprintf(name.text, sizeof name.text, "/proc/self/fd/%d", fd);
  return name;
}

// Creates the file unnamed in FILE's folder: whatever ends the process
// before it is linked, SIGKILL too, takes it along.  -1 with errno
// EOPNOTSUPP (or EISDIR from a kernel that predates such files, EINVAL)
// where the file system cannot make one, or where there is no /proc to
// name it by in the end.
int create_unnamed(OutputFile& file) {
  const int fd = ::openat(file.folder_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (::access(own_name(fd).text, F_OK) != 0) {
    ::close(fd);
    errno = EOPNOTSUPP;
    return -1;
  }
  file.unnamed = true;
  return fd;
}

// linkat takes the descriptor itself only from a process that may read any
// folder (CAP_DAC_READ_SEARCH); asked once.
bool empty_path_refused = false;

// Gives the unnamed file the name in FILE's folder; false with errno EEXIST
// when the name is taken.
bool link_unnamed(const OutputFile& file, const char* name) {
  if (!empty_path_refused) {
    if (::linkat(file.fd, "", file.folder_fd, name, AT_EMPTY_PATH) == 0) return true;
    if (errno != ENOENT && errno != EPERM) return false;
    empty_path_refused = true;
  }
  return ::linkat(AT_FDCWD, own_name(file.fd).text, file.folder_fd, name, AT_SYMLINK_FOLLOW) == 0;
}

// Names the finished file FILE.  An unnamed file is linked as FILE straight
// away where that name is free, so no other name ever exists; over a file
// that is there it is linked under a temporary name and renamed at once:
// those two calls are the only moment in which a SIGKILL, which nothing
// holds back, leaves a file beside FILE.
bool put_in_place(OutputFile& file) {
  const std::string base = base_of(file.path);
  if (!file.unnamed)
    return ::renameat(file.folder_fd, file.temp_name.c_str(), file.folder_fd, base.c_str()) == 0;
  if (link_unnamed(file, base.c_str())) return true;
  for (int attempt = 0; errno == EEXIST && attempt < kNameAttempts; attempt++) {
    const std::string name = temp_name_for(base, attempt);
    if (!link_unnamed(file, name.c_str())) continue;
    if (::renameat(file.folder_fd, name.c_str(), file.folder_fd, base.c_str()) == 0) return true;
    file.temp_name = name;  // for output_discard to remove
    return false;
  }
  return false;
}

// The caller's own descriptor, written where and as the caller opened it.
bool open_descriptor(OutputFile& file, const Destination& to, const std::string& database, bool rewrites_start) {
  if (!opened_by_caller(to.descriptor)) return false;
  const int flags = fcntl(to.descriptor, F_GETFL);
  struct stat st;
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY || fstat(to.descriptor, &st) != 0) return false;
  if (S_ISREG(st.st_mode) && is_database_file(&st, nullptr, database)) return false;
  if (rewrites_start) {
    // The console's lines would land among the records.
    struct stat console;
    if (S_ISREG(st.st_mode) && fstat(STDOUT_FILENO, &console) == 0 && same_file(st, console)) return false;
  }
  file.fd = fcntl(to.descriptor, F_DUPFD_CLOEXEC, 3);
  if (file.fd < 0) return false;
  file.path = to.path;
  file.caller_descriptor = true;
  file.appending = (flags & O_APPEND) != 0;
  // What the console was told so far lands first, if it shares the file.
  std::fflush(stdout);
  if (fstat(file.fd, &st) != 0) st.st_size = 0;
  const off_t at = ::lseek(file.fd, 0, SEEK_CUR);
  file.start = file.appending && S_ISREG(st.st_mode) ? st.st_size : at < 0 ? 0 : at;
  return true;
}

// A regular file, or none yet: written unnamed in its folder (or under a
// temporary name) and put in its place at the end, unless it is a mount point.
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
  if (!open_folder(file, folder_of(path))) return false;
  file.fd = create_unnamed(file);
  if (file.fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A signal between making the name and handing it to the handler would
    // leave the file: one that comes meanwhile waits until the handler has it.
    hold_signals();
    file.fd = create_temp(file, base_of(path));
    if (file.fd >= 0) remove_on_signal(file.folder_fd, file.temp_name.c_str());
    release_signals();
  }
  if (file.fd < 0) {
    output_discard(file);
    return false;
  }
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

void note_caller_descriptors() {
  caller_descriptors.clear();
  if (DIR* listing = opendir("/proc/self/fd")) {
    const int own = dirfd(listing);
    while (const dirent* entry = readdir(listing)) {
      char* end;
      const long fd = std::strtol(entry->d_name, &end, 10);
      if (end != entry->d_name && *end == '\0' && fd != own && fd <= INT_MAX) caller_descriptors.push_back(int(fd));
    }
    closedir(listing);
  } else {
    rlimit limit;
    int most = kMaxScannedDescriptors;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < static_cast<rlim_t>(most))
      most = static_cast<int>(limit.rlim_cur);
    for (int fd = 0; fd < most; fd++)
      if (fcntl(fd, F_GETFD) != -1) caller_descriptors.push_back(fd);
  }
  std::sort(caller_descriptors.begin(), caller_descriptors.end());
}

void output_set_signals(const FileSignals& signals) { file_signals = signals; }

bool output_open(OutputFile& file, const char* file_name, const std::string& database_file, bool rewrites_start) {
  file = OutputFile{};
  const Destination to = follow_links(file_name);
  struct stat st;
  switch (to.landing) {
    case Landing::LINK_LOOP:
      return false;
    case Landing::DESCRIPTOR:
      if (!open_descriptor(file, to, database_file, rewrites_start)) return false;
      break;
    case Landing::PATH:
      if (::stat(to.path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        // Opening a FIFO would wait for its reader, only to be refused.
        if (rewrites_start && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return false;
        // A FIFO or a device cannot be replaced: write it in place.
        file.path = to.path;
        file.fd = ::open(to.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      } else if (!open_regular(file, to.path, database_file)) {
        return false;
      }
      break;
  }
  if (file.fd < 0) return false;
  if (rewrites_start && ::lseek(file.fd, 0, SEEK_CUR) < 0) {
    output_discard(file);
    return false;
  }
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

void output_attach(OutputFile& file, int fd, size_t capacity) {
  file = OutputFile{};
  file.fd = fd;
  file.buffer = static_cast<char*>(std::malloc(capacity));
  file.capacity = file.buffer ? capacity : 0;
}

void output_detach(OutputFile& file) {
  std::free(file.buffer);
  file = OutputFile{};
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
  // Written apart from FILE (unnamed, or under a temporary name), not in place.
  const bool put_in_place_later = !file.temp_name.empty() || file.unnamed;
  bool ok = output_flush(file);
  // The data reaches the disk before the name points at it, so a crash soon
  // after leaves the old file or the new one, never an empty one.
  if (ok && sync && is_regular(file.fd)) ok = fsync(file.fd) == 0;
  restore_flags(file);
  // Everything that can fail is tried before the rename, so that a run that
  // replaced FILE is a run that succeeded.
  if (put_in_place_later) ok = ok && folder_still_named(file);
  int file_system_fd = -1;
  if (ok && put_in_place_later && sync && file.folder_sync == FolderSync::FILE_SYSTEM) {
    file_system_fd = fcntl(file.fd, F_DUPFD_CLOEXEC, 3);
    ok = file_system_fd >= 0;
  }
  if (file.unnamed) {
    // It must stay open until it has a name; what its close would report (a
    // network file system writes back there) a duplicate's close reports.
    const int duplicate = ok ? fcntl(file.fd, F_DUPFD_CLOEXEC, 3) : -1;
    ok = duplicate >= 0 && ::close(duplicate) == 0;
  } else {
    if (::close(file.fd) != 0) ok = false;
    file.fd = -1;
  }
  if (ok && put_in_place_later) {
    hold_signals();
    ok = put_in_place(file);
    if (ok) {
      remove_on_signal(-1, nullptr);
      file.temp_name.clear();
      // FILE is new whatever the folder's sync says: the run has succeeded,
      // only the rename may not yet survive a crash.
      if (sync && !sync_folder(file, file_system_fd)) file.folder_unsynced = true;
    }
  }
  if (file_system_fd >= 0) ::close(file_system_fd);
  // Lets go of the folder and the buffer, and of the temporary file if the
  // rename never came.
  output_discard(file);
  if (!ok) release_signals();
  return ok;
}

void output_discard(OutputFile& file) {
  if (file.fd >= 0) {
    restore_flags(file);
    ::close(file.fd);
  }
  file.fd = -1;
  if (!file.temp_name.empty()) ::unlinkat(file.folder_fd, file.temp_name.c_str(), 0);
  remove_on_signal(-1, nullptr);
  file.temp_name.clear();
  file.unnamed = false;
  if (file.folder_fd >= 0) ::close(file.folder_fd);
  file.folder_fd = -1;
  std::free(file.buffer);
  file.buffer = nullptr;
  file.used = file.capacity = 0;
}
