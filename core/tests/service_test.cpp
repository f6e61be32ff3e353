// The service host end to end on loopback: construction and its store fallback, start with its
// listeners, the background loops, and the graceful stop, against the fake platform and a
// scripted upstream.
#include "movra_hub_core/server/serve.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <boost/asio/detached.hpp>
#include <fstream>
#include <kel_utils/io_pool.hpp>
#include <thread>

#include "fee_test_support.hpp"
#include "movra_test/fake_platform.hpp"
#include "movra_test/raw_client.hpp"
#include "movra_test/run.hpp"
#include "movra_test/scripted_server.hpp"
#include "movra_test/temp_dir.hpp"
#include "service_test_support.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace platform_api = movra_test::platform;
using movra_hub_core::Decimal;
using movra_hub_core::Result;
using movra_hub_core::entity::Config;
using movra_hub_core::server::Service;
using movra_hub_core::server::ServiceOptions;
using movra_hub_core::server::mgmt::MgmtApiState;
using movra_hub_core::server::routes::gate::BillingTask;
using movra_hub_core::server::routes::gate::output::FeeTask;
using movra_test::connects;
using movra_test::Reply;
using nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr std::string_view kUsageAnswer =
    R"({"id":"c1","object":"chat.completion","choices":[],"usage":{"prompt_tokens":19,"completion_tokens":10,"total_tokens":29}})";
constexpr std::string_view kChatBody =
    R"({"model":"m-a","messages":[{"role":"user","content":"hi"}]})";

// Holds a loopback port as a listener until destroyed.
struct HeldPort {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string chat_request(std::string_view path, std::string_view body = kChatBody) {
  return movra_test::bearer_post(path, movra_test::fixture::kRealKey11, body);
}

// An event stream of a completion in pieces `gap` apart; its last event reports 7 + 4 tokens.
Reply trickled_stream(std::chrono::milliseconds gap) {
  std::vector<std::string> pieces;
  for (const char* word : {"Hel", "lo", " wor", "ld"}) {
    pieces.push_back(R"(data: {"id":"c1","choices":[{"index":0,"delta":{"content":")" +
                     std::string(word) + R"("}}]})" + "\n\n");
  }
  pieces.push_back(
      R"(data: {"id":"c1","choices":[],"usage":{"prompt_tokens":7,"completion_tokens":4}})"
      "\n\n");
  pieces.push_back("data: [DONE]\n\n");
  return Reply::trickle(200, std::move(pieces), gap, {{"Content-Type", "text/event-stream"}});
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_.set_json(platform_api::kCatalog, service_test::catalog_at(upstream_.url("")).dump());
    platform_.set_json(platform_api::kAccountCatalog, movra_test::fixture::read("account.json"));
    platform_.set_json(platform_api::kUsage, R"({"data":{}})");
    options_.second = 100ms;
    options_.stop_grace = 3s;
    options_.poll_timeout = 1s;
    options_.report_timeout = 1s;
    options_.store_wait = 3s;
    options_.pass_phrase = std::string(movra_test::fixture::kPassPhrase);
  }

  Config config() const {
    Config c = Config::default_config();
    c.api_url = platform_.base_url();
    c.auth_token = std::string(platform_api::kSessionToken);
    c.proxy_addr = "127.0.0.1:" + std::to_string(proxy_port_);
    c.mgmt_addr = "127.0.0.1:" + std::to_string(mgmt_port_);
    c.kv_db_path = (dir_.path() / "kvdb").string();
    c.refresh_interval_secs = 0;
    c.cache_scan_interval = 0;
    c.task_scan_interval_ms = 50;
    return c;
  }

  Service create(const Config& c) {
    Result<Service> service = Service::create(c, pool_.executor(), options_);
    EXPECT_TRUE(service.has_value()) << service.error();
    return std::move(service.value());
  }
  Result<MgmtApiState> start(Service service) {
    return movra_test::run(pool_.executor(), Service::start(std::move(service)));
  }
  MgmtApiState start_ok(const Config& c) {
    Result<MgmtApiState> state = start(create(c));
    EXPECT_TRUE(state.has_value()) << state.error();
    return std::move(state.value());
  }
  // What the desktop shell's stop does: its own report, the signal, the wait.
  void stop(const MgmtApiState& state) {
    movra_test::run(pool_.executor(), state.sync_fee(true));
    state.shutdown("GUI stop");
    EXPECT_TRUE(movra_test::run(pool_.executor(), state.wait_stopped(20s)));
  }
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds bound = 10s) {
    return upstream_.wait_until(done, bound);
  }
  bool catalog_loaded(const MgmtApiState& state) { return state.status().provider_count == 3; }
  // Stores a partner job of `path`, polled every second, due at once.
  bool enqueue_due(const MgmtApiState& state, std::string path) {
    FeeTask job;
    job.path = std::move(path);
    job.interval = 1;
    BillingTask task = BillingTask::create(14, 51, 5, 500000001, "chat", 2, "u-chat", "secret-51",
                                           std::nullopt, std::nullopt, job);
    task.next_run_at = service_test::now_seconds();
    return movra_test::run(pool_.executor(), state.proxy.task_queue->enqueue(task)).has_value();
  }

  Decimal reported(std::string_view member) const {
    Decimal sum;
    for (const auto& r : platform_.requests_to(platform_api::kUsage)) {
      sum =
          sum.checked_add(Decimal::parse(json::parse(r.body).at(member).get<std::string>()).value())
              .value();
    }
    return sum;
  }

  fee_test::LogCapture log_;  // first: background threads log until the pool below is gone
  movra_test::TempDir dir_;
  movra_test::ScriptedServer upstream_;
  movra_test::FakePlatform platform_;
  std::uint16_t proxy_port_ = movra_test::free_port();
  std::uint16_t mgmt_port_ = movra_test::free_port();
  ServiceOptions options_;
  kel_utils::IoPool pool_{4};
};

