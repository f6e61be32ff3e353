/*
 * Builds the service configuration in layers: the defaults, then a database path under the data
 * directory, then what the settings store holds. Small readers check the JSON type of a key and
 * give nothing for a missing or unsuitable value, so one bad entry does not fail the load.
 */
#include "movra_hub_gui_lib/gateway_config.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace movra_hub_gui_lib {

namespace {

using movra_hub_core::entity::Config;

// Each store key is applied only when it holds the right JSON type; anything else keeps the
// field as it was.
std::optional<std::string> text(const SettingsStore& store, std::string_view key) {
  return store.get_text(key);
}

std::optional<std::uint64_t> non_negative(const SettingsStore& store, std::string_view key) {
  std::optional<nlohmann::json> v = store.get(key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // A number set from a signed C++ integer is held as signed even when it is not negative, so 5
  // may arrive by this path; -1 is refused.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return v->get<std::uint64_t>();
  return std::nullopt;
}

std::optional<std::int64_t> signed_integer(const SettingsStore& store, std::string_view key) {
  std::optional<nlohmann::json> v = store.get(key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    // Above 9223372036854775807 the cast would give a negative number, so such a value counts as
    // absent.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(n);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

std::string kv_db_path(const std::filesystem::path& data_dir) {
  return (data_dir / "kvdb").string();
}

Config load_config_from_store(const std::optional<std::filesystem::path>& data_dir,
                              const SettingsStore* store) {
  Config config = Config::default_config();
  if (data_dir) config.kv_db_path = kv_db_path(*data_dir);
  if (store == nullptr) return config;

  // Unlike the other keys, this one is assigned even when absent, so the fallback replaces what
  // default_config set.
  config.api_url = text(*store, "api_url")
                       .value_or(std::string(movra_hub_core::entity::config::default_api_url()));
  if (auto v = text(*store, "auth_token")) config.auth_token = std::move(v);
  if (auto v = signed_integer(*store, "expired_at")) config.expired_at = *v;
  if (auto v = text(*store, "proxy_addr")) config.proxy_addr = std::move(v);
  if (auto v = text(*store, "mgmt_addr")) config.mgmt_addr = std::move(v);
  if (auto v = non_negative(*store, "refresh_interval_secs")) config.refresh_interval_secs = *v;
  if (auto v = non_negative(*store, "sync_max_sec")) {
    // A stored value below the minimum is raised to it, as update_settings does before it stores
    // one.
    config.sync_max_sec = std::max(*v, movra_hub_core::entity::config::kMinSyncMaxSec);
  }
  if (auto v = text(*store, "log_level")) config.log_level = std::move(v);
  // Must come after the path derived from data_dir, which a stored path replaces.
  if (auto v = text(*store, "kv_db_path")) config.kv_db_path = std::move(v);
  return config;
}

}  // namespace movra_hub_gui_lib
