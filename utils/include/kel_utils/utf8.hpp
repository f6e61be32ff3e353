#pragma once
// UTF-8 validity: no overlong forms, no surrogates, nothing above U+10FFFF.
#include <cstddef>
#include <optional>
#include <string_view>

namespace kel_utils {

// Length of the well-formed sequence starting at s[i], or 0 when the bytes there do not
// start one. s[i] must exist.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

// Offset of the first byte that does not start a valid UTF-8 sequence, or nothing when all
// of `s` is valid.
std::optional<std::size_t> utf8_error_offset(std::string_view s);

inline bool is_valid_utf8(std::string_view s) { return !utf8_error_offset(s); }

}  // namespace kel_utils
