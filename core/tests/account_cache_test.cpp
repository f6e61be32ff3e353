/*
 * Builds account caches from a provider catalog and an account document, both JSON, and checks
 * which keys, engines, models, patterns, log lines and balance come out. The helpers parse text
 * into a catalog, build the cache from it under the fixture's pass phrase, and flatten one key's
 * engines into a string that a test can compare in one go. Tests on FixtureAccount read the shared
 * JSON files, while the AccountCacheEdges tests join small inline documents to one inline catalog.
 * A log capture has to be alive before the cache is built, because the warnings are written during
 * the build.
 */
#include "movra_hub_core/entity/ai_key/account_cache.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fee_test_support.hpp"
#include "movra_test/platform_fixture.hpp"

namespace {

namespace fixture = movra_test::fixture;
using movra_hub_core::Decimal;
using movra_hub_core::entity::ai_key::AccountCache;
using movra_hub_core::entity::ai_key::EngineInfo;
using movra_hub_core::entity::ai_key::KeyInfo;
using movra_hub_core::entity::ai_key::account_cache::decrypt_api_key;
using movra_hub_core::entity::platform::PlatformData;

// The engines of one real key, categories sorted, engines in list order, models sorted:
// "chat: 31(p3 k11 {m-a deep 300001001 3} [m-b-.*]); embedding: ..."
std::string describe(const AccountCache& cache, const std::string& real_key) {
  // A key the cache doesn't know gives "absent", while a known key with no engines gives an empty
  // string, so expected texts can tell the two apart.
  const auto found = cache.engines_by_key.find(real_key);
  if (found == cache.engines_by_key.end()) return "absent";
  std::vector<std::string> categories;
  for (const auto& [name, list] : found->second) categories.push_back(name);
  // Categories and models are sorted so that the text doesn't depend on map iteration order.
  // Engines and matchers are left unsorted because their order is part of what the tests check.
  std::sort(categories.begin(), categories.end());
  std::string out;
  for (const std::string& name : categories) {
    if (!out.empty()) out += "; ";
    out += name + ":";
    // The map is reached through a const reference, so at() is needed here; operator[] would not
    // compile.
    for (const EngineInfo& e : found->second.at(name)) {
      out += " " + std::to_string(e.engine_id) + "(p" + std::to_string(e.provider_id) + " k" +
             std::to_string(e.ai_key_id) + " {";
      std::vector<std::string> models;
      for (const auto& [code, m] : e.models) {
        // An empty level still leaves its separators, so such a model prints with two spaces, as
        // in "m-b  300001002 3".
        models.push_back(code + " " + m.level + " " + std::to_string(m.model_id) + " " +
                         std::to_string(m.provider_id));
      }
      std::sort(models.begin(), models.end());
      for (std::size_t i = 0; i < models.size(); ++i) out += (i ? ", " : "") + models[i];
      out += "} [";
      for (std::size_t i = 0; i < e.matchers.size(); ++i) {
        // pattern() returns the source text the expression was compiled from, so a rewritten
        // escape shows in its rewritten form. The number after ">" is the model that a match leads
        // to.
        out += (i ? ", " : "") + e.matchers[i].pattern->pattern() + ">" +
               std::to_string(e.matchers[i].model.model_id);
      }
      out += "])";
    }
  }
  return out;
}

// Malformed JSON throws out of parse and fails the calling test.
PlatformData catalog_of(const std::string& text) {
  return PlatformData::from_catalog(nlohmann::json::parse(text));
}

// The fixture's pass phrase is used for inline accounts too. Their plain secrets such as "A" do
// not decrypt under it and stay as written, which is why tests can look up the real key "A".
AccountCache account_of(const PlatformData& catalog, const std::string& text) {
  return AccountCache::from_hub_catalog(catalog, nlohmann::json::parse(text), fixture::kPassPhrase);
}

class FixtureAccount : public ::testing::Test {
 protected:
  // Runs before each test, so every test gets its own cache. The catalog comes first because the
  // account's model numbers are resolved against it.
  void SetUp() override {
    catalog_ = catalog_of(fixture::read("catalog.json"));
    cache_ = account_of(catalog_, fixture::read("account.json"));
  }
  PlatformData catalog_;
  AccountCache cache_;
};

// The worked example: key 11 with one own-billing binding whose model numbers are found as
// provider 3's ids.
TEST_F(FixtureAccount, WorkedExample) {
  const std::string r(fixture::kRealKey11);
  EXPECT_EQ(cache_.key_secrets.at(11), r);
  // The comparison covers the whole struct, so a field that is not named here must hold its
  // default value.
  EXPECT_EQ(cache_.key_infos.at(r), (KeyInfo{.ai_key_id = 11,
                                             .month_used = Decimal::from_u64(1200),
                                             .maximum = 5000,
                                             .month_at = 202406}));
  // The two models land in different categories, so engine 31 has one entry under each. Only m-b
  // brings a matcher, and it appears only in the category of its model.
  EXPECT_EQ(describe(cache_, r),
            "chat: 31(p3 k11 {m-a deep 300001001 3} []); "
            "embedding: 31(p3 k11 {m-b  300001002 3} [m-b-.*>300001002])");
  // at() throws when the key or category is missing, so a failed lookup ends the test instead of
  // adding an entry.
  const EngineInfo& engine = cache_.engines_by_key.at(r).at("chat").front();
  EXPECT_EQ(engine.api_key, "ek-31");
  EXPECT_EQ(engine.api_secret, fixture::kEngineSecret31);  // two layers
  EXPECT_EQ(engine.extra, nlohmann::json::parse(R"({"region":"eu"})"));
}

TEST_F(FixtureAccount, WholeAccount) {
  // Key 12 alone has seven entries across its categories, yet the count is three: copies of an
  // engine under several categories or keys do not raise it.
  EXPECT_EQ(cache_.engine_count, 3u);
  EXPECT_EQ(cache_.engines_by_key.size(), 3u);  // key 13 has no secret
  EXPECT_EQ(cache_.key_secrets.size(), 3u);
  EXPECT_FALSE(cache_.key_secrets.contains(13));
  ASSERT_TRUE(cache_.balance.has_value());
  EXPECT_EQ(cache_.balance->amount.to_string(), "100.50");

  // No bindings of its own: every binding of the account, each entry carrying key 12.
  const std::string twelve(fixture::kRealKey12);
  EXPECT_EQ(cache_.key_infos.at(twelve).month_used, Decimal());  // "none" is no number
  // Engines 31, 51 and 71 keep the same relative order in each category. The \p{Nd}+ in the
  // expected pattern is the form that unicode_regex gives to \d+.
  EXPECT_EQ(
      describe(cache_, twelve),
      "chat: 31(p3 k12 {m-a deep 300001001 3} []) "
      "51(p5 k12 {u-chat basic 500000001 5, u-img  500000002 5} [u-chat-\\p{Nd}+>500000001]) "
      "71(p7 k12 {seven ultimate 700000001 7} []); "
      "embedding: 31(p3 k12 {m-b  300001002 3} [m-b-.*>300001002]) "
      "71(p7 k12 {seven ultimate 700000001 7} []); "
      "image: 51(p5 k12 {u-chat basic 500000001 5, u-img  500000002 5} [u-chat-\\p{Nd}+>500000001]) "
      "71(p7 k12 {seven ultimate 700000001 7} [])");

  const std::string fourteen(fixture::kRealKey14);
  EXPECT_EQ(cache_.key_infos.at(fourteen).month_used.to_string(), "12.50");
  const auto& chat = cache_.engines_by_key.at(fourteen).at("chat");
  // Stops the test here if an entry is missing, since the indexing below does no bounds check.
  ASSERT_EQ(chat.size(), 2u);
  EXPECT_EQ(chat[0].api_secret, fixture::kEngineSecret51);  // one layer
  // A missing api_key is an empty optional, whereas a missing api_secret, checked next, is an
  // empty string.
  EXPECT_EQ(chat[0].api_key, std::nullopt);
  EXPECT_EQ(chat[1].api_secret, "");  // no secret delivered
  // Copies of one binding's entry share the compiled pattern.
  EXPECT_EQ(chat[0].matchers[0].pattern,
            cache_.engines_by_key.at(fourteen).at("image")[0].matchers[0].pattern);
}

TEST_F(FixtureAccount, PatternsSearchUnanchoredAndCaseSensitive) {
  const auto& chat = cache_.engines_by_key.at(std::string(fixture::kRealKey14)).at("chat");
  // The reference stays valid because cache_ holds the compiled pattern for the whole test.
  const re2::RE2& pattern = *chat[0].matchers[0].pattern;
  EXPECT_TRUE(re2::RE2::PartialMatch("u-chat-12", pattern));
  EXPECT_TRUE(re2::RE2::PartialMatch("my-u-chat-7-preview", pattern));
  // These are Arabic-Indic digits. RE2's own \d covers ASCII digits only, so this matches only
  // because the pattern was compiled with \p{Nd}.
  EXPECT_TRUE(re2::RE2::PartialMatch("u-chat-٤٢", pattern)) << "\\d is any script's digit";
  EXPECT_FALSE(re2::RE2::PartialMatch("u-chat-x", pattern));
  EXPECT_FALSE(re2::RE2::PartialMatch("U-CHAT-12", pattern));
}

TEST_F(FixtureAccount, KeyWithoutSecretIsWarnedAndLeftOut) {
  // SetUp has already built a cache before this capture existed, so the account is built again
  // below to get its log lines recorded.
  fee_test::LogCapture log;
  const AccountCache cache = account_of(catalog_, fixture::read("account.json"));
  EXPECT_NE(log.text().find("warning movra_hub_core::entity::ai_key::account_cache Failed to get "
                            "access_secret for ai_key 13"),
            std::string::npos)
      << log.text();
  EXPECT_NE(
      log.text().find("debug movra_hub_core::entity::ai_key::account_cache account_cache: built "
                      "keys=3 engine_count=3"),
      std::string::npos)
      << log.text();
  // The log may name a key by its id, but the decrypted text of key 11 must not appear in it.
  EXPECT_EQ(log.text().find(fixture::kRealKey11), std::string::npos);
}

TEST(DecryptSecrets, LayersThatFailLeaveTheTextAsItWas) {
  // Empty text and text that was never encrypted come back unchanged, with no error for the caller
  // to handle.
  EXPECT_EQ(decrypt_api_key("", fixture::kPassPhrase), "");
  EXPECT_EQ(decrypt_api_key("sk-plain", fixture::kPassPhrase), "sk-plain");
  EXPECT_EQ(AccountCache::decrypt_engine_secret("", fixture::kPassPhrase), "");
  EXPECT_EQ(AccountCache::decrypt_engine_secret("plain-secret", fixture::kPassPhrase),
            "plain-secret");

  // The phrase given is the one used: under another, the fixture's texts stay as they are.
  const nlohmann::json account = nlohmann::json::parse(fixture::read("account.json"));
  // The conversion to std::string throws if the field is not a JSON string, so a changed fixture
  // fails here and not in a comparison.
  const std::string key = account["ai_keys"][0]["access_secret"];
  const std::string engine = account["ai_key_engines"][0]["engine"]["api_secret"];
  EXPECT_EQ(decrypt_api_key(key, fixture::kPassPhrase), fixture::kRealKey11);
  EXPECT_EQ(AccountCache::decrypt_engine_secret(engine, fixture::kPassPhrase),
            fixture::kEngineSecret31);
  // A wrong phrase looks just like plain text to the caller: the input is returned as it came,
  // still encrypted.
  EXPECT_EQ(decrypt_api_key(key, "another phrase"), key);
  EXPECT_EQ(AccountCache::decrypt_engine_secret(engine, "another phrase"), engine);
}

// A provider 3 that bills the account, partner providers 5 (abilities chat and image), 6 (no
// abilities) and 8 (abilities not an array).
constexpr const char* kCatalog = R"({
  "providers":[{"id":3,"is_unified_billing":0},{"id":5,"is_unified_billing":2,"abilities":["chat",1,"image"]},
               {"id":6,"is_unified_billing":2},{"id":8,"is_unified_billing":2,"abilities":"chat"}],
  "models":[
    {"id":300000005,"provider_id":3,"code":"five","level":"ÉLITE"},
    {"id":300000006,"provider_id":3,"category":"image","code":"six","matches":"("},
    {"id":300000007,"provider_id":3,"code":"dup","level":"a"},
    {"id":300000008,"provider_id":3,"code":"dup","level":"b"},
    {"id":300000009,"provider_id":3},
    {"id":9,"provider_id":4,"code":"not-three"},
    {"id":500000001,"provider_id":5,"code":"u1","matches":"u1-.*"},
    {"id":500000002,"provider_id":5,"code":"u1","matches":"u2-.*"},
    {"id":2,"provider_id":9,"code":"plain-two"},
    {"id":600000001,"code":"six-one","matches":"s.*"},
    {"id":42,"provider_id":4,"code":"foreign","matches":"f.*"}],
  "categories":[]})";

