// The streamed answer relay over real loopback sockets: a scripted upstream, the HTTP client's
// streamed answer, and the client's body pulled here or served by the listener.
#include "movra_hub_core/server/routes/gate/utils/sse_relay.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <kel_kvdb/client.hpp>
#include <kel_kvdb/store.hpp>
#include <kel_utils/io_pool.hpp>

#include "fee_test_support.hpp"
#include "movra_hub_core/entity/config.hpp"
#include "movra_hub_core/entity/platform/fee_converter.hpp"
#include "movra_hub_core/entity/platform/model.hpp"
#include "movra_hub_core/server/routes/gate/task_queue.hpp"
#include "movra_test/platform_fixture.hpp"
#include "movra_test/raw_client.hpp"
#include "movra_test/run.hpp"
#include "movra_test/scripted_server.hpp"
#include "movra_test/temp_dir.hpp"

namespace movra_hub_core::server::routes::gate::utils {
namespace {

namespace asio = boost::asio;
namespace fc = entity::platform::fee_converter;
using entity::ProxyState;
using entity::fee::AccountFee;
using entity::platform::FeeConverter;
using entity::platform::FeeExecutor;
using entity::platform::Model;
using movra_test::Reply;
using movra_test::ScriptedServer;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

const std::string kSecret = "engine-secret-5f1c";
const std::string kKey = "engine-key-9a2e";
constexpr std::string_view kSubPath = "/v1/chat/completions";
const movra_test::HeaderList kEventStream = {{"Content-Type", "text/event-stream"}};

Decimal dec(const char* text) { return Decimal::parse(text).value(); }

// An event whose data carries usage as most providers send it.
std::string usage_event(int prompt, int completion) {
  return "data: {\"usage\":{\"prompt_tokens\":" + std::to_string(prompt) +
         ",\"completion_tokens\":" + std::to_string(completion) + "}}\n\n";
}

// The route's model: 0.5 a prompt token, 2 a completion token.
Model priced_model() {
  Model m;
  m.id = 44;
  m.code = "m-chat";
  m.input_price = dec("0.5");
  m.output_price = dec("2");
  m.cache_price = dec("0");
  return m;
}

// The body of a chunked answer (after its head).
std::string dechunk(std::string_view body) {
  std::string out;
  for (;;) {
    const std::size_t eol = body.find("\r\n");
    if (eol == std::string_view::npos) return out;
    const std::size_t size = std::stoul(std::string(body.substr(0, eol)), nullptr, 16);
    if (size == 0) return out;
    out.append(body.substr(eol + 2, size));
    body.remove_prefix(eol + 2 + size + 2);
  }
}

void expect_no_secrets(const std::string& log) {
  EXPECT_THAT(log, Not(HasSubstr(kSecret)));
  EXPECT_THAT(log, Not(HasSubstr(kKey)));
}

std::size_t count(std::string_view haystack, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + 1))
    ++n;
  return n;
}

asio::awaitable<std::string> drain(BodySource& body) {
  std::string all;
  for (;;) {
    std::optional<std::string> piece = co_await body.next();
    if (!piece) co_return all;
    all += *piece;
  }
}

class SseRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto kv = kel_kvdb::KvStore::open_local(dir_.path() / "kvdb");
    ASSERT_TRUE(kv.has_value()) << kv.error();
    kv_ = std::make_shared<const kel_kvdb::KvStore>(std::move(*kv));
    state_.emplace(state_over(kv_));
  }

  ProxyState state_over(std::shared_ptr<const kel_kvdb::KvStore> kv) {
    return ProxyState::create(entity::Config::default_config(), http::Client(pool_.executor()), kv,
                              TaskQueue(kv, 0, TaskSecrets::ephemeral().value()),
                              std::string(movra_test::fixture::kPassPhrase));
  }

  // The upstream's answer, its body still to come.
  http::ResponseStream open() {
    http::Request request;
    request.method = "POST";
    request.url = upstream_.url(kSubPath);
    request.body = "{}";
    return movra_test::run(pool_.executor(), state_->http_client.send(std::move(request))).value();
  }

  // A charged request of key 11 on engine 22, through the base fee script.
  // A streamed request as these tests vary it; relay() builds its charge the way request
  // execution does, from records in a snapshot pair.
  struct Stream {
    std::optional<FeeExecutor> executor;
    std::string provider_json;
    std::string model_json;
    std::optional<Model> model;
    std::optional<ProxyState> state;  // the fixture's when absent
    std::uint64_t ai_key_id = 0;
    std::uint64_t engine_id = 0;
    std::string api_secret;
    std::optional<std::string> api_key;
    std::optional<nlohmann::json> extra;
    std::uint64_t provider_id = 0;
    std::uint8_t is_unified_billing = 0;
    std::string category;
    std::string model_code;
    std::string sub_path;
  };

  Stream charge() const {
    const Model model = priced_model();
    return Stream{
        .executor = FeeConverter::get_executor(std::nullopt),
        .provider_json = R"({"id":33})",
        .model_json = entity::platform::model::to_json(model),
        .model = model,
        .state = std::nullopt,
        .ai_key_id = 11,
        .engine_id = 22,
        .api_secret = kSecret,
        .api_key = kKey,
        .extra = json{{"region", "eu"}},
        .provider_id = 33,
        .is_unified_billing = 0,
        .category = "chat",
        .model_code = "m-chat",
        .sub_path = std::string(kSubPath),
    };
  }

  OutgoingResponse relay(Stream s, http::ResponseStream answer) const {
    auto catalog = std::make_shared<entity::platform::PlatformData>();
    entity::platform::Provider& provider = catalog->providers[s.provider_id];
    provider.id = s.provider_id;
    provider.is_unified_billing = s.is_unified_billing;
    const Model* model =
        s.model ? &catalog->models.emplace(s.model->id, *s.model).first->second : nullptr;
    auto account = std::make_shared<entity::ai_key::AccountCache>();
    entity::ai_key::EngineInfo& engine =
        account->engines_by_key["sk-test"][s.category].emplace_back();
    engine.engine_id = s.engine_id;
    engine.provider_id = s.provider_id;
    engine.ai_key_id = s.ai_key_id;
    engine.api_key = s.api_key;
    engine.api_secret = s.api_secret;
    engine.extra = s.extra;
    charge::Charge c{
        .snapshots =
            std::make_shared<const entity::SnapshotPair>(entity::SnapshotPair{catalog, account}),
        .engine = &engine,
        .provider = &provider,
        .model = model,
        .provider_json = std::move(s.provider_json),
        .model_json = std::move(s.model_json),
        .category = std::move(s.category),
        .model_code = std::move(s.model_code),
        .sub_path = std::move(s.sub_path),
        .model_bearing = true,
        .polled_billing = std::nullopt,
    };
    return build_sse_response(s.state ? *s.state : *state_, std::move(c), std::move(s.executor),
                              std::move(answer));
  }

  // A listener whose one request is answered with the relay of the upstream's answer.
  std::shared_ptr<HttpServer> serve(Stream sc) {
    auto answer = std::make_shared<std::optional<http::ResponseStream>>(open());
    auto started =
        HttpServer::start(pool_.executor(), "127.0.0.1:0",
                          [this, answer, sc](IncomingRequest) -> asio::awaitable<OutgoingResponse> {
                            co_return relay(sc, std::move(**answer));
                          });
    EXPECT_TRUE(started.has_value()) << started.error();
    return started ? *started : nullptr;
  }

  std::string pull_all(OutgoingResponse& response) {
    return movra_test::run(pool_.executor(), drain(*response.stream));
  }

  AccountFee fees() const {
    std::lock_guard lock(state_->account_fee->mutex);
    return state_->account_fee->value;
  }

  // The one charge of key `ai_key` once the fee task made it (zero if it never comes).
  Decimal wait_for_charge(std::uint64_t ai_key = 11) {
    EXPECT_TRUE(upstream_.wait_until([&] { return fees().keys.contains(ai_key); }, 30s))
        << "no charge";
    const AccountFee f = fees();
    return f.keys.contains(ai_key) ? f.keys.at(ai_key).self_token : Decimal{};
  }

  // The stored billing tasks, once there are `n`.
  std::vector<json> wait_for_tasks(std::size_t n) {
    auto index = [&] {
      auto got = movra_test::run(pool_.executor(), kv_->get("fee_tasks", "active_index"));
      return got && *got ? **got : json::object();
    };
    EXPECT_TRUE(upstream_.wait_until([&] { return index().size() >= n; }, 30s));
    std::vector<json> tasks;
    const json ids = index();
    for (const auto& entry : ids.items()) {
      auto record = movra_test::run(pool_.executor(), kv_->get("fee_tasks", "task:" + entry.key()));
      if (record && *record) tasks.push_back(**record);
    }
    return tasks;
  }

  movra_test::TempDir dir_;
  // Lets the stream's fee task finish (its last log records included) before the test's log
  // capture ends.
  void settle() {
    EXPECT_TRUE(movra_test::run(pool_.executor(), state_->background->wait_idle(30s)));
  }

  kel_utils::IoPool pool_{4};
  std::shared_ptr<const kel_kvdb::KvStore> kv_;
  std::optional<ProxyState> state_;
  ScriptedServer upstream_;
};

