/*
 * Tests the records the API client exchanges and then the client itself against a FakePlatform on
 * the local machine. The ClientRecords tests need no network: they read and write JSON texts
 * directly. The ApiClientTest fixture owns the platform and a thread pool; a test scripts a reply,
 * runs a client coroutine to its end and then inspects the result or the requests the platform
 * recorded. Error texts are compared word for word in many places, so a change of wording in the
 * client shows up here.
 */
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include "kel_utils/io_pool.hpp"
#include "movra_hub_core/entity/ai_key/account_ai_key.hpp"
#include "movra_hub_core/entity/ai_key/account_info.hpp"
#include "movra_hub_core/entity/ai_key/balance.hpp"
#include "movra_hub_core/entity/api_client.hpp"
#include "movra_hub_core/json/record.hpp"
#include "movra_test/cleared_env.hpp"
#include "movra_test/fake_platform.hpp"
#include "movra_test/run.hpp"

// g++ 12 warns about members left out of designated initializers; the records rely on
// their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using movra_hub_core::Result;
using movra_hub_core::entity::ai_key::AccountAiKey;
using movra_hub_core::entity::ai_key::AccountInfo;
using movra_hub_core::entity::api_client::ApiClient;
using movra_hub_core::entity::api_client::AuthResponse;
using movra_hub_core::entity::api_client::DecryptAiKeyResp;
using movra_hub_core::entity::api_client::kListResponseMismatch;
using movra_hub_core::entity::api_client::read_list_response;
using movra_hub_core::entity::api_client::SignInRequest;
using movra_test::FakePlatform;
using movra_test::HeaderList;
using movra_test::RecordedRequest;
using movra_test::Reply;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace json = movra_hub_core::json;
namespace platform = movra_test::platform;

// One input for expect_reads. The error is a fragment, so a case can name just the part of the
// message that matters.
struct ReadCase {
  const char* input;
  const char* error;  // nullptr: accepted
};

// Reads each input as a T and checks the outcome. Failures do not stop the loop, so one run
// reports all the cases that went wrong.
template <class T>
void expect_reads(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    auto read = json::read<T>(c.input);
    if (c.error == nullptr) {
      // The streamed message is evaluated only when the check fails, so error() is not asked of a
      // result that holds a value.
      EXPECT_TRUE(read.has_value()) << c.input << ": " << read.error();
    } else if (read.has_value()) {
      ADD_FAILURE() << c.input << " was accepted";
    } else {
      EXPECT_THAT(read.error(), HasSubstr(c.error)) << c.input;
    }
  }
}

// An absent password drops the whole member, unlike AccountInfo, whose absent avatar is written as
// null.
TEST(ClientRecords, SignInRequestLeavesAnAbsentPasswordOut) {
  EXPECT_EQ(to_json(SignInRequest{.identifier = "a@b.c", .type = 1}),
            R"({"identifier":"a@b.c","type":1})");
  EXPECT_EQ(to_json(SignInRequest{.identifier = "+86 1", .type = -2, .password = "p\"w"}),
            R"({"identifier":"+86 1","type":-2,"password":"p\"w"})");
  // An empty password is still a password: it is sent as "" and not dropped like an absent one.
  EXPECT_EQ(to_json(SignInRequest{.identifier = "x", .type = 0, .password = ""}),
            R"({"identifier":"x","type":0,"password":""})");
}

