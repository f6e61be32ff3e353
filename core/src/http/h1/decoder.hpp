#pragma once
// Private to the HTTP client: the Content-Encoding decoders of the own HTTP/1.1 client.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace movra_hub_core::http::detail {

// What one decoding step may hand on: the reader then takes it before the next step runs, so a
// small compressed body never becomes one huge string.
inline constexpr std::size_t kDecodeSlice = 64 * 1024;

class Decoder {
 public:
  enum class Step {
    drained,  // `in` is used up and nothing decoded is held back
    more,     // `out` is full: call again, with what is left of `in` (it may be empty)
    failed,   // `error` says why
  };
  virtual ~Decoder() = default;
  // Decodes from the front of `in` (consumed as it goes), appending to `out` until it holds
  // about `limit` bytes.
  virtual Step feed(std::string_view& in, std::string& out, std::size_t limit,
                    std::string& error) = 0;
};

// The decoder of a Content-Encoding value; nullptr for identity; `error` for a coding this
// client does not know (curl refuses those too).
std::unique_ptr<Decoder> decoder_for(std::string_view coding, std::string& error);

}  // namespace movra_hub_core::http::detail
