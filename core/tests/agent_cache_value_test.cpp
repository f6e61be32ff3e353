/*
 * Checks the bytes under which a DecryptAiKeyResp is cached, a length prefix followed by its JSON,
 * and that TtlCache hands the same record back.
 */
#include <gtest/gtest.h>

#include <kel_utils/ttl_cache.hpp>

#include "movra_hub_core/entity/api_client.hpp"

namespace {

using movra_hub_core::entity::DecryptAiKeyResp;
using Codec = kel_utils::CacheValue<DecryptAiKeyResp>;

TEST(AgentCacheValue, EncodesPrefixAndDeclaredOrderAndReadsBack) {
  const DecryptAiKeyResp resp{"sk-real", "agent-\"7\"", 1'900'000'000, 42};
  const auto encoded = Codec::encode(resp);
  ASSERT_TRUE(encoded) << encoded.error();
  const std::string json =
      R"({"real_key":"sk-real","agent_id":"agent-\"7\"","expire_time":1900000000,"account_id":42})";
  // The JSON is 88 bytes long, so its length fits the single prefix byte.
  EXPECT_EQ(*encoded, std::string(1, static_cast<char>(json.size())) + json);

  const auto decoded = Codec::decode(*encoded);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, resp);
}

TEST(AgentCacheValue, LongValuesTakeTheWidePrefix) {
  const DecryptAiKeyResp resp{std::string(300, 'k'), "a", -1, 0};
  const auto encoded = Codec::encode(resp);
  ASSERT_TRUE(encoded);
  // The key alone has 300 characters, too many for a one-byte length, so a marker byte opens a
  // wider prefix.
  EXPECT_EQ(static_cast<unsigned char>((*encoded)[0]), 0xFB);
  EXPECT_EQ(Codec::decode(*encoded).value(), resp);
}

TEST(AgentCacheValue, BadBytesAreDecodeErrorsAndStayCached) {
  // The second text announces five bytes but only four follow it.
  for (const std::string& bad : {std::string(), std::string("\x05{\"a\"", 5),
                                 std::string("\x02{}"),  // missing fields
                                 std::string("\x03[1]")}) {
    EXPECT_FALSE(Codec::decode(bad).has_value()) << bad;
  }

  kel_utils::TtlCache<std::string> cache(std::chrono::hours(1));
  const DecryptAiKeyResp resp{"sk", "agent", 100, 9};
  ASSERT_TRUE(cache.insert("credential", resp, 60));
  const auto got = cache.get<DecryptAiKeyResp>("credential");
  // Both layers must hold a value before the double dereference below.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, resp);
}

}  // namespace
