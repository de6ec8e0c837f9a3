// Trimming a view: what `isBlank` calls blank is dropped at both ends. Each
// caller says what blank means for its text (a settings line, a header).
//
//   Trim(" \tjson \v", space or tab)  =>  "json \v"
//   Trim("  ", space)                 =>  ""
#pragma once

#include <string_view>

namespace lumaxo::text {

template <class IsBlank>
std::string_view Trim(std::string_view s, IsBlank isBlank) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace lumaxo::text
