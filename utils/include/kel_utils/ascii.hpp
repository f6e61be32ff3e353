#pragma once
// ASCII case rules, as protocols use them for names (HTTP header and charset names, "inf" and
// "nan" in number texts): only A-Z and a-z are folded, whatever the bytes around them.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kel_utils {

constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only visible ASCII (0x20 to 0x7E) and tab: what a header value must hold to be read.
constexpr bool is_visible_ascii(std::string_view value) {
  return std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// An unsigned decimal as the platform's headers and paths write one: an optional "+", then only
// the digits 0-9 (leading zeros allowed), fitting 64 bits.
constexpr std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace kel_utils
