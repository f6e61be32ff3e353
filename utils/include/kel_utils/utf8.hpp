#pragma once
#include <cstddef>
#include <optional>
#include <string_view>

namespace kel_utils {

// Offset of the first byte that does not start a valid UTF-8 sequence (overlong forms,
// surrogates and code points past U+10FFFF are invalid), or nothing when all of `s` is valid.
std::optional<std::size_t> utf8_error_offset(std::string_view s);

}  // namespace kel_utils
