#pragma once
// ASCII case rules, as protocols use them for names (HTTP header and charset names, "inf" and
// "nan" in number texts): only A-Z and a-z are folded, whatever the bytes around them.
#include <algorithm>
#include <string_view>

namespace kel_utils {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace kel_utils
