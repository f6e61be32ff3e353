/*
 * Supplies a clock in whole seconds and a compact length prefix for byte strings. Lengths up to
 * 250 take one byte; larger ones take a marker byte and 2, 4 or 8 little-endian bytes. The reader
 * accepts what the writer produces and checks each size before touching the bytes.
 */
#include "kel_utils/ttl_cache.hpp"

namespace kel_utils {

std::uint64_t get_utc_unix_time() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge number.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Writes the prefix only; the caller appends the bytes. 300 is 0x012C, so it becomes FB 2C 01.
void append_length_prefix(std::string& out, std::uint64_t length) {
  const auto put_le = [&out](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  if (length <= 250) {
    out += static_cast<char>(length);
  } else if (length <= 0xFFFF) {
    out += static_cast<char>(0xFB);
    put_le(length, 2);
  } else if (length <= 0xFFFFFFFF) {
    out += static_cast<char>(0xFC);
    put_le(length, 4);
  } else {
    out += static_cast<char>(0xFD);
    put_le(length, 8);
  }
}

std::expected<std::string_view, std::string> read_length_prefixed(std::string_view bytes) {
  if (bytes.empty()) return std::unexpected(std::string("unexpected end of input"));
  const auto first = static_cast<unsigned char>(bytes[0]);
  std::uint64_t length = 0;
  std::size_t prefix = 1;
  if (first < 251) {
    length = first;
  } else if (first <= 253) {
    const std::size_t width = first == 251 ? 2 : first == 252 ? 4 : 8;
    if (bytes.size() < 1 + width) return std::unexpected(std::string("unexpected end of input"));
    for (std::size_t i = 0; i < width; ++i) {
      length |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[1 + i])) << (8 * i);
    }
    prefix += width;
  } else {
    return std::unexpected("invalid length prefix " + std::to_string(first));
  }
  const std::size_t remaining = bytes.size() - prefix;
  // Comparing with what remains avoids adding to length, which could overflow. Length 5 with 3
  // bytes left reports 2 missing.
  if (length > remaining) {
    return std::unexpected("unexpected end of input: " + std::to_string(length - remaining) +
                           " bytes missing");
  }
  // A view into the caller's buffer; bytes after it are ignored.
  return bytes.substr(prefix, static_cast<std::size_t>(length));
}

}  // namespace kel_utils
