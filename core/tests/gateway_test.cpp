// The gateway's request path end to end on loopback: client → listener → authentication,
// routing and execution → scripted upstream, with the catalog and account fixture.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fee_test_support.hpp"
#include "gateway_support.hpp"
#include "kel_utils/ttl_cache.hpp"
#include "movra_hub_core/http/client.hpp"
#include "movra_test/raw_client.hpp"

namespace gateway_test {
namespace {

using movra_hub_core::Decimal;
using movra_test::RecordedRequest;
using movra_test::Reply;
using ::testing::HasSubstr;
using ::testing::Not;

// The fee checks rest on this usage block: 19 * 0.000002 = 0.000038 for the prompt plus 10 *
// 0.000008 = 0.000080 for the completion gives the 0.000118 expected below. Changing either token
// count means changing those sums too.
constexpr std::string_view kCompletion =
    R"({"id":"c1","object":"chat.completion","choices":[],"usage":{"prompt_tokens":19,"completion_tokens":10,"total_tokens":29}})";

// What the client saw of one request. A status of -1 means that no response came back at all; body
// then holds the client's error text, so printing body on a failed status check shows the cause.
struct Answer {
  int status = 0;
  movra_hub_core::http::Headers headers;
  std::string body;
  std::string header(std::string_view name) const {
    auto v = movra_hub_core::http::find_header(headers, name);
    return v ? std::string(*v) : "<none>";
  }
};

// googletest builds a new fixture object for each test, and with it a new Gateway, so fees,
// request counts and recorded upstream requests start from zero. That is why the tests can compare
// absolute totals.
class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps googletest from running the test body, so no test goes on
    // with a gateway whose catalog and account data were not loaded.
    ASSERT_TRUE(gw_.refreshed);
    // A test picks the upstream's behaviour by the end of the path it requests:
    // /v1/chat/completions/busy gets the 429, for example. Any target without one of these endings
    // gets a 200 with kCompletion, which is an answer that costs money.
    gw_.upstream.set_handler([](const RecordedRequest& r) {
      if (r.target.ends_with("/empty500")) return Reply::text(500, "");
      if (r.target.ends_with("/empty599")) return Reply::text(599, "");
      if (r.target.ends_with("/control")) {
        // Header values with a bare CR, 0x01 and DEL, beside clean ones.
        return Reply::raw_bytes(
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Clean: a\tb\r\n"
            "X-Bare-Cr: a\rInjected: 1\r\nX-Soh: a\x01b\r\nX-Del: a\x7f\r\nX-Utf8: caf\xc3\xa9\r\n"
            "Content-Length: " +
                std::to_string(kCompletion.size()) + "\r\n\r\n" + std::string(kCompletion),
            false);
      }
      if (r.target.ends_with("/busy")) return Reply::text(429, R"({"error":"slow down"})");
      return Reply::text(200, std::string(kCompletion), {{"Content-Type", "application/json"}});
    });
  }

  // Sends one request through the gateway and blocks until the whole answer is read. The default
  // headers authenticate as key 11. Passing headers replaces them entirely, so an empty list sends
  // no credential, which the refusal cases rely on.
  Answer send(std::string method, std::string path, std::string body = "",
              movra_hub_core::http::Headers headers = {
                  {"Authorization", "Bearer sk-real-eleven"}}) {
    movra_hub_core::http::Client client(gw_.pool.executor());
    movra_hub_core::http::Request request;
    request.method = std::move(method);
    request.url = gw_.url(path);
    request.headers = std::move(headers);
    request.body = std::move(body);
    request.total_timeout = std::chrono::seconds(30);
    // The coroutine uses client and request by reference and reaches them through this closure.
    // Keeping the closure in a named local, and waiting for the result before returning, keeps all
    // three alive until the coroutine has finished.
    auto run = [&]() -> boost::asio::awaitable<Answer> {
      auto response = co_await client.send(std::move(request));
      if (!response) co_return Answer{-1, {}, response.error()};
      Answer a{response->status(), response->headers(), {}};
      a.body = (co_await response->read_all()).value_or("<unreadable>");
      co_return a;
    };
    return movra_test::run(gw_.pool.executor(), run());
  }