// A request in flight when the stop begins completes and is charged; new connections are
// refused; the final report carries what came after the caller's own report.
TEST_F(ServiceTest, ServesThenStopsGracefully) {
  upstream_.set_handler([](const movra_test::RecordedRequest& r) {
    if (r.target.ends_with("/stream")) return trickled_stream(250ms);
    Reply reply =
        Reply::text(200, std::string(kUsageAnswer), {{"Content-Type", "application/json"}});
    if (r.target.ends_with("/slow")) reply.delay = 1500ms;
    return reply;
  });
  const MgmtApiState state = start_ok(config());
  EXPECT_NE(
      log_.text().find("info movra_hub_core::server::serve Proxy server listening on 127.0.0.1:" +
                       std::to_string(proxy_port_)),
      std::string::npos)
      << log_.text();
  EXPECT_NE(log_.text().find("Management API listening on 127.0.0.1:" + std::to_string(mgmt_port_)),
            std::string::npos);
  ASSERT_TRUE(wait_for([&] { return catalog_loaded(state); }));
  EXPECT_NE(log_.text().find("info movra_hub_core::server::serve Initial cache fetch complete"),
            std::string::npos);

  const std::string first =
      movra_test::round_trip(proxy_port_, chat_request("/v1/chat/completions"));
  EXPECT_THAT(first, ::testing::StartsWith("HTTP/1.1 200 OK"));
  EXPECT_EQ(state.status().self_fee.to_string(), "0.000118");
  EXPECT_EQ(state.status().request_count, 1u);

  // A plain request and a stream still running when the stop begins.
  std::string slow, stream;
  std::thread client([&] {
    slow = movra_test::round_trip(proxy_port_, chat_request("/v1/chat/completions/slow"));
  });
  std::thread streaming([&] {
    stream = movra_test::round_trip(proxy_port_,
                                    chat_request("/v1/chat/completions/stream",
                                                 R"({"model":"m-a","stream":true,"messages":[]})"));
  });
  ASSERT_TRUE(upstream_.wait_for_requests(3, 10s));
  movra_test::run(pool_.executor(), state.sync_fee(true));  // the shell's own report
  EXPECT_EQ(reported("self_token").to_string(), "0.000118");
  state.shutdown("GUI stop");
  EXPECT_TRUE(wait_for([&] { return !connects(proxy_port_); }, 2s))
      << "new connections are refused";
  client.join();
  streaming.join();
  EXPECT_THAT(slow, ::testing::StartsWith("HTTP/1.1 200 OK"));
  EXPECT_THAT(slow, HasSubstr("\"total_tokens\":29"));
  EXPECT_THAT(stream, ::testing::StartsWith("HTTP/1.1 200 OK"));
  EXPECT_THAT(stream, HasSubstr("data: [DONE]"));
  ASSERT_TRUE(movra_test::run(pool_.executor(), state.wait_stopped(20s)));
  EXPECT_FALSE(connects(mgmt_port_));
  // The charges of the slow request (0.000118) and of the stream (0.000046) went out with the
  // service's final report; the stop did not have to leave anything behind.
  EXPECT_EQ(reported("self_token").to_string(), "0.000282");
  EXPECT_EQ(log_.text().find("still running after"), std::string::npos) << log_.text();
  EXPECT_NE(log_.text().find("info movra_hub_core::server::serve Service stopped"),
            std::string::npos);
  // A second signal after the stop answers as the first.
  EXPECT_EQ(state.shutdown(std::nullopt).message, "Shutdown signal None sent");
}