// Joins raw JSON text without checking it. Extra fields must bring their own leading comma, as in
// ,"balance":null, or the result will not parse.
std::string account_with(const std::string& keys, const std::string& bindings,
                         const std::string& extra = "") {
  return R"({"ai_keys":)" + keys + R"(,"ai_key_engines":)" + bindings + extra + "}";
}

// Short model numbers are looked up within the engine's provider: for provider 3, 5 becomes 3 *
// 100000000 + 5 = 300000005. An own-billing engine sorts its models by category, chat when none is
// given, and drops models of other providers. A partner engine repeats its models under every
// ability and accepts a plain id of another provider.
TEST(AccountCacheEdges, Tables) {
  const PlatformData catalog = catalog_of(kCatalog);
  const std::string key_a = R"([{"id":1,"name":"a","access_secret":"A"}])";
  // In the empty-models case, 300000009 has no code and is dropped, "ÉLITE" is lower-cased to
  // "élite" beyond ASCII, and model six stays without a matcher because "(" does not compile. When
  // two bindings share engine 50, the second adds new codes only: number 2 resolves to 500000002,
  // whose code u1 is already taken, and its u2-.* matcher is not added either. Within a single
  // binding, the same two models do give both matchers.
  struct Case {
    const char* name;
    std::string account;
    // Text as describe() gives it. An empty string means that the key is known but has no
    // categories.
    std::string engines_of_a;
  } cases[] = {
      {"no binding at all: recognised, no engines", account_with(key_a, "[]"), ""},
      {"binding without engine is skipped",
       account_with(key_a, R"([{"id":1,"ai_key_id":1,"engine_id":30,"models":[5]}])"), ""},
      {"empty models: every model of provider 3 by category, later duplicate code wins",
       account_with(
           key_a,
           R"([{"id":1,"ai_key_id":1,"engine_id":30,"models":[],"engine":{"id":3,"provider_id":3}}])"),
       "chat: 30(p3 k1 {dup b 300000008 3, five élite 300000005 3} []); image: 30(p3 k1 {six  300000006 3} [])"},
      {"number 5 found as 300000005; other providers' and code-less models dropped",
       account_with(
           key_a,
           R"([{"id":1,"ai_key_id":1,"engine_id":30,"models":[5,9,300000009,77],"engine":{"id":3,"provider_id":3}}])"),
       "chat: 30(p3 k1 {five élite 300000005 3} [])"},
      {"own engine of a provider missing from the catalog",
       account_with(
           key_a,
           R"([{"id":1,"ai_key_id":1,"engine_id":40,"models":[9],"engine":{"id":4,"provider_id":4}}])"),
       "chat: 40(p4 k1 {not-three  9 4} [])"},
      {"partner: every ability, first duplicate code wins, one matcher per model",
       account_with(
           key_a,
           R"([{"id":1,"ai_key_id":1,"engine_id":50,"models":[1,2,1],"engine":{"id":5,"provider_id":5}}])"),
       "chat: 50(p5 k1 {u1  500000001 5} [u1-.*>500000001, u2-.*>500000002]); "
       "image: 50(p5 k1 {u1  500000001 5} [u1-.*>500000001, u2-.*>500000002])"},
      {"partner without abilities and no catalog categories: chat; own id first, then plain id; "
       "the model's provider is not compared",
       account_with(
           key_a,
           R"([{"id":1,"ai_key_id":1,"engine_id":60,"models":[1,2,42],"engine":{"id":6,"provider_id":6}}])"),
       "chat: 60(p6 k1 {foreign  42 4, plain-two  2 9, six-one  600000001 6} [s.*>600000001, f.*>42])"},
      {"partner whose abilities are not an array",
       account_with(
           key_a,
           R"([{"id":1,"ai_key_id":1,"engine_id":80,"models":[2],"engine":{"id":8,"provider_id":8}}])"),
       "chat: 80(p8 k1 {plain-two  2 9} [])"},
      {"one engine in two bindings: the second adds its codes to the first entry",
       account_with(
           key_a,
           R"([{"id":1,"ai_key_id":1,"engine_id":50,"models":[1],"engine":{"id":5,"provider_id":5}},
                               {"id":2,"ai_key_id":1,"engine_id":50,"models":[2,300000005],"engine":{"id":5,"provider_id":5}}])"),
       "chat: 50(p5 k1 {five élite 300000005 3, u1  500000001 5} [u1-.*>500000001]); "
       "image: 50(p5 k1 {five élite 300000005 3, u1  500000001 5} [u1-.*>500000001])"},
      {"bindings in id order whatever the list order",
       account_with(
           key_a,
           R"([{"id":9,"ai_key_id":1,"engine_id":31,"models":[5],"engine":{"id":3,"provider_id":3}},
                               {"id":2,"ai_key_id":1,"engine_id":32,"models":[5],"engine":{"id":3,"provider_id":3}}])"),
       "chat: 32(p3 k1 {five élite 300000005 3} []) 31(p3 k1 {five élite 300000005 3} [])"},
      {"a key with no bindings of its own takes the account's, with its own key id",
       account_with(
           R"([{"id":1,"name":"a","access_secret":"A"},{"id":2,"name":"b","access_secret":"B"}])",
           R"([{"id":1,"ai_key_id":2,"engine_id":30,"models":[5],"engine":{"id":3,"provider_id":3}}])"),
       "chat: 30(p3 k1 {five élite 300000005 3} [])"},
  };
  for (const auto& c : cases) {
    const AccountCache cache = account_of(catalog, c.account);
    // A missing key ends the whole test with the case's name, before at("A") below could throw.
    ASSERT_TRUE(cache.engines_by_key.contains("A")) << c.name;
    EXPECT_EQ(describe(cache, "A"), c.engines_of_a) << c.name;
    // Also holds in the last case, where the engines come from a binding of key 2: the borrowed
    // entries do not change whose key this is.
    EXPECT_EQ(cache.key_infos.at("A").ai_key_id, 1u) << c.name;
  }
}