// The account inside an AuthResponse may take either form whatever the form of the outer record,
// and a fault in it, such as a missing name, fails the whole answer.
TEST(ClientRecords, AuthResponseAndAccountInfo) {
  // expired_at is a signed 64-bit integer: -1 reads, while 9223372036854775808, which is 2^63 and
  // one past the largest, does not.
  expect_reads<AuthResponse>({
      {R"({"token":"t","expired_at":1,"account":{"id":2,"name":"n"}})", nullptr},
      {R"({"token":"t","expired_at":-1,"account":[2,"n",null],"extra":0})", nullptr},
      {R"(["t",1,{"id":2,"name":"n","avatar":"a"}])", nullptr},
      {R"({"token":"t","expired_at":1})", "missing field `account`"},
      {R"({"expired_at":1,"account":{"id":2,"name":"n"}})", "missing field `token`"},
      {R"({"token":"t","expired_at":null,"account":{"id":2,"name":"n"}})", "expected i64"},
      {R"({"token":"t","expired_at":1.5,"account":{"id":2,"name":"n"}})", "expected i64"},
      {R"({"token":"t","expired_at":9223372036854775808,"account":{"id":2,"name":"n"}})",
       "expected i64"},
      {R"({"token":"t","token":"u","expired_at":1,"account":{"id":2,"name":"n"}})",
       "duplicate field `token`"},
      {R"({"token":"t","expired_at":1,"account":{"id":-2,"name":"n"}})", "expected u64"},
      {R"({"token":"t","expired_at":1,"account":{"id":2}})", "missing field `name`"},
      {R"(["t",1])", "invalid length 2, expected struct AuthResponse with 3 elements"},
      {R"(["t",1,[2,"n",null],4])", "invalid length 4, expected fewer elements in array"},
      {"7", "invalid type: integer `7`, expected struct AuthResponse"},
  });
  expect_reads<AccountInfo>({
      {R"({"id":2,"name":"n","avatar":null})", nullptr},
      {R"([2,"n"])", "expected struct AccountInfo with 3 elements"},
      {R"({"id":2,"name":"n","avatar":3})", "expected a string"},
      {"null", "expected struct AccountInfo"},
  });

  // The members arrive in another order than the record declares. Reading goes by name; writing
  // below restores token, expired_at, account.
  auto a = json::read<AuthResponse>(
      R"({"account":{"avatar":null,"name":"Ann","id":18446744073709551615},"expired_at":-5,)"
      R"("token":"tok"})");
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(a->token, "tok");
  EXPECT_EQ(a->expired_at, -5);
  // The expected account leaves avatar out, which shows that a null avatar reads as absent.
  EXPECT_EQ(a->account, (AccountInfo{.id = UINT64_MAX, .name = "Ann"}));
  EXPECT_EQ(to_json(*a), R"({"token":"tok","expired_at":-5,)"
                         R"("account":{"id":18446744073709551615,"name":"Ann","avatar":null}})");
  EXPECT_EQ(to_json(AccountInfo{.id = 1, .name = "n", .avatar = "https://a/1.png"}),
            R"({"id":1,"name":"n","avatar":"https://a/1.png"})");
}

// All four fields are required. agent_id given twice is an error even though both values are valid
// strings.
TEST(ClientRecords, DecryptAiKeyResp) {
  expect_reads<DecryptAiKeyResp>({
      {R"({"real_key":"k","agent_id":"a","expire_time":9,"account_id":3})", nullptr},
      {R"(["k","a",-9,3])", nullptr},
      {R"({"real_key":"k","expire_time":9,"account_id":3})", "missing field `agent_id`"},
      {R"({"real_key":"k","agent_id":"a","expire_time":"9","account_id":3})",
       "invalid type: string \"9\", expected i64"},
      {R"({"real_key":"k","agent_id":"a","expire_time":9,"account_id":-3})", "expected u64"},
      {R"({"real_key":"k","agent_id":"a","expire_time":9,"account_id":3,"agent_id":"b"})",
       "duplicate field `agent_id`"},
      {R"(["k","a",9])", "invalid length 3, expected struct DecryptAiKeyResp with 4 elements"},
      {R"(["k","a",9,3,0])", "invalid length 5, expected fewer elements in array"},
      {R"("k")", "expected struct DecryptAiKeyResp"},
  });
  const DecryptAiKeyResp d{
      .real_key = "sk-1", .agent_id = "ag", .expire_time = -1, .account_id = 12};
  const std::string text = to_json(d);
  EXPECT_EQ(text, R"({"real_key":"sk-1","agent_id":"ag","expire_time":-1,"account_id":12})");
  // Compares the read result with the record directly, so a failed read fails the check too.
  EXPECT_EQ(json::read<DecryptAiKeyResp>(text), d);
}

// A list may come as {"items":[...]}, as {"data":[...]} or as an array holding just the list. A
// shape that does not fit is passed over for the next, and an error results only when none fits.
TEST(ClientRecords, ListResponseShapes) {
  struct Case {
    const char* input;
    std::vector<std::string> items;  // compact JSON of each item
    // When false, the error is checked and items is ignored.
    bool ok = true;
  };
  // Two inputs are easy to misread. With items given twice, that shape counts as broken, so data
  // supplies the 3. In [[1,2]] the outer array is the wrapper, so the list is 1 and 2, while
  // [[1],[2]] has two elements and fits no shape.
  const Case cases[] = {
      {R"({"items":[1,{"b":2,"a":1}],"total":2})", {"1", R"({"a":1,"b":2})"}},
      {R"({"data":["x"],"page":1})", {R"("x")"}},
      // A good `items` wins over `data`; a bad one gives way to a good `data`.
      {R"({"data":[2],"items":[1]})", {"1"}},
      {R"({"items":null,"data":[]})", {}},
      {R"({"items":{"a":1},"data":[3]})", {"3"}},
      {R"({"items":[1],"items":[2],"data":[3]})", {"3"}},
      {R"([[1,2]])", {"1", "2"}},
      {R"({"items":[]})", {}},
      {R"({"list":[1]})", {}, false},
      {R"({"items":null})", {}, false},
      {R"({"data":{}})", {}, false},
      {"[1,2]", {}, false},
      {"[]", {}, false},
      {R"([[1],[2]])", {}, false},
      {"null", {}, false},
      {R"("items")", {}, false},
  };
  for (const auto& c : cases) {
    // Inputs must be valid JSON even in the failing cases; what is tested is the shape, not the
    // syntax. The parsed value still knows about repeated keys, or the doubled items could not be
    // told apart.
    auto v = json::parse(c.input);
    ASSERT_TRUE(v.has_value()) << c.input;
    auto list = read_list_response<nlohmann::json>(*v);
    if (!c.ok) {
      ASSERT_FALSE(list.has_value()) << c.input;
      // The text is the same for each mismatch and does not say which shape came closest.
      EXPECT_EQ(list.error(), kListResponseMismatch);
      // Goes on to the next case, as there is no list to compare.
      continue;
    }
    ASSERT_TRUE(list.has_value()) << c.input << ": " << list.error();
    std::vector<std::string> items;
    // Comparing dumped texts gives readable failures. Object keys come out sorted, hence
    // {"a":1,"b":2} for an input with b first.
    for (const auto& item : *list) items.push_back(json::dump(item));
    EXPECT_EQ(items, c.items) << c.input;
  }

  // Of typed records, one bad element fails that shape.
  auto keys = json::parse(R"({"items":[{"id":1,"name":"a"},{"id":2}],)"
                          R"("data":[{"id":3,"name":"c","access_secret":"s"}]})");
  // The second element of items has no name, so the whole items shape is dropped, its good first
  // element included, and data supplies the single key with id 3.
  auto typed = read_list_response<AccountAiKey>(*keys);
  ASSERT_TRUE(typed.has_value()) << typed.error();
  ASSERT_EQ(typed->size(), 1u);
  EXPECT_EQ((*typed)[0].id, 3u);
  EXPECT_EQ((*typed)[0].access_secret, "s");
}

// ---- The client against the fake platform ----

constexpr const char* kToken = "tok-3f9a-secret";

// Gives each test its own platform and pool, so scripted replies and recorded requests do not leak
// from one test to another. The helpers build clients that run on the pool and talk to that
// platform.
class ApiClientTest : public ::testing::Test {
 protected:
  // Runs `task` on the pool and waits for its result.
  template <class T>
  T run(asio::awaitable<T> task) {
    // The task is moved because an awaitable can be neither copied nor started twice.
    return movra_test::run(pool_.executor(), std::move(task));
  }

  // The token defaults to kToken, so tests can search for that exact text in headers and errors.
  ApiClient client(std::string base_url, std::string token = kToken) {
    return ApiClient(pool_.executor(), base_url, std::move(token));
  }
  ApiClient client() { return client(platform_.base_url()); }

  // The outcome of get_json on the catalog when the platform answers `reply`: the value as
  // compact JSON, or "error: " and the text.
  std::string catalog_outcome(Reply reply) {
    // Replaces whatever the catalog was scripted to answer before, so a loop can call this once
    // per case.
    platform_.set_reply(platform::kCatalog, std::move(reply));
    // Kept in a local so that the client outlives the request, which has finished when run
    // returns.
    const ApiClient api = client();
    Result<nlohmann::json> r = run(api.get_json("/v1/catalog"));
    return r ? json::dump(*r) : "error: " + r.error();
  }

  // Proxy settings of the machine must not steer loopback requests.
  static constexpr const char* kProxyVariables[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                                    "HTTPS_PROXY", "all_proxy",  "ALL_PROXY",
                                                    "no_proxy",    "NO_PROXY"};
  // Declared first, so the variables are cleared before the platform and the pool are constructed.
  movra_test::ClearedEnv env_{kProxyVariables};
  FakePlatform platform_;
  // Declared last and so destroyed first, while the platform that its work may be talking to still
  // exists.
  kel_utils::IoPool pool_{2};
};

// Slashes at the end of the base are dropped at construction, so a path that starts with a slash
// joins with exactly one. A base of ".../api//" is kept as ".../api" and asks for /api/v1/catalog.
TEST_F(ApiClientTest, JoinsBaseUrlWithoutTrailingSlashesAndPath) {
  const std::string base = platform_.base_url();
  struct Case {
    std::string base;
    std::string kept;    // base_url() after construction
    std::string target;  // what the platform sees
  };
  const Case cases[] = {
      {base, base, "/v1/catalog"},
      {base + "/", base, "/v1/catalog"},
      {base + "///", base, "/v1/catalog"},
      {base + "/api//", base + "/api", "/api/v1/catalog"},
      {base + "/api/v2", base + "/api/v2", "/api/v2/v1/catalog"},
  };
  for (const auto& c : cases) {
    const ApiClient api = client(c.base);
    EXPECT_EQ(api.base_url(), c.kept);
    // Recorded requests pile up over the loop, so the check below is for one more than before.
    const std::size_t before = platform_.requests().size();
    (void)run(api.get_json("/v1/catalog"));
    // A copy taken after the call finished. The size is asserted first because back() needs at
    // least one element.
    const auto seen = platform_.requests();
    ASSERT_EQ(seen.size(), before + 1) << c.base;
    EXPECT_EQ(seen.back().target, c.target) << c.base;
  }
  // A base made only of slashes shrinks to nothing, the same as an empty one.
  EXPECT_EQ(client("///").base_url(), "");
  EXPECT_EQ(client("").base_url(), "");
  // Pins the limit a client gets when the constructor is given none.
  EXPECT_EQ(client(base).timeout(), 15s);
}

// Runs one call of each session kind, then checks the headers they share in a single loop and the
// targets one by one.
TEST_F(ApiClientTest, SessionCallsCarryTokenAndClientHeaders) {
  const ApiClient api = client();
  ASSERT_TRUE(run(api.get_json("/v1/account")).has_value());
  ASSERT_TRUE(run(api.get_list("/v1/ai-key")).has_value());
  ASSERT_TRUE(run(api.fetch_agents()).has_value());
  const auto seen = platform_.requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const RecordedRequest& r : seen) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("mov-auth"), kToken);
    EXPECT_EQ(r.header("mov-client"), "hub");
    // header() yields a single value, so the count is what would reveal a header sent twice.
    EXPECT_EQ(r.header_count("mov-auth"), 1u);
    EXPECT_EQ(r.header_count("mov-client"), 1u);
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(seen[0].target, "/v1/account");
  // get_list adds a page size to the path, while get_json above sends its path untouched.
  // fetch_agents below gets the same addition.
  EXPECT_EQ(seen[1].target, "/v1/ai-key?page_size=999");
  EXPECT_EQ(seen[2].target, "/v1/agent?page_size=999");
  // The same two headers are open to callers that build their own requests, as the POST test
  // further down does.
  EXPECT_EQ(api.session_headers(),
            (movra_hub_core::http::Headers{{"mov-auth", kToken}, {"mov-client", "hub"}}));
}

