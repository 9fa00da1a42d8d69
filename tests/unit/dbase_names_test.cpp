#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "writers/dbase_names.h"

using namespace std::literals;

TEST(DbaseFieldNames, CutUniqueAndNeverEmpty) {
  struct Case {
    std::vector<std::string_view> columns;
    std::vector<std::string> fields;
  } cases[] = {
      {{"exactly10c", "ab", "Cost$"}, {"exactly10c", "ab", "Cost$"}},
      {{"customer_identifier", "customer_identity", "customer_id_3"}, {"customer_i", "customer_1", "customer_2"}},
      // A numbered form that is itself taken is passed over.
      {{"customer_1", "customer_identifier", "customer_identity"}, {"customer_1", "customer_i", "customer_2"}},
      {{"name", "NAME", "Name", "nAmE1"}, {"name", "NAME1", "Name2", "nAmE11"}},
      // Cut at a character boundary: 3 bytes a character here.
      {{"顧客番号の識別子", "顧客番号の名前"}, {"顧客番", "顧客番1"}},
      {{"caf\xc3\xa9_au_lait"sv}, {"caf\xc3\xa9_au_l"}},
      {{"abcdefghi\xc3\xa9"sv}, {"abcdefghi"}},
      // Bytes that are no UTF-8 are cut where they are: a run of stray
      // continuation bytes is no character to step back over.
      {{"\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80"sv}, {"\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80"}},
      {{"", "   ", "a\0b"sv, "FIELD1"}, {"FIELD1", "FIELD2", "a", "FIELD11"}},
      {{"trail  ", "trail", "averyverylongname1", "averyverylongname2"},
       {"trail", "trail1", "averyveryl", "averyvery1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(dbase_field_names(c.columns), c.fields) << c.columns[0];
}
