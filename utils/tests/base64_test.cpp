#include <gtest/gtest.h>

#include <string>

#include "kel_utils/base64.hpp"

namespace {

using kel_utils::base64_decode;
using kel_utils::base64_encode;

TEST(Base64, Rfc4648VectorsBothWays) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(plain), encoded);
    auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded.has_value()) << encoded << ": " << decoded.error();
    EXPECT_EQ(*decoded, plain);
  }
}

TEST(Base64, EveryByteValueRoundTripsAndUsesBothHighSymbols) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  for (std::size_t len : {253u, 254u, 255u, 256u}) {
    const std::string part = bytes.substr(256 - len);
    const std::string text = base64_encode(part);
    EXPECT_EQ(text.size() % 4, 0u);
    auto decoded = base64_decode(text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, part);
  }
  EXPECT_EQ(base64_encode("\xfb\xff\xbf"), "+/+/");
  EXPECT_EQ(base64_decode("+/+/").value(), "\xfb\xff\xbf");
}

TEST(Base64, RejectsEveryNonCanonicalForm) {
  const char* cases[] = {
      "Zg",        // padding left out
      "Zg=",       // padding cut short
      "Zm9vY",     // length not a multiple of four
      "Zh==",      // leftover bits of the last symbol not zero
      "Zm9=",      // same with one '='
      "Zg==Zg==",  // padding in the middle
      "Z===",      // three '='
      "====",      // padding alone
      "Zm9v\n",    // whitespace
      " Zm9v",     // leading space
      "Zm 9",      // inner space
      "Zm9-",      // URL-safe alphabet
      "Zm9_",
      "Zm9\xc3\xa9",  // non-ASCII
      "Zm=v",         // '=' before a symbol
  };
  for (const char* text : cases) {
    auto decoded = base64_decode(text);
    EXPECT_FALSE(decoded.has_value()) << '"' << text << "\" decoded to " << decoded.value_or("");
    if (!decoded) {
      EXPECT_FALSE(decoded.error().empty());
    }
  }
}

}  // namespace
