#include "db/target.h"

static bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

Target parse_target(std::string_view text) {
  static constexpr struct {
    std::string_view prefix;
    TargetKind kind;
  } kPrefixes[] = {
      {"sqlite:", TargetKind::SQLITE},
      {"odbc:", TargetKind::ODBC},
      {"postgresql:", TargetKind::POSTGRESQL},
  };
  for (const auto& p : kPrefixes)
    if (starts_with(text, p.prefix)) return {p.kind, std::string(text.substr(p.prefix.size()))};
  return {};
}

SplitUserid split_userid(std::string_view userid) {
  SplitUserid out;
  std::string_view login = userid;
  const size_t at = userid.rfind('@');
  if (at != std::string_view::npos && parse_target(userid.substr(at + 1)).kind != TargetKind::NONE) {
    out.target = userid.substr(at + 1);
    login = userid.substr(0, at);
  }
  const size_t slash = login.find('/');
  out.name = login.substr(0, slash);
  out.password = slash == std::string_view::npos ? std::string_view() : login.substr(slash + 1);
  return out;
}