// Events are rewritten from their name and data lines, whatever the chunking and separators;
// text after the last blank line is neither relayed nor charged. Every case starts with one
// charged event, so the fee task's single charge shows what it counted.
TEST_F(SseRelayTest, RelaysRewrittenEventsAndChargesOnlyCompleteOnes) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string relayed;
  } cases[] = {
      {"character split between chunks",
       {"data: caf\xC3", "\xA9 \xE2\x82", "\xAC!\n", "\n"},
       "data: caf\xC3\xA9 \xE2\x82\xAC!\n\n"},
      {"CRLF separators",
       {"data: a\r\n\r\nevent: e\r\ndata: b\r\n\r\n"},
       "data: a\n\nevent: e\ndata: b\n\n"},
      {"two data lines", {"data: one\ndata:  two \n\n"}, "data: one\ndata: two\n\n"},
      {"id and retry dropped",
       {"id: 7\nretry: 100\nevent: delta\ndata:   x  \n\n"},
       "event: delta\ndata: x\n\n"},
      {"ping and comment",
       {"event: ping\n\n: keep-alive\n\n"},
       "event: ping\ndata: \n\ndata: \n\n"},
      {"done", {"data:[DONE]\n\n"}, "data: [DONE]\n\n"},
      {"trailing partial event",
       {"data: a\n\n", "data: {\"usage\":{\"prompt_tokens\":100,\"completion_tokens\":100}}\n"},
       "data: a\n\n"},
  };
  const std::string first = usage_event(2, 1);  // 2 * 0.5 + 1 * 2
  std::uint64_t key = 100;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> pieces{first};
    pieces.insert(pieces.end(), c.pieces.begin(), c.pieces.end());
    upstream_.respond(Reply::trickle(200, pieces, 5ms, kEventStream));
    Stream sc = charge();
    sc.ai_key_id = ++key;
    OutgoingResponse response = relay(std::move(sc), open());
    EXPECT_EQ(pull_all(response), first + c.relayed);
    EXPECT_EQ(wait_for_charge(key), dec("3"));
  }
}

// The script gets each event's data (lines joined by a line feed), "sse", the sub-path and the
// running total; a total that ends with a task is stored as one billing task, charging nothing.
TEST_F(SseRelayTest, ScriptSeesEachEventAndTheRunningTotal) {
  auto ast = fc::engine().compile(
      "fn main(p, m, b, f, t, u) {\n"
      "  if b == \"one\\ntwo\" { return `{\"usage\":{\"input\":3,\"output\":4}}`; }\n"
      "  if b == \"last\" && u.contains(\"\\\"output\\\":4\") {\n"
      "    return `{\"task\":{\"path\":\"/${f}${t}/${b}\",\"interval\":9}}`;\n"
      "  }\n"
      "  ()\n"
      "}");
  ASSERT_TRUE(ast.has_value());
  upstream_.respond(
      Reply::chunked(200, {"data: one\r\ndata: two\r\n\r\n", "data: last\n\n"}, kEventStream));
  Stream sc = charge();
  sc.executor = FeeExecutor{*ast};
  OutgoingResponse response = relay(std::move(sc), open());
  EXPECT_EQ(pull_all(response), "data: one\ndata: two\n\ndata: last\n\n");

  const std::vector<json> tasks = wait_for_tasks(1);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].at("path"), "/sse/v1/chat/completions/last");
  EXPECT_EQ(tasks[0].at("interval_secs"), 9);
  EXPECT_TRUE(fees().keys.empty());
}