  // Takes the mutex because the gateway updates the fees from its pool threads. A key with no
  // entry reads as zero, so a key that was never charged compares equal to Decimal().
  Decimal self_fee_of_key(std::uint64_t key) {
    std::lock_guard lock(gw_.state->account_fee->mutex);
    const auto& keys = gw_.state->account_fee->value.keys;
    auto it = keys.find(key);
    return it == keys.end() ? Decimal() : it->second.self_token;
  }

  // Locks for the same reason as self_fee_of_key, here on the usage statistics.
  std::uint64_t requests_counted() {
    std::lock_guard lock(gw_.state->usage_stats->mutex);
    return gw_.state->usage_stats->value.request_count;
  }

  Gateway gw_;
};

TEST_F(GatewayTest, APlainChatCompletionIsForwardedRelayedAndCharged) {
  const Answer a =
      send("POST", "/v1/chat/completions?trace=1",
           R"({ "stream": false, "model": "m-a", "messages": [ {"role":"user","content":"hi"} ] })",
           {{"Authorization", "Bearer sk-real-eleven"},
            {"X-Client", "sdk"},
            {"Accept-Encoding", "gzip"},
            {"Connection", "keep-alive, X-Hop"},
            {"X-Hop", "1"}});
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, kCompletion);
  EXPECT_EQ(a.header("Content-Type"), "application/json");

  const auto seen = gw_.upstream.requests();
  // Guards seen[0] below, and shows that one client request caused exactly one upstream request.
  ASSERT_EQ(seen.size(), 1u);
  const RecordedRequest& up = seen[0];
  EXPECT_EQ(up.method, "POST");
  // The Gateway fixture gives each provider the base path "/v<id>/", so the leading /v3 also
  // proves that provider 3 was chosen. Joining "/v3/" and "/v1/chat/completions" must not leave a
  // double slash.
  EXPECT_EQ(up.target, "/v3/v1/chat/completions") << "base URL without its slash, query dropped";
  EXPECT_EQ(up.header("Authorization"), "Bearer engine-secret-31")
      << "the engine's decrypted secret";
  EXPECT_EQ(up.header("X-Client"), "sdk");
  // The client's Connection header names X-Hop, which makes it a hop-by-hop header in HTTP: it
  // belongs to the client's connection and must not travel further. X-Client is not named there
  // and passes.
  EXPECT_EQ(up.header("X-Hop"), std::nullopt);
  // The engine's credential has to replace the client's one. Appending a second Authorization
  // header could still satisfy the value check above, so the count is checked as well.
  EXPECT_EQ(up.header_count("Authorization"), 1u);
  // Re-serialised compactly with keys in byte order; the client's spelling of the model kept.
  EXPECT_EQ(up.body,
            R"({"messages":[{"content":"hi","role":"user"}],"model":"m-a","stream":false})");
  // The re-serialised body is shorter than what the client sent, so forwarding the client's own
  // length would leave the upstream waiting for bytes that never come.
  EXPECT_EQ(up.header("Content-Length"), std::to_string(up.body.size()));

  // 19 input tokens at 0.000002 and 10 output tokens at 0.000008.
  EXPECT_EQ(self_fee_of_key(11), Decimal::parse("0.000118").value());
  EXPECT_EQ(requests_counted(), 1u);
}

TEST_F(GatewayTest, AnAgentCredentialIsExchangedForTheRealKeyItStandsFor) {
  // One hour after the current time, so the exchanged credential has not expired while the test
  // runs.
  const std::int64_t expires = static_cast<std::int64_t>(kel_utils::get_utc_unix_time()) + 3600;
  // Scripts the platform's answer to the exchange: sealed-token stands for key 11's real key and
  // is bound to agent-7. The binding is what the second request below runs into.
  gw_.platform.set_json(movra_test::platform::kDecrypt,
                        R"({"data":{"real_key":"sk-real-eleven","agent_id":"agent-7",)"
                        R"("expire_time":)" +
                            std::to_string(expires) + R"(,"account_id":1}})");
  const movra_hub_core::http::Headers agent = {{"Authorization", "Bearer sealed-token"},
                                               {"movra-agent-id", "agent-7"}};
  const std::string body = R"({"model":"m-a","messages":[]})";
  const Answer a = send("POST", "/v1/chat/completions", body, agent);
  EXPECT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(gw_.upstream.requests().size(), 1u);
  EXPECT_EQ(gw_.upstream.requests()[0].header("Authorization"), "Bearer engine-secret-31");
  EXPECT_EQ(self_fee_of_key(11), Decimal::parse("0.000118").value()) << "charged to the real key";

  const auto exchanged = gw_.platform.requests_to(movra_test::platform::kDecrypt);
  // Read before the second request is sent, so this count covers the first request alone: one
  // request, one exchange.
  ASSERT_EQ(exchanged.size(), 1u);
  EXPECT_EQ(exchanged[0].header("mov-auth"), movra_test::platform::kSessionToken);
  // The encrypted_key is the bare token, with the "Bearer " prefix of the client's header removed.
  EXPECT_EQ(exchanged[0].body, R"({"agent_id":"agent-7","encrypted_key":"sealed-token"})");

  // Another agent id with the same credential is refused before anything goes upstream.
  const Answer other = send("POST", "/v1/chat/completions", body,
                            {{"Authorization", "Bearer sealed-token"}, {"movra-agent-id", "b"}});
  EXPECT_EQ(other.status, 401) << other.body;
  EXPECT_THAT(other.body, HasSubstr("Agent ID mismatch"));
  // Still the one request from before, so the mismatch was found ahead of forwarding.
  EXPECT_EQ(gw_.upstream.requests().size(), 1u);
}

