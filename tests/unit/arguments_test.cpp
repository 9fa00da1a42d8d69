#include "run/arguments.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "run/run_settings.h"

namespace {

// The words end to end, each ending in a zero, as the system lays out a
// process's arguments.
struct ArgumentArea {
  explicit ArgumentArea(const std::vector<std::string>& words) {
    for (const std::string& w : words) bytes.insert(bytes.end(), w.c_str(), w.c_str() + w.size() + 1);
    size_t at = 0;
    for (const std::string& w : words) {
      argv.push_back(bytes.data() + at);
      at += w.size() + 1;
    }
    argv.push_back(nullptr);
  }
  std::vector<char> bytes;
  std::vector<char*> argv;
};

}  // namespace

TEST(Arguments, PasswordLeavesTheArgumentAreaAndNothingElseMoves) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> after;
  } cases[] = {
      {{"kestrel", "USERID=scott/tiger", "TABLE=emp", "FILE=out"},
       {"kestrel", "USERID=scott/", "TABLE=emp", "FILE=out"}},
      {{"kestrel", "u/pw@sqlite:x.db", "emp", "out"}, {"kestrel", "u/@sqlite:x.db", "emp", "out"}},
      {{"kestrel", "emp", "out", "userid=u/p@ss@odbc:DSN"}, {"kestrel", "emp", "out", "userid=u/@odbc:DSN"}},
      {{"kestrel", "USERID=scott", "emp", "out"}, {"kestrel", "USERID=scott", "emp", "out"}},
      {{"kestrel", "USERID=scott/", "emp", "out"}, {"kestrel", "USERID=scott/", "emp", "out"}},
  };
  for (const Case& c : cases) {
    ArgumentArea area(c.words);
    const size_t size = area.bytes.size();
    run_settings = RunSettings{};
    ASSERT_EQ(parse_arguments(static_cast<int>(c.words.size()), area.argv.data()), 0);
    std::vector<std::string> now;
    size_t end = 0;
    for (size_t k = 0; k < c.words.size(); k++) {
      now.emplace_back(area.argv[k]);
      // Still end to end, from the start of the area.
      EXPECT_EQ(area.argv[k], area.bytes.data() + end);
      end += now.back().size() + 1;
    }
    EXPECT_EQ(now, c.after);
    EXPECT_EQ(area.bytes.size(), size);
    EXPECT_EQ(std::string(area.bytes.data() + end, size - end), std::string(size - end, '\0'));
  }
  EXPECT_STREQ(run_settings.userid.text, "scott/");
}

TEST(Arguments, WordsNotEndToEndAreLeftWhereTheyAre) {
  // An argv made by a caller: the password leaves its own word only.
  std::string program = "kestrel", userid = "scott/tiger@sqlite:x.db", table = "emp", file = "out";
  char* argv[] = {program.data(), userid.data(), table.data(), file.data(), nullptr};
  run_settings = RunSettings{};
  ASSERT_EQ(parse_arguments(4, argv), 0);
  EXPECT_STREQ(run_settings.userid.text, "scott/tiger@sqlite:x.db");
  EXPECT_EQ(userid, std::string("scott/@sqlite:x.db\0\0\0\0\0", 23));
  EXPECT_EQ(argv[1], userid.data());
  EXPECT_STREQ(argv[2], "emp");
  EXPECT_STREQ(argv[3], "out");
}
