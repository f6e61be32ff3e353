#pragma once
// A whole gateway on loopback for tests: the fake platform serving the shared catalog and
// account fixture (provider base URLs pointed at a scripted upstream), a ProxyState refreshed
// from it, and the proxy router served by the real listener.
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kel_utils/io_pool.hpp"
#include "movra_hub_core/entity/state.hpp"
#include "movra_hub_core/server/http_server.hpp"
#include "movra_hub_core/server/routes/gate/task_queue.hpp"
#include "movra_hub_core/server/routes/routes.hpp"
#include "movra_test/fake_platform.hpp"
#include "movra_test/platform_fixture.hpp"
#include "movra_test/run.hpp"
#include "movra_test/scripted_server.hpp"
#include "movra_test/temp_dir.hpp"

namespace gateway_test {

namespace fixture = movra_test::fixture;
using movra_hub_core::entity::Config;
using movra_hub_core::entity::ProxyState;

class Gateway {
 public:
  // `signed_in`: whether the service's configuration holds the session token. `upstream_url`:
  // an outside server the providers' base URLs point at instead of the scripted upstream.
  explicit Gateway(bool signed_in = true, std::optional<std::string> upstream_url = std::nullopt) {
    nlohmann::json catalog = nlohmann::json::parse(fixture::read("catalog.json"));
    for (auto& p : catalog["providers"]) {
      const std::string path = "/v" + std::to_string(p["id"].get<int>()) + "/";
      p["base_url"] = upstream_url ? *upstream_url + path : upstream.url(path);
    }
    platform.set_json(movra_test::platform::kCatalog, catalog.dump());
    platform.set_json(movra_test::platform::kAccountCatalog, fixture::read("account.json"));

    Config config = Config::default_config();
    config.api_url = platform.base_url();
    if (signed_in) config.auth_token = std::string(movra_test::platform::kSessionToken);
    auto kv = kel_kvdb::KvStore::open_local(dir.path() / "kvdb");
    store = std::make_shared<const kel_kvdb::KvStore>(std::move(kv.value()));
    Config refresh_with = config;
    refresh_with.auth_token = std::string(movra_test::platform::kSessionToken);
    state.emplace(ProxyState::create(
        std::move(config), movra_hub_core::http::Client(pool.executor()), store,
        movra_hub_core::server::routes::gate::TaskQueue(
            store, 0, movra_hub_core::server::routes::gate::TaskSecrets::ephemeral().value()),
        std::string(fixture::kPassPhrase)));
    refreshed = movra_test::run(pool.executor(), state->refresh(refresh_with)).has_value();
    auto started = movra_hub_core::server::HttpServer::start(
        pool.executor(), "127.0.0.1:0", movra_hub_core::server::routes::routers(*state));
    server = std::move(started.value());
  }
  ~Gateway() {
    movra_test::run(pool.executor(), server->shutdown(std::chrono::seconds(5)));
    upstream.stop();
  }

  // "http://127.0.0.1:<port>" + path.
  std::string url(std::string_view path) const {
    return "http://" + server->local_address() + std::string(path);
  }

  movra_test::TempDir dir;
  kel_utils::IoPool pool{4};
  movra_test::ScriptedServer upstream;
  movra_test::FakePlatform platform;
  std::shared_ptr<const kel_kvdb::KvStore> store;
  std::optional<ProxyState> state;
  bool refreshed = false;
  std::shared_ptr<movra_hub_core::server::HttpServer> server;
};

}  // namespace gateway_test
