/*
 * Parses JSON and returns failures as text rather than exceptions. Two inputs are refused before
 * the parser sees them, and parser messages are shortened so that they do not quote the input.
 */
#include "kel_utils/json_text.hpp"

#include <cstring>

namespace kel_utils {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// 1-based line and column (in bytes) of text[offset].
std::string where(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + ", column " + std::to_string(offset - line_start + 1);
}

}  // namespace

std::string json_error_text(std::string_view what) {
  const auto excerpt = what.find("; last read: '");
  if (excerpt == std::string_view::npos) return std::string(what);
  std::string text(what.substr(0, excerpt));
  // "...; last read: '<input>'; expected <token>": keep what was expected.
  if (const auto expected = what.rfind("'; expected ");
      expected != std::string_view::npos && expected > excerpt) {
    // Skips the closing quote and keeps "; expected ...".
    text.append(what.substr(expected + 1));
  }
  return text;
}

std::expected<nlohmann::json, std::string> parse_json_text(std::string_view text) {
  // The parser would silently skip a byte order mark.
  if (text.starts_with(kBom))
    return std::unexpected("syntax error: byte order mark" + where(text, 0));
  // The parser takes a NUL for the end of input, so whatever followed it would go unnoticed.
  if (const void* nul = std::memchr(text.data(), '\0', text.size()); nul != nullptr) {
    const auto offset = static_cast<std::size_t>(static_cast<const char*>(nul) - text.data());
    return std::unexpected("syntax error: NUL byte" + where(text, offset));
  }
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(json_error_text(e.what()));
  }
}

}  // namespace kel_utils
