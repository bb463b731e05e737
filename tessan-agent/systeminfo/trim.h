#pragma once
// Text helper shared by the readers of this package.

#include <string>
#include <string_view>

namespace lumetra::systeminfo::internal {

// `s` without leading and trailing white space.
inline std::string TrimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace lumetra::systeminfo::internal
