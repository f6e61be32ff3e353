#pragma once
// The handle of a running gateway service: its live configuration, its shared gateway state and
// the control it shares with the service's start and stop. Copies are cheap and address the same
// service. Its operations read the status, refresh the snapshots, report the accumulated usage to
// the platform, reset the statistics, echo the configuration, send the shutdown signal and hand
// out a key's decrypted secret.
//
// The usage report (sync_fee) runs one at a time per service: a report that waited for another
// decides afresh whether anything is due, and an accepted report takes off exactly what it sent,
// so charges recorded while it was in flight stay for the next one and nothing is sent twice.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <kel_utils/async_mutex.hpp>
#include <kel_utils/stop_signal.hpp>

#include "movra_hub_core/entity/ai_key/account_cache.hpp"
#include "movra_hub_core/entity/config.hpp"
#include "movra_hub_core/entity/state.hpp"
#include "movra_hub_core/json/value.hpp"
#include "movra_hub_core/server/mgmt/models.hpp"

namespace movra_hub_core::server::mgmt::state {

// The live configuration of a service: written by sign-in and settings commands and by the
// service's start (the management fallback address), read by everything else. The lock is held
// only for a read, a copy or one assignment, never across a wait.
struct LiveConfig {
  explicit LiveConfig(entity::Config config) : value(std::move(config)) {}
  mutable std::shared_mutex mutex;
  entity::Config value;

  entity::Config copy() const {
    std::shared_lock lock(mutex);
    return value;
  }
};

// How long a usage report waits for the platform at most; hitting it is a transport failure and
// the usage stays for the next report.
inline constexpr std::chrono::milliseconds kReportTimeout = std::chrono::seconds(30);

// What a service's start and stop share with every copy of its handle.
struct ServiceControl {
  kel_utils::StopSignal shutdown;  // the shutdown signal: ends the listeners, then the service
  kel_utils::StopSignal stopped;   // given once the service has stopped
  kel_utils::AsyncMutex report;    // held by the usage report in progress
  std::chrono::milliseconds report_timeout = kReportTimeout;
};

struct MgmtApiState {
  std::shared_ptr<LiveConfig> config;
  entity::ProxyState proxy;
  std::shared_ptr<ServiceControl> control;

  // Counters, the live proxy address and platform URL (as stored), and the sizes of the
  // snapshots; never waits.
  StatusResponse status() const;

  // The snapshots fetched again with a copy of the live configuration: "Caches refreshed", or
  // "Refresh failed: {error}" with success false.
  boost::asio::awaitable<GenericResponse> refresh() const;

  // Reports the accumulated usage to the platform ("/v1/usage") when some is recorded and the
  // local day changed, `force` is set or the configured limits are reached; needs a session
  // token. An accepted report applies the answer's monthly key usage and balance to the account
  // snapshot and takes the sent sums off the accumulator; any failure keeps them, logged.
  boost::asio::awaitable<void> sync_fee(bool force) const;
  // As sync_fee, the platform's answer awaited at most `bound` (not report_timeout).
  boost::asio::awaitable<void> sync_fee_within(bool force, std::chrono::milliseconds bound) const;
  // When usage is still unreported: one warning with its amounts (totals, per key, per engine),
  // `when` saying at what point, so nothing is lost without a word.
  void warn_unreported(std::string_view when) const;

  // Statistics back to zero: "Usage stats reset".
  GenericResponse reset_stats() const;

  // "Config reloaded (proxy={}, mgmt={}, upstream={})" with the live values; nothing is read
  // again from any file.
  GenericResponse reload_config() const;

  // Sends the shutdown signal: "Shutdown signal Some(\"reason\") sent" or "... None sent".
  GenericResponse shutdown(std::optional<std::string> reason) const;

  // The decrypted secret of access key `id`, when the account snapshot holds one.
  std::optional<std::string> ai_key_secret(std::uint64_t id) const;

  // Waits until the service has stopped after its shutdown signal (listeners closed, polls and
  // loops ended, the final usage report made), at most `bound`; true when it has.
  boost::asio::awaitable<bool> wait_stopped(std::chrono::milliseconds bound) const;
};

// The text in Rust's debug notation: Some("text") with quotes, backslashes and control
// characters escaped, or None.
std::string debug_text(const std::optional<std::string>& text);

// Applies an accepted usage report's answer to the account snapshot: "data"."keys" items set the
// monthly use and month of every key entry with their "ai_key_id"; "data"."balance", when it
// reads, replaces the balance. Members that are missing or of another type are skipped.
void apply_usage_answer(entity::ai_key::AccountCache& account, const json::Value& answer);

}  // namespace movra_hub_core::server::mgmt::state

namespace movra_hub_core::server::mgmt {
using state::LiveConfig;
using state::MgmtApiState;
using state::ServiceControl;
}  // namespace movra_hub_core::server::mgmt
