#pragma once
// Decryption of the secrets the platform sends: AES-256-GCM under a key derived with
// PBKDF2-HMAC-SHA256 (10 iterations) from a pass phrase and a per-text salt.
#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kel_utils/app_error.hpp"

namespace kel_utils {

class Crypto {
 public:
  // No pass phrase means the build's default (MOVRA_DEFAULT_PASS_PHRASE); an empty one is used
  // as the empty password.
  Crypto(std::optional<std::string_view> pass_phrase, std::string_view salt);

  // `data` is base64 of nonce (12 bytes), ciphertext and tag (16 bytes); gives the UTF-8 plaintext.
  std::expected<std::string, AppError> decrypt_data(std::string_view data) const;

  static std::string_view default_pass_phrase();

 private:
  std::array<unsigned char, 32> key_{};
};

// A mixed text carries its 32-byte salt inside the data text: at the end for texts of 32 to 47
// bytes, at bytes 16 to 47 otherwise. A fresh key is derived for every text.
std::expected<std::string, AppError> decrypt_with_mix(std::optional<std::string_view> pass_phrase,
                                                      std::string_view mixed);

}  // namespace kel_utils
