// The dBASE table writer under any sequence of calls.  A model of the fields
// added predicts every result, and each header written is read back from the
// file: at most 256 fields, header length 32n + 33, record length 1 + the sum
// of the stored field lengths, the descriptors as added, the terminator.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "dbf/dbf.h"
#include "writers/output_file.h"

namespace {

struct Field {
  std::string name;
  char type;
  unsigned length;
  uint8_t decimals;
};

unsigned get16(const uint8_t* p) { return p[0] | (p[1] << 8); }
uint32_t get32(const uint8_t* p) { return get16(p) | (static_cast<uint32_t>(get16(p + 2)) << 16); }

OutputFile& scratch_file() {
  static OutputFile out;
  static const bool opened = [] {
    const char* dir = std::getenv("TMPDIR");
    const std::string path = std::string(dir && *dir ? dir : "/tmp") + "/kestrel-fuzz-dbf-" + std::to_string(getpid());
    // Opening the file takes over the signals that end a run; the fuzzer
    // keeps its own (SIGALRM drives its timeouts).
    struct sigaction saved[NSIG];
    for (int sig = 1; sig < NSIG; sig++) sigaction(sig, nullptr, &saved[sig]);
    const bool ok = output_open(out, path.c_str());
    for (int sig = 1; sig < NSIG; sig++) sigaction(sig, &saved[sig], nullptr);
    // Only the open descriptor is needed; nothing may stay behind.
    if (ok) ::unlinkat(out.folder_fd, out.temp_name.c_str(), 0);
    out.temp_name.clear();
    return ok;
  }();
  FUZZ_CHECK(opened);
  return out;
}

std::vector<uint8_t> read_back(OutputFile& out, int64_t at, size_t n) {
  FUZZ_CHECK(output_flush(out));
  std::vector<uint8_t> bytes(n);
  FUZZ_CHECK(::pread(out.fd, bytes.data(), n, at) == static_cast<ssize_t>(n));
  return bytes;
}

void check_header(const uint8_t* h, int n, unsigned record_length, uint32_t count) {
  FUZZ_CHECK(h[0] == 3);
  FUZZ_CHECK(h[2] >= 1 && h[2] <= 12);
  FUZZ_CHECK(h[3] >= 1 && h[3] <= 31);
  FUZZ_CHECK(get32(h + 4) == count);
  FUZZ_CHECK(get16(h + 8) == 32u * static_cast<unsigned>(n) + 33u);
  FUZZ_CHECK(get16(h + 10) == record_length);
  for (int i = 12; i < 32; i++) FUZZ_CHECK(h[i] == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  OutputFile& out = scratch_file();
  out.used = 0;
  out.failed = false;
  FUZZ_CHECK(::ftruncate(out.fd, 0) == 0 && ::lseek(out.fd, 0, SEEK_SET) == 0);

  dbf_reset();
  std::vector<Field> fields;
  unsigned sum = 0;
  bool header_written = false;
  uint8_t written[32];

  Reader in{data, size};
  while (in.n > 0) {
    const uint8_t op = in.byte();
    switch (op % 5) {
      case 0:
      case 1: {  // add a field: the commonest step
        std::string name(in.byte() % 13, '\0');
        for (char& c : name) c = static_cast<char>(in.byte());
        const char type = static_cast<char>(in.byte());
        unsigned length = in.byte();
        length |= (in.byte() & 0x03u) << 8;
        const uint8_t decimals = in.byte();
        const int16_t result = dbf_add_field(name.c_str(), type, length, decimals);
        const size_t name_length = std::strlen(name.c_str());
        if (name_length > DBF_NAME_LENGTH) FUZZ_CHECK(result == DBF_NAME_TOO_LONG);
        else if (fields.size() >= static_cast<size_t>(DBF_MAX_FIELDS)) FUZZ_CHECK(result == DBF_TABLE_FULL);
        else if (length > 255) FUZZ_CHECK(result == DBF_FIELD_TOO_LONG);
        else {
          const unsigned stored = type == 'D' ? 8 : length;
          FUZZ_CHECK(result == static_cast<int16_t>(stored));
          fields.push_back({std::string(name.c_str()), type, stored, decimals});
          sum += stored;
        }
        FUZZ_CHECK(dbf_field_count == static_cast<int>(fields.size()));
        FUZZ_CHECK(dbf_record_length == sum);
        break;
      }
      case 2: {  // the header, for any n, sometimes one beyond the fields
        unsigned pick = in.byte();
        pick |= static_cast<unsigned>(in.byte()) << 8;
        int n = static_cast<int>(pick % (fields.size() + 2));
        if (in.byte() == 0xFF) n = -1;
        const int64_t at = output_tell(out);
        const int16_t result = dbf_write_header(out, n);
        if (n < 0 || n > static_cast<int>(fields.size())) {
          FUZZ_CHECK(result == DBF_HEADER_NOT_WRITTEN);
          FUZZ_CHECK(output_tell(out) == at);
          break;
        }
        FUZZ_CHECK(result == 0);
        const size_t length = 32u * static_cast<size_t>(n) + 33u;
        FUZZ_CHECK(output_tell(out) == at + static_cast<int64_t>(length));
        const std::vector<uint8_t> file = read_back(out, at, length);
        check_header(file.data(), n, sum + 1, 0);
        for (int i = 0; i < n; i++) {
          const uint8_t* d = file.data() + 32 * (i + 1);
          const Field& f = fields[static_cast<size_t>(i)];
          FUZZ_CHECK(std::memcmp(d, f.name.c_str(), f.name.size() + 1) == 0);
          for (size_t k = f.name.size(); k < 11; k++) FUZZ_CHECK(d[k] == 0);
          FUZZ_CHECK(d[11] == static_cast<uint8_t>(f.type));
          FUZZ_CHECK(d[16] == f.length && d[17] == f.decimals);
          for (int k : {12, 13, 14, 15}) FUZZ_CHECK(d[k] == 0);
          for (int k = 18; k < 32; k++) FUZZ_CHECK(d[k] == 0);
        }
        FUZZ_CHECK(file[length - 1] == 0x0D);
        std::memcpy(written, file.data(), 32);
        header_written = true;
        break;
      }
      case 3: {  // the record count, rewritten at offset 0
        uint32_t count = 0;
        for (int i = 0; i < 4; i++) count = count << 8 | in.byte();
        const int64_t end = output_tell(out);
        FUZZ_CHECK(dbf_set_record_count(out, count) == 0);
        FUZZ_CHECK(output_tell(out) == 32);
        if (header_written) {
          const std::vector<uint8_t> file = read_back(out, 0, 32);
          FUZZ_CHECK(get32(file.data() + 4) == count);
          FUZZ_CHECK(std::memcmp(file.data(), written, 4) == 0);
          FUZZ_CHECK(std::memcmp(file.data() + 8, written + 8, 24) == 0);
        }
        // Records go on at the end of the file, as a writer would put them.
        FUZZ_CHECK(::lseek(out.fd, end > 32 ? end : 32, SEEK_SET) >= 0);
        break;
      }
      case 4:  // some record bytes
        for (int i = in.byte() % 64; i > 0; i--) FUZZ_CHECK(output_put(out, ' '));
        break;
    }
    FUZZ_CHECK(dbf_field_count <= DBF_MAX_FIELDS);
  }
  return 0;
}