// All cases run against one gateway, so the two checks after the loop cover the whole table: a
// single refusal that was forwarded or counted would break them.
TEST_F(GatewayTest, RefusalsCarryTheGatewayErrorShape) {
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::string body;
    movra_hub_core::http::Headers headers;
    int status;
    std::string message;
  } cases[] = {
      {"no credential",
       "POST",
       "/v1/chat/completions",
       R"({"model":"m-a"})",
       {},
       401,
       "Missing Authorization: Bearer token"},
      {"unknown key",
       "POST",
       "/v1/chat/completions",
       R"({"model":"m-a"})",
       {{"Authorization", "Bearer sk-nobody"}},
       401,
       "Unauthorized: unknown API key"},
      {"empty body",
       "POST",
       "/v1/chat/completions",
       "",
       {{"Authorization", "Bearer sk-real-eleven"}},
       400,
       "Invalid JSON body: syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal at line 1 column 1"},
      {"no model",
       "POST",
       "/v1/chat/completions",
       R"({"messages":[]})",
       {{"Authorization", "Bearer sk-real-eleven"}},
       400,
       "Missing 'model' in request body (and no level in filter)"},
      {"model not served",
       "POST",
       "/v1/chat/completions",
       R"({"model":"gpt-x"})",
       {{"Authorization", "Bearer sk-real-eleven"}},
       404,
       "Model 'gpt-x' not available"},
      {"no engines in the category",
       "POST",
       "/c_image/v1/chat/completions",
       R"({"model":"m-a"})",
       {{"Authorization", "Bearer sk-real-eleven"}},
       404,
       "No engines available for this key"},
      {"no route without a body",
       "GET",
       "/p_99/v1/files",
       "",
       {{"Authorization", "Bearer sk-real-eleven"}},
       404,
       "No route for sub_path '/v1/files'"},
      {"the bare root",
       "GET",
       "/",
       "",
       {{"Authorization", "Bearer sk-real-eleven"}},
       404,
       "Not Found"},
  };
  for (const auto& c : cases) {
    const Answer a = send(c.method, c.path, c.body, c.headers);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(a.header("Content-Type"), "application/json") << c.name;
    // With the third argument false, a body that is not JSON yields a discarded value instead of
    // an exception. is_object() is then false and the assertion below prints the case name and the
    // raw body.
    const auto body = nlohmann::json::parse(a.body, nullptr, false);
    ASSERT_TRUE(body.is_object() && body.contains("error")) << c.name << ": " << a.body;
    EXPECT_EQ(body["error"]["message"], c.message) << c.name;
    // body is const, and nlohmann's const operator[] has undefined behaviour for a missing key, so
    // contains() has to come first. It also tells a param that is null from one that is absent.
    EXPECT_TRUE(body["error"].contains("param") && body["error"]["param"].is_null()) << c.name;
  }
  EXPECT_TRUE(gw_.upstream.requests().empty()) << "no refusal reaches the upstream";
  EXPECT_EQ(requests_counted(), 0u);
}

