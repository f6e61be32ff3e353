#pragma once
// Unicode lower-casing for names compared without regard to case (model levels, route filters,
// model names, template field names).
#include <string>
#include <string_view>

namespace movra_hub_core::text {

// Full Unicode lower case with the root locale's default mapping: one-to-many mappings ("İ"
// becomes "i" and a combining dot above) and a capital sigma that ends a word becoming the
// final form. ASCII-only text takes a fast path with the same result. Byte sequences that are
// not well-formed UTF-8 are copied unchanged.
std::string to_lower(std::string_view text);

}  // namespace movra_hub_core::text
