#include "movra_hub_core/entity/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "movra_hub_core/json/record.hpp"
#include "movra_hub_core/json/utf8.hpp"
#include "movra_hub_core/json/writer.hpp"

#ifndef MOVRA_DEFAULT_API_URL
#error "MOVRA_DEFAULT_API_URL is set by core/CMakeLists.txt"
#endif

namespace movra_hub_core::entity::config {

namespace {

Result<std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return fail(fmt::format("cannot open {}: {}", path.string(),
                            std::generic_category().message(errno)));
  }
  std::string text;
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int err = errno;
      ::close(fd);
      return fail(fmt::format("cannot read {}: {}", path.string(),
                              std::generic_category().message(err)));
    }
  }
  ::close(fd);
  return text;
}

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

Config Config::default_config() {
  Config c;
  c.proxy_addr = std::string(kDefaultProxyAddr);
  c.mgmt_addr = std::string(kDefaultMgmtAddr);
  c.log_level = std::string(kDefaultLogLevel);
  c.kv_db_path = std::string(kDefaultKvDbPath);
  return c;
}

Config Config::load() {
  Result<Config> loaded = load_from_file("config.json");
  Config c = loaded ? std::move(*loaded) : default_config();
  override_from_env("HUB_PROXY_ADDR", c.proxy_addr);
  override_from_env("HUB_MGMT_ADDR", c.mgmt_addr);
  override_from_env("HUB_API_URL", c.api_url);
  override_from_env("HUB_LOG_LEVEL", c.log_level);
  override_from_env("HUB_KV_DB_PATH", c.kv_db_path);
  apply_floor(c);
  return c;
}

Result<Config> Config::load_from_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return default_config();

  Result<std::string> text = read_file(path);
  if (!text) return fail(std::move(text.error()));
  if (!json::is_valid_utf8(*text)) {
    return fail(fmt::format("{} is not valid UTF-8", path.string()));
  }
  Result<json::Value> value = json::parse(*text);
  if (!value) return fail(std::move(value.error()));
  Result<Config> c = from_json(*value);
  if (c) apply_floor(*c);
  return c;
}

Result<Config> Config::from_json(const json::Value& value) {
  static const json::RecordSpec spec(
      "Config",
      {"api_url", "auth_token", "expired_at", "proxy_addr", "mgmt_addr", "log_path", "log_level",
       "log_max_size_mb", "refresh_interval_secs", "sync_max_used", "sync_max_sec",
       "cache_scan_interval", "kv_db_path", "task_max_concurrency", "task_scan_interval_ms"},
      13);
  json::RecordReader r(value, spec);
  Config c;
  r.optional(0, c.api_url);
  r.optional(1, c.auth_token);
  r.optional(2, c.expired_at);
  r.optional(3, c.proxy_addr);
  r.optional(4, c.mgmt_addr);
  r.optional(5, c.log_path);
  r.optional(6, c.log_level);
  r.defaulted(7, c.log_max_size_mb);
  r.defaulted(8, c.refresh_interval_secs);
  r.defaulted(9, c.sync_max_used);
  r.defaulted(10, c.sync_max_sec);
  r.defaulted(11, c.cache_scan_interval);
  r.optional(12, c.kv_db_path);
  r.defaulted(13, c.task_max_concurrency);
  r.defaulted(14, c.task_scan_interval_ms);
  return r.finish(std::move(c));
}

std::string Config::proxy_addr_or_default() const {
  return proxy_addr ? *proxy_addr : std::string(kDefaultProxyAddr);
}

std::string Config::mgmt_addr_or_default() const {
  return mgmt_addr ? *mgmt_addr : std::string(kDefaultMgmtAddr);
}

std::string Config::log_level_or_default() const {
  return log_level ? *log_level : std::string(kDefaultLogLevel);
}

std::string Config::api_url_or_default() const {
  return api_url ? *api_url : std::string(default_api_url());
}

std::string to_json(const Config& c) {
  std::string out;
  json::Writer w(out);
  w.begin_object()
      .field("api_url", c.api_url)
      .field("auth_token", c.auth_token)
      .field("expired_at", c.expired_at)
      .field("proxy_addr", c.proxy_addr)
      .field("mgmt_addr", c.mgmt_addr)
      .field("log_path", c.log_path)
      .field("log_level", c.log_level)
      .field("log_max_size_mb", c.log_max_size_mb)
      .field("refresh_interval_secs", c.refresh_interval_secs)
      .field("sync_max_used", c.sync_max_used)
      .field("sync_max_sec", c.sync_max_sec)
      .field("cache_scan_interval", c.cache_scan_interval)
      .field("kv_db_path", c.kv_db_path)
      .field("task_max_concurrency", c.task_max_concurrency)
      .field("task_scan_interval_ms", c.task_scan_interval_ms)
      .end_object();
  return out;
}

}  // namespace movra_hub_core::entity::config