// The path prefixes steer routing and are removed before forwarding: /l_DEEP/v1/chat/completions
// arrives upstream as /v3/v1/chat/completions, with the provider's base path in front. The query
// of the last case is dropped too.
TEST_F(GatewayTest, RoutesByFilterLevelPatternAndNormalisedName) {
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::string body;
    std::string upstream_target;
    std::string upstream_body;
  } cases[] = {
      // A non-breaking hyphen in the model routes as a plain one; the body keeps it.
      {"normalised name", "POST", "/v1/chat/completions",
       "{\"model\":\"m\xe2\x80\x91"
       "a\"}",
       "/v3/v1/chat/completions",
       "{\"model\":\"m\xe2\x80\x91"
       "a\"}"},
      // By level: the model is injected from the route.
      {"level filter", "POST", "/l_DEEP/v1/chat/completions", R"({"messages":[]})",
       "/v3/v1/chat/completions", R"({"messages":[],"model":"m-a"})"},
      // By pattern over the lower-cased name.
      {"pattern", "POST", "/c_embedding/v1/embeddings", R"({"model":"M-B-Large","input":"x"})",
       "/v3/v1/embeddings", R"({"input":"x","model":"M-B-Large"})"},
      // Without a body: the first engine that passes the filters, nothing forwarded.
      {"first engine", "GET", "/p_3/v1/files?limit=2", "", "/v3/v1/files", ""},
  };
  for (const auto& c : cases) {
    // The upstream's record keeps growing over the cases, so each one notes the size first.
    // Exactly one more entry afterwards means that back() is this case's request and not an
    // earlier one.
    const std::size_t before = gw_.upstream.requests().size();
    const Answer a = send(c.method, c.path, c.body);
    EXPECT_EQ(a.status, 200) << c.name << ": " << a.body;
    const auto seen = gw_.upstream.requests();
    ASSERT_EQ(seen.size(), before + 1) << c.name;
    EXPECT_EQ(seen.back().target, c.upstream_target) << c.name;
    EXPECT_EQ(seen.back().body, c.upstream_body) << c.name;
  }
}

// The gateway writes a body of its own when the upstream's error has none, and leaves an existing
// body alone. All three requests use key 11 on one gateway, so the fee check at the end covers
// them together.
TEST_F(GatewayTest, UpstreamErrorsPassThroughAndEmptyOnesGetABody) {
  Answer empty = send("POST", "/v1/chat/completions/empty500", R"({"model":"m-a"})");
  EXPECT_EQ(empty.status, 500);
  EXPECT_EQ(empty.header("Content-Type"), "application/json");
  EXPECT_EQ(
      empty.body,
      R"({"error":{"code":500,"message":"500 Internal Server Error","param":null,"type":"upstream_error"},)"
      R"("message":"Upstream returned error 500: Internal Server Error","status":500})");
  // 599 has no standard reason phrase, so the plain word "Error" takes the place that "Internal
  // Server Error" has in the answer above.
  Answer odd = send("POST", "/v1/chat/completions/empty599", R"({"model":"m-a"})");
  EXPECT_EQ(odd.status, 599);
  EXPECT_EQ(odd.body,
            R"({"error":{"code":599,"message":"599 Error","param":null,"type":"upstream_error"},)"
            R"("message":"Upstream returned error 599: Error","status":599})");
  // This error does have a body, so it comes back byte for byte, without the gateway's own error
  // shape around it.
  Answer busy = send("POST", "/v1/chat/completions/busy", R"({"model":"m-a"})");
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(busy.body, R"({"error":"slow down"})");
  EXPECT_EQ(self_fee_of_key(11), Decimal()) << "error answers are not charged";
}

