#pragma once
// The gateway configuration the desktop shell builds from its settings store whenever it starts
// the service or needs the configuration of a service it does not hold.
#include <filesystem>
#include <optional>
#include <string>

#include <movra_hub_core/entity/config.hpp>

#include "movra_hub_gui_lib/settings_store.hpp"

namespace movra_hub_gui_lib {

// The store folder inside the application data folder: "{data_dir}/kvdb", the path's own bytes
// (a folder name that is not UTF-8 still names that folder).
std::string kv_db_path(const std::filesystem::path& data_dir);

// The defaults; `kv_db_path` in the data folder when it is known; then, when the store is open,
// the keys it holds, each only when of the right JSON type (api_url, auth_token, proxy_addr,
// mgmt_addr, log_level, kv_db_path: text; expired_at: an integer within i64;
// refresh_interval_secs, sync_max_sec: a non-negative integer, sync_max_sec raised to 600). With
// the store open, api_url is always set: the built-in platform URL when the store holds no text.
// Texts are taken as they are. Never fails.
movra_hub_core::entity::Config load_config_from_store(
    const std::optional<std::filesystem::path>& data_dir, const SettingsStore* store);

}  // namespace movra_hub_gui_lib
