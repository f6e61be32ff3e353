#pragma once
// Strict standard base64 (RFC 4648 alphabet, '=' padding). The decoder takes only the canonical
// form: length a multiple of four, padding only at the end, zero leftover bits.
#include <expected>
#include <string>
#include <string_view>

namespace kel_utils {

std::string base64_encode(std::string_view bytes);

// The error text names the fault and its byte offset.
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace kel_utils