// A header value holding a control byte is not passed on (a lenient client could read a bare
// CR as the end of the header); the rest of the answer is.
TEST_F(GatewayTest, UpstreamHeadersWithControlBytesAreDropped) {
  // Reads the raw bytes from the socket. A parsing client would already have split or cleaned the
  // header lines and could hide what this test looks for.
  movra_test::RawClient client(gw_.server->local_port());
  const std::string body = R"({"model":"m-a"})";
  client.send(
      "POST /v1/chat/completions/control HTTP/1.1\r\nHost: h\r\n"
      "Authorization: Bearer sk-real-eleven\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
  const std::string answer = client.read_until(std::string(kCompletion));
  // The head is cut in front of the final blank line, so its last header line has no CRLF. The
  // checks below that include "\r\n" therefore also need another header line to follow the one
  // they look for.
  const std::string head = answer.substr(0, answer.find("\r\n\r\n"));
  EXPECT_THAT(head, HasSubstr("HTTP/1.1 200 OK"));
  // A tab is a control byte that HTTP allows inside a header value, and the bytes of UTF-8 text
  // lie above 0x7f, so neither of these two may cause a drop.
  EXPECT_THAT(head, HasSubstr("X-Clean: a\tb\r\n"));
  EXPECT_THAT(head, HasSubstr("X-Utf8: caf\xc3\xa9\r\n"));
  // "Injected" is the text behind the bare CR in X-Bare-Cr. Looking for it separately catches a
  // gateway that cuts the value at the CR and passes the rest on as a header of its own.
  for (const char* gone : {"X-Bare-Cr", "Injected", "X-Soh", "X-Del"}) {
    EXPECT_THAT(head, Not(HasSubstr(gone)));
  }
  EXPECT_EQ(head.find('\r'), head.find("\r\n")) << "no bare CR in the head";
  EXPECT_EQ(self_fee_of_key(11), Decimal::parse("0.000118").value()) << "charged as usual";
}

// 1xx, 204 and 304 answers have no body: none is made up for them, and they end at their head,
// so the kept-alive connection carries the next request (also after a 204 that claims to be an
// event stream).
TEST_F(GatewayTest, BodilessAnswersEndAtTheirHeadAndKeepTheConnection) {
  // Replaces the handler from SetUp for this test, so the paths used there have no special meaning
  // here.
  gw_.upstream.set_handler([](const RecordedRequest& r) {
    if (r.target.ends_with("/304"))
      return Reply::raw_bytes("HTTP/1.1 304 Not Modified\r\nETag: \"e1\"\r\n\r\n", false);
    if (r.target.ends_with("/204sse"))
      return Reply::raw_bytes("HTTP/1.1 204 No Content\r\nContent-Type: text/event-stream\r\n\r\n",
                              false);
    if (r.target.ends_with("/204"))
      return Reply::raw_bytes("HTTP/1.1 204 No Content\r\n\r\n", false);
    return Reply::text(200, std::string(kCompletion), {{"Content-Type", "application/json"}});
  });
  // One connection carries all four requests. Were it closed after a bodiless answer, or left with
  // stray bytes on it, the next step of the test would fail.
  movra_test::RawClient client(gw_.server->local_port());
  const std::string auth = "Authorization: Bearer sk-real-eleven\r\n";
  // Offset of the first byte not yet checked. The text from read_until also holds the earlier
  // answers, so each search has to begin here or it would find an old head again.
  std::size_t from = 0;
  for (const char* path : {"/v1/chat/304", "/v1/chat/204sse", "/v1/chat/204"}) {
    client.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: h\r\n" + auth + "\r\n");
    const std::string all = client.read_until("\r\n\r\n", from);
    const std::size_t end = all.find("\r\n\r\n", from);
    ASSERT_NE(end, std::string::npos) << path << ": the connection closed";
    const std::string head = all.substr(from, end - from);
    // Steps over the four bytes of "\r\n\r\n", so the next answer has to begin exactly at this
    // offset.
    from = end + 4;
    // "/v1/chat/" is nine characters long, so path[9] is the first digit of the code: '3' for /304
    // and '2' for both 204 paths. A body added to the previous answer would stand in front of this
    // status line and break the match.
    EXPECT_TRUE(head.starts_with(std::string("HTTP/1.1 ") + (path[9] == '3' ? "304" : "204")))
        << head;
    EXPECT_THAT(head, Not(HasSubstr("Content-Length"))) << path;
    EXPECT_THAT(head, Not(HasSubstr("Transfer-Encoding"))) << path;
    EXPECT_THAT(head, Not(HasSubstr("upstream_error"))) << path;
  }
  const std::string body = R"({"model":"m-a"})";
  client.send("POST /v1/chat/completions HTTP/1.1\r\nHost: h\r\n" + auth +
              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  const std::string next = client.read_until(std::string(kCompletion), from);
  // The match must lie exactly at from. Finding the status line further on would mean that the
  // last 204 was followed by bytes that belong to no answer.
  EXPECT_EQ(next.find("HTTP/1.1 200 OK\r\n", from), from) << next.substr(from, 80);
  EXPECT_NE(next.find(std::string(kCompletion), from), std::string::npos);
}

TEST_F(GatewayTest, TheModelListIsAnsweredByTheGateway) {
  // Carries both a category prefix and a trailing slash, and must still be recognised as the model
  // list.
  const Answer a = send("GET", "/c_chat/v1/models/");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(
      a.body,
      R"({"data":[{"id":"m-a","level":"Deep","max_context":null,"model_type":"chat","object":"model",)"
      R"("owned_by":"Own Three","owned_by_id":3,"pid":300001001}],"object":"list"})");
  // The answer is built from the loaded catalog, so no provider is asked.
  EXPECT_TRUE(gw_.upstream.requests().empty());
}

TEST_F(GatewayTest, PartnerAnswersAreChargedFromTheirHeaders) {
  // The bodies are "{}" and hold no usage, so any charge must come from the fee header. The /job
  // answer also names a task path, which is what turns it from a charge into a stored job.
  gw_.upstream.set_handler([](const RecordedRequest& r) {
    if (r.target.ends_with("/job")) {
      return Reply::text(200, "{}",
                         {{"x-movra-task-path", "/v1/jobs/9"}, {"x-movra-usage-fee", "5"}});
    }
    return Reply::text(200, "{}", {{"x-movra-usage-fee", "0.25"}});
  });
  const movra_hub_core::http::Headers key14 = {{"Authorization", "Bearer sk-real-fourteen"}};
  Answer a = send("POST", "/v1/chat/completions", R"({"model":"u-chat"})", key14);
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.header("x-movra-usage-fee"), "0.25") << "passed on like any header";
  const auto seen = gw_.upstream.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("X-Movra-From"), "hub");
  EXPECT_EQ(seen[0].header("X-Movra-Ai-Key-Id"), "14");
  EXPECT_EQ(seen[0].header("X-Movra-Engine-Id"), "51");
  {
    // The extra block releases the mutex before the next request. Holding it across send() could
    // block the gateway's own fee update while this thread waits for the answer.
    std::lock_guard lock(gw_.state->account_fee->mutex);
    EXPECT_EQ(gw_.state->account_fee->value.unify_token, Decimal::parse("0.25").value());
  }
  // A job to poll is stored instead of charged.
  Answer job = send("POST", "/v1/chat/completions/job", R"({"model":"u-chat"})", key14);
  EXPECT_EQ(job.status, 200);
  {
    std::lock_guard lock(gw_.state->account_fee->mutex);
    // Still 0.25 and not 5.25: the job's fee header of 5 was not added.
    EXPECT_EQ(gw_.state->account_fee->value.unify_token, Decimal::parse("0.25").value());
  }
  auto index = movra_test::run(gw_.pool.executor(), gw_.store->get("fee_tasks", "active_index"));
  // There are two layers here: the outer value says that the store could be read, the inner one
  // that the key exists. Both must hold before the double dereference below.
  ASSERT_TRUE(index.has_value() && index->has_value());
  EXPECT_EQ((**index).size(), 1u) << (**index).dump();
}