TEST_F(ApiClientTest, SignInSendsClientHeaderOnlyAndNoAbsentPassword) {
  // The shell signs in with an empty token: no mov-auth goes out whatever the client holds.
  const ApiClient api = client(platform_.base_url() + "/", "");
  Result<AuthResponse> auth =
      run(api.sign_in(SignInRequest{.identifier = "ann@example.com", .type = 1}));
  ASSERT_TRUE(auth.has_value()) << auth.error();
  // This token is the platform's default answer to a sign-in, not the one a client was built with.
  EXPECT_EQ(auth->token, platform::kSessionToken);
  EXPECT_EQ(auth->account.id, 1u);
  EXPECT_EQ(to_json(*auth), R"({"token":"fake-session-token","expired_at":4102444800,)"
                            R"("account":{"id":1,"name":"Test account","avatar":null}})");

  // This client does hold a token, which makes the missing mov-auth below a property of sign_in
  // and not of an empty token.
  const ApiClient with_token = client();
  ASSERT_TRUE(
      run(with_token.sign_in(SignInRequest{.identifier = "ann", .type = 2, .password = "pw \"1\""}))
          .has_value());

  // Both sign-ins are picked out by endpoint, in the order they were sent, which the two body
  // checks at the end rely on.
  const auto seen = platform_.requests_to(platform::kSignIn);
  ASSERT_EQ(seen.size(), 2u);
  for (const RecordedRequest& r : seen) {
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.target, "/v1/sign");
    EXPECT_EQ(r.header("mov-client"), "hub");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header_count("mov-auth"), 0u);
  }
  EXPECT_EQ(seen[0].body, R"({"identifier":"ann@example.com","type":1})");
  EXPECT_EQ(seen[1].body, R"({"identifier":"ann","type":2,"password":"pw \"1\""})");
}