// The account's secrets are decrypted with the phrase the service was built with, whatever the
// build's own: under another phrase the key stays unknown and the request is refused.
TEST_F(ServiceTest, SecretsDecryptWithThePhraseOfTheConstruction) {
  upstream_.respond(
      Reply::text(200, std::string(kUsageAnswer), {{"Content-Type", "application/json"}}));
  options_.pass_phrase = "not the phrase the platform encrypted with";
  const MgmtApiState state = start_ok(config());
  ASSERT_TRUE(wait_for([&] { return catalog_loaded(state); }));
  const std::string answer =
      movra_test::round_trip(proxy_port_, chat_request("/v1/chat/completions"));
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 401 "));
  EXPECT_TRUE(upstream_.requests().empty());
  stop(state);
}

// A stop before a stored task is due, then a new start in the same process: the same store is
// reopened, the task recovered and charged once, by one scanner.
TEST_F(ServiceTest, RestartReopensTheStoreAndPollsOnce) {
  upstream_.set_handler([](const movra_test::RecordedRequest&) {
    return Reply::text(200, "", {{"x-movra-usage-fee", "0.5"}});
  });
  Service first = create(config());
  EXPECT_EQ(first.store_path(), dir_.path() / "kvdb");
  std::optional<MgmtApiState> state = start(std::move(first)).value();
  FeeTask job;
  job.path = "/jobs/1";
  job.interval = 2;
  const BillingTask task = BillingTask::create(14, 51, 5, 500000001, "chat", 2, "u-chat",
                                               "secret-51", std::nullopt, std::nullopt, job);
  ASSERT_TRUE(
      movra_test::run(pool_.executor(), state->proxy.task_queue->enqueue(task)).has_value());
  stop(*state);
  state.reset();
  EXPECT_EQ(upstream_.request_count(), 0u);

  Service again = create(config());
  EXPECT_EQ(again.store_path(), dir_.path() / "kvdb") << "the same store, not a temporary one";
  state = start(std::move(again)).value();
  EXPECT_NE(
      log_.text().find("Recovery completed: 1 active tasks re-scheduled, 0 expired tasks purged"),
      std::string::npos);
  ASSERT_TRUE(wait_for([&] { return state->status().partner_fee.to_string() == "0.5"; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(upstream_.request_count(), 1u);
  stop(*state);
  EXPECT_EQ(reported("unify_token").to_string(), "0.5");
  EXPECT_EQ(count(log_.text(), "Scanner loop started"), 2u);
}

// A poll still running when the stop's wait for polls ends is abandoned: its late answer charges
// nothing after the final report, its task stays stored, and the next start polls and charges it,
// so the fee is reported exactly once.
TEST_F(ServiceTest, PollSlowerThanTheStopIsChargedOnceAfterARestart) {
  options_.stop_grace = 300ms;
  options_.poll_timeout = 5s;
  std::atomic<int> polls{0};
  upstream_.set_handler([&](const movra_test::RecordedRequest&) {
    Reply r = Reply::text(200, "", {{"x-movra-usage-fee", "0.5"}});
    if (++polls == 1) r.delay = 3000ms;  // answers well after the stop's wait
    return r;
  });
  std::optional<MgmtApiState> state = start_ok(config());
  ASSERT_TRUE(wait_for([&] { return catalog_loaded(*state); }));
  ASSERT_TRUE(enqueue_due(*state, "/jobs/slow"));
  ASSERT_TRUE(upstream_.wait_for_requests(1, 10s));
  state->shutdown("test stop");
  EXPECT_TRUE(movra_test::run(pool_.executor(), state->wait_stopped(20s)));
  // The late answer arrives; nothing may be charged by it.
  std::this_thread::sleep_for(3500ms);
  {
    std::lock_guard lock(state->proxy.account_fee->mutex);
    EXPECT_TRUE(state->proxy.account_fee->value.unify_token.is_zero())
        << state->proxy.account_fee->value.unify_token.to_string();
  }
  EXPECT_EQ(reported("unify_token").to_string(), "0");
  state.reset();

  state = start_ok(config());
  EXPECT_NE(log_.text().find("Recovery completed: 1 active tasks re-scheduled"), std::string::npos)
      << log_.text();
  ASSERT_TRUE(wait_for([&] { return state->status().partner_fee.to_string() == "0.5"; }));
  stop(*state);
  EXPECT_EQ(reported("unify_token").to_string(), "0.5");
  EXPECT_EQ(polls.load(), 2);
}

// What the polls under way at a stop charge is reported as soon as they end, not after the open
// requests: a kill soon after the stop's signal loses it no longer.
TEST_F(ServiceTest, PollChargesAreReportedEarlyInTheStop) {
  options_.stop_grace = 5s;
  upstream_.set_handler([](const movra_test::RecordedRequest& r) {
    if (r.target.starts_with("/jobs/")) {
      Reply poll = Reply::text(200, "", {{"x-movra-usage-fee", "0.5"}});
      poll.delay = 300ms;
      return poll;
    }
    Reply answer =
        Reply::text(200, std::string(kUsageAnswer), {{"Content-Type", "application/json"}});
    answer.delay = 3000ms;  // an open request the stop's grace waits for
    return answer;
  });
  std::optional<MgmtApiState> state = start_ok(config());
  ASSERT_TRUE(wait_for([&] { return catalog_loaded(*state); }));
  std::string open_answer;
  std::thread client([&] {
    open_answer = movra_test::round_trip(proxy_port_, chat_request("/v1/chat/completions"));
  });
  ASSERT_TRUE(upstream_.wait_for_requests(1, 10s));
  ASSERT_TRUE(enqueue_due(*state, "/jobs/at-stop"));
  ASSERT_TRUE(upstream_.wait_for_requests(2, 10s));
  const auto began = std::chrono::steady_clock::now();
  state->shutdown("test stop");
  ASSERT_TRUE(wait_for([&] { return !platform_.requests_to(platform_api::kUsage).empty(); }, 5s));
  const auto reported_after = std::chrono::steady_clock::now() - began;
  EXPECT_LT(reported_after, 1500ms)
      << "the poll's fee was reported "
      << std::chrono::duration_cast<std::chrono::milliseconds>(reported_after).count()
      << " ms into the stop";
  EXPECT_EQ(reported("unify_token").to_string(), "0.5") << "the poll's fee alone, so far";
  client.join();
  EXPECT_THAT(open_answer, ::testing::StartsWith("HTTP/1.1 200"));
  EXPECT_TRUE(movra_test::run(pool_.executor(), state->wait_stopped(20s)));
  // The final report carries the open request's charge; the poll's is not reported twice.
  const auto reports = platform_.requests_to(platform_api::kUsage);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_NE(json::parse(reports[1].body).at("unify_token").get<std::string>(), "0.5");
  EXPECT_EQ(log_.text().find("Usage not reported"), std::string::npos) << log_.text();
}

// A platform that hangs on usage reports: the stop ends the report timer first (no catch-up
// ticks), sends one final report bounded by its deadline, and logs what it could not report.
TEST_F(ServiceTest, StopWithAHungPlatformIsBounded) {
  options_.report_timeout = 1s;
  options_.stop_deadline = 4s;
  upstream_.respond(
      Reply::text(200, std::string(kUsageAnswer), {{"Content-Type", "application/json"}}));
  Config c = config();
  c.cache_scan_interval = 1;  // one "second" of 100 ms
  c.sync_max_sec = 0;
  c.sync_max_used = Decimal::parse("0.000001").value();
  std::optional<MgmtApiState> state = start_ok(c);
  ASSERT_TRUE(wait_for([&] { return catalog_loaded(*state); }));
  platform_.set_reply(platform_api::kUsage, Reply::hang());
  ASSERT_THAT(movra_test::round_trip(proxy_port_, chat_request("/v1/chat/completions")),
              ::testing::StartsWith("HTTP/1.1 200"));
  // A timer report hangs; more ticks fall due behind it. (The catalog fetches count among the
  // platform's requests: wait for the report itself.)
  ASSERT_TRUE(wait_for([&] { return !platform_.requests_to(platform_api::kUsage).empty(); }));
  const auto reports_at_stop = platform_.requests_to(platform_api::kUsage).size();
  const auto began = std::chrono::steady_clock::now();
  state->shutdown("test stop");
  EXPECT_TRUE(wait_for([&] { return !connects(proxy_port_); }, 2s));
  EXPECT_TRUE(movra_test::run(pool_.executor(), state->wait_stopped(20s)));
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took, 5s) << "the stop took "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms";
  // The report in flight and at most the final one; no tick caught up.
  EXPECT_LE(platform_.requests_to(platform_api::kUsage).size(), reports_at_stop + 1);
  EXPECT_NE(log_.text().find("warning movra_hub_core::server::mgmt::state Usage not reported at "
                             "the stop: {\"date\":"),
            std::string::npos)
      << log_.text();
}

// The loops wait what is configured: a week is a week, not a day; only beyond a century is a wait
// held, so the clock cannot overflow.
TEST(LoopPeriod, FollowsTheConfiguredValue) {
  using movra_hub_core::server::serve::kLongestPeriod;
  using movra_hub_core::server::serve::loop_period;
  EXPECT_EQ(loop_period(604'800, 1s), std::chrono::milliseconds(604'800'000));
  EXPECT_EQ(loop_period(86'401, 1s), std::chrono::milliseconds(86'401'000));
  EXPECT_EQ(loop_period(10, 100ms), 1s);
  EXPECT_EQ(loop_period(UINT64_MAX, 1s), kLongestPeriod);
  EXPECT_EQ(loop_period(UINT64_MAX, 100ms), kLongestPeriod);
}

// A proxy port held for the whole start: two warnings two "seconds" apart, then the error; the
// management listener is never bound, and the failed start lets go of the store.
TEST_F(ServiceTest, ProxyPortHeld) {
  HeldPort held;
  proxy_port_ = held.port();
  const auto begin = std::chrono::steady_clock::now();
  const Result<MgmtApiState> state = start(create(config()));
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error(), "Address already in use");
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 4 * options_.second);
  const std::string text = log_.text();
  const std::string addr = "127.0.0.1:" + std::to_string(proxy_port_);
  EXPECT_NE(text.find("warning movra_hub_core::server::serve proxy address " + addr +
                      " is in use (attempt 1/3), retrying"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("proxy address " + addr + " is in use (attempt 2/3), retrying"),
            std::string::npos);
  EXPECT_EQ(text.find("(attempt 3/3)"), std::string::npos);
  EXPECT_FALSE(connects(mgmt_port_));
  EXPECT_EQ(create(config()).store_path(), dir_.path() / "kvdb");
}

TEST_F(ServiceTest, ProxyPortFreedDuringTheRetries) {
  auto held = std::make_unique<HeldPort>();
  proxy_port_ = held->port();
  options_.second = 300ms;
  std::thread release([&] {
    wait_for([&] { return log_.text().find("(attempt 1/3)") != std::string::npos; });
    held.reset();
  });
  const Result<MgmtApiState> state = start(create(config()));
  release.join();
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_TRUE(connects(proxy_port_));
  stop(*state);
}

// A management port in use: a free loopback port instead, visible in the live configuration and
// in the configuration echo.
TEST_F(ServiceTest, ManagementPortHeldFallsBack) {
  HeldPort held;
  mgmt_port_ = held.port();
  const MgmtApiState state = start_ok(config());
  std::string actual;
  {
    std::shared_lock lock(state.config->mutex);
    actual = state.config->value.mgmt_addr.value_or("");
  }
  ASSERT_THAT(actual, ::testing::StartsWith("127.0.0.1:"));
  EXPECT_NE(actual, "127.0.0.1:" + std::to_string(mgmt_port_));
  EXPECT_NE(log_.text().find("warning movra_hub_core::server::serve mgmt address 127.0.0.1:" +
                             std::to_string(mgmt_port_) + " is in use, falling back to " + actual),
            std::string::npos)
      << log_.text();
  EXPECT_NE(log_.text().find("Management API listening on " + actual), std::string::npos);
  const std::uint16_t port =
      static_cast<std::uint16_t>(std::stoi(actual.substr(actual.rfind(':') + 1)));
  const std::string echo = movra_test::round_trip(
      port,
      "POST /api/config/reload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(echo, HasSubstr("mgmt=" + actual + ", upstream=Some"));
  EXPECT_THAT(state.reload_config().message, HasSubstr("mgmt=" + actual));
  stop(state);
}

TEST_F(ServiceTest, AddressThatDoesNotParseFailsAtOnce) {
  Config c = config();
  c.proxy_addr = "not an address";
  options_.second = 2s;  // a retry would wait 4 s
  const auto begin = std::chrono::steady_clock::now();
  const Result<MgmtApiState> state = start(create(c));
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error(), "invalid socket address syntax");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, options_.second);
  EXPECT_EQ(log_.text().find("retrying"), std::string::npos);
}

// An unusable store folder: one warning, then a fresh folder of the temporary folder per service.
TEST_F(ServiceTest, StoreFallsBackToTheTemporaryFolder) {
  const fs::path file = dir_.path() / "not-a-folder";
  std::ofstream(file) << "x";
  Config c = config();
  c.kv_db_path = file.string();
  const Service one = create(c);
  const Service two = create(c);
  for (const Service* s : {&one, &two}) {
    EXPECT_EQ(s->store_path().parent_path(), fs::temp_directory_path());
    const std::string name = s->store_path().filename().string();
    EXPECT_TRUE(name.starts_with("movra-hub-kvdb-" + std::to_string(::getpid()) + "-")) << name;
    EXPECT_EQ(name.size(),
              std::string("movra-hub-kvdb-" + std::to_string(::getpid()) + "-").size() + 36)
        << name;
  }
  EXPECT_NE(one.store_path(), two.store_path());
  EXPECT_EQ(count(log_.text(), "warning movra_hub_core::server::serve Failed to open kel-kvdb at " +
                                   file.string() + ": "),
            2u)
      << log_.text();
  EXPECT_NE(log_.text().find(", falling back to temp dir " + one.store_path().string() +
                             ": billing tasks stored in this run do not survive it"),
            std::string::npos)
      << log_.text();

  // A store that an earlier service of this process keeps past the wait: the temporary folder.
  options_.store_wait = 200ms;
  const Service holder = create(config());
  const Service late = create(config());
  EXPECT_EQ(holder.store_path(), dir_.path() / "kvdb");
  EXPECT_NE(late.store_path(), dir_.path() / "kvdb");
}

// A temporary store's folder is removed when its service is gone; the store folder is kept.
TEST_F(ServiceTest, TheTemporaryStoreIsRemovedAtTheEnd) {
  const fs::path file = dir_.path() / "not-a-folder";
  std::ofstream(file) << "x";
  Config c = config();
  c.kv_db_path = file.string();
  fs::path temporary;
  {
    const Service fallback = create(c);
    temporary = fallback.store_path();
    EXPECT_TRUE(fs::is_directory(temporary));
    const Service kept = create(config());
  }
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_TRUE(fs::is_directory(dir_.path() / "kvdb"));
}

// A store folder another process holds (another gateway on it): this service does not start,
// instead of acknowledging tasks in a temporary store no later start reads, and the other's log
// is left where it is.
TEST_F(ServiceTest, AStoreHeldByAnotherProcessStopsTheStart) {
  const fs::path store = dir_.path() / "kvdb";
  { const Service first = create(config()); }  // made, then let go
  std::ofstream(store / "LOG", std::ios::trunc) << "the other gateway's log\n";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {  // only async-signal-safe calls from here
    const int fd = ::open((store / "LOCK").c_str(), O_RDWR);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const char ok = fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0 ? '1' : '0';
    [[maybe_unused]] const auto n = ::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');
  const Result<Service> second = Service::create(config(), pool_.executor(), options_);
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "the store folder " + store.string() +
                                " is in use by another process (pid " + std::to_string(other) +
                                ")");
  EXPECT_EQ(movra_test::read_file(store / "LOG"), "the other gateway's log\n");
  EXPECT_FALSE(fs::exists(store / "LOG.old"));
  EXPECT_EQ(log_.text().find("falling back to temp dir"), std::string::npos);
}

TEST_F(ServiceTest, NoStoreAtAllIsAnError) {
  const fs::path file = dir_.path() / "not-a-folder";
  std::ofstream(file) << "x";
  Config c = config();
  c.kv_db_path = file.string();
  struct TempDirSetting {
    const char* old = std::getenv("TMPDIR");
    std::string saved = old ? old : "";
    ~TempDirSetting() {
      if (old) {
        ::setenv("TMPDIR", saved.c_str(), 1);
      } else {
        ::unsetenv("TMPDIR");
      }
    }
  } restore;
  for (const fs::path& temp : {file, dir_.path() / "missing" / "tmp"}) {
    SCOPED_TRACE(temp.string());
    ::setenv("TMPDIR", temp.c_str(), 1);  // no usable temporary folder either
    const Result<Service> service = Service::create(c, pool_.executor(), options_);
    ASSERT_FALSE(service.has_value());
    EXPECT_THAT(service.error(), ::testing::StartsWith("failed to open fallback temp kel-kvdb: "));
  }
}

// Without a session the first fetch tries five times, 2, 4, 6 and 8 seconds apart; a sign-in
// meanwhile is used by the next attempt.
TEST_F(ServiceTest, InitialFetchRetries) {
  using movra_hub_core::server::serve::initial_catalog_fetch;
  using movra_hub_core::server::serve::LoopContext;
  Config c = config();
  c.auth_token.reset();
  MgmtApiState state =
      service_test::make_mgmt_state(pool_.executor(), dir_.path() / "loops", c, 1s);
  LoopContext context;
  context.second = 20ms;
  const auto begin = std::chrono::steady_clock::now();
  movra_test::run(pool_.executor(), initial_catalog_fetch(state.proxy, state.config, context));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 20 * context.second);
  const std::string text = log_.text();
  for (int attempt = 1; attempt <= 4; ++attempt) {
    EXPECT_NE(
        text.find("warning movra_hub_core::server::serve Initial cache fetch failed (attempt " +
                  std::to_string(attempt) +
                  "/5): Not signed in. Run: movra-hub-cli sign-in; retrying in " +
                  std::to_string(2 * attempt) + "s"),
        std::string::npos)
        << text;
  }
  EXPECT_NE(
      text.find(
          "Initial cache fetch failed after 5 attempts: Not signed in. Run: movra-hub-cli sign-in"),
      std::string::npos);
  EXPECT_TRUE(platform_.requests().empty());

  // Signed in after the first failure: the second attempt succeeds.
  fee_test::LogCapture log;
  context.second = 200ms;
  std::thread sign_in([&] {
    wait_for([&] { return log.text().find("(attempt 1/5)") != std::string::npos; });
    std::unique_lock lock(state.config->mutex);
    state.config->value.auth_token = std::string(platform_api::kSessionToken);
  });
  movra_test::run(pool_.executor(), initial_catalog_fetch(state.proxy, state.config, context));
  sign_in.join();
  EXPECT_NE(log.text().find("info movra_hub_core::server::serve Initial cache fetch complete"),
            std::string::npos);
  EXPECT_EQ(log.text().find("(attempt 2/5)"), std::string::npos);
  EXPECT_EQ(state.status().provider_count, 3u);
}

// The refresh loop reads its interval before each wait; the report timer checks one period after
// the start, never at once; both end when their context stops.
TEST_F(ServiceTest, RefreshAndReportLoops) {
  using movra_hub_core::server::serve::fee_scan_loop;
  using movra_hub_core::server::serve::LoopContext;
  using movra_hub_core::server::serve::refresh_loop;
  Config c = config();
  c.auth_token.reset();
  c.refresh_interval_secs = 1;
  MgmtApiState state =
      service_test::make_mgmt_state(pool_.executor(), dir_.path() / "loops", c, 1s);
  LoopContext context;
  context.second = 100ms;
  std::atomic<bool> refresh_done{false}, report_done{false};
  auto watch = [](asio::awaitable<void> loop, std::atomic<bool>& done) -> asio::awaitable<void> {
    co_await std::move(loop);
    done = true;
  };
  state.proxy.add_fee(2, Decimal::parse("0.3").value(), 1, 2);
  {
    std::unique_lock lock(state.config->mutex);
    state.config->value.auth_token = std::string(platform_api::kSessionToken);
  }
  const auto begin = std::chrono::steady_clock::now();
  asio::co_spawn(pool_.executor(), watch(fee_scan_loop(state, 2, context), report_done),
                 asio::detached);
  ASSERT_TRUE(wait_for([&] { return !platform_.requests_to(platform_api::kUsage).empty(); }, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 190ms)
      << "the first check comes one period after the start";

  {
    std::unique_lock lock(state.config->mutex);
    state.config->value.auth_token.reset();
  }
  asio::co_spawn(pool_.executor(),
                 watch(refresh_loop(state.proxy, state.config, context), refresh_done),
                 asio::detached);
  ASSERT_TRUE(wait_for(
      [&] { return count(log_.text(), "Periodic refresh failed: Not signed in") >= 2; }, 5s));
  {
    std::unique_lock lock(state.config->mutex);
    state.config->value.auth_token = std::string(platform_api::kSessionToken);
  }
  ASSERT_TRUE(wait_for(
      [&] {
        return log_.text().find("info movra_hub_core::server::serve Caches refreshed") !=
               std::string::npos;
      },
      5s));
  EXPECT_EQ(state.status().provider_count, 3u);
  context.stop.request_stop();
  EXPECT_TRUE(wait_for([&] { return refresh_done && report_done; }, 2s));
}
}  // namespace
