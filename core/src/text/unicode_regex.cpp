#include "movra_hub_core/text/unicode_regex.hpp"

namespace movra_hub_core::text {

namespace {

constexpr std::string_view kWordItems = R"(\p{L}\p{M}\p{Nd}\p{Pc})";
constexpr std::string_view kSpaceItems = R"(\t\n\v\f\r\x{85}\p{Z})";

// The Unicode form of the class escape `letter`, or empty when it has none here.
std::string class_form(char letter, bool in_brackets) {
  switch (letter) {
    case 'd': return R"(\p{Nd})";
    case 'D': return R"(\P{Nd})";
    case 'w': return in_brackets ? std::string(kWordItems) : "[" + std::string(kWordItems) + "]";
    case 's': return in_brackets ? std::string(kSpaceItems) : "[" + std::string(kSpaceItems) + "]";
    case 'W': return in_brackets ? "" : "[^" + std::string(kWordItems) + "]";
    case 'S': return in_brackets ? "" : "[^" + std::string(kSpaceItems) + "]";
    default: return "";
  }
}

}  // namespace

std::string unicode_regex(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 16);
  bool in_brackets = false;
  std::size_t bracket_start = 0;  // where the current bracket's items begin
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      const char next = pattern[i + 1];
      if (next == 'Q') {
        // Quoted up to \E (or the end): nothing in it is an escape.
        const std::size_t end = pattern.find("\\E", i + 2);
        const std::size_t stop = end == std::string_view::npos ? pattern.size() : end + 2;
        out.append(pattern.substr(i, stop - i));
        i = stop - 1;
        continue;
      }
      const std::string form = class_form(next, in_brackets);
      if (form.empty()) {
        out.append(pattern.substr(i, 2));
      } else {
        out.append(form);
      }
      ++i;
      continue;
    }
    if (!in_brackets) {
      out.push_back(c);
      if (c == '[') {
        in_brackets = true;
        bracket_start = i + 1;
        if (bracket_start < pattern.size() && pattern[bracket_start] == '^') ++bracket_start;
      }
      continue;
    }
    if (c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
      // A [:name:] class inside brackets: its ']' does not close them.
      const std::size_t end = pattern.find(":]", i + 2);
      if (end != std::string_view::npos) {
        out.append(pattern.substr(i, end + 2 - i));
        i = end + 1;
        continue;
      }
    }
    out.push_back(c);
    // A ']' first in the brackets is one of their items.
    if (c == ']' && i > bracket_start) in_brackets = false;
  }
  return out;
}

}  // namespace movra_hub_core::text
