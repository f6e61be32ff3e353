#pragma once
// Content codings for tests: encodes a body given piece by piece, so a test can send a small
// answer that decodes to gigabytes without ever holding them.
#include <functional>
#include <string>
#include <string_view>

namespace movra_test {

// `next` fills its argument with the next piece of the plain body and returns false at the end.
// `coding`: "gzip", "deflate", "br" or "zstd".
std::string encode(std::string_view coding, const std::function<bool(std::string&)>& next);
std::string encode(std::string_view coding, std::string_view plain);

}  // namespace movra_test
