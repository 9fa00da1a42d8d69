// The command line: any words, any number of them, laid out end to end as
// the system lays them out.  Besides staying inside its fields, the parser
// must take every password of a USERID argument out of the argument vector
// and change nothing else in it: the words after it move up, with argv, and
// zeros fill the area's end.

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

  std::vector<char> area;
  for (const std::string& w : words) area.insert(area.end(), w.c_str(), w.c_str() + w.size() + 1);
  std::vector<char*> argv;
  for (size_t at = 0, k = 0; k < words.size(); at += words[k].size() + 1, k++) argv.push_back(area.data() + at);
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

  // Every word stays, end to end from the start of the area, and only the
  // password of a USERID value is gone.  With fewer than three words the
  // parser looks at none of them.
  size_t end = 0;
  for (int position = 0; position < argc; position++) {
    const std::string& was = words[static_cast<size_t>(position)];
    FUZZ_CHECK(argv[position] == area.data() + end);
    const std::string now(argv[position]);
    end += now.size() + 1;
    const size_t start = argc < 3 || position == 0 ? std::string::npos : userid_value_start(was, position);
    if (start == std::string::npos) {
      FUZZ_CHECK(now == was);
      continue;
    }
    const std::string_view value(was.c_str() + start, was.size() - start);
    const std::string_view password = split_userid(value).password;
    std::string expected = was;
    if (!password.empty()) expected.erase(start + static_cast<size_t>(password.data() - value.data()), password.size());
    FUZZ_CHECK(now == expected);
  }
  FUZZ_CHECK(end <= area.size());
  for (size_t at = end; at < area.size(); at++) FUZZ_CHECK(area[at] == '\0');
  return 0;
}
