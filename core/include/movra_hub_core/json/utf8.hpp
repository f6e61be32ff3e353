#pragma once
// UTF-8 validity as JSON and file contents need it: no overlong forms, no surrogates,
// nothing above U+10FFFF.
#include <cstddef>
#include <string_view>

namespace movra_hub_core::json {

bool is_valid_utf8(std::string_view text);

// Length of the well-formed sequence starting at text[i], or 0 when the bytes there
// do not start one. text[i] must exist.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

}  // namespace movra_hub_core::json
