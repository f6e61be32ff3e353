#pragma once
// What the tests of billing-task polls, the management state and the service share: the
// fixture catalog with its providers pointed at a loopback upstream, and a gateway state on a
// real store folder.
#include <chrono>
#include <memory>
#include <string>

#include <filesystem>
#include <kel_kvdb/store.hpp>
#include <nlohmann/json.hpp>

#include "movra_hub_core/entity/state.hpp"
#include "movra_hub_core/server/mgmt/state.hpp"
#include "movra_hub_core/server/routes/gate/task_queue.hpp"
#include "movra_test/platform_fixture.hpp"

namespace service_test {

// The fixture catalog with providers 3 ("{upstream}/v1", own billing), 5 and 7 ("{upstream}",
// partners) sending to `upstream` ("http://127.0.0.1:<port>").
inline nlohmann::json catalog_at(const std::string& upstream) {
  nlohmann::json catalog = nlohmann::json::parse(movra_test::fixture::read("catalog.json"));
  for (auto& p : catalog["providers"]) {
    p["base_url"] = p["id"] == 3 ? upstream + "/v1" : upstream;
  }
  return catalog;
}

// The catalog as a refresh installs it (loaded now), beside an empty account.
inline void install_catalog(const movra_hub_core::entity::ProxyState& state,
                            const nlohmann::json& catalog) {
  using movra_hub_core::entity::platform::PlatformData;
  auto data = std::make_shared<PlatformData>(PlatformData::from_catalog(catalog));
  data->loaded_at = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  state.snapshots->install(std::move(data),
                           std::make_shared<const movra_hub_core::entity::ai_key::AccountCache>());
}

inline std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A management state over a new gateway state on a store at `store` (tasks protected under an
// in-memory key).
inline movra_hub_core::server::mgmt::MgmtApiState make_mgmt_state(
    boost::asio::any_io_executor executor, const std::filesystem::path& store,
    const movra_hub_core::entity::Config& config, std::chrono::milliseconds report_timeout) {
  using namespace movra_hub_core;
  auto kv = std::make_shared<const kel_kvdb::KvStore>(kel_kvdb::KvStore::open_local(store).value());
  auto control = std::make_shared<server::mgmt::ServiceControl>();
  control->report_timeout = report_timeout;
  return server::mgmt::MgmtApiState{
      std::make_shared<server::mgmt::LiveConfig>(config),
      entity::ProxyState::create(config, http::Client(executor), kv,
                                 server::routes::gate::TaskQueue(
                                     kv, 0, server::routes::gate::TaskSecrets::ephemeral().value()),
                                 std::string(movra_test::fixture::kPassPhrase)),
      control};
}

}  // namespace service_test
