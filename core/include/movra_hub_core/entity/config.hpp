#pragma once
// The gateway's configuration: where the listeners bind, which platform API and session to
// use, logging, the periods of the background work, the store folder and the billing-task
// queue. A plain value, copied freely.
//
// `Config{}` holds what a configuration file that names no key gives: every optional field
// absent, every number at its default. `default_config()` also fills the addresses, the log
// level and the store folder. Fields and accessors cannot share names, so the accessors
// that fill in defaults are named `<field>_or_default()`.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "movra_hub_core/decimal.hpp"
#include "movra_hub_core/json/value.hpp"
#include "movra_hub_core/result.hpp"

namespace movra_hub_core::entity::config {

inline constexpr std::string_view kDefaultProxyAddr = "127.0.0.1:8309";
inline constexpr std::string_view kDefaultMgmtAddr = "127.0.0.1:8399";
inline constexpr std::string_view kDefaultLogLevel = "info";
inline constexpr std::string_view kDefaultKvDbPath = "./data/kvdb";
// `sync_max_sec` is never below this after loading.
inline constexpr std::uint64_t kMinSyncMaxSec = 600;

// The built-in platform API base URL, fixed at build time (no trailing slash).
std::string_view default_api_url();

struct Config {
  std::optional<std::string> api_url;
  // Session token: a secret, never to be logged.
  std::optional<std::string> auth_token;
  std::optional<std::int64_t> expired_at;
  std::optional<std::string> proxy_addr;
  std::optional<std::string> mgmt_addr;
  std::optional<std::string> log_path;
  std::optional<std::string> log_level;
  std::uint64_t log_max_size_mb = 10;
  std::uint64_t refresh_interval_secs = 10800;
  Decimal sync_max_used = Decimal::from_u64(10);
  std::uint64_t sync_max_sec = kMinSyncMaxSec;
  std::uint64_t cache_scan_interval = 10;
  std::optional<std::string> kv_db_path;
  std::uint64_t task_max_concurrency = 50;
  std::uint64_t task_scan_interval_ms = 1000;

  static Config default_config();

  // "config.json" in the working directory (defaults when it is missing or malformed,
  // silently: logging is not set up yet), then the HUB_* environment overrides, then the
  // floor of sync_max_sec.
  static Config load();

  // A path whose metadata cannot be read counts as missing and gives the defaults; a read
  // failure, content that is not UTF-8 or malformed JSON is an error. Applies the floor of
  // sync_max_sec.
  static Result<Config> load_from_file(const std::filesystem::path& path);

  // Object or array form (13 to 15 elements); no floor applied here.
  static Result<Config> from_json(const json::Value& value);

  std::string proxy_addr_or_default() const;
  std::string mgmt_addr_or_default() const;
  std::string log_level_or_default() const;
  std::string api_url_or_default() const;

  // Decimals compare by value: 10.0 == 10.
  bool operator==(const Config&) const = default;
};

// Compact JSON, fields in declared order, absent fields as null, sync_max_used as a string.
// Carries auth_token: keep the text out of logs.
std::string to_json(const Config& config);

}  // namespace movra_hub_core::entity::config

namespace movra_hub_core::entity {
using config::Config;
}