TEST_F(GatewayTest, NoSecretReachesTheLogOrAnAnswer) {
  // Has to exist before the first request, so that the log lines of both requests are captured.
  fee_test::LogCapture log;
  send("POST", "/v1/chat/completions", R"({"model":"m-a"})",
       {{"Authorization", "Bearer sk-real-eleven"},
        {"Cookie", "session=abc123"},
        {"x-api-key", "client-key-9"}});
  const Answer refused = send("POST", "/v1/chat/completions", R"({"model":"nope"})");
  const std::string text = log.text();
  // These two positive checks give the absence checks below their meaning: an empty capture would
  // contain no secret either.
  EXPECT_THAT(text, HasSubstr("proxy request: POST /v1/chat/completions"));
  EXPECT_THAT(text, HasSubstr("Routing None#/v1/chat/completions -> provider=Some(\"Own Three\")"));
  // Covers the client's credential, the engine's secret, and the values of a cookie and an API key
  // header the client sent along.
  for (const char* secret : {"sk-real-eleven", "engine-secret-31", "abc123", "client-key-9"}) {
    EXPECT_THAT(text, Not(HasSubstr(secret))) << secret;
    EXPECT_THAT(refused.body, Not(HasSubstr(secret))) << secret;
  }
}

}  // namespace
}  // namespace gateway_test

