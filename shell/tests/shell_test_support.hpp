#pragma once
// A shell on a real data folder, talking to the fake platform, whose services listen on free
// loopback ports; a fake desktop host; commands called through the dispatcher as the window
// would.
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <atomic>
#include <chrono>
#include <future>
#include <kel_utils/io_pool.hpp>
#include <mutex>
#include <sstream>
#include <thread>

#include "movra_hub_core/log.hpp"
#include "movra_hub_gui_lib/commands.hpp"
#include "movra_hub_gui_lib/shell.hpp"
#include "movra_test/fake_platform.hpp"
#include "movra_test/platform_fixture.hpp"
#include "movra_test/raw_client.hpp"
#include "movra_test/run.hpp"
#include "movra_test/temp_dir.hpp"

namespace shell_test {

using namespace std::chrono_literals;
using movra_hub_gui_lib::CommandResult;
using nlohmann::json;

struct FakeHost : movra_hub_gui_lib::ShellHost {
  std::atomic<int> exits{0};
  std::atomic<int> shows{0};
  void request_exit() override { ++exits; }
  void show_main_window() override { ++shows; }
};

struct FakeTrayItem : movra_hub_gui_lib::TrayItem {
  std::mutex mutex;
  std::string text;
  std::optional<std::string> failure;
  std::expected<void, std::string> set_text(std::string_view t) override {
    std::lock_guard lock(mutex);
    if (failure) return std::unexpected(*failure);
    text = t;
    return {};
  }
  std::string label() {
    std::lock_guard lock(mutex);
    return text;
  }
};

// Every log record as text, for the checks of log texts and of what must never be logged.
class LogCapture {
 public:
  LogCapture() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text_);
    auto logger = std::make_shared<spdlog::logger>("capture", sink);
    logger->set_level(spdlog::level::debug);
    previous_ = spdlog::default_logger();
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  std::string text() {
    spdlog::default_logger()->flush();
    std::lock_guard lock(mutex_);
    return text_.str();
  }

 private:
  std::mutex mutex_;
  std::ostringstream text_;
  std::shared_ptr<spdlog::logger> previous_;
};

inline bool wait_for(const std::function<bool()>& condition,
                     std::chrono::milliseconds bound = 20s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_.set_json(movra_test::platform::kUsage, R"({"data":{}})");
    movra_hub_gui_lib::ShellOptions options;
    options.data_dir = data_dir();
    options.service.second = 500ms;  // usage checks every 5 s
    options.service.stop_grace = 2s;
    options.service.poll_timeout = 1s;
    options.service.report_timeout = 2s;
    options.service.store_wait = 5s;
    options.service.pass_phrase = std::string(movra_test::fixture::kPassPhrase);
    options.platform_timeout = 5s;
    options.save_delay = 20ms;
    options.interfaces = [this] { return interfaces_; };
    customize(options);
    shell_ = movra_hub_gui_lib::Shell::create(pool_.executor(), host_, std::move(options));
    dispatcher_.emplace(shell_);
    if (auto store = shell_->open_store()) {
      (*store)->set("api_url", platform_.base_url());
      (*store)->set("proxy_addr", proxy_addr());
      (*store)->set("mgmt_addr", "127.0.0.1:" + std::to_string(mgmt_port_));
    }
  }

  void TearDown() override {
    // Leaves no service behind: its listeners and store go before the folder does. Commands and
    // the work they left running in the background finish first.
    EXPECT_TRUE(wait_for([this] { return shell_.use_count() <= 2; }));
    EXPECT_TRUE(movra_test::run(pool_.executor(), shell_->background().wait_idle(20s)));
    auto stopped = handle();
    if (stopped) {
      call("stop_server");
      EXPECT_TRUE(movra_test::run(pool_.executor(), stopped->wait_stopped(10s)));
    }
  }

  // Options a test changes before the shell is built.
  virtual void customize(movra_hub_gui_lib::ShellOptions&) {}

  std::filesystem::path data_dir() const { return dir_.path() / "data"; }
  std::string proxy_addr() const { return "127.0.0.1:" + std::to_string(proxy_port_); }
  movra_hub_gui_lib::SettingsStore& store() { return *shell_->open_store().value(); }
  void sign_in_store() {
    store().set("auth_token", std::string(movra_test::platform::kSessionToken));
  }

  // Dispatches and waits for the answer.
  CommandResult call(std::string_view name, std::string args = "{}") {
    auto answer = std::make_shared<std::promise<CommandResult>>();
    auto future = answer->get_future();
    dispatcher_->dispatch(name, std::move(args),
                          [answer](CommandResult r) { answer->set_value(std::move(r)); });
    if (future.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not answer";
      return std::unexpected(std::string("no answer"));
    }
    return future.get();
  }

  // The held service's handle, if any (taken under the service lock).
  std::optional<movra_hub_core::server::mgmt::MgmtApiState> handle() {
    auto body = [this]()
        -> boost::asio::awaitable<std::optional<movra_hub_core::server::mgmt::MgmtApiState>> {
      auto guard = co_await shell_->state().service_lock.lock();
      co_return shell_->state().service;
    };
    return movra_test::run(pool_.executor(), body());
  }

  movra_test::FakePlatform platform_;
  movra_test::TempDir dir_;
  kel_utils::IoPool pool_{4};
  std::uint16_t proxy_port_ = movra_test::free_port();
  std::uint16_t mgmt_port_ = movra_test::free_port();
  std::optional<std::vector<movra_hub_gui_lib::InterfaceAddress>> interfaces_;
  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
  std::shared_ptr<movra_hub_gui_lib::Shell> shell_;
  std::optional<movra_hub_gui_lib::Dispatcher> dispatcher_;
};

}  // namespace shell_test