// Pins the default answers other tests lean on: usable data for the GET endpoints, 404 for an
// unknown GET and 501 for the unscripted POST endpoints.
TEST_F(ApiClientTest, FakePlatformServesEveryEndpointUntilScripted) {
  const ApiClient api = client();
  for (const char* path :
       {"/v1/catalog", "/v1/catalog/account", "/v1/account", "/v1/account/balance"}) {
    Result<nlohmann::json> r = run(api.get_json(path));
    ASSERT_TRUE(r.has_value()) << path << ": " << r.error();
    ASSERT_TRUE(r->is_object()) << path;
  }
  // The default balance, alone and inside the account catalog, reads as a Balance.
  for (const char* path : {"/v1/account/balance", "/v1/catalog/account"}) {
    Result<nlohmann::json> r = run(api.get_json(path));
    ASSERT_TRUE(r.has_value());
    // The account catalog holds the balance as a member, while the balance endpoint returns it
    // bare. The reference points into r, so r must stay alive while it is used.
    const nlohmann::json& balance = r->contains("balance") ? r->at("balance") : *r;
    // Turns the tree back into text because json::read starts from text.
    auto read = json::read<movra_hub_core::entity::ai_key::Balance>(json::dump(balance));
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->amount.to_string(), "100.00");
  }
  for (const char* path : {"/v1/pub/agent-category", "/v1/agent", "/v1/ai-key"}) {
    Result<std::vector<nlohmann::json>> r = run(api.get_list(path));
    ASSERT_TRUE(r.has_value()) << path << ": " << r.error();
    EXPECT_TRUE(r->empty());
  }
  // Four objects, two balance reads and three lists make nine. A hidden retry or extra call would
  // raise the number.
  EXPECT_EQ(platform_.requests().size(), 9u);
  // Answers that depend on the test are not made up; a delay is scripted like any answer.
  platform_.set_json(platform::kAccount, R"({"id":2,"name":"B","avatar":null})", 200);
  Reply late = FakePlatform::json(200, R"({"late":true})");
  // Well below the client's 15 seconds, so the answer is late but still arrives.
  late.delay = 50ms;
  platform_.set_reply(platform::kCatalog, late);
  EXPECT_EQ(catalog_outcome(late), R"({"late":true})");
  Result<nlohmann::json> account = run(api.get_json("/v1/account"));
  ASSERT_TRUE(account.has_value());
  EXPECT_EQ(account->at("id"), 2);
  Result<nlohmann::json> usage = run(api.get_json("/v1/usage"));  // GET: not served
  // The usage endpoint is there for POST alone. The part after the colon in the error below is the
  // body the platform sent.
  ASSERT_FALSE(usage.has_value());
  EXPECT_EQ(usage.error(), "Request failed (HTTP 404 Not Found): Not Found");

  // The POST exchanges callers build on the client's parts: unscripted, they answer 501.
  for (auto endpoint : {platform::kDecrypt, platform::kUsage}) {
    // Put together by hand from what the client exposes: base_url, session_headers, timeout and
    // the underlying HTTP client.
    movra_hub_core::http::Request post;
    post.method = "POST";
    post.url = api.base_url() + std::string(endpoint.path);
    post.headers = api.session_headers();
    post.body = R"({"k":1})";
    post.total_timeout = api.timeout();
    auto sent = run(api.client().send(std::move(post)));
    // An HTTP error status is still an answer at this level, so send succeeds and the 501 is read
    // from the response. Turning a status into an error is left to calls such as get_json.
    ASSERT_TRUE(sent.has_value()) << sent.error();
    EXPECT_EQ(sent->status(), 501);
    const auto seen = platform_.requests_to(endpoint);
    // Each endpoint is visited once, so exactly one request is expected.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, R"({"k":1})");
    EXPECT_EQ(seen[0].header("mov-auth"), kToken);
  }
}

