// movra-hub as a process on loopback, against the fake platform and a scripted upstream: it
// serves until SIGINT, SIGTERM or "/api/shutdown" and then exits 0 after a graceful stop; billing
// tasks stored before a SIGKILL are polled and charged once by the next start on the same folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "kel_utils/crypto.hpp"
#include "movra_hub_core/decimal.hpp"
#include "movra_test/child_process.hpp"
#include "movra_test/fake_platform.hpp"
#include "movra_test/platform_fixture.hpp"
#include "movra_test/raw_client.hpp"
#include "movra_test/scripted_server.hpp"
#include "movra_test/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace platform_api = movra_test::platform;
using movra_test::Reply;
using nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

using movra_test::read_file;

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    json catalog = json::parse(movra_test::fixture::read("catalog.json"));
    for (auto& p : catalog["providers"]) p["base_url"] = upstream_.url("");
    platform_.set_json(platform_api::kCatalog, catalog.dump());
    platform_.set_json(platform_api::kAccountCatalog, movra_test::fixture::read("account.json"));
    platform_.set_json(platform_api::kUsage, R"({"data":{}})");
    const json config = {{"api_url", platform_.base_url()},
                         {"auth_token", platform_api::kSessionToken},
                         {"proxy_addr", "127.0.0.1:" + std::to_string(proxy_port_)},
                         {"mgmt_addr", "127.0.0.1:" + std::to_string(mgmt_port_)},
                         {"kv_db_path", "./data/kvdb"},
                         {"refresh_interval_secs", 0},
                         {"cache_scan_interval", 0},
                         {"task_scan_interval_ms", 100}};
    std::ofstream(dir_.path() / "config.json") << config.dump();
  }

  fs::path log_path() const { return dir_.path() / "movra-hub.out"; }
  std::string log() const { return read_file(log_path()); }

  std::string mgmt(const std::string& method, const std::string& path,
                   const std::string& headers = "") {
    return movra_test::round_trip(mgmt_port_, method + " " + path +
                                                  " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                                                  "Content-Length: 0\r\nConnection: close\r\n\r\n");
  }

  // A chat completion of the partner model "u-chat" under key 14, through the proxy.
  std::string partner_completion() const {
    return movra_test::round_trip(
        proxy_port_,
        movra_test::bearer_post("/v1/chat/completions", movra_test::fixture::kRealKey14,
                                R"({"model":"u-chat"})"));
  }

  // Started and with its catalog loaded.
  std::unique_ptr<movra_test::ChildProcess> launch() {
    auto p = std::make_unique<movra_test::ChildProcess>(std::vector<std::string>{MOVRA_HUB_PROGRAM},
                                                        std::map<std::string, std::string>{},
                                                        dir_.path(), log_path());
    const bool ready = upstream_.wait_until(
        [&] {
          return mgmt("GET", "/api/status").find("\"provider_count\":3") != std::string::npos;
        },
        30s);
    EXPECT_TRUE(ready) << log();
    return p;
  }

  movra_hub_core::Decimal reported_unify() const {
    movra_hub_core::Decimal sum;
    for (const auto& r : platform_.requests_to(platform_api::kUsage)) {
      sum = sum.checked_add(movra_hub_core::Decimal::parse(
                                json::parse(r.body).at("unify_token").get<std::string>())
                                .value())
                .value();
    }
    return sum;
  }

  movra_test::TempDir dir_;
  movra_test::ScriptedServer upstream_;
  movra_test::FakePlatform platform_;
  std::uint16_t proxy_port_ = movra_test::free_port();
  std::uint16_t mgmt_port_ = movra_test::free_port();
};

// Each way of stopping ends in a graceful stop and exit code 0, with both ports free again.
TEST_F(ProgramTest, StopsGracefullyAndExitsZero) {
  for (const std::string how : {"SIGINT", "SIGTERM", "/api/shutdown"}) {
    SCOPED_TRACE(how);
    std::ofstream(log_path(), std::ios::trunc).close();
    auto program = launch();
    EXPECT_THAT(log(),
                HasSubstr("Proxy server listening on 127.0.0.1:" + std::to_string(proxy_port_)));
    EXPECT_THAT(log(),
                HasSubstr("Management API listening on 127.0.0.1:" + std::to_string(mgmt_port_)));
    if (how == "SIGINT") {
      program->signal(SIGINT);
    } else if (how == "SIGTERM") {
      program->signal(SIGTERM);
    } else {
      // As an outside tool would: curl, exact status code.
      const std::string command =
          "curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/json' "
          "-d '{\"reason\":\"tool\"}' http://127.0.0.1:" +
          std::to_string(mgmt_port_) + "/api/shutdown";
      FILE* curl = ::popen(command.c_str(), "r");
      ASSERT_NE(curl, nullptr);
      char code[16] = {};
      const std::size_t n = std::fread(code, 1, sizeof(code) - 1, curl);
      ::pclose(curl);
      EXPECT_EQ(std::string(code, n), "200");
    }
    EXPECT_EQ(program->wait(30s), 0) << log();
    EXPECT_THAT(log(), HasSubstr("Service stopped"));
    EXPECT_EQ(movra_test::round_trip(proxy_port_, "GET / HTTP/1.1\r\n\r\n"), "");
    EXPECT_EQ(mgmt("GET", "/api/status"), "");
  }
}