TEST(AccountCacheEdges, KeysAndMonthlyUse) {
  const PlatformData catalog = catalog_of(kCatalog);
  // Has to come before the build, which is when the warnings for keys 2 and 3 are logged.
  fee_test::LogCapture log;
  // Keys 2 and 3 lack a usable secret, one missing and one empty, and both are treated alike. Keys
  // 1 and 6 share the secret "A" to show what happens when two ids meet in one real key.
  const AccountCache cache = account_of(catalog, account_with(R"([
      {"id":1,"name":"a","access_secret":"A","month_used":"1.2e3","maximum":7,"month_at":202401},
      {"id":2,"name":"b","month_used":"1"},
      {"id":3,"name":"c","access_secret":"","month_used":"1"},
      {"id":4,"name":"d","access_secret":"D","month_used":"abc"},
      {"id":5,"name":"e","access_secret":"E","month_used":"-0.50"},
      {"id":6,"name":"f","access_secret":"A","month_used":"3"}])",
                                                              "[]"));
  EXPECT_NE(log.text().find("Failed to get access_secret for ai_key 2"), std::string::npos);
  EXPECT_NE(log.text().find("Failed to get access_secret for ai_key 3"), std::string::npos);
  // This table goes by key id, so 1, 4, 5 and 6 each keep an entry, even though two of them hold
  // the same text.
  EXPECT_EQ(cache.key_secrets.size(), 4u);
  EXPECT_EQ(cache.key_secrets.at(6), "A");
  // Two keys with one real key: the later id's info replaces the earlier one.
  EXPECT_EQ(cache.key_infos.at("A"), (KeyInfo{.ai_key_id = 6, .month_used = Decimal::from_u64(3)}));
  // "abc" is not a number, so month_used stays at its default and the key is still accepted.
  EXPECT_EQ(cache.key_infos.at("D"), (KeyInfo{.ai_key_id = 4}));
  // Negative use is kept, along with the trailing zero of its scale.
  EXPECT_EQ(cache.key_infos.at("E").month_used.to_string(), "-0.50");
  // This table goes by real key, so ids 1 and 6 fall together and leave A, D and E.
  EXPECT_EQ(cache.engines_by_key.size(), 3u);
  // A key without engines still has an entry, which is how a known key differs from an unknown
  // one.
  EXPECT_TRUE(cache.engines_by_key.at("D").empty());
  EXPECT_EQ(cache.engine_count, 0u);
  EXPECT_FALSE(cache.balance.has_value());

  // Above, key 6 replaced the info of key 1, so key 1 is built alone here to see its values:
  // "1.2e3" is read as 1200.
  const AccountCache first = account_of(
      catalog,
      account_with(
          R"([{"id":1,"name":"a","access_secret":"A","month_used":"1.2e3","maximum":7,"month_at":202401}])",
          "[]"));
  EXPECT_EQ(first.key_infos.at("A"), (KeyInfo{.ai_key_id = 1,
                                              .month_used = Decimal::from_u64(1200),
                                              .maximum = 7,
                                              .month_at = 202401}));
}

