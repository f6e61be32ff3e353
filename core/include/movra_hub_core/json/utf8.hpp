#pragma once
// UTF-8 validity as JSON and file contents need it; the checks live in kel_utils.
#include <kel_utils/utf8.hpp>

namespace movra_hub_core::json {
using kel_utils::is_valid_utf8;
using kel_utils::utf8_sequence_length;
}  // namespace movra_hub_core::json
