/*
 * Tests decryption of text that carries its own salt: base64 data with 32 salt bytes inserted
 * after character 16, or at the end when the data is shorter. Valid inputs come from a JSON file
 * of vectors and from seal, which encrypts with OpenSSL directly so that the code under test is
 * not checked against itself; mix then inserts the salt. Failures go through expect_error, which
 * compares message, code and kind. The cases pin where the salt is cut, which error each length
 * gives and which pass phrase applies.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "kel_utils/crypto.hpp"

namespace {

using kel_utils::AppError;
using kel_utils::Crypto;
using kel_utils::decrypt_with_mix;
using kel_utils::ErrorKind;

constexpr std::string_view kSalt = "0123456789abcdefghijABCDEFGHIJ+/";  // 32 bytes

// Seals `plain` the way the platform does, straight on OpenSSL: base64(nonce | ciphertext | tag).
std::string seal(std::string_view phrase, std::string_view salt, std::string_view plain) {
  // The iteration count, hash and key size must match those of the decrypting side, or every
  // sealed text fails authentication.
  unsigned char key[32];
  EXPECT_EQ(PKCS5_PBKDF2_HMAC(phrase.data(), static_cast<int>(phrase.size()),
                              reinterpret_cast<const unsigned char*>(salt.data()),
                              static_cast<int>(salt.size()), 10, EVP_sha256(), 32, key),
            1);
  // The buffer holds 12 bytes of nonce, the ciphertext, which in GCM is as long as the plaintext,
  // and 16 bytes of tag.
  std::string sealed(12 + plain.size() + 16, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  // A fixed nonce (1, 8, 15 up to 78) makes each run produce the same text; that is acceptable
  // only for test data.
  for (int i = 0; i < 12; ++i) out[i] = static_cast<unsigned char>(7 * i + 1);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // out doubles as the IV pointer, since the nonce sits at the start of the buffer; 12 bytes is
  // the default IV length for GCM.
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, out), 1);
  EXPECT_EQ(
      EVP_EncryptUpdate(ctx, out + 12, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())),
      1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out + 12 + len, &len), 1);
  // The tag exists only after the final call, so this step cannot move up.
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out + 12 + plain.size()), 1);
  EVP_CIPHER_CTX_free(ctx);
  // EVP_EncodeBlock writes 4 characters per started group of 3 bytes plus a terminating NUL. "the
  // secret" seals to 38 bytes, so 53 are reserved and the resize drops the NUL, leaving 52.
  std::string text(4 * ((sealed.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), out,
                                static_cast<int>(sealed.size()));
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// data needs at least 16 characters, or the second substr throws std::out_of_range.
std::string mix(const std::string& data, std::string_view salt) {
  return data.substr(0, 16) + std::string(salt) + data.substr(16);
}

void expect_error(const std::expected<std::string, AppError>& got, const AppError& want,
                  bool prefix_only, const std::string& label) {
  // ASSERT leaves the helper on failure, so error() is not read from a result that holds a value.
  ASSERT_FALSE(got.has_value()) << label << " decrypted to " << *got;
  if (prefix_only) {
    EXPECT_TRUE(got.error().message.starts_with(want.message))
        << label << ": " << got.error().message;
    // Something must follow the prefix, so a message that lost its cause fails here.
    EXPECT_GT(got.error().message.size(), want.message.size()) << label;
  } else {
    EXPECT_EQ(got.error().message, want.message) << label;
  }
  EXPECT_EQ(got.error().code, want.code) << label;
  EXPECT_EQ(got.error().kind, want.kind) << label;
  EXPECT_FALSE(got.error().detail.has_value()) << label;
}

// Vectors made by data/gen_crypto_vectors.py (Python, independent of this code).
TEST(DecryptWithMix, GeneratedVectors) {
  std::ifstream in(std::string(MOVRA_TEST_DATA_DIR) + "/crypto_vectors.json");
  ASSERT_TRUE(in) << "missing crypto_vectors.json";
  const auto doc = nlohmann::json::parse(in);
  // Guards against a cut-down file, with which the loop would pass while checking little.
  ASSERT_GE(doc["cases"].size(), 15u);
  for (const auto& c : doc["cases"]) {
    const std::string name = c["name"];
    const std::string phrase = c["pass_phrase"];
    const auto got = decrypt_with_mix(phrase, c["mixed"].get<std::string>());
    // A case with plaintext must decrypt; the others name an exact message or just its prefix, and
    // all of those expect an internal error.
    if (c.contains("plaintext")) {
      ASSERT_TRUE(got.has_value()) << name << ": " << got.error().message;
      EXPECT_EQ(*got, c["plaintext"].get<std::string>()) << name;
    } else {
      const bool prefix = c.contains("message_prefix");
      const std::string message = c[prefix ? "message_prefix" : "message"];
      expect_error(got, AppError::internal(message), prefix, name);
    }
  }
}

TEST(DecryptWithMix, LengthCutsAndShortData) {
  const std::string salt(kSalt);
  struct Case {
    const char* label;
    std::string mixed;
    AppError want;
    bool prefix_only = false;
  };
  // Below 32 bytes there is no room for a salt, which is a bad request; from 32 on, errors are
  // internal. Data under 12 bytes is an invalid format, while 12 to 27 bytes hold a nonce but no
  // full tag and fail as decryption: 36 'A's decode to 27, one byte short.
  const Case cases[] = {
      {"empty", "", AppError::bad_request("Unknown error")},
      {"31 bytes", salt.substr(1), AppError::bad_request("Unknown error")},
      {"32 bytes: empty data text", salt, AppError::internal("Invalid data format")},
      {"36 bytes: 3 bytes of data", "AAAA" + salt, AppError::internal("Invalid data format")},
      {"44 bytes: 9 bytes of data", "AAAAAAAAAAAA" + salt,
       AppError::internal("Invalid data format")},
      {"47 bytes: 15 characters are not base64", "AAAAAAAAAAAAAAA" + salt,
       AppError::internal("Decode data failed: "), true},
      {"48 bytes: 11 bytes of data", "AAAAAAAAAAAAAAA=" + salt,
       AppError::internal("Invalid data format")},
      {"48 bytes: nonce alone", "AAAAAAAAAAAAAAAA" + salt,
       AppError::internal("Decryption failed: Error")},
      {"48 bytes: salt is not part of the data", "AAAAAAAAAAAAAAAA" + std::string(32, '!'),
       AppError::internal("Decryption failed: Error")},
      {"nonce and 15 bytes", mix(std::string(36, 'A'), salt),
       AppError::internal("Decryption failed: Error")},
      {"space in data", mix("AAAAAAAAAAAAAAAA AAA", salt),
       AppError::internal("Decode data failed: "), true},
      {"line feed at the end", mix(std::string(40, 'A') + "\n", salt),
       AppError::internal("Decode data failed: "), true},
  };
  for (const auto& c : cases) {
    expect_error(decrypt_with_mix("phrase", c.mixed), c.want, c.prefix_only, c.label);
  }
}

TEST(DecryptWithMix, CutsSaltFromTheEndOrFromByte16) {
  const std::string data = seal("phrase", kSalt, "the secret");
  EXPECT_EQ(decrypt_with_mix("phrase", mix(data, kSalt)).value(), "the secret");
  // The salt must be taken from bytes 16 to 47, not from the end.
  EXPECT_FALSE(decrypt_with_mix("phrase", data + std::string(kSalt)).has_value());
  // Here the salt is passed separately, so the data goes in without it.
  EXPECT_EQ(Crypto("phrase", kSalt).decrypt_data(data).value(), "the secret");
}

TEST(DecryptWithMix, NoPassPhraseMeansTheBuildDefault) {
  const std::string_view def = Crypto::default_pass_phrase();
  // Sealed with the default itself, so the test holds whatever value the build sets.
  const std::string mixed = mix(seal(def, kSalt, "made with the default"), kSalt);
  EXPECT_EQ(decrypt_with_mix(std::nullopt, mixed).value(), "made with the default");
  EXPECT_EQ(decrypt_with_mix(def, mixed).value(), "made with the default");

  // An explicit empty pass phrase is the empty password, not the default.
  const std::string empty_made = mix(seal("", kSalt, "made with nothing"), kSalt);
  EXPECT_EQ(decrypt_with_mix("", empty_made).value(), "made with nothing");
  // With an empty default both pass phrases would be the same and neither rejection could hold.
  if (!def.empty()) {
    EXPECT_EQ(decrypt_with_mix(std::nullopt, empty_made).error().message,
              "Decryption failed: Error");
    EXPECT_FALSE(decrypt_with_mix("", mixed).has_value());
  }
}

}  // namespace
