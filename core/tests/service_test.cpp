// The service host end to end on loopback: construction and its store fallback, start with its
// listeners, the background loops, and the graceful stop, against the fake platform and a
// scripted upstream.
#include "movra_hub_core/server/serve.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <kel_utils/crypto.hpp>
#include <kel_utils/io_pool.hpp>
#include <thread>

#include "fee_test_support.hpp"
#include "movra_test/fake_platform.hpp"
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
using movra_test::Reply;
using ::testing::HasSubstr;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kUsageAnswer =
    R"({"id":"c1","object":"chat.completion","choices":[],"usage":{"prompt_tokens":19,"completion_tokens":10,"total_tokens":29}})";
constexpr std::string_view kChatBody = R"({"model":"m-a","messages":[{"role":"user","content":"hi"}]})";

// A loopback port nobody listens on right now.
std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Holds a loopback port as a listener until destroyed.
struct HeldPort {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

bool connects(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string chat_request(std::string_view path) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
         std::string(movra_test::fixture::kRealKey11) + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(kChatBody.size()) + "\r\nConnection: close\r\n\r\n" + std::string(kChatBody);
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
  Result<MgmtApiState> start(Service service) { return movra_test::run(pool_.executor(), Service::start(std::move(service))); }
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

  Decimal reported(std::string_view member) const {
    Decimal sum;
    for (const auto& r : platform_.requests_to(platform_api::kUsage)) {
      sum = sum.checked_add(Decimal::parse(json::parse(r.body).at(member).get<std::string>()).value()).value();
    }
    return sum;
  }

  bool has_fixture_secrets() const {
    return kel_utils::Crypto::default_pass_phrase() == movra_test::fixture::kPassPhrase;
  }

  fee_test::LogCapture log_;  // first: background threads log until the pool below is gone
  movra_test::TempDir dir_;
  movra_test::ScriptedServer upstream_;
  movra_test::FakePlatform platform_;
  std::uint16_t proxy_port_ = free_port();
  std::uint16_t mgmt_port_ = free_port();
  ServiceOptions options_;
  kel_utils::IoPool pool_{4};
};

// A request in flight when the stop begins completes and is charged; new connections are
// refused; the final report carries what came after the caller's own report.
TEST_F(ServiceTest, ServesThenStopsGracefully) {
  if (!has_fixture_secrets()) GTEST_SKIP() << "the fixture's secrets need the test builds' default pass phrase";
  upstream_.set_handler([](const movra_test::RecordedRequest& r) {
    Reply reply = Reply::text(200, std::string(kUsageAnswer), {{"Content-Type", "application/json"}});
    if (r.target.ends_with("/slow")) reply.delay = 1500ms;
    return reply;
  });
  const MgmtApiState state = start_ok(config());
  EXPECT_NE(log_.text().find("info movra_hub_core::server::serve Proxy server listening on 127.0.0.1:" +
                             std::to_string(proxy_port_)),
            std::string::npos)
      << log_.text();
  EXPECT_NE(log_.text().find("Management API listening on 127.0.0.1:" + std::to_string(mgmt_port_)), std::string::npos);
  ASSERT_TRUE(wait_for([&] { return catalog_loaded(state); }));
  EXPECT_NE(log_.text().find("info movra_hub_core::server::serve Initial cache fetch complete"), std::string::npos);

  const std::string first = service_test::exchange(proxy_port_, chat_request("/v1/chat/completions"));
  EXPECT_THAT(first, ::testing::StartsWith("HTTP/1.1 200 OK"));
  EXPECT_EQ(state.status().self_fee.to_string(), "0.000118");
  EXPECT_EQ(state.status().request_count, 1u);

  std::string slow;
  std::thread client([&] { slow = service_test::exchange(proxy_port_, chat_request("/v1/chat/completions/slow")); });
  ASSERT_TRUE(upstream_.wait_for_requests(2, 10s));
  movra_test::run(pool_.executor(), state.sync_fee(true));  // the shell's own report
  EXPECT_EQ(reported("self_token").to_string(), "0.000118");
  state.shutdown("GUI stop");
  EXPECT_TRUE(wait_for([&] { return !connects(proxy_port_); }, 2s)) << "new connections are refused";
  client.join();
  EXPECT_THAT(slow, ::testing::StartsWith("HTTP/1.1 200 OK"));
  EXPECT_THAT(slow, HasSubstr("\"total_tokens\":29"));
  ASSERT_TRUE(movra_test::run(pool_.executor(), state.wait_stopped(20s)));
  EXPECT_FALSE(connects(mgmt_port_));
  // The slow request's charge went out with the service's final report.
  EXPECT_EQ(reported("self_token").to_string(), "0.000236");
  EXPECT_NE(log_.text().find("info movra_hub_core::server::serve Service stopped"), std::string::npos);
  // A second signal after the stop answers as the first.
  EXPECT_EQ(state.shutdown(std::nullopt).message, "Shutdown signal None sent");
}

// A stop before a stored task is due, then a new start in the same process: the same store is
// reopened, the task recovered and charged once, by one scanner.
TEST_F(ServiceTest, RestartReopensTheStoreAndPollsOnce) {
  upstream_.set_handler([](const movra_test::RecordedRequest&) { return Reply::text(200, "", {{"x-movra-usage-fee", "0.5"}}); });
  Service first = create(config());
  EXPECT_EQ(first.store_path(), dir_.path() / "kvdb");
  std::optional<MgmtApiState> state = start(std::move(first)).value();
  FeeTask job;
  job.path = "/jobs/1";
  job.interval = 2;
  const BillingTask task = BillingTask::create(14, 51, 5, 500000001, "chat", 2, "u-chat", "secret-51", std::nullopt,
                                               std::nullopt, job);
  ASSERT_TRUE(movra_test::run(pool_.executor(), state->proxy.task_queue->enqueue(task)).has_value());
  stop(*state);
  state.reset();
  EXPECT_EQ(upstream_.request_count(), 0u);

  Service again = create(config());
  EXPECT_EQ(again.store_path(), dir_.path() / "kvdb") << "the same store, not a temporary one";
  state = start(std::move(again)).value();
  EXPECT_NE(log_.text().find("Recovery completed: 1 active tasks re-scheduled, 0 expired tasks purged"),
            std::string::npos);
  ASSERT_TRUE(wait_for([&] { return state->status().partner_fee.to_string() == "0.5"; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(upstream_.request_count(), 1u);
  stop(*state);
  EXPECT_EQ(reported("unify_token").to_string(), "0.5");
  EXPECT_EQ(count(log_.text(), "Scanner loop started"), 2u);
}
}  // namespace
