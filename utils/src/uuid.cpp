/*
 * Builds a random version 4 UUID as 36 lowercase characters from 16 bytes of OpenSSL randomness,
 * or of std::random_device if that call fails.
 */
#include "kel_utils/uuid.hpp"

#include <openssl/rand.h>

#include <array>
#include <random>

namespace kel_utils {

std::string new_uuid_v4() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    std::random_device device;
    for (auto& byte : b) byte = static_cast<unsigned char>(device());
  }
  // Set version 4 and the variant bits 10: 0xFF becomes 0x4F here and 0xBF in byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += "0123456789abcdef"[b[i] >> 4];
    out += "0123456789abcdef"[b[i] & 15];
  }
  return out;
}

}  // namespace kel_utils
