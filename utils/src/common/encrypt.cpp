/*
 * Separates a 32-byte salt from the data it is mixed into and decrypts that data with a key
 * derived from the salt.
 */
#include <string>

#include "kel_utils/crypto.hpp"

namespace kel_utils {

std::expected<std::string, AppError> decrypt_with_mix(std::optional<std::string_view> pass_phrase,
                                                      std::string_view mixed) {
  constexpr std::size_t kSalt = 32;
  constexpr std::size_t kHead = 16;
  const std::size_t n = mixed.size();
  if (n < kSalt) return std::unexpected(AppError::bad_request("Unknown error"));

  std::string data;
  std::string_view salt;
  // With 32 to 47 bytes the salt is the tail: 40 bytes give 8 of data, then the salt. Longer input
  // carries it after the first 16 bytes.
  if (n < kHead + kSalt) {
    data = mixed.substr(0, n - kSalt);
    salt = mixed.substr(n - kSalt);
  } else {
    data.reserve(n - kSalt);
    data.append(mixed.substr(0, kHead)).append(mixed.substr(kHead + kSalt));
    salt = mixed.substr(kHead, kSalt);
  }
  return Crypto(pass_phrase, salt).decrypt_data(data);
}

}  // namespace kel_utils