// A refused sign-in reports the status and the body, whereas an accepted one with an unusable body
// gives a short fixed text without detail. A 401 has no UNAUTHORIZED prefix here, as it has in
// get_json.
TEST_F(ApiClientTest, SignInFailures) {
  const HeaderList text_plain{{"Content-Type", "text/plain; charset=utf-8"}};
  struct Case {
    Reply reply;
    std::string error;
  };
  const Case cases[] = {
      {Reply::text(401, "wrong password", text_plain),
       "Sign-in failed (HTTP 401 Unauthorized): wrong password"},
      {Reply::text(403, ""), "Sign-in failed (HTTP 403 Forbidden): "},
      {Reply::text(500, "down"), "Sign-in failed (HTTP 500 Internal Server Error): down"},
      {FakePlatform::json(200, R"({"token":"t","expired_at":1})"), "error decoding response body"},
      {FakePlatform::json(200, ""), "error decoding response body"},
      {FakePlatform::json(200, R"({"token":"t","expired_at":"1","account":[1,"n",null]})"),
       "error decoding response body"},
  };
  const ApiClient api = client();
  for (const auto& c : cases) {
    // Scripted anew in each pass, while the one client serves all the cases, so an earlier failure
    // must not affect the next call.
    platform_.set_reply(platform::kSignIn, c.reply);
    Result<AuthResponse> r = run(api.sign_in(SignInRequest{.identifier = "a", .type = 0}));
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // The array form of the answer reads as well.
  platform_.set_json(platform::kSignIn, R"(["t",5,[1,"n","a.png"]])");
  Result<AuthResponse> r = run(api.sign_in(SignInRequest{.identifier = "a", .type = 0}));
  ASSERT_TRUE(r.has_value()) << r.error();
  // The avatar comes from the third position of the inner array.
  EXPECT_EQ(r->account.avatar, "a.png");
}

// A 2xx body is parsed and returned as JSON. A 401 gets the UNAUTHORIZED prefix and no status
// text; other failures give the code, its reason phrase and the body, even if that body is empty.
TEST_F(ApiClientTest, GetJsonAnswersAndFailures) {
  // 599 has no registered reason phrase, which brings out the placeholder in the expected text.
  Reply unknown = Reply::text(599, "odd");
  Reply no_content = Reply::text(204, "");
  struct Case {
    Reply reply;
    std::string outcome;
  };
  // In the first case 1e2 comes back as 100.0 because an exponent makes the number a double, while
  // 18446744073709551615 stays an exact integer.
  const Case cases[] = {
      // Members come back in key order; numbers as integers or doubles.
      {FakePlatform::json(200, R"( {"b":1,"a":[1.5,-2,18446744073709551615,1e2]} )"),
       R"({"a":[1.5,-2,18446744073709551615,100.0],"b":1})"},
      {FakePlatform::json(200, R"([{"id":1},"x"])"), R"([{"id":1},"x"])"},
      {FakePlatform::json(201, R"("ok")"), R"("ok")"},
      // The last of repeated keys wins.
      {FakePlatform::json(200, R"({"a":1,"a":2})"), R"({"a":2})"},
      {Reply::text(401, "session expired"), "error: UNAUTHORIZED: session expired"},
      {Reply::text(401, ""), "error: UNAUTHORIZED: "},
      {Reply::text(500, "boom\n"),
       "error: Request failed (HTTP 500 Internal Server Error): boom\n"},
      {Reply::text(404, "{\"msg\":\"no\"}"),
       "error: Request failed (HTTP 404 Not Found): {\"msg\":\"no\"}"},
      {Reply::text(429, ""), "error: Request failed (HTTP 429 Too Many Requests): "},
      {Reply::text(503, "later"), "error: Request failed (HTTP 503 Service Unavailable): later"},
      {unknown, "error: Request failed (HTTP 599 <unknown status code>): odd"},
      {Reply::text(418, ""), "error: Request failed (HTTP 418 I'm a teapot): "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(catalog_outcome(c.reply), c.outcome);
  }

  // No JSON in a successful answer: the JSON reader's error, not a status text.
  for (Reply reply : {no_content, FakePlatform::json(200, ""), FakePlatform::json(200, "  "),
                      FakePlatform::json(200, "{\"a\":"), FakePlatform::json(200, "[1] x")}) {
    const std::string outcome = catalog_outcome(reply);
    EXPECT_THAT(outcome, HasSubstr("error: syntax error while parsing value"));
    // The status was a success, so the error must not read as if the request had been refused.
    EXPECT_THAT(outcome, Not(HasSubstr("Request failed")));
  }

  // A path the platform does not serve.
  const ApiClient api = client();
  // The platform answers an unknown path with a 404 and a body, so this takes the ordinary status
  // route.
  Result<nlohmann::json> missing = run(api.get_json("/v1/nothing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Request failed (HTTP 404 Not Found): Not Found");
}

// Error bodies become UTF-8 text before they enter the message. The charset comes from a byte
// order mark, else from the Content-Type label, else it is UTF-8, and bytes that do not decode
// turn into U+FFFD instead of failing the call.
TEST_F(ApiClientTest, DecodesBodiesByCharset) {
  struct Case {
    const char* content_type;  // nullptr: none
    std::string body;
    std::string text;
  };
  // In the first UTF-16 smiley, 3D D8 00 DE is the little-endian pair D83D DE00, so UTF-16 without
  // a mark reads as little-endian. In the five-byte big-endian case a lone surrogate and the odd
  // last byte each become one U+FFFD. Strings with zero bytes carry an explicit length, since a
  // plain literal would end at the first zero, and some literals are split because a following a
  // or b would be read as part of the hex escape.
  const Case cases[] = {
      {nullptr, "caf\xC3\xA9", "caf\xC3\xA9"},
      {"text/plain", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"text/plain; charset=ISO-8859-1", "caf\xE9", "caf\xC3\xA9"},
      {"text/plain;charset=\"latin1\"", "\xA3", "\xC2\xA3"},
      // Latin-1 and ASCII labels read as windows-1252, as web clients do.
      {"text/plain; charset=latin1", "\x80", "\xE2\x82\xAC"},
      {"text/html; Charset=Windows-1252", "\x93q\x94\x81", "\xE2\x80\x9Cq\xE2\x80\x9D\xC2\x81"},
      {"text/plain; charset=us-ascii", "plain", "plain"},
      {"text/plain; charset=utf-16le", std::string("h\0i\0", 4), "hi"},
      {"text/plain; charset=UTF-16", std::string("\x3D\xD8\x00\xDE", 4), "\xF0\x9F\x98\x80"},
      {"text/plain; charset=utf-16be", std::string("\0h\0i", 4), "hi"},
      {"text/plain; charset=utf-16be", std::string("\xD8\x00\0a\0", 5),
       "\xEF\xBF\xBD"
       "a\xEF\xBF\xBD"},
      {"text/plain; charset=koi8-r", "\xF0\xD2\xC9", "\xD0\x9F\xD1\x80\xD0\xB8"},
      {"text/plain; charset=shift_jis", "\x82\xA0", "\xE3\x81\x82"},
      // Unknown or odd names fall back to UTF-8.
      {"text/plain; charset=x-no-such-thing", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"text/plain; charset=utf-8//ignore", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"text/plain; charset=", "ok", "ok"},
      // Invalid UTF-8: one replacement per ill-formed sequence.
      {nullptr,
       "a\xFF"
       "b\xE2\x82",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {"text/plain; charset=utf-8",
       "\xF0\x9F\x98"
       "x\xC0\xAF",
       "\xEF\xBF\xBD"
       "x\xEF\xBF\xBD\xEF\xBF\xBD"},
      {nullptr, "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      // A byte order mark wins over the label and is dropped.
      {"text/plain; charset=iso-8859-1",
       "\xEF\xBB\xBF"
       "caf\xC3\xA9",
       "caf\xC3\xA9"},
      {"text/plain; charset=utf-8", std::string("\xFF\xFEh\0", 4), "h"},
      {nullptr, std::string("\xFE\xFF\0h", 4), "h"},
  };
  for (const auto& c : cases) {
    // Stays empty for a null type, so that the scripted reply names no content type at all.
    HeaderList headers;
    if (c.content_type != nullptr) headers.emplace_back("Content-Type", c.content_type);
    // A 500 is used because its message quotes the decoded body, which makes the result of the
    // decoding visible.
    EXPECT_EQ(catalog_outcome(Reply::text(500, c.body, headers)),
              "error: Request failed (HTTP 500 Internal Server Error): " + c.text)
        << (c.content_type ? c.content_type : "(none)");
  }

  // A successful answer in a legacy charset reads as the same JSON.
  EXPECT_EQ(
      catalog_outcome(Reply::text(200, "{\"name\":\"Caf\xE9\"}",
                                  {{"Content-Type", "application/json; charset=iso-8859-1"}})),
      "{\"name\":\"Caf\xC3\xA9\"}");
  // Three UTF-16 units, the characters [, 1 and ]. The 1 is written \x31 because \0 followed by a
  // plain 1 would be read as a single octal escape.
  EXPECT_EQ(catalog_outcome(Reply::text(200, std::string("[\0\x31\0]\0", 6),
                                        {{"Content-Type", "application/json; charset=utf-16le"}})),
            "[1]");
}

// Lists differ from get_json in three ways: a bad body is reported with a "error decoding response
// body" lead, the bytes are parsed without regard to the charset label, and a 401 is treated like
// any other failed status.
TEST_F(ApiClientTest, ListShapesAndFailures) {
  const ApiClient api = client();
  struct Case {
    Reply reply;
    std::string outcome;  // items as compact JSON joined by " ", or "error: " and the text
  };
  // In the case that is not UTF-8, \xE9 is the twelfth byte and must be followed by a continuation
  // byte. The thirteenth is the closing quote, which is why the error names column 13.
  const Case cases[] = {
      {FakePlatform::json(200, R"({"items":[{"id":1},2],"total":2})"), R"({"id":1} 2)"},
      {FakePlatform::json(200, R"({"data":["a","b"]})"), R"("a" "b")"},
      {FakePlatform::json(200, R"({"items":null,"data":[]})"), ""},
      {FakePlatform::json(200, R"([["x"]])"), R"("x")"},
      {FakePlatform::json(200, R"({"list":[1]})"),
       "error: error decoding response body: data did not match any variant of untagged enum ListResponse"},
      {FakePlatform::json(200, R"([1,2])"),
       "error: error decoding response body: data did not match any variant of untagged enum ListResponse"},
      {FakePlatform::json(200, "{"),
       "error: error decoding response body: syntax error while parsing object key - unexpected end of "
       "input; expected string literal at line 1 column 2"},
      {FakePlatform::json(200, ""),
       "error: error decoding response body: syntax error while parsing value - unexpected end of input; "
       "expected '[', '{', or a literal at line 1 column 1"},
      {Reply::text(204, ""),
       "error: error decoding response body: syntax error while parsing value - unexpected end of input; "
       "expected '[', '{', or a literal at line 1 column 1"},
      // Bytes, not text: a 2xx body that is not UTF-8 does not decode, whatever the label.
      {Reply::text(200, "{\"items\":[\"\xE9\"]}",
                   {{"Content-Type", "application/json; charset=latin1"}}),
       "error: error decoding response body: syntax error while parsing value - invalid string: "
       "ill-formed UTF-8 byte at line 1 column 13"},
      // No UNAUTHORIZED marker for lists.
      {Reply::text(401, "expired"), "error: Request failed (HTTP 401 Unauthorized): expired"},
      {Reply::text(401, ""), "error: Request failed (HTTP 401 Unauthorized): "},
      {Reply::text(502, "\xE9t\xE9", {{"Content-Type", "text/plain; charset=iso-8859-1"}}),
       "error: Request failed (HTTP 502 Bad Gateway): \xC3\xA9t\xC3\xA9"},
  };
  for (const auto& c : cases) {
    platform_.set_reply(platform::kAgentCategories, c.reply);
    Result<std::vector<nlohmann::json>> r = run(api.get_list("/v1/pub/agent-category"));
    std::string outcome;
    if (r) {
      // The separator is skipped while outcome is still empty, that is before the first item. An
      // empty list therefore gives an empty outcome.
      for (const auto& item : *r) outcome += (outcome.empty() ? "" : " ") + json::dump(item);
    } else {
      outcome = "error: " + r.error();
    }
    EXPECT_EQ(outcome, c.outcome);
  }

  // "&" joins a query already in the path.
  platform_.set_json(platform::kKeys, R"({"items":[]})");
  // The path already has a question mark, so a second one would make page_size part of the value
  // of kind.
  ASSERT_TRUE(run(api.get_list("/v1/ai-key?kind=2")).has_value());
  EXPECT_EQ(platform_.requests_to(platform::kKeys).back().target,
            "/v1/ai-key?kind=2&page_size=999");

  platform_.set_json(platform::kAgents, R"({"data":[{"id":"ag-1","name":"bot"}]})");
  Result<std::vector<nlohmann::json>> agents = run(api.fetch_agents());
  // The agents arrive under data, so this also shows that fetch_agents accepts the same shapes as
  // get_list.
  ASSERT_TRUE(agents.has_value()) << agents.error();
  ASSERT_EQ(agents->size(), 1u);
  EXPECT_EQ((*agents)[0].at("id"), "ag-1");
}

// get_list_resp takes the HTTP client, a complete URL and a token as arguments and turns each
// element into a record, here an AccountAiKey.
TEST_F(ApiClientTest, ListOfTypedRecordsOverAGivenClient) {
  platform_.set_json(platform::kKeys,
                     R"({"items":[{"id":4,"name":"k","access_secret":"enc","maximum":0}]})");
  const ApiClient api = client();
  using movra_hub_core::entity::api_client::get_list_resp;
  // The temporary URL lives to the end of the full expression, by which time run has waited for
  // the coroutine to finish.
  auto keys = run(get_list_resp<AccountAiKey>(api.client(), platform_.base_url() + "/v1/ai-key",
                                              "other-token"));
  ASSERT_TRUE(keys.has_value()) << keys.error();
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].id, 4u);
  EXPECT_EQ((*keys)[0].access_secret, "enc");
  const auto seen = platform_.requests_to(platform::kKeys);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/ai-key");  // nothing added to a complete URL
  // The token passed to the call is the one sent; the kToken that api was built with plays no
  // part.
  EXPECT_EQ(seen[0].header("mov-auth"), "other-token");

  // A key that does not read fails the whole list.
  platform_.set_json(platform::kKeys, R"({"items":[{"id":4,"name":"k"},{"id":5}]})");
  // The second key has no name and there is no data member to fall back on, so the good first key
  // is lost as well and the shape error comes back.
  auto bad = run(get_list_resp<AccountAiKey>(api.client(), platform_.base_url() + "/v1/ai-key",
                                             "other-token"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(
      bad.error(),
      "error decoding response body: data did not match any variant of untagged enum ListResponse");
}

// Covers failures where no complete HTTP answer exists: silence, a stalled body, a stopped server
// and an unusable URL. The messages come from the transport, so they are also searched for the
// token, which must not end up in logs or dialogs.
TEST_F(ApiClientTest, TimesOutAndReportsTransportFailuresWithoutTheToken) {
  // The short limit keeps the test quick, since each hanging reply costs the full time.
  const ApiClient slow(pool_.executor(), platform_.base_url(), kToken, 300ms);
  platform_.set_reply(platform::kCatalog, Reply::hang());
  Result<nlohmann::json> hung = run(slow.get_json("/v1/catalog"));
  ASSERT_FALSE(hung.has_value());
  EXPECT_THAT(hung.error(), HasSubstr("timed out"));
  EXPECT_THAT(hung.error(), Not(HasSubstr(kToken)));

  platform_.set_reply(platform::kAgents, Reply::hang());
  Result<std::vector<nlohmann::json>> agents = run(slow.fetch_agents());
  ASSERT_FALSE(agents.has_value());
  EXPECT_THAT(agents.error(), HasSubstr("timed out"));

  // Headers arrive, the body never ends: a get_json body that cannot be read counts as empty.
  // (A longer limit, so a loaded machine surely gets the headers in time.)
  const ApiClient stalls(pool_.executor(), platform_.base_url(), kToken, 3s);
  // Sends the opening of an object and then nothing more, so the client has a status of 200 but
  // cannot finish reading.
  Reply stalled = Reply::chunked(200, {"{\"a\":"});
  stalled.then_hang = true;
  platform_.set_reply(platform::kCatalog, stalled);
  Result<nlohmann::json> half = run(stalls.get_json("/v1/catalog"));
  ASSERT_FALSE(half.has_value());
  // The call ends in the JSON reader's error, although what really happened was that the time ran
  // out.
  EXPECT_THAT(half.error(), HasSubstr("syntax error while parsing value"));

  platform_.set_reply(platform::kSignIn, Reply::hang());
  Result<AuthResponse> sign = run(slow.sign_in(SignInRequest{.identifier = "a", .type = 0}));
  ASSERT_FALSE(sign.has_value());
  EXPECT_THAT(sign.error(), HasSubstr("timed out"));

  // Nobody listening any more.
  platform_.server().stop();
  const ApiClient api = client();
  // Both calls run before the loop starts, as the list is built first. The second client is a
  // temporary that lives until its own call has returned.
  for (Result<nlohmann::json> r :
       {run(api.get_json("/v1/catalog")), run(client("not a url").get_json("/v1/catalog"))}) {
    ASSERT_FALSE(r.has_value());
    // The wording differs between systems, so just the presence of a message is required.
    EXPECT_FALSE(r.error().empty());
    EXPECT_THAT(r.error(), Not(HasSubstr(kToken)));
    // That text belongs to answers with an HTTP status, and here no answer came.
    EXPECT_THAT(r.error(), Not(HasSubstr("Request failed")));
  }
}

// A second platform listens on its own port, which makes it another origin. Following the redirect
// there would carry the mov-auth header to a server it was not meant for.
TEST_F(ApiClientTest, CrossOriginRedirectIsNotFollowed) {
  FakePlatform elsewhere;
  platform_.set_reply(platform::kCatalog,
                      Reply::text(302, "", {{"Location", elsewhere.base_url() + "/v1/catalog"}}));
  const ApiClient api = client();
  Result<nlohmann::json> r = run(api.get_json("/v1/catalog"));
  ASSERT_FALSE(r.has_value());
  // The 302 is handled like any other status outside 2xx, and the empty body leaves nothing after
  // the colon.
  EXPECT_EQ(r.error(), "Request failed (HTTP 302 Found): ");
  EXPECT_TRUE(elsewhere.requests().empty());  // the token went nowhere else
}

}  // namespace
