#pragma once
// The service host: one configuration becomes a running gateway. Service::create builds every
// shared object (live configuration, store, task queue, HTTP client, statistics, accumulator,
// empty snapshots, agent-credential cache); Service::start recovers the stored billing tasks,
// starts the background loops, binds the proxy and management listeners and returns the
// MgmtApiState that is the handle of the running service.
//
// The shutdown signal (MgmtApiState::shutdown, or "/api/shutdown") stops the service in this
// order, each step bounded and the whole within one deadline: end the loops (no timer report
// starts, none missed meanwhile is caught up); stop accepting on both listeners; let open
// requests and stream fee tasks finish; stop the billing-task scanner and wait for its polls
// (a poll still running then is abandoned: it charges nothing and its task stays stored for the
// next start); one final forced usage report, whose unreported amounts are logged when it fails;
// let go of the store. MgmtApiState::wait_stopped tells when that is
// done. The store closes with the last handle of the service (the caller's MgmtApiState
// included); a later Service::create in the same process waits for that before it would fall
// back to a temporary store, so it reopens the same store and no task is polled twice.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <kel_utils/stop_signal.hpp>

#include "kel_utils/crypto.hpp"
#include "movra_hub_core/entity/config.hpp"
#include "movra_hub_core/entity/state.hpp"
#include "movra_hub_core/result.hpp"
#include "movra_hub_core/server/mgmt/state.hpp"
#include "movra_hub_core/server/routes/gate/task_queue.hpp"

namespace movra_hub_core::server::serve {

// Bounds, time base and pass phrase of a service. The defaults are the running program's; tests
// shorten the bounds and give the fixture's phrase.
struct ServiceOptions {
  // One billing-task poll, and one usage report, at most.
  std::chrono::milliseconds poll_timeout = routes::gate::task_queue::kPollTimeout;
  std::chrono::milliseconds report_timeout = mgmt::state::kReportTimeout;
  // At a stop: how long open requests and stream fee tasks may take to finish, and then polls.
  std::chrono::milliseconds stop_grace = std::chrono::seconds(10);
  // The whole stop, final report included: within a service manager's usual 90 s.
  std::chrono::milliseconds stop_deadline = std::chrono::seconds(75);
  // How long create waits for an earlier service of this process to let go of the same store.
  std::chrono::milliseconds store_wait = std::chrono::seconds(15);
  // The length of one configured second: the refresh and report periods, the waits between
  // first catalog fetches (2, 4, 6, 8) and between proxy bind attempts (2).
  std::chrono::milliseconds second = std::chrono::seconds(1);
  // Decrypts the account's key and engine secrets.
  std::string pass_phrase = std::string(kel_utils::Crypto::default_pass_phrase());
};

class Service {
 public:
  // Opens the store at kv_db_path ("./data/kvdb" when absent), or, when that fails, at a fresh
  // "movra-hub-kvdb-{pid}-{uuid}" folder of the temporary folder (with a warning). Fails only
  // when that cannot be opened either: "failed to open fallback temp kel-kvdb: {store error}".
  // The HTTP client and later tasks run on `executor`.
  static Result<Service> create(entity::Config config, boost::asio::any_io_executor executor,
                                ServiceOptions options = {});

  // Starts the service (see the top of this file). Errors carry the listener's text: a proxy
  // address in use after three attempts two seconds apart, a management address that fails for
  // another reason than being in use (which falls back to a free loopback port, written into the
  // live configuration), an address that does not parse or resolve. A failed start ends what it
  // had started and lets go of the store.
  static boost::asio::awaitable<Result<mgmt::MgmtApiState>> start(Service service);

  // Started at most once: moved into start, never copied (two scanners would poll one queue).
  Service(Service&&) = default;
  Service& operator=(Service&&) = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const std::shared_ptr<mgmt::LiveConfig>& config() const { return config_; }
  const entity::ProxyState& proxy() const { return proxy_; }
  // The folder the store really opened (the temporary one after a fallback).
  const std::filesystem::path& store_path() const { return store_path_; }

 private:
  Service(std::shared_ptr<mgmt::LiveConfig> config, entity::ProxyState proxy,
          std::filesystem::path store_path, boost::asio::any_io_executor executor,
          ServiceOptions options)
      : config_(std::move(config)),
        proxy_(std::move(proxy)),
        store_path_(std::move(store_path)),
        executor_(std::move(executor)),
        options_(options) {}

  std::shared_ptr<mgmt::LiveConfig> config_;
  entity::ProxyState proxy_;
  std::filesystem::path store_path_;
  boost::asio::any_io_executor executor_;
  ServiceOptions options_;
};

// What the background loops sleep on: the service's end, and the length of one second.
struct LoopContext {
  kel_utils::StopSignal stop;
  std::chrono::milliseconds second = std::chrono::seconds(1);
  // Decrypts the account's key and engine secrets.
  std::string pass_phrase = std::string(kel_utils::Crypto::default_pass_phrase());
};

// The longest wait of a loop: far beyond any real setting, short of the clock's range.
inline constexpr std::chrono::milliseconds kLongestPeriod = std::chrono::hours(24 * 365 * 100);

// `seconds` configured seconds of `second` each, as the loops wait them: the configured value,
// only held at kLongestPeriod.
std::chrono::milliseconds loop_period(std::uint64_t seconds, std::chrono::milliseconds second);

// Fills the empty snapshots after a start: up to 5 attempts with a copy of the live
// configuration each, 2, 4, 6 and 8 seconds apart.
boost::asio::awaitable<void> initial_catalog_fetch(entity::ProxyState proxy,
                                                   std::shared_ptr<mgmt::LiveConfig> config,
                                                   LoopContext context);

// Refreshes the snapshots every refresh_interval_secs, read again before each wait (0 at run time:
// looked at again every 60 seconds), until the context stops.
boost::asio::awaitable<void> refresh_loop(entity::ProxyState proxy,
                                          std::shared_ptr<mgmt::LiveConfig> config,
                                          LoopContext context);

// A usage-report check (sync_fee without force) every `period_secs` seconds, the first one period
// after the start; checks that fell due while a report ran follow at once.
boost::asio::awaitable<void> fee_scan_loop(mgmt::MgmtApiState state, std::uint64_t period_secs,
                                           LoopContext context);

}  // namespace movra_hub_core::server::serve

namespace movra_hub_core::server {
using serve::Service;
using serve::ServiceOptions;
}  // namespace movra_hub_core::server