// One malformed element empties its list, with a warning that names it but shows no value.
TEST(AccountCacheEdges, MalformedElementsAndBalance) {
  const PlatformData catalog = catalog_of(kCatalog);
  // Elements are counted from zero, so "element 1" is the second one, and the good element before
  // it is lost with it. Bad bindings do not affect the keys: A stays known with no engines. A list
  // that is not an array, or a document that is not an object, gives an empty cache without a
  // warning, and so does a balance whose amount is not a string give no balance.
  struct Case {
    std::string account;
    // Empty means that no warning at all may be logged for the case.
    const char* warning;
    std::size_t keys;
    // Counts the categories under key A, not single engines. It is not checked when no key is
    // expected.
    std::size_t engines_of_a;
    bool balance;
  } cases[] = {
      {account_with(
           R"([{"id":1,"name":"a","access_secret":"A"},{"id":2,"access_secret":"sekrit-B"}])",
           "[]"),
       "Account list ai_keys emptied: element 1 is malformed (missing field `name`)", 0, 0, false},
      {account_with(
           R"([{"id":1,"name":"a","access_secret":"A"}])",
           R"([{"id":1,"ai_key_id":1,"engine_id":30,"models":[5],"engine":{"id":3,"provider_id":3}},
                        {"id":2,"ai_key_id":1,"engine_id":31,"engine":{"id":3,"provider_id":3,"api_secret":7}}])"),
       "Account list ai_key_engines emptied: element 1 is malformed (invalid type, expected a string)",
       1, 0, false},
      {account_with(R"([{"id":1,"name":"a","access_secret":"A"}])", "[]",
                    R"(,"balance":{"amount":3})"),
       "", 1, 0, false},
      {account_with(R"([{"id":1,"name":"a","access_secret":"A"}])", "[]", R"(,"balance":null)"), "",
       1, 0, false},
      {account_with(R"([{"id":1,"name":"a","access_secret":"A"}])", "[]",
                    R"(,"balance":{"amount":"7.5"})"),
       "", 1, 0, true},
      {R"({"ai_keys":{"id":1},"ai_key_engines":null})", "", 0, 0, false},
      {R"([1,2])", "", 0, 0, false},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so that a warning from an earlier one cannot satisfy or break
    // the checks below.
    fee_test::LogCapture log;
    const AccountCache cache = account_of(catalog, c.account);
    EXPECT_EQ(cache.key_infos.size(), c.keys) << c.account;
    // With no keys expected, at("A") would throw.
    if (c.keys != 0) {
      EXPECT_EQ(cache.engines_by_key.at("A").size(), c.engines_of_a) << c.account;
    }
    EXPECT_EQ(cache.balance.has_value(), c.balance) << c.account;
    const std::string text = log.text();
    if (*c.warning != '\0') {
      EXPECT_NE(text.find(std::string("warning movra_hub_core::entity::ai_key::account_cache ") +
                          c.warning),
                std::string::npos)
          << text;
    } else {
      EXPECT_EQ(text.find("warning"), std::string::npos) << text;
    }
    // The first case puts this text in the malformed element itself, so a warning that quoted the
    // element would be caught here.
    EXPECT_EQ(text.find("sekrit"), std::string::npos) << text;
  }
}

}  // namespace