// A job answered to a client, then SIGKILL before its first poll: the next start on the same
// folder polls it and charges it once; the stop reports the charge.
TEST_F(ProgramTest, BillingTaskSurvivesAKill) {
  if (kel_utils::Crypto::default_pass_phrase() != movra_test::fixture::kPassPhrase) {
    GTEST_SKIP() << "the fixture's secrets need the test builds' default pass phrase";
  }
  upstream_.set_handler([](const movra_test::RecordedRequest& r) {
    if (r.target == "/jobs/77") return Reply::text(200, "", {{"x-movra-usage-fee", "0.25"}});
    return Reply::text(200, "{}",
                       {{"x-movra-task-path", "/jobs/77"}, {"x-movra-task-interval", "4"}});
  });
  auto first = launch();
  ASSERT_THAT(partner_completion(), ::testing::StartsWith("HTTP/1.1 200 OK"));
  std::this_thread::sleep_for(300ms);
  first->signal(SIGKILL);
  EXPECT_EQ(first->wait(10s), -SIGKILL);
  EXPECT_TRUE(platform_.requests_to(platform_api::kUsage).empty());

  auto second = launch();
  EXPECT_THAT(log(),
              HasSubstr("Recovery completed: 1 active tasks re-scheduled, 0 expired tasks purged"));
  ASSERT_TRUE(upstream_.wait_until(
      [&] {
        for (const auto& r : upstream_.requests()) {
          if (r.target == "/jobs/77") return true;
        }
        return false;
      },
      20s))
      << log();
  std::this_thread::sleep_for(500ms);
  second->signal(SIGTERM);
  EXPECT_EQ(second->wait(30s), 0) << log();
  std::size_t polls = 0;
  for (const auto& r : upstream_.requests()) polls += r.target == "/jobs/77" ? 1 : 0;
  EXPECT_EQ(polls, 1u);
  EXPECT_EQ(reported_unify().to_string(), "0.25");

  // A third start finds nothing left to poll.
  std::ofstream(log_path(), std::ios::trunc).close();
  auto third = launch();
  EXPECT_THAT(log(), HasSubstr("Recovery completed: 0 active tasks re-scheduled"));
  third->signal(SIGINT);
  EXPECT_EQ(third->wait(30s), 0);
}

// SIGTERM while the platform hangs on usage reports: the proxy stops accepting at once (no
// report is sent before the listeners stop), the stop ends within its deadline with one bounded
// report, and the usage it could not report is logged with its amounts.
TEST_F(ProgramTest, SigtermWithAHungPlatformStopsAcceptingFirst) {
  if (kel_utils::Crypto::default_pass_phrase() != movra_test::fixture::kPassPhrase) {
    GTEST_SKIP() << "the fixture's secrets need the test builds' default pass phrase";
  }
  upstream_.set_handler([](const movra_test::RecordedRequest&) {
    return Reply::text(200, "", {{"x-movra-usage-fee", "0.25"}});
  });
  auto program = launch();
  ASSERT_THAT(partner_completion(), ::testing::StartsWith("HTTP/1.1 200 OK"));
  platform_.set_reply(platform_api::kUsage, Reply::hang());
  const auto began = std::chrono::steady_clock::now();
  program->signal(SIGTERM);
  EXPECT_TRUE(upstream_.wait_until([&] { return !movra_test::connects(proxy_port_); }, 3s))
      << "the proxy still accepts after SIGTERM";
  EXPECT_EQ(program->wait(90s), 0) << log();
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took, 75s);
  EXPECT_LE(platform_.requests_to(platform_api::kUsage).size(), 1u);
  EXPECT_THAT(log(), HasSubstr("Usage not reported at the stop: {\"date\":"));
  EXPECT_THAT(log(), HasSubstr("\"unify_token\":\"0.25\""));
}

}  // namespace
