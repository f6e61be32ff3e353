// Who is calling the gateway: bearer parsing, direct keys and agent credentials exchanged
// through the fake platform and kept in the agent-credential cache.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kel_utils/io_pool.hpp"
#include "movra_hub_core/server/routes/gate/handler.hpp"
#include "movra_test/fake_platform.hpp"
#include "movra_test/run.hpp"

namespace movra_hub_core::server::routes::gate::handler {
namespace {

using movra_test::FakePlatform;
namespace platform = movra_test::platform;

// A fixed clock for the exchange, so expiry cases are exact to the second.
constexpr std::uint64_t kNow = 1'800'000'000;

// The prefix is "Bearer " in exactly this case with one space; what follows is kept untrimmed, so
// two spaces give a token that starts with one. A tab passes, but 0x7f or a non-ASCII byte refuses
// the header. An empty token is still a token, unlike nullopt.
TEST(GateAuth, BearerTokenByteRules) {
  struct Case {
    http::Headers headers;
    std::optional<std::string> token;
  } cases[] = {
      {{{"Authorization", "Bearer sk-1"}}, "sk-1"},
      {{{"authorization", "Bearer sk-1"}}, "sk-1"},  // names match in any case
      {{{"Authorization", "Bearer "}}, ""},
      {{{"Authorization", "Bearer  padded "}}, " padded "},
      {{{"Authorization", "Bearer a\tb"}}, "a\tb"},
      {{{"Authorization", "bearer sk-1"}}, std::nullopt},
      {{{"Authorization", "BEARER sk-1"}}, std::nullopt},
      {{{"Authorization", "Bearer"}}, std::nullopt},
      {{{"Authorization", "Basic dTpw"}}, std::nullopt},
      {{{"Authorization", "Bearer sk-\xc3\xa9"}}, std::nullopt},
      {{{"Authorization", "Bearer sk\x7f"}}, std::nullopt},
      {{{"Authorization", "Basic x"}, {"Authorization", "Bearer sk-1"}},
       std::nullopt},  // first only
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = bearer_token(c.headers);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.token)
        << testing::PrintToString(c.headers[0].value);
  }
}

// GoogleTest builds a new fixture for each test, so platform answers, recorded requests and cached
// credentials do not carry over. An AgentExchange holds a pointer to cache_ and must not outlive
// the fixture.
class GateAuthTest : public ::testing::Test {
 protected:
  // Pass nullopt for a hub without a session. The slash added to the base URL must not show up
  // doubled in the request target, which a later test compares. Exchanges made in one test share
  // cache_, so a second one sees what the first stored.
  AgentExchange exchange(
      std::optional<std::string> session = std::string(platform::kSessionToken)) {
    return AgentExchange{.executor = pool_.executor(),
                         .api_url = platform_.base_url() + "/",
                         .session_token = std::move(session),
                         .cache = &cache_,
                         .timeout = std::chrono::seconds(5),
                         .now = [] { return kNow; }};
  }
  // The real key, or "401 <message>".
  std::string auth(http::Headers headers, const AgentExchange& with) {
    // authenticate is asynchronous; run waits for its result, so the tests read as plain calls.
    auto r = movra_test::run(pool_.executor(), authenticate(headers, with));
    if (r) return *r;
    return std::to_string(r.error().status()) + " " + r.error().message();
  }
  // Sets the answer for the decrypt requests that follow, which a loop can change from case to
  // case.
  void answer_decrypt(const std::string& body, int status = 200) {
    platform_.set_json(platform::kDecrypt, body, status);
  }
  // Put together without JSON escaping, so the agent id must be plain text.
  static std::string record(std::string_view agent, std::int64_t expire) {
    return R"({"real_key":"real-1","agent_id":")" + std::string(agent) + R"(","expire_time":)" +
           std::to_string(expire) + R"(,"account_id":7})";
  }

