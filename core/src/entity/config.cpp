/*
 * Builds the hub's settings from three layers: built-in defaults, a JSON file and environment
 * variables, with the later layer winning. load runs them in that order and ends by raising
 * sync_max_sec to its minimum. load_from_file does the file part alone and reports an unreadable
 * or malformed file as an error, which load answers with the defaults. One field table serves both
 * reading and writing, and the *_or_default getters fill in fields that are still absent.
 */
#include "movra_hub_core/entity/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "movra_hub_core/json/record.hpp"
#include "movra_hub_core/json/utf8.hpp"

#ifndef MOVRA_DEFAULT_API_URL
#error "MOVRA_DEFAULT_API_URL is set by core/CMakeLists.txt"
#endif

namespace movra_hub_core::entity::config {

namespace {

// Reads until read returns 0 instead of asking for the size first, so the text may be longer than
// the buffer and each chunk is appended as it comes. The descriptor is closed on both ways out
// after a successful open.
Result<std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return fail(
        fmt::format("cannot open {}: {}", path.string(), std::generic_category().message(errno)));
  }
  std::string text;
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      // A read interrupted by a signal (EINTR) matches none of the branches and simply goes round
      // again; other errors end the loop.
      break;
    } else if (errno != EINTR) {
      // Saved before close, which may set errno itself and so change the reported reason.
      const int err = errno;
      ::close(fd);
      return fail(
          fmt::format("cannot read {}: {}", path.string(), std::generic_category().message(err)));
    }
  }
  ::close(fd);
  return text;
}

// Raises a value that is too small and leaves larger ones alone. It runs after parsing, so the
// file may hold any value the table accepts.
void apply_floor(Config& c) {
  if (c.sync_max_sec < kMinSyncMaxSec) c.sync_max_sec = kMinSyncMaxSec;
}

// A set variable replaces the field, even when empty; one that is not valid UTF-8 is
// ignored.
void override_from_env(const char* name, std::optional<std::string>& field) {
  const char* value = std::getenv(name);
  if (value == nullptr) return;
  std::string_view text(value);
  if (!json::is_valid_utf8(text)) return;
  field = std::string(text);
}

}  // namespace

std::string_view default_api_url() { return MOVRA_DEFAULT_API_URL; }

// Leaves api_url, auth_token and log_path unset; an unset api_url is resolved later by
// api_url_or_default. The numeric settings keep the values the struct starts with.
Config Config::default_config() {
  Config c;
  c.proxy_addr = std::string(kDefaultProxyAddr);
  c.mgmt_addr = std::string(kDefaultMgmtAddr);
  c.log_level = std::string(kDefaultLogLevel);
  c.kv_db_path = std::string(kDefaultKvDbPath);
  return c;
}

// Always returns a usable configuration: if the file fails to load, its error is dropped and the
// defaults are used whole, not mixed with the fields that could be read. The file name is
// relative, so it is looked up in the process's working directory.
Config Config::load() {
  Result<Config> loaded = load_from_file("config.json");
  Config c = loaded ? std::move(*loaded) : default_config();
  override_from_env("HUB_PROXY_ADDR", c.proxy_addr);
  override_from_env("HUB_MGMT_ADDR", c.mgmt_addr);
  override_from_env("HUB_API_URL", c.api_url);
  override_from_env("HUB_LOG_LEVEL", c.log_level);
  override_from_env("HUB_KV_DB_PATH", c.kv_db_path);
  // Needed here as well as in load_from_file, whose missing-file path returns the defaults without
  // applying it.
  apply_floor(c);
  return c;
}

// A missing file is not an error and gives the defaults. So does a path whose status cannot be
// determined, while a file that exists but cannot be opened, read or parsed gives an error.
Result<Config> Config::load_from_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return default_config();

  Result<std::string> text = read_file(path);
  if (!text) return fail(std::move(text.error()));
  // Checked before parsing so the message can name the file, which the parser does not know.
  if (!json::is_valid_utf8(*text)) {
    return fail(fmt::format("{} is not valid UTF-8", path.string()));
  }
  Result<json::Value> value = json::parse(*text);
  if (!value) return fail(std::move(value.error()));
  Result<Config> c = from_json(*value);
  if (c) apply_floor(*c);
  return c;
}

// The file's field order: the array form holds the fields at these positions and the
// writer keeps it. An array may leave off the last two (the billing-task settings), which
// then keep their defaults; every earlier position must be there, null for absent.
constexpr auto kConfig = json::record<Config>(
    "Config", json::min_items(13), json::optional("api_url", &Config::api_url),
    json::optional("auth_token", &Config::auth_token),
    json::optional("expired_at", &Config::expired_at),
    json::optional("proxy_addr", &Config::proxy_addr),
    json::optional("mgmt_addr", &Config::mgmt_addr), json::optional("log_path", &Config::log_path),
    json::optional("log_level", &Config::log_level),
    json::defaulted("log_max_size_mb", &Config::log_max_size_mb),
    json::defaulted("refresh_interval_secs", &Config::refresh_interval_secs),
    json::defaulted("sync_max_used", &Config::sync_max_used),
    json::defaulted("sync_max_sec", &Config::sync_max_sec),
    json::defaulted("cache_scan_interval", &Config::cache_scan_interval),
    json::optional("kv_db_path", &Config::kv_db_path),
    json::defaulted("task_max_concurrency", &Config::task_max_concurrency),
    json::defaulted("task_scan_interval_ms", &Config::task_scan_interval_ms));

// Reads the fields only; the minimum for sync_max_sec is applied by load_from_file and load, not
// here.
Result<Config> Config::from_json(const json::Value& value) { return kConfig.read(value); }

std::string Config::proxy_addr_or_default() const {
  return proxy_addr ? *proxy_addr : std::string(kDefaultProxyAddr);
}

std::string Config::mgmt_addr_or_default() const {
  return mgmt_addr ? *mgmt_addr : std::string(kDefaultMgmtAddr);
}

std::string Config::log_level_or_default() const {
  return log_level ? *log_level : std::string(kDefaultLogLevel);
}

// Only an absent value falls back. An api_url that is present but empty, as a set but empty
// HUB_API_URL makes it, is returned empty; the other getters follow the same rule.
std::string Config::api_url_or_default() const {
  return api_url ? *api_url : std::string(default_api_url());
}

// auth_token is among the table's fields, so treat the text as confidential.
std::string to_json(const Config& c) { return kConfig.to_text(c); }

}  // namespace movra_hub_core::entity::config
