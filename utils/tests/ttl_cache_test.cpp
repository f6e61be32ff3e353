/*
 * Checks the encoding of cached values, a length prefix followed by compact JSON, and the expiry
 * rules of the cache that takes and returns typed values. A read has three outcomes: an error when
 * the value does not decode as the requested type, an empty optional when there is no live entry,
 * or the value. An entry's own expiry follows the wall clock and the cache-wide limit follows the
 * steady clock, so most cache tests inject fake clocks and advance each separately. The last one
 * runs on the default clocks with four threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "kel_utils/ttl_cache.hpp"

namespace rec {

struct Grant {
  std::string real_key;
  std::int64_t expire_time = 0;
  friend bool operator==(const Grant&, const Grant&) = default;
};
// The JSON library finds this pair by argument-dependent lookup, so both functions must stay in
// the namespace of Grant.
void to_json(nlohmann::json& j, const Grant& g) {
  j = {{"real_key", g.real_key}, {"expire_time", g.expire_time}};
}
// at() throws on a missing key, so an incomplete object fails to decode instead of leaving a
// default in the field.
void from_json(const nlohmann::json& j, Grant& g) {
  j.at("real_key").get_to(g.real_key);
  j.at("expire_time").get_to(g.expire_time);
}

}  // namespace rec

namespace {

using kel_utils::append_length_prefix;
using kel_utils::CacheClocks;
using kel_utils::CacheValue;
using kel_utils::read_length_prefixed;
using kel_utils::TtlCache;
using namespace std::chrono_literals;

// Builds the string byte by byte so that zero bytes survive; a literal converted through a char
// pointer would end at the first one.
std::string bytes(std::initializer_list<unsigned> list) {
  std::string out;
  for (unsigned b : list) out += static_cast<char>(b);
  return out;
}

// A JSON string value whose JSON text is exactly `n` bytes long.
std::string json_text_of_length(std::size_t n) { return std::string(n - 2, 'a'); }

TEST(CacheValue, LengthPrefixIsTheShortestForm) {
  // Lengths up to 250 are their own single byte. From 251 on, a marker comes first, then the
  // length in little-endian order: 0xFB with two bytes, 0xFC with four, 0xFD with eight. For
  // example, 300 is 0x012C and becomes FB 2C 01.
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, bytes({0x00})},
      {250, bytes({0xFA})},
      {251, bytes({0xFB, 0xFB, 0x00})},
      {300, bytes({0xFB, 0x2C, 0x01})},
      {65535, bytes({0xFB, 0xFF, 0xFF})},
      {65536, bytes({0xFC, 0x00, 0x00, 0x01, 0x00})},
      {0xFFFFFFFFull, bytes({0xFC, 0xFF, 0xFF, 0xFF, 0xFF})},
      {0x100000000ull, bytes({0xFD, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00})},
      {0x0102030405060708ull, bytes({0xFD, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01})},
  };
  for (const auto& [length, prefix] : cases) {
    std::string out;
    append_length_prefix(out, length);
    EXPECT_EQ(out, prefix) << length;
  }
}

TEST(CacheValue, EncodesPrefixThenCompactJson) {
  // These lengths sit on both sides of each change of prefix size up to 65536. They count the two
  // quotes, so 2 stands for the empty string.
  for (std::size_t n : {2u, 250u, 251u, 300u, 65535u, 65536u}) {
    const std::string value = json_text_of_length(n);
    auto encoded = CacheValue<std::string>::encode(value);
    ASSERT_TRUE(encoded.has_value());
    std::string want;
    append_length_prefix(want, n);
    want += '"' + value + '"';
    EXPECT_EQ(*encoded, want) << n;
    EXPECT_EQ(CacheValue<std::string>::decode(*encoded).value(), value);
  }
  EXPECT_EQ(CacheValue<std::string>::encode(json_text_of_length(251)).value().substr(0, 4),
            bytes({0xFB, 0xFB, 0x00, '"'}));

  const rec::Grant grant{"sk-real", 1700000000};
  // The library's default object type sorts its keys, so expire_time comes first although to_json
  // names real_key first. The text is 47 bytes long, which fits the one-byte prefix built by the
  // cast below.
  const std::string json = R"({"expire_time":1700000000,"real_key":"sk-real"})";
  EXPECT_EQ(CacheValue<rec::Grant>::encode(grant).value(), static_cast<char>(json.size()) + json);
  EXPECT_EQ(CacheValue<rec::Grant>::decode(static_cast<char>(json.size()) + json).value(), grant);
}

TEST(CacheValue, DecodeAcceptsAndRejects) {
  struct Case {
    const char* label;
    std::string input;
    std::optional<std::int64_t> value;  // empty: must fail
  };
  // Decoding accepts prefixes longer than needed and looks only at the counted bytes. With a count
  // of 2, "42garbage" reads as 42, but with a count of 4, "42 x" fails because the x lies inside
  // the counted text.
  const Case cases[] = {
      {"shortest form", bytes({5}) + "12345", 12345},
      {"longer 16-bit form", bytes({0xFB, 0x05, 0x00}) + "12345", 12345},
      {"longer 32-bit form", bytes({0xFC, 0x02, 0, 0, 0}) + "42", 42},
      {"longer 64-bit form", bytes({0xFD, 0x02, 0, 0, 0, 0, 0, 0, 0}) + "42", 42},
      {"bytes after the counted length", bytes({2}) + "42garbage", 42},
      {"whitespace around the value", bytes({7}) + " \t42\r\n ", 42},
      {"empty input", "", std::nullopt},
      {"128-bit marker", bytes({0xFE, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) + "42",
       std::nullopt},
      {"0xFF", bytes({0xFF}) + "42", std::nullopt},
      {"prefix cut short", bytes({0xFB, 0x05}), std::nullopt},
      {"length beyond the input", bytes({6}) + "12345", std::nullopt},
      {"other byte after the value", bytes({4}) + "42 x", std::nullopt},
      {"empty JSON text", bytes({0}), std::nullopt},
      {"wrong JSON type", bytes({4}) + "\"42\"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = CacheValue<std::int64_t>::decode(c.input);
    if (c.value) {
      ASSERT_TRUE(got.has_value()) << c.label << ": " << got.error();
      EXPECT_EQ(*got, *c.value) << c.label;
    } else {
      ASSERT_FALSE(got.has_value()) << c.label;
      EXPECT_FALSE(got.error().empty()) << c.label;
    }
  }
  // Parse failures carry the JSON reader's own message.
  EXPECT_NE(CacheValue<std::int64_t>::decode(bytes({4}) + "42 x").error().find("parse_error"),
            std::string::npos);
  EXPECT_NE(read_length_prefixed(bytes({6}) + "12345").error().find("1 bytes missing"),
            std::string::npos);
}

// Clocks that move only when a test changes the fields. The callbacks capture this, so the object
// must stay in place and outlive the cache; the tests declare it before the cache for that reason.
struct FakeClocks {
  std::uint64_t utc = 1'000'000;
  std::chrono::steady_clock::time_point mono{};
  CacheClocks clocks() {
    return {[this] { return utc; }, [this] { return mono; }};
  }
};

TEST(TtlCache, OwnExpiryAtTheExactSecondRemovesTheEntry) {
  FakeClocks fake;
  TtlCache<std::string> cache(3600s, fake.clocks());
  // The last argument is a lifetime in seconds. Starting from 1,000,000 the entry ends at
  // 1,000,010: it is still readable at 1,000,009 and gone at 1,000,010.
  ASSERT_TRUE(cache.insert("k", std::string("v"), 10).has_value());
  fake.utc += 9;
  EXPECT_EQ(cache.get<std::string>("k").value(), "v");
  fake.utc += 1;
  EXPECT_EQ(cache.get<std::string>("k").value(), std::nullopt);
  // The clock is now at 1,000,005, before the old expiry, so an entry that had merely been
  // compared with the time would show up again.
  fake.utc -= 5;  // the entry is gone, not just hidden
  EXPECT_EQ(cache.get<std::string>("k").value(), std::nullopt);
}

TEST(TtlCache, CacheLevelTimeToLiveCountsFromTheLastInsert) {
  FakeClocks fake;
  TtlCache<std::string> cache(3600s, fake.clocks());
  ASSERT_TRUE(cache.insert("k", std::string("first"), 0).has_value());
  fake.utc = UINT64_MAX;  // no own expiry: the wall clock does not matter
  fake.mono += 3599s;
  EXPECT_EQ(cache.get<std::string>("k").value(), "first");

  // Inserting at 3599 s moves the limit from 3600 s to 7199 s, so the read at 7198 s succeeds and
  // the one at 7199 s finds nothing.
  ASSERT_TRUE(cache.insert("k", std::string("second"), 0).has_value());
  fake.mono += 3599s;
  EXPECT_EQ(cache.get<std::string>("k").value(), "second");
  fake.mono += 1s;
  EXPECT_EQ(cache.get<std::string>("k").value(), std::nullopt);
}

TEST(TtlCache, ReplacementTakesNewValueAndNewExpiry) {
  FakeClocks fake;
  TtlCache<std::string> cache(std::nullopt, fake.clocks());
  ASSERT_TRUE(cache.insert("k", 1, 5).has_value());
  ASSERT_TRUE(cache.insert("k", 2, 100).has_value());
  fake.utc += 50;
  EXPECT_EQ(cache.get<int>("k").value(), 2);
  // A lifetime of zero also clears the expiry left by the previous insert. With no cache-wide
  // limit either, the entry survives both large jumps.
  ASSERT_TRUE(cache.insert("k", 3, 0).has_value());
  fake.utc += 1'000'000;
  fake.mono += 24h * 365;
  EXPECT_EQ(cache.get<int>("k").value(), 3);
  EXPECT_EQ(cache.get<int>("other").value(), std::nullopt);
}

TEST(TtlCache, DecodeErrorKeepsTheEntryAndEncodeErrorStoresNothing) {
  FakeClocks fake;
  TtlCache<std::string> cache(3600s, fake.clocks());
  ASSERT_TRUE(cache.insert("k", rec::Grant{"sk", 7}, 0).has_value());
  // Reading an object as an int is an error, not a miss, and the entry must still be readable with
  // its proper type afterwards.
  auto wrong = cache.get<int>("k");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().find("type_error"), std::string::npos) << wrong.error();
  EXPECT_EQ(cache.get<rec::Grant>("k").value(), (rec::Grant{"sk", 7}));

  // The JSON writer refuses invalid UTF-8: the earlier entry stays as it was.
  auto bad = cache.insert("k", std::string("\xff"), 0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("invalid UTF-8"), std::string::npos) << bad.error();
  EXPECT_EQ(cache.get<rec::Grant>("k").value(), (rec::Grant{"sk", 7}));
}

TEST(TtlCache, SweepsDropEndedEntriesAndKeepLiveOnes) {
  FakeClocks fake;
  TtlCache<int> cache(60s, fake.clocks());
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(cache.insert(i, i, 0).has_value());
  // The first thousand entries are now exactly at their limit, while those inserted next live
  // until 120 s and must survive any sweep that the inserts set off.
  fake.mono += 60s;
  for (int i = 1000; i < 3000; ++i) ASSERT_TRUE(cache.insert(i, i, 0).has_value());
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(cache.get<int>(i).value(), std::nullopt) << i;
  for (int i = 1000; i < 3000; i += 97) EXPECT_EQ(cache.get<int>(i).value(), i);
}

TEST(TtlCache, ConcurrentReadersAndWritersSeeTheirOwnValues) {
  TtlCache<std::string> cache(3600s);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // The four threads share the keys k0 to k49. Each value equals its key, so whichever
        // thread wrote last, a reader can tell whether it got the right entry.
        const std::string key = "k" + std::to_string(i % 50);
        const std::string own = "t" + std::to_string(t) + "-" + std::to_string(i);
        if (!cache.insert(own, own, 60).has_value()) ++mismatches;
        auto mine = cache.get<std::string>(own);
        // No other thread writes this key, so an error, an empty result or a different value all
        // count as mismatches.
        if (!mine || *mine != own) ++mismatches;
        if (!cache.insert(key, key, 0).has_value()) ++mismatches;
        auto shared = cache.get<std::string>(key);
        if (!shared || (*shared && **shared != key)) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
