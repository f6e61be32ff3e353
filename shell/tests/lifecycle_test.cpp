// The service lifecycle in the shell with real services on loopback: starts, concurrent starts,
// stops, the usage report at a stop and at exit, and a start after a stop on the same store.
#include <gmock/gmock.h>

#include <boost/asio/co_spawn.hpp>

#include "shell_test_support.hpp"

namespace {

namespace asio = boost::asio;
using movra_hub_core::Decimal;
using movra_hub_core::server::mgmt::MgmtApiState;
using movra_test::connects;
using shell_test::json;
using shell_test::wait_for;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Holds a loopback port as a listener until released.
struct HeldPort {
  // The acceptor's constructor opens, binds and listens at once, so the port is taken as soon as
  // the object exists. The io_context never has to run for that.
  explicit HeldPort(std::uint16_t port)
      : acceptor(io, {asio::ip::make_address("127.0.0.1"), port}) {}
  // Closing frees the port while the object lives on, so a test can let a later or retrying bind
  // succeed.
  void release() { acceptor.close(); }
  // Must stay above acceptor: members are built in declaration order, and the acceptor is
  // constructed from io.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor;
};

class LifecycleTest : public shell_test::ShellTest {};

TEST_F(LifecycleTest, StartTwiceStartsOneServiceThatListens) {
  shell_test::LogCapture log;
  // Answers are JSON text, so the quotes inside the raw string belong to the expected value.
  EXPECT_EQ(call("start_server"), R"("service started")");
  auto first = handle();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(shell_->state().running.load());
  EXPECT_TRUE(connects(proxy_port_));
  EXPECT_EQ(call("start_server"), R"("service started")");
  // The second start gives the same answer as the first, so the answer can't tell them apart; the
  // unchanged config shows that no second service replaced the first.
  EXPECT_EQ(handle()->config, first->config);
  EXPECT_THAT(log.text(), HasSubstr("movra-hub service started"));
}

// Six callers race: three through the start_server command and three directly through
// ensure_service_started, whose handles are then compared.
TEST_F(LifecycleTest, ConcurrentStartsBuildOneService) {
  std::vector<std::future<shell_test::CommandResult>> answers;
  std::vector<std::optional<MgmtApiState>> handles(3);
  for (int i = 0; i < 3; ++i) {
    // A coroutine lambda keeps its captures in the closure, not in the coroutine frame, so the
    // closure must live until the coroutine ends. Each i writes its own element of handles, so the
    // writers need no lock.
    auto body = [this, &handles, i]() -> asio::awaitable<void> {
      auto started = co_await shell_->ensure_service_started();
      if (started) handles[i] = *started;
    };
    answers.push_back(std::async(std::launch::async, [this] { return call("start_server"); }));
    // Takes a copy of body, because the loop's own body is gone after the iteration while this
    // thread may still be running it. run blocks until the coroutine ends, which keeps the copy
    // alive long enough.
    answers.push_back(std::async(std::launch::async, [this, body] {
      movra_test::run(pool_.executor(), body());
      return shell_test::CommandResult("");
    }));
  }
  // get waits for each task, so every write to handles has finished before the loop below reads
  // them.
  for (auto& a : answers) EXPECT_TRUE(a.get().has_value());
  for (const auto& h : handles) {
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->config, handles[0]->config);
  }
}

TEST_F(LifecycleTest, StopTwiceAnswersTheShutdownTextThenNotStarted) {
  EXPECT_EQ(call("stop_server"), std::unexpected(std::string("service not started")));
  ASSERT_TRUE(call("start_server").has_value());
  // Taken before the stop, since handle() is empty afterwards and the test still has to wait for
  // this service to end.
  auto service = handle();
  EXPECT_EQ(call("stop_server"), R"("Shutdown signal Some(\"GUI stop\") sent")");
  EXPECT_FALSE(shell_->state().running.load());
  EXPECT_FALSE(handle().has_value());
  EXPECT_EQ(call("stop_server"), std::unexpected(std::string("service not started")));
  // The answer to stop_server doesn't mean the listeners are closed. The port is probed only after
  // wait_stopped has confirmed the end.
  EXPECT_TRUE(movra_test::run(pool_.executor(), service->wait_stopped(10s)));
  EXPECT_FALSE(connects(proxy_port_));
}

TEST_F(LifecycleTest, StopReportsUsageWhileTheListenersStillRun) {
  sign_in_store();
  ASSERT_TRUE(call("start_server").has_value());
  auto service = handle();
  // Gives the stop some usage to report; without any, no usage request would be expected.
  service->proxy.add_fee(1, Decimal::from_u64(3), 11, 31);
  // Atomic because the platform's handler may run on another thread than the test.
  std::atomic<int> reports{0};
  std::atomic<bool> listening_at_report{false};
  platform_.set_handler(movra_test::platform::kUsage, [&](const movra_test::RecordedRequest&) {
    // Probes the proxy port from inside the report, so a stop that closed the listeners first
    // would record false here.
    listening_at_report = connects(proxy_port_);
    ++reports;
    return movra_test::FakePlatform::json(200, R"({"data":{}})");
  });
  EXPECT_TRUE(call("stop_server").has_value());
  EXPECT_EQ(reports.load(), 1);  // made before the answer
  EXPECT_TRUE(listening_at_report.load());
  EXPECT_TRUE(movra_test::run(pool_.executor(), service->wait_stopped(10s)));
  EXPECT_EQ(reports.load(), 1);  // nothing left for the service's own final report
  const auto sent = platform_.requests_to(movra_test::platform::kUsage);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("mov-auth"), std::string(movra_test::platform::kSessionToken));
}