  // Declared first and so destroyed last, after the platform and the cache.
  kel_utils::IoPool pool_{2};
  FakePlatform platform_;
  AgentCache cache_{std::chrono::hours(1)};
};

// With no usable agent id the bearer token is itself the key, and nothing is asked of the
// platform.
TEST_F(GateAuthTest, DirectKeysNeedNoPlatform) {
  const auto with = exchange();
  EXPECT_EQ(auth({{"Authorization", "Bearer sk-real"}}, with), "sk-real");
  // An agent id that is not visible ASCII is no agent id.
  EXPECT_EQ(auth({{"Authorization", "Bearer sk-real"}, {"movra-agent-id", "a\xc3\xa9"}}, with),
            "sk-real");
  EXPECT_EQ(auth({{"Authorization", "Token sk-real"}}, with),
            "401 Missing Authorization: Bearer token");
  EXPECT_TRUE(platform_.requests_to(platform::kDecrypt).empty());
}

TEST_F(GateAuthTest, AnAgentCredentialIsExchangedOnceThenServedFromTheCache) {
  answer_decrypt(record("a-1", kNow + 100));
  const auto with = exchange();
  const http::Headers headers = {{"Authorization", "Bearer tok"}, {"movra-agent-id", "a-1"}};
  EXPECT_EQ(auth(headers, with), "real-1");
  EXPECT_EQ(auth(headers, with), "real-1");
  const auto seen = platform_.requests_to(platform::kDecrypt);
  ASSERT_EQ(seen.size(), 1u) << "the second request is a cache hit";
  EXPECT_EQ(seen[0].target, "/v1/ai-key/decrypt");
  EXPECT_EQ(seen[0].body, R"({"agent_id":"a-1","encrypted_key":"tok"})");
  EXPECT_EQ(seen[0].header("mov-auth"), platform::kSessionToken);
  EXPECT_EQ(seen[0].header("mov-client"), "hub");

  // The cached record is still checked against the header's agent id.
  EXPECT_EQ(auth({{"Authorization", "Bearer tok"}, {"movra-agent-id", "a-2"}}, with),
            "401 Agent ID mismatch");
  // Still one request, so the cached record was found by the token although the agent id differed.
  EXPECT_EQ(platform_.requests_to(platform::kDecrypt).size(), 1u);
}

// The expiry must lie after the current second: kNow + 1 passes, kNow does not. The record may
// stand alone or under "data". A refusal, a record with missing or mistyped fields and text that
// is not JSON end in the same message. An empty agent header still leads to an exchange, since
// real-1 comes from the platform, but skips the match on the agent id.
TEST_F(GateAuthTest, ExchangeAnswersAndTheirOutcomes) {
  struct Case {
    const char* name;
    std::string agent_header;
    std::string body;
    int status;
    std::string outcome;
  } cases[] = {
      {"bare record", "a-1", record("a-1", kNow + 1), 200, "real-1"},
      {"record in data", "a-1", R"({"code":0,"data":)" + record("a-1", kNow + 60) + "}", 200,
       "real-1"},
      {"empty agent id accepts any", "", record("someone", kNow + 60), 200, "real-1"},
      {"other agent", "a-1", record("a-2", kNow + 60), 200, "401 Agent ID mismatch"},
      {"expires this second", "a-1", record("a-1", kNow), 200, "401 Agent credentials expired"},
      {"expired", "a-1", record("a-1", kNow - 5), 200, "401 Agent credentials expired"},
      {"refused", "a-1", R"({"error":"revoked"})", 403, "401 Invalid or expired agent credentials"},
      {"not the record", "a-1", R"({"data":{"real_key":"x"}})", 200,
       "401 Invalid or expired agent credentials"},
      {"expiry as text", "a-1",
       R"({"real_key":"r","agent_id":"a-1","expire_time":"9","account_id":1})", 200,
       "401 Invalid or expired agent credentials"},
      {"not JSON", "a-1", "<html>", 200, "401 Invalid or expired agent credentials"},
  };
  int token = 0;
  for (const auto& c : cases) {
    answer_decrypt(c.body, c.status);
    // A fresh token each time: nothing cached from the case before.
    const http::Headers headers = {{"Authorization", "Bearer t" + std::to_string(++token)},
                                   {"movra-agent-id", c.agent_header}};
    // New settings but the same cache_, so the fresh token is what forces a new request.
    const auto with = exchange();
    EXPECT_EQ(auth(headers, with), c.outcome) << c.name;
    if (c.outcome != "real-1" && c.outcome != "401 Agent ID mismatch") {
      // A failed exchange or an expired credential is not kept: the same token asks again. (A
      // valid record for another agent is kept; the check runs on every use.)
      const std::size_t before = platform_.requests_to(platform::kDecrypt).size();
      // The answer is dropped; the request count shows whether the cache was used.
      auth(headers, with);
      EXPECT_EQ(platform_.requests_to(platform::kDecrypt).size(), before + 1) << c.name;
    }
  }
}

// Agent mode needs the session for its request, so it stops before one is sent, while a direct key
// works without it.
TEST_F(GateAuthTest, WithoutASessionAgentModeIsRefusedBeforeAnyCall) {
  const auto with = exchange(std::nullopt);
  EXPECT_EQ(auth({{"Authorization", "Bearer tok"}, {"movra-agent-id", "a"}}, with),
            "401 Hub not signed in to Movra API");
  EXPECT_EQ(auth({{"Authorization", "Bearer sk-direct"}}, with), "sk-direct");
  EXPECT_TRUE(platform_.requests_to(platform::kDecrypt).empty());
}

// The exchange is called directly here: authenticate replaces this text, with its status and body,
// by the fixed message seen in the "refused" case above.
TEST_F(GateAuthTest, TheExchangeFailureTextNamesTheStatus) {
  answer_decrypt(R"({"error":"revoked"})", 403);
  auto r = movra_test::run(pool_.executor(), exchange_agent_credential(exchange(), "a", "t"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), R"(Decrypt AI key failed (HTTP 403 Forbidden): {"error":"revoked"})");
}

}  // namespace
}  // namespace movra_hub_core::server::routes::gate::handler
