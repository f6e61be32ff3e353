/*
 * Derives a key from a pass phrase and salt once, in the constructor, and then uses it to decrypt
 * any number of texts. Decryption runs in stages: base64 decoding, splitting into nonce,
 * ciphertext and tag, AES-256-GCM, and a UTF-8 check. The first stage that fails ends the call
 * with an internal error, so no partial plaintext gets out.
 */
#include "kel_utils/crypto.hpp"

#include <openssl/evp.h>

#include <cstdint>
#include <memory>

#include "kel_utils/base64.hpp"
#include "kel_utils/utf8.hpp"

#ifndef MOVRA_DEFAULT_PASS_PHRASE
#error "MOVRA_DEFAULT_PASS_PHRASE must be defined by the build"
#endif

namespace kel_utils {
namespace {

constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;
constexpr int kIterations = 10;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

std::string_view Crypto::default_pass_phrase() { return MOVRA_DEFAULT_PASS_PHRASE; }

// The default applies only when no pass phrase is given; an empty one that is present is used as
// it is.
Crypto::Crypto(std::optional<std::string_view> pass_phrase, std::string_view salt) {
  const std::string_view password = pass_phrase.value_or(default_pass_phrase());
  // Fails only when OpenSSL cannot allocate; the zero key left then fails every decryption.
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), kIterations, EVP_sha256(),
                    static_cast<int>(key_.size()), key_.data());
}

std::expected<std::string, AppError> Crypto::decrypt_data(std::string_view data) const {
  auto decoded = base64_decode(data);
  if (!decoded)
    return std::unexpected(AppError::internal("Decode data failed: " + decoded.error()));
  const std::string& bytes = *decoded;
  if (bytes.size() < kNonce) return std::unexpected(AppError::internal("Invalid data format"));

  // Short input and every OpenSSL failure share this text, so a caller cannot tell a wrong key
  // from altered data.
  const auto failed = [] {
    return std::unexpected(AppError::internal("Decryption failed: Error"));
  };
  if (bytes.size() < kNonce + kTag) return failed();
  const auto* nonce = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* cipher = nonce + kNonce;
  // Cannot wrap, thanks to the size check above. With 40 bytes the nonce takes 0 to 11, the
  // ciphertext 12 to 23 and the tag 24 to 39.
  const std::size_t cipher_len = bytes.size() - kNonce - kTag;
  const auto* tag = cipher + cipher_len;

  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  std::string plain(cipher_len, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  int written = 0;
  int final_len = 0;
  // The tag has to be set before the final call, which is what verifies it; until then the bytes
  // in plain are unauthenticated. The 12-byte nonce is the GCM default, so no length needs
  // setting. The cipher reads 32 bytes from key_.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &written, cipher, static_cast<int>(cipher_len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTag),
                          const_cast<unsigned char*>(tag)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + written, &final_len) != 1) {
    return failed();
  }
  plain.resize(static_cast<std::size_t>(written + final_len));

  if (auto at = utf8_error_offset(plain)) {
    return std::unexpected(AppError::internal("Invalid UTF-8: invalid utf-8 sequence from index " +
                                              std::to_string(*at)));
  }
  return plain;
}

}  // namespace kel_utils
