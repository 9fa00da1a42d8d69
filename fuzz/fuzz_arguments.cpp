// The command line: any words, any number of them.  Besides staying inside
// its fields, the parser must leave every password of a USERID argument
// masked in the argument vector and nothing else in it changed.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "db/target.h"
#include "run/arguments.h"
#include "run/run_settings.h"

namespace {

bool is_userid_keyword(std::string_view name) {
  if (name.size() != 6) return false;
  for (size_t i = 0; i < 6; i++)
    if ((name[i] & ~0x20) != "USERID"[i]) return false;
  return true;
}

// Where the USERID value starts in the word at this position, or npos.
size_t userid_value_start(const std::string& word, int position) {
  const size_t equals = word.find('=');
  if (equals == std::string::npos) return position == 1 ? 0 : std::string::npos;
  return is_userid_keyword(std::string_view(word).substr(0, equals)) ? equals + 1 : std::string::npos;
}

bool terminated_within(const char* field, size_t capacity) { return std::memchr(field, '\0', capacity + 1) != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
  (void)quiet;

  // The program name, then one word per NUL-separated piece of the input.
  std::vector<std::string> words{"kestrel"};
  std::string word;
  for (size_t i = 0; i < size; i++) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) words.push_back(word);

  std::vector<std::string> before = words;
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  run_settings = RunSettings{};
  const int argc = static_cast<int>(words.size());
  const int status = parse_arguments(argc, argv.data());

  FUZZ_CHECK(status == 0 || status == 1);
  if (argc < 3) FUZZ_CHECK(status == 1);
  FUZZ_CHECK(terminated_within(run_settings.userid.text, USERID_CAPACITY));
  FUZZ_CHECK(run_settings.userid.length == std::strlen(run_settings.userid.text));
  FUZZ_CHECK(terminated_within(run_settings.table_name, TABLE_NAME_CAPACITY));
  FUZZ_CHECK(terminated_within(run_settings.file_name, FILE_NAME_CAPACITY));
  FUZZ_CHECK(run_settings.format >= COMMA && run_settings.format <= DBASE);
  FUZZ_CHECK(run_settings.write_header == 0 || run_settings.write_header == 1);
  FUZZ_CHECK(run_settings.output_file == nullptr);

  // Every word keeps its length; only the password of a USERID value may
  // have changed, and only into asterisks.  With fewer than three words the
  // parser looks at none of them.
  for (int position = 1; position < argc; position++) {
    const std::string& was = before[position];
    const std::string& now = words[position];
    FUZZ_CHECK(now.size() == was.size());
    const size_t start = argc < 3 ? std::string::npos : userid_value_start(was, position);
    if (start == std::string::npos) {
      FUZZ_CHECK(now == was);
      continue;
    }
    const std::string_view value(was.c_str() + start, was.size() - start);
    const std::string_view password = split_userid(value).password;
    std::string expected = was;
    if (!password.empty())
      expected.replace(start + static_cast<size_t>(password.data() - value.data()), password.size(),
                       password.size(), '*');
    FUZZ_CHECK(now == expected);
  }
  return 0;
}