// The base script's job id becomes one stored task with the request's keys and credentials
// (stored protected); nothing is charged now.
TEST_F(SseRelayTest, TotalHoldingATaskStoresOneBillingTask) {
  fee_test::LogCapture log;
  upstream_.respond(Reply::chunked(
      200,
      {"event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_7\"}}\n\n",
       "data: {\"type\":\"response.in_progress\"}\n\ndata: [DONE]\n\n"},
      kEventStream));
  OutgoingResponse response = relay(charge(), open());
  EXPECT_EQ(count(pull_all(response), "data: "), 3u);

  const std::vector<json> tasks = wait_for_tasks(1);
  ASSERT_EQ(tasks.size(), 1u);
  const json& t = tasks[0];
  EXPECT_EQ(t.at("path"), "/v1/chat/completions/resp_7");
  EXPECT_EQ(t.at("method"), "get");
  EXPECT_EQ(t.at("interval_secs"), 3);
  EXPECT_EQ(t.at("ai_key_id"), 11);
  EXPECT_EQ(t.at("engine_id"), 22);
  EXPECT_EQ(t.at("provider_id"), 33);
  EXPECT_EQ(t.at("model_id"), 44);
  EXPECT_EQ(t.at("category"), "chat");
  EXPECT_EQ(t.at("is_unified_billing"), 0);
  EXPECT_EQ(t.at("model_code"), "m-chat");
  EXPECT_EQ(t.at("extra"), (json{{"region", "eu"}}));
  EXPECT_NE(t.at("decrypted_secret"), kSecret);
  EXPECT_NE(t.at("api_key"), kKey);
  EXPECT_TRUE(fees().keys.empty());
  EXPECT_THAT(log.text(), HasSubstr("debug movra_hub_core::server::routes::gate::utils "
                                    "build_sse_response: fee enabled for model=m-chat"));
  expect_no_secrets(log.text());
  settle();
}

// Completion counts add up over the events; the other counts are the last event's.
TEST_F(SseRelayTest, UsageInSeveralEventsIsMergedAndChargedOnce) {
  fee_test::LogCapture log;
  upstream_.respond(Reply::chunked(
      200,
      {usage_event(10, 1), usage_event(11, 2),
       "data: {\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":3,\"total_tokens\":99}}\n\ndata: [DONE]\n\n"},
      kEventStream));
  OutgoingResponse response = relay(charge(), open());
  pull_all(response);
  EXPECT_EQ(wait_for_charge(), dec("18"));  // 12 * 0.5 + (1 + 2 + 3) * 2
  const AccountFee f = fees();
  EXPECT_EQ(f.self_token, dec("18"));
  EXPECT_EQ(f.engines.at(22), dec("18"));
  EXPECT_EQ(f.unify_token, dec("0"));
  EXPECT_EQ(count(log.text(), "SSE fee calculated: "), 1u);
  EXPECT_THAT(log.text(),
              HasSubstr("SSE fee calculated: token=18.0 unified=false ai_key=11 engine=22"));
  EXPECT_THAT(log.text(), HasSubstr("stream_upstream: 4 events total, stream ended"));
  expect_no_secrets(log.text());
}

// Any status is passed on with exactly the two headers; an error stream is charged like any.
TEST_F(SseRelayTest, ErrorStatusStreamKeepsItsStatusAndGetsTwoHeaders) {
  upstream_.respond(
      Reply::chunked(500, {"event: error\ndata: {\"error\":\"busy\"}\n\n", usage_event(4, 0)},
                     {{"Content-Type", "text/event-stream; charset=utf-8"},
                      {"X-Request-Id", "r-1"},
                      {"Set-Cookie", "s=1"}}));
  OutgoingResponse response = relay(charge(), open());
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.headers,
            (http::Headers{{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}}));
  EXPECT_TRUE(response.body.empty());
  EXPECT_EQ(pull_all(response), "event: error\ndata: {\"error\":\"busy\"}\n\n" + usage_event(4, 0));
  EXPECT_EQ(wait_for_charge(), dec("2"));
}

