#include "movra_hub_core/entity/ai_key/engine.hpp"

#include "movra_hub_core/json/record.hpp"

namespace movra_hub_core::entity::ai_key::engine {

// The platform's field order: its array form holds the fields at these positions.
constexpr auto kEngine = json::record<Engine>(
    "Engine", json::required("id", &Engine::id),
    json::required("provider_id", &Engine::provider_id), json::optional("name", &Engine::name),
    json::optional("api_key", &Engine::api_key), json::optional("api_secret", &Engine::api_secret),
    json::optional("extra", &Engine::extra));

Result<Engine> Engine::from_json(const json::Value& value) { return kEngine.read(value); }

}  // namespace movra_hub_core::entity::ai_key::engine
