#pragma once
// UTF-8 validity: no overlong forms, no surrogates, nothing above U+10FFFF.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kel_utils {

// Length of the well-formed sequence starting at s[i], or 0 when the bytes there do not
// start one. s[i] must exist.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

// Offset of the first byte that does not start a valid UTF-8 sequence, or nothing when all
// of `s` is valid.
std::optional<std::size_t> utf8_error_offset(std::string_view s);

inline bool is_valid_utf8(std::string_view s) { return !utf8_error_offset(s); }

// Appends the UTF-8 form of a code point (at most U+10FFFF; surrogates are the caller's care).
void append_utf8(std::string& out, char32_t cp);

// `s` with each maximal ill-formed subsequence replaced by one U+FFFD, as the Unicode standard
// recommends and web clients do.
std::string utf8_lossy(std::string_view s);

// Unicode White_Space (the characters that text trimming removes).
bool is_unicode_white_space(char32_t c);

// `s` without leading and trailing Unicode white space. `s` must be valid UTF-8.
std::string_view trim_unicode_space(std::string_view s);

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace kel_utils
