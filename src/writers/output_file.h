// The output file.  A regular file is written into an unnamed file in FILE's
// folder and named FILE only when the run succeeds, so a failed run never
// truncates or half-writes what was there, and a killed one leaves nothing
// behind; where the file system makes no unnamed files, a temporary name
// beside FILE stands in.  A FIFO, a device, a mount point and the caller's
// own descriptors are written in place.  Writes go through one large buffer; every write, the flush and the
// close are checked, and the first failure sticks in `failed`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// How the folder entry of a renamed file is made durable.
enum class FolderSync {
  DESCRIPTOR,   // the folder is open for reading: fsync on it
  FILE_SYSTEM,  // it may be written and entered but not read: syncfs
};

struct OutputFile {
  int fd = -1;
  std::string path;       // where the data lands: FILE, or the target of its link
  // FILE's folder, opened once: the temporary file is made, renamed and
  // removed relative to it, whatever happens to the folder's name meanwhile.
  int folder_fd = -1;
  FolderSync folder_sync = FolderSync::DESCRIPTOR;
  std::string temp_name;  // in that folder; empty when written in place or unnamed
  bool unnamed = false;    // an O_TMPFILE file, linked into the folder at the end
  // FILE was replaced but its folder could not be synced afterwards.
  bool folder_unsynced = false;
  int64_t start = 0;       // where the file begins: a caller's descriptor may be past 0
  bool caller_descriptor = false;  // /dev/stdout, /dev/fd/N, ...
  bool appending = false;          // such a descriptor opened with O_APPEND
  int restore_flags = -1;          // its flags, once O_APPEND is off for a rewrite
  int64_t resume_at = -1;          // the end of the data, once a rewrite went back
  char* buffer = nullptr;
  size_t used = 0;
  size_t capacity = 0;
  bool failed = false;
  // No file behind the buffer: it grows instead of being written out (a
  // block of rows formatted apart, then copied into the real file).
  bool in_memory = false;
};

// Notes which descriptors the caller handed over; called first thing, before
// anything opens one.  Only those may be named as /dev/fd/N and the like.
void note_caller_descriptors();

// What the file asks of whoever handles the process's fatal signals: the
// named temporary file to remove should one end the run (null: none now),
// and the signals held while that file is made and from just before FILE is
// named, released once the handler has the name or if naming FILE fails.  Process-wide, as the handlers are; none until the run sets it.
struct FileSignals {
  void (*remove_on_signal)(int folder_fd, const char* name) = nullptr;
  void (*hold)() = nullptr;
  void (*release)() = nullptr;
};
void output_set_signals(const FileSignals& signals);

// Creates the file (or its temporary stand-in); false when it cannot be
// made, when a link loop leads nowhere, or when it would be database_file (a
// database the run reads, which must never be written) or a file that
// database's library keeps beside it.  /dev/stdout, /dev/fd/N and the like
// are the caller's descriptors and are written through them; one the program
// opened itself (a server's socket) is refused.  rewrites_start: the file
// goes back to its first byte at the end (a dBASE header), so a destination
// that cannot be repositioned, or that the console writes into as well, is
// refused before anything is written.
bool output_open(OutputFile& file, const char* file_name, const std::string& database_file = {},
                 bool rewrites_start = false);

// An empty in-memory buffer; its owner frees the buffer (output_discard
// would let go of the real file's temporary name).  MemoryText below owns one.
void output_open_memory(OutputFile& file);

// Writes through fd, which stays the caller's, by a buffer of capacity
// bytes: a file or device the caller opened itself.  output_detach frees
// the buffer and leaves fd open.
void output_attach(OutputFile& file, int fd, size_t capacity);
void output_detach(OutputFile& file);

bool output_flush(OutputFile& file);
bool output_write_slow(OutputFile& file, const void* data, size_t n);

inline bool output_write(OutputFile& file, const void* data, size_t n) {
  if (n <= file.capacity - file.used) {
    std::memcpy(file.buffer + file.used, data, n);
    file.used += n;
    return true;
  }
  return output_write_slow(file, data, n);
}

inline bool output_put(OutputFile& file, char c) {
  if (file.used < file.capacity) {
    file.buffer[file.used++] = c;
    return true;
  }
  return output_write(file, &c, 1);
}

// Appends n copies of c (the blank fill of a fixed-width value), written
// straight into the buffer.
inline bool output_fill(OutputFile& file, char c, size_t n) {
  while (n > 0) {
    if (file.used == file.capacity && !output_flush(file)) return false;
    const size_t room = file.capacity - file.used;
    const size_t chunk = n < room ? n : room;
    std::memset(file.buffer + file.used, c, chunk);
    file.used += chunk;
    n -= chunk;
  }
  return true;
}

// Flushes and moves to the file's start; false when it cannot be repositioned.
bool output_rewind(OutputFile& file);

// The offset the next byte will be written at.
int64_t output_tell(const OutputFile& file);

// Flushes, syncs (unless KESTREL_SYNC=no), closes and puts the file in
// place, syncing its folder after the rename.  False on any failure before
// FILE is replaced, after which the file is discarded.  From just before
// the rename on, the signals that end a run are held until the run ends:
// once FILE is new, the run has succeeded (a folder that could not be synced
// then sets folder_unsynced and is no failure).  A commit that fails lets a
// signal held meanwhile end the run.
bool output_commit(OutputFile& file);

// Closes and removes the temporary file; FILE stays as it was.
void output_discard(OutputFile& file);

// Text made in memory (a batch formatted apart from the file), written with
// the same calls as the file through file(); its buffer is its own.
class MemoryText {
 public:
  MemoryText() = default;
  ~MemoryText() { std::free(file_.buffer); }
  MemoryText(const MemoryText&) = delete;
  MemoryText& operator=(const MemoryText&) = delete;

  // Empties the text, keeping the buffer it has.
  void clear() {
    if (!file_.in_memory) output_open_memory(file_);
    file_.used = 0;
    file_.failed = false;
  }
  // Gives the buffer back; the next clear() takes a new one.
  void release() {
    std::free(file_.buffer);
    file_ = OutputFile{};
  }
  OutputFile& file() { return file_; }
  const char* data() const { return file_.buffer; }
  size_t size() const { return file_.used; }
  size_t capacity() const { return file_.capacity; }
  // No memory could be had for it, or something else left it unfinished.
  bool failed() const { return file_.failed; }
  void set_failed() { file_.failed = true; }

 private:
  OutputFile file_;
};
