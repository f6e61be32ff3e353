/*
 * Answers a key's model list as JSON by joining two snapshots: the account cache gives the key's
 * engines by category, and the catalog describes the models they offer. The filter narrows this by
 * category, then by provider and format for each engine, then by level for each model. An unknown
 * key is an error, while a known key with no match gets status 200 and an empty list.
 */
#include "movra_hub_core/server/routes/models/filter.hpp"

#include <nlohmann/json.hpp>

#include "movra_hub_core/json/writer.hpp"
#include "movra_hub_core/server/routes/gate/utils/route.hpp"

namespace movra_hub_core::server::routes::models::filter {

std::expected<OutgoingResponse, entity::GateError> list_models(
    std::string_view real_key, const entity::claim::FilterParams& filter,
    const entity::SnapshotPair& snapshots) {
  const auto& account = *snapshots.account_cache;
  const auto& catalog = *snapshots.platform_data;
  const auto key = account.engines_by_key.find(std::string(real_key));
  if (key == account.engines_by_key.end()) {
    return std::unexpected(entity::GateError::auth("Unauthorized: unknown API key"));
  }
  // Starts as an array so that no match is written as [] and not as null.
  nlohmann::json data = nlohmann::json::array();
  auto add_engines = [&](const std::vector<entity::ai_key::EngineInfo>& engines) {
    for (const auto& engine : engines) {
      const auto* provider =
          gate::utils::engine_provider(catalog, engine, filter.provider, filter.format);
      // Drops the engine with all its models.
      if (provider == nullptr) continue;
      // Nothing is merged: a model offered by two engines is listed once for each, with that
      // engine's provider.
      for (const auto& [name, info] : engine.models) {
        const auto model = catalog.models.find(info.model_id);
        // An engine may name a model the catalog does not hold; it is left out.
        if (model == catalog.models.end()) continue;
        const auto& m = model->second;
        // The catalog's own spelling of the level is compared here, not a lower-cased one.
        if (filter.level && m.level != filter.level) continue;
        // nlohmann keeps keys in byte order, the order the list is written in.
        data.push_back({{"id", name},
                        {"level", m.level ? nlohmann::json(*m.level) : nlohmann::json(nullptr)},
                        {"max_context", m.context_window ? nlohmann::json(*m.context_window)
                                                         : nlohmann::json(nullptr)},
                        {"model_type", m.category.value_or("")},
                        {"object", "model"},
                        {"owned_by", provider->name.value_or("")},
                        {"owned_by_id", engine.provider_id},
                        {"pid", info.model_id}});
      }
    }
  };
  if (filter.category) {
    // A category the key has no engines for adds nothing and is no error.
    if (auto it = key->second.find(*filter.category); it != key->second.end())
      add_engines(it->second);
  } else {
    for (const auto& [category, engines] : key->second) add_engines(engines);
  }
  OutgoingResponse out;
  out.status = 200;
  out.headers = {{"Content-Type", "application/json"}};
  out.body = json::dump(nlohmann::json{{"data", std::move(data)}, {"object", "list"}});
  return out;
}

}  // namespace movra_hub_core::server::routes::models::filter
