/*
 * Converts raw bytes to padded base64 text and back. Both directions rest on one alphabet: the
 * encoder indexes it directly, and the decoder uses a reverse table computed from it at compile
 * time. Decoding is strict, checking the length, each symbol and the unused bits before the
 * padding, and it reports the first fault as text instead of returning partial output.
 */
#include "kel_utils/base64.hpp"

#include <array>
#include <cstdint>

namespace kel_utils {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

// Bytes outside the alphabet keep kInvalid, which cannot clash with a real value because those end
// at 63. '=' is among them, so padding in the middle of a text is rejected as a symbol.
constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr auto kTable = make_table();

// The byte is printed as a number, so '!' at offset 2 reads "Invalid symbol 33, offset 2."
std::unexpected<std::string> fault(const char* what, unsigned char c, std::size_t offset) {
  return std::unexpected(std::string(what) + " " + std::to_string(c) + ", offset " +
                         std::to_string(offset) + ".");
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1]))
                                << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing low bytes stay zero, which the decoder insists on. "M" (0x4D) gives the values
    // 19 and 16, so "TQ==".
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0)
    return std::unexpected("Invalid input length " + std::to_string(text.size()) + ".");
  std::size_t padding = 0;
  // A non-empty text has at least 4 characters here, so looking two back stays in range.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_len = text.size() - padding;

  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::uint8_t v = kTable[c];
    if (v == kInvalid) return fault("Invalid symbol", c, i);
    // Four symbols fill 24 bits, then acc restarts at zero; after the loop it holds just the
    // symbols of a padded last group.
    acc = acc << 6 | v;
    if (i % 4 == 3) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>((acc >> 8) & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
    }
  }
  if (padding == 2) {
    // Two symbols carry 12 bits for one byte: the low 4 must be zero.
    if ((acc & 0x0F) != 0)
      return fault("Invalid last symbol", static_cast<unsigned char>(text[data_len - 1]),
                   data_len - 1);
    // For "TQ==" acc is 19 * 64 + 16 = 1232, and 1232 >> 4 is 77, 'M'.
    out += static_cast<char>(acc >> 4);
  } else if (padding == 1) {
    // Three symbols carry 18 bits for two bytes: the low 2 must be zero.
    if ((acc & 0x03) != 0)
      return fault("Invalid last symbol", static_cast<unsigned char>(text[data_len - 1]),
                   data_len - 1);
    out += static_cast<char>(acc >> 10);
    out += static_cast<char>((acc >> 2) & 0xFF);
  }
  return out;
}

}  // namespace kel_utils
