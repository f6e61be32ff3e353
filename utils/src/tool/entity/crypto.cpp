/*
 * Turns an encrypted base64 text into checked UTF-8 text. The constructor stretches the pass
 * phrase and salt into key_, and decrypt_data only reads that key, so one object can serve many
 * calls. Each call peels off the base64 layer, cuts the bytes into nonce, ciphertext and tag, lets
 * AES-256-GCM decrypt and authenticate them, and finally scans the plaintext. Failures come back
 * as internal errors whose text names the stage.
 */
#include "kel_utils/crypto.hpp"

#include <openssl/evp.h>

#include <cstdint>
#include <memory>

#include "kel_utils/base64.hpp"

#ifndef MOVRA_DEFAULT_PASS_PHRASE
#error "MOVRA_DEFAULT_PASS_PHRASE must be defined by the build"
#endif

namespace kel_utils {
namespace {

constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;
constexpr int kIterations = 10;

// Describes the first invalid UTF-8 sequence (overlong forms, surrogates and code points past
// U+10FFFF included), or gives nothing when the text is valid.
std::optional<std::string> utf8_fault(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    // Stays 0 for bytes that cannot start a sequence: 0x80 to 0xC1 and 0xF5 to 0xFF.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      // The second byte alone settles these cases: after 0xE0 a value below 0xA0 is overlong, and
      // after 0xED one above 0x9F is a surrogate.
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      // Below 0x90 the form is overlong; after 0xF4, anything above 0x8F passes U+10FFFF.
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    // Counts the good bytes from the lead byte on; the loop stops at a bad byte or the end of the
    // text.
    std::size_t valid = len == 0 ? 0 : 1;
    while (valid > 0 && valid < len && i + valid < s.size()) {
      const auto b = static_cast<unsigned char>(s[i + valid]);
      const bool ok = valid == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) break;
      ++valid;
    }
    // Also catches a cut-off end: in "a\xE2\x82" the lead byte wants 3 bytes and 2 are there, so
    // index 1 is reported, where the sequence starts.
    if (len == 0 || valid < len) {
      return "invalid utf-8 sequence from index " + std::to_string(i);
    }
    i += len;
  }
  return std::nullopt;
}

// Lets unique_ptr free the context on every return path.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

std::string_view Crypto::default_pass_phrase() { return MOVRA_DEFAULT_PASS_PHRASE; }

Crypto::Crypto(std::optional<std::string_view> pass_phrase, std::string_view salt) {
  // The view must stay valid only until the key is derived; the pass phrase is not stored here.
  const std::string_view password = pass_phrase.value_or(default_pass_phrase());
  // Fails only when OpenSSL cannot allocate; the zero key left then fails every decryption.
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                    kIterations, EVP_sha256(), static_cast<int>(key_.size()), key_.data());
}

std::expected<std::string, AppError> Crypto::decrypt_data(std::string_view data) const {
  auto decoded = base64_decode(data);
  if (!decoded) return std::unexpected(AppError::internal("Decode data failed: " + decoded.error()));
  const std::string& bytes = *decoded;
  if (bytes.size() < kNonce) return std::unexpected(AppError::internal("Invalid data format"));

  const auto failed = [] { return std::unexpected(AppError::internal("Decryption failed: Error")); };
  // Exactly 28 bytes pass and mean an empty ciphertext, which still has its tag verified.
  if (bytes.size() < kNonce + kTag) return failed();
  const auto* nonce = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* cipher = nonce + kNonce;
  const std::size_t cipher_len = bytes.size() - kNonce - kTag;
  const auto* tag = cipher + cipher_len;

  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  std::string plain(cipher_len, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  int written = 0;
  int final_len = 0;
  // The order is fixed: key and nonce, data, expected tag, then the final call that compares tags.
  // If any step fails, the bytes already written to plain are discarded.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &written, cipher, static_cast<int>(cipher_len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTag),
                          const_cast<unsigned char*>(tag)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + written, &final_len) != 1) {
    return failed();
  }
  // Trims the buffer to the byte counts OpenSSL reported.
  plain.resize(static_cast<std::size_t>(written + final_len));

  if (auto fault = utf8_fault(plain)) return std::unexpected(AppError::internal("Invalid UTF-8: " + *fault));
  return plain;
}

}  // namespace kel_utils