namespace gateway_test {
namespace {

TEST_F(GatewayTest, ABodyOverTenMebibytesIsNotJson) {
  std::string body = R"({"model":"m-a","pad":")";
  // Pads to exactly one byte over the limit. The target is 10485761 bytes; less the 22 already in
  // body and the 2 that close the string and object, 10485737 filler bytes remain. The result is
  // well-formed JSON, so the 400 comes from its size and not from its syntax.
  body.append(10 * 1024 * 1024 + 1 - body.size() - 2, 'x');
  body += "\"}";
  ASSERT_EQ(body.size(), 10u * 1024 * 1024 + 1);
  const Answer a = send("POST", "/v1/chat/completions", body);
  EXPECT_EQ(a.status, 400);
  EXPECT_THAT(a.body, HasSubstr("Invalid JSON body: "));
  EXPECT_TRUE(gw_.upstream.requests().empty());
}

TEST_F(GatewayTest, OnlyHttpUpstreamsAreReachedAndTheErrorHidesTheSecret) {
  // Takes the current snapshot, copies its catalog, edits the copy and installs that, leaving the
  // shared original unchanged for whoever still reads it. The account cache is reused as it is, so
  // key 11 still authenticates and the request gets as far as the provider.
  auto pair = gw_.state->snapshots->read();
  auto catalog =
      std::make_shared<movra_hub_core::entity::platform::PlatformData>(*pair->platform_data);
  // Provider 3 is the one that serves m-a. The placeholder makes the secret part of the URL once
  // it is filled in, so an error text that quoted the finished URL would show it.
  catalog->providers.at(3).base_url = "file:///tmp/{api_secret}/";
  gw_.state->snapshots->install(catalog, pair->account_cache);
  const Answer a = send("POST", "/v1/chat/completions", R"({"model":"m-a"})");
  EXPECT_EQ(a.status, 502) << a.body;
  EXPECT_THAT(a.body, Not(HasSubstr("engine-secret-31")));
  EXPECT_TRUE(gw_.upstream.requests().empty());
}

}  // namespace
}  // namespace gateway_test

namespace gateway_test {
namespace {

TEST_F(GatewayTest, MonthlyKeyLimitAndPartnerBalanceAreChecked) {
  // Joins status and error message into one string, so that a single comparison covers both and a
  // failure prints both.
  const auto message = [](const Answer& a) {
    return std::to_string(a.status) + " " +
           nlohmann::json::parse(a.body)["error"]["message"].get<std::string>();
  };
  // Key 11 may use 5000 a month; what it used in an older month does not count.
  gw_.state->add_fee(0, Decimal::parse("4999.99").value(), 11, 31);
  // The answer has no usage, so the requests themselves cost nothing and the totals stay at what
  // add_fee puts in.
  gw_.upstream.set_handler([](const RecordedRequest&) { return Reply::text(200, "{}"); });
  EXPECT_EQ(send("POST", "/v1/chat/completions", R"({"model":"m-a"})").status, 200);
  // 4999.99 + 0.01 = 5000.00, so the total now equals the limit. The same request was answered
  // with 200 at 4999.99, which places the refusal at the limit itself and not just above it.
  gw_.state->add_fee(0, Decimal::parse("0.01").value(), 11, 31);
  EXPECT_EQ(message(send("POST", "/v1/chat/completions", R"({"model":"m-a"})")),
            "502 ai_key limit exceeded");

  // A partner provider needs a balance above what is charged to it and not reported yet.
  const movra_hub_core::http::Headers key14 = {{"Authorization", "Bearer sk-real-fourteen"}};
  EXPECT_EQ(send("POST", "/v1/chat/completions", R"({"model":"u-chat-7"})", key14).status, 200);
  // Taken after the POST, so that the comparison below isolates the effect of the GET.
  const std::uint64_t counted = requests_counted();
  EXPECT_EQ(send("GET", "/p_5/v1/files", "", key14).status, 200);
  EXPECT_EQ(requests_counted(), counted) << "a partner request without a body is not counted";
  // The added charge is not reported yet, so it weighs against the balance. Key 14 was served
  // twice before it and is refused now.
  gw_.state->add_fee(2, Decimal::parse("100.50").value(), 14, 51);
  EXPECT_EQ(message(send("POST", "/v1/chat/completions", R"({"model":"u-chat"})", key14)),
            "401 Balance is not enough to request");
}

}  // namespace
}  // namespace gateway_test
