#pragma once
// Random identifiers.
#include <string>

namespace kel_utils {

// A random UUID (version 4) in lowercase hyphenated form, 36 characters.
std::string new_uuid_v4();

}  // namespace kel_utils