// Served by the listener: thousands of events reach the client in full and in order, far more
// than either queue holds, and the usage of the last one is charged once.
TEST_F(SseRelayTest, BurstOfTwoThousandEventsIsRelayedInFullAndChargedOnce) {
  std::vector<std::string> pieces;
  std::string expected;
  for (int block = 0; block < 20; ++block) {
    std::string piece;
    for (int i = block * 100; i < block * 100 + 100; ++i) {
      piece += "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::to_string(i) + "\"}}]}\n\n";
    }
    expected += piece;
    pieces.push_back(std::move(piece));
  }
  pieces.push_back(usage_event(7, 3) + "data: [DONE]\n\n");
  expected += usage_event(7, 3) + "data: [DONE]\n\n";
  std::size_t total = 0;
  for (const auto& p : pieces) total += p.size();
  upstream_.respond(Reply::chunked(200, pieces, kEventStream));

  const std::shared_ptr<HttpServer> server = serve(charge());
  ASSERT_TRUE(server);
  movra_test::RawClient client(server->local_port());
  client.send("GET /v1/chat/completions HTTP/1.1\r\nHost: h\r\n\r\n");
  // Let the upstream finish before the client reads a byte.
  ASSERT_TRUE(upstream_.wait_until([&] { return upstream_.body_bytes_sent() == total; }, 30s));
  const std::string got = client.read_until("\r\n0\r\n\r\n");
  const std::size_t head_end = got.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_THAT(got.substr(0, head_end), HasSubstr("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(got.substr(0, head_end), HasSubstr("Content-Type: text/event-stream\r\n"));
  EXPECT_THAT(got.substr(0, head_end), HasSubstr("Cache-Control: no-cache\r\n"));
  EXPECT_EQ(dechunk(std::string_view(got).substr(head_end + 4)), expected);
  EXPECT_EQ(wait_for_charge(), dec("9.5"));  // 7 * 0.5 + 3 * 2
  EXPECT_EQ(fees().self_token, dec("9.5"));
}

// A client that connects and never reads: the reader does not wait for it, so the upstream is
// read to its end (a real upstream would give up on writes blocked for long) and every event is
// charged; the client, more than 16 MiB behind, is cut off: its answer ends without the last
// chunk.
TEST_F(SseRelayTest, AClientThatNeverReadsIsCutOffAndTheWholeStreamIsCharged) {
  fee_test::LogCapture log;
  const std::string pad(8000, 'p');
  constexpr int kEvents = 6000;  // about 48 MB, three times the client's bound
  std::vector<std::string> pieces;
  std::size_t total = 0;
  for (int i = 0; i < kEvents; ++i) {
    pieces.push_back("data: {\"pad\":\"" + pad +
                     "\",\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1}}\n\n");
    total += pieces.back().size();
  }
  upstream_.respond(Reply::chunked(200, std::move(pieces), kEventStream));

  const std::shared_ptr<HttpServer> server = serve(charge());
  ASSERT_TRUE(server);
  movra_test::RawClient client(server->local_port());
  client.send("GET /v1/chat/completions HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(upstream_.wait_until([&] { return upstream_.body_bytes_sent() == total; }, 120s))
      << "the upstream was held back at " << upstream_.body_bytes_sent() << " of " << total;
  EXPECT_EQ(wait_for_charge(), dec("12000.5"));  // 1 * 0.5 + 6000 * 2
  settle();
  EXPECT_THAT(log.text(), HasSubstr("its answer is cut off"));

  const std::string got = client.read_to_close();
  EXPECT_THAT(got.substr(0, 40), HasSubstr("HTTP/1.1 200 OK"));
  EXPECT_LT(got.size(), total) << "the client got only what was sent before the cut";
  EXPECT_FALSE(got.ends_with("\r\n0\r\n\r\n")) << "a cut answer does not look complete";
}

// An event that grows past 16 MiB without its blank line ends the stream as a read error does:
// the events before it are relayed and charged, the upstream is dropped, memory stays bounded.
TEST_F(SseRelayTest, AnEndlessEventEndsTheStreamAndChargesWhatCameBefore) {
  fee_test::LogCapture log;
  std::vector<std::string> pieces = {usage_event(2, 1), usage_event(2, 1), "data: "};
  const std::string mib(std::size_t{1} << 20, 'x');
  for (int i = 0; i < 40; ++i) pieces.push_back(mib);
  std::size_t total = 0;
  for (const auto& p : pieces) total += p.size();
  upstream_.respond(Reply::chunked(200, std::move(pieces), kEventStream));

  OutgoingResponse response = relay(charge(), open());
  EXPECT_EQ(pull_all(response), usage_event(2, 1) + usage_event(2, 1));
  EXPECT_FALSE(response.stream->cut_short()) << "the client's answer ends normally";
  EXPECT_EQ(wait_for_charge(), dec("5"));  // 2 * 0.5 + (1 + 1) * 2
  EXPECT_TRUE(
      upstream_.wait_until([&] { return upstream_.connections_closed_by_peer() == 1; }, 60s));
  EXPECT_LT(upstream_.body_bytes_sent(), std::size_t{32} << 20) << "of " << total;
  settle();
  EXPECT_THAT(log.text(), HasSubstr("an event of more than 16777216 bytes ends the stream"));
}

// A partner-billed provider: the job header wins and is stored at once, the fee header is
// charged at once, and no fee task reads the events.
TEST_F(SseRelayTest, PartnerHeadersChargeOrStoreAtOnceWithoutAFeeTask) {
  struct Case {
    const char* name;
    movra_test::HeaderList headers;
    bool stores_task;
    const char* fee;  // charged at once, partner kind
  } cases[] = {
      {"task and fee",
       {{"x-movra-task-path", "/jobs/9"},
        {"x-movra-task-method", "post"},
        {"x-movra-task-interval", "5"},
        {"x-movra-usage-fee", "1.5"}},
       true,
       "0"},
      {"fee", {{"x-movra-usage-fee", "0.75"}}, false, "0.75"},
      {"unreadable fee", {{"x-movra-usage-fee", "0.7.5"}}, false, "0"},
  };
  std::uint64_t key = 200;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fee_test::LogCapture log;
    c.headers.emplace_back("Content-Type", "text/event-stream");
    upstream_.respond(Reply::chunked(200, {usage_event(10, 10)}, c.headers));
    Stream sc = charge();
    sc.ai_key_id = ++key;
    sc.is_unified_billing = 2;
    OutgoingResponse response = relay(std::move(sc), open());
    const AccountFee at_once = fees();
    EXPECT_EQ(at_once.keys.contains(key) ? at_once.keys.at(key).unify_token : Decimal{},
              dec(c.fee));
    EXPECT_EQ(pull_all(response), usage_event(10, 10));
    if (c.stores_task) {
      const std::vector<json> tasks = wait_for_tasks(1);
      ASSERT_EQ(tasks.size(), 1u);
      EXPECT_EQ(tasks[0].at("path"), "/jobs/9");
      EXPECT_EQ(tasks[0].at("method"), "post");
      EXPECT_EQ(tasks[0].at("interval_secs"), 5);
      EXPECT_EQ(tasks[0].at("is_unified_billing"), 2);
      EXPECT_EQ(tasks[0].at("ai_key_id"), key);
      EXPECT_EQ(tasks[0].at("model_id"), 44);
    }
    const AccountFee after = fees();
    EXPECT_EQ(after.keys.contains(key) ? after.keys.at(key).self_token : Decimal{}, dec("0"));
    EXPECT_EQ(after.keys.contains(key) ? after.keys.at(key).unify_token : Decimal{}, dec(c.fee));
    EXPECT_THAT(log.text(), Not(HasSubstr("fee enabled")));
    EXPECT_THAT(log.text(), HasSubstr("build_sse_response: pass-through for model=m-chat"));
    if (dec(c.fee) != dec("0")) {
      EXPECT_THAT(log.text(), HasSubstr(std::string("SSE partner fee received from header: fee=") +
                                        c.fee + " ai_key=" + std::to_string(key) + " engine=22"));
    }
    expect_no_secrets(log.text());
  }
}

// A request that is not model-bearing: relayed, no script run, nothing charged.
TEST_F(SseRelayTest, WithoutExecutorTheStreamIsOnlyRelayed) {
  fee_test::LogCapture log;
  upstream_.respond(Reply::chunked(200, {usage_event(10, 10), "data: [DONE]\n\n"}, kEventStream));
  Stream sc = charge();
  sc.executor.reset();
  OutgoingResponse response = relay(std::move(sc), open());
  EXPECT_EQ(pull_all(response), usage_event(10, 10) + "data: [DONE]\n\n");
  EXPECT_THAT(log.text(), Not(HasSubstr("fee enabled")));
  EXPECT_THAT(log.text(), HasSubstr("build_sse_response: pass-through for model=m-chat"));
  EXPECT_THAT(log.text(), HasSubstr("stream_upstream: 2 events total, stream ended"));
  EXPECT_TRUE(fees().keys.empty());
}

// A store that cannot be written: both kinds of task are logged as warnings, without secrets.
TEST_F(SseRelayTest, EnqueueFailuresAreLoggedWithoutSecrets) {
  fee_test::LogCapture log;
  auto down = std::make_shared<kel_kvdb::KvClient>(pool_.executor(), "127.0.0.1:1", std::nullopt);
  const ProxyState broken = state_over(std::make_shared<const kel_kvdb::KvStore>(down));

  upstream_.respond(Reply::chunked(200, {"data: x\n\n"}, {{"x-movra-task-path", "/jobs/1"}}));
  Stream partner = charge();
  partner.state = broken;
  partner.is_unified_billing = 2;
  OutgoingResponse first = relay(std::move(partner), open());
  pull_all(first);

  upstream_.respond(Reply::chunked(
      200, {"data: {\"type\":\"response.created\",\"response\":{\"id\":\"r9\"}}\n\n"},
      kEventStream));
  Stream own = charge();
  own.state = broken;
  OutgoingResponse second = relay(std::move(own), open());
  pull_all(second);

  EXPECT_TRUE(upstream_.wait_until(
      [&] {
        const std::string text = log.text();
        return text.find("Failed to enqueue partner billing task from SSE: ") !=
                   std::string::npos &&
               text.find("Failed to enqueue async billing task from SSE: ") != std::string::npos;
      },
      30s))
      << log.text();
  EXPECT_THAT(
      log.text(),
      HasSubstr("warning movra_hub_core::server::routes::gate::utils Failed to enqueue partner "
                "billing task from SSE: Failed to save task "));
  EXPECT_THAT(
      log.text(),
      HasSubstr("warning movra_hub_core::server::routes::gate::utils Failed to enqueue async "
                "billing task from SSE: Failed to save task "));
  expect_no_secrets(log.text());
}

// The client leaves after the first event of a charged stream: the listener drops the body,
// the upstream is still read to its end and every event is charged.
TEST_F(SseRelayTest, ClientLeavingMidStreamStillChargesTheWholeStream) {
  fee_test::LogCapture log;
  std::vector<std::string> pieces(40, usage_event(1, 1));
  upstream_.respond(Reply::trickle(200, pieces, 15ms, kEventStream));
  const std::size_t total = 40 * pieces[0].size();

  const std::shared_ptr<HttpServer> server = serve(charge());
  ASSERT_TRUE(server);
  {
    movra_test::RawClient client(server->local_port());
    client.send("GET /v1/chat/completions HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_THAT(client.read_until("data: "), HasSubstr("HTTP/1.1 200 OK"));
    // A stream being charged counts as background work that a stopping service waits for.
    EXPECT_GT(state_->background->running(), 0u);
  }
  EXPECT_TRUE(upstream_.wait_until([&] { return server->open_connections() == 0; }, 30s));

  EXPECT_EQ(wait_for_charge(), dec("80.5"));  // 1 * 0.5 + 40 * 2
  EXPECT_TRUE(movra_test::run(pool_.executor(), state_->background->wait_idle(30s)));
  EXPECT_EQ(upstream_.body_bytes_sent(), total);
  EXPECT_EQ(upstream_.connections_closed_by_peer(), 0u);
  EXPECT_THAT(log.text(), HasSubstr("stream_upstream: 40 events total, stream ended"));
}

// Without a fee task, a client that left stops the reader at its next event and the upstream
// transfer is dropped.
TEST_F(SseRelayTest, ClientLeavingWithoutFeeTaskDropsTheUpstream) {
  fee_test::LogCapture log;
  std::vector<std::string> pieces(50, "data: {\"choices\":[]}\n\n");
  upstream_.respond(Reply::trickle(200, pieces, 100ms, kEventStream));
  Stream sc = charge();
  sc.executor.reset();
  OutgoingResponse response = relay(std::move(sc), open());
  EXPECT_EQ(movra_test::run(pool_.executor(), response.stream->next()),
            "data: {\"choices\":[]}\n\n");
  response.stream.reset();

  EXPECT_TRUE(
      upstream_.wait_until([&] { return upstream_.connections_closed_by_peer() == 1; }, 30s));
  EXPECT_LT(upstream_.body_bytes_sent(), 50 * pieces[0].size());
  EXPECT_THAT(log.text(), HasSubstr("events sent, receiver gone"));
  EXPECT_THAT(log.text(), Not(HasSubstr("stream ended")));
}

}  // namespace
}  // namespace movra_hub_core::server::routes::gate::utils