TEST_F(LifecycleTest, StartAfterStopReopensTheSameStore) {
  ASSERT_TRUE(call("start_server").has_value());
  auto first = handle();
  // Written through the first service and read back through the second, which shows that both
  // opened the same store.
  ASSERT_TRUE(
      movra_test::run(pool_.executor(), first->proxy.kv_store->set("probe", "k", json("kept")))
          .has_value());
  ASSERT_TRUE(call("stop_server").has_value());
  first.reset();  // the store closes with the last handle
  // A changed address takes effect at the next start.
  const std::uint16_t next_port = movra_test::free_port();
  store().set("proxy_addr", "127.0.0.1:" + std::to_string(next_port));
  ASSERT_TRUE(call("start_server").has_value());
  auto second = handle();
  auto read = movra_test::run(pool_.executor(), second->proxy.kv_store->get("probe", "k"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, json("kept"));
  EXPECT_TRUE(connects(next_port));
  // The stored data survives the restart, but the request counter of the new service starts at
  // zero.
  EXPECT_EQ(second->proxy.usage_stats->value.request_count, 0u);
}

TEST_F(LifecycleTest, FailedStartAnswersItsTextAndHoldsNoService) {
  shell_test::LogCapture log;
  // Occupies the proxy port so that the bind fails.
  HeldPort held(proxy_port_);
  auto answer = call("start_server");
  ASSERT_FALSE(answer.has_value());
  EXPECT_THAT(answer.error(), HasSubstr("in use"));
  EXPECT_FALSE(shell_->state().running.load());
  EXPECT_FALSE(handle().has_value());
  EXPECT_THAT(log.text(), HasSubstr("Service::start failed: " + answer.error()));
  // The next call tries again from the beginning.
  held.release();
  EXPECT_EQ(call("start_server"), R"("service started")");
}

TEST_F(LifecycleTest, BackgroundStartFailureIsLogged) {
  shell_test::LogCapture log;
  HeldPort held(proxy_port_);
  shell_->start_service_in_background();
  // A background start has no caller to answer, so its failure is visible only in the log, which
  // is polled.
  ASSERT_TRUE(wait_for(
      [&] { return log.text().find("Failed to start movra-hub service: ") != std::string::npos; }));
  EXPECT_FALSE(handle().has_value());
}

TEST_F(LifecycleTest, ExitWaitsForAStartInProgressThenReports) {
  shell_test::LogCapture log;
  sign_in_store();
  HeldPort held(proxy_port_);
  shell_->start_service_in_background();
  // The start holds the lock while it retries the bind.
  ASSERT_TRUE(
      wait_for([&] { return log.text().find("is in use (attempt 1/3)") != std::string::npos; }));
  // The port is released from a second thread because this one is about to block in
  // report_usage_at_exit. The 50 ms let that call begin while the start is still retrying.
  std::thread release([&] {
    std::this_thread::sleep_for(50ms);
    held.release();
  });
  shell_->report_usage_at_exit();
  // Joined before the later ASSERT: an early return with a joinable thread would terminate the
  // process.
  release.join();
  EXPECT_TRUE(shell_->state().running.load());  // the exit ran after the start
  EXPECT_TRUE(handle().has_value());
  EXPECT_TRUE(platform_.requests_to(movra_test::platform::kUsage).empty());  // nothing to report

  // The first exit had no usage and sent nothing, so the single request counted below comes from
  // the second exit.
  handle()->proxy.add_fee(1, Decimal::from_u64(2), 11, 31);
  shell_->report_usage_at_exit();
  const auto sent = platform_.requests_to(movra_test::platform::kUsage);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(sent[0].body, HasSubstr("\"2\""));
}

TEST_F(LifecycleTest, ExitWithoutServiceEndsAtOnce) {
  shell_->report_usage_at_exit();
  EXPECT_TRUE(platform_.requests().empty());
}

TEST_F(LifecycleTest, ExitAppAsksTheHostToExit) {
  EXPECT_EQ(call("exit_app"), "null");
  EXPECT_EQ(host_->exits.load(), 1);
}

TEST_F(LifecycleTest, StatusCallsAndAStopTogetherAllAnswer) {
  ASSERT_TRUE(call("start_server").has_value());
  std::vector<std::future<shell_test::CommandResult>> answers;
  // The order in which the four calls run is open: a status may be read before or after the stop,
  // and either way it must answer.
  for (const char* name : {"get_status", "get_status", "stop_server", "get_status"}) {
    answers.push_back(std::async(std::launch::async, [this, name] { return call(name); }));
  }
  for (auto& a : answers) EXPECT_TRUE(a.get().has_value());
  // Certain only now, because all futures, including the stop, have been collected.
  EXPECT_THAT(*call("get_status"), HasSubstr(R"("running":false)"));
}

}  // namespace
