#include "movra_hub_core/entity/ai_key/account_engine.hpp"

#include "movra_hub_core/json/record.hpp"

namespace movra_hub_core::entity::ai_key::account_engine {

// The platform's field order: its array form holds the fields at these positions.
constexpr auto kAccountEngine = json::record<AccountEngine>(
    "AccountEngine", json::required("id", &AccountEngine::id),
    json::required("ai_key_id", &AccountEngine::ai_key_id),
    json::required("engine_id", &AccountEngine::engine_id),
    json::optional("models", &AccountEngine::models),
    // The nested engine in either of its own forms; its faults fail the binding.
    json::optional("engine", &AccountEngine::engine));

Result<AccountEngine> AccountEngine::from_json(const json::Value& value) {
  return kAccountEngine.read(value);
}

}  // namespace movra_hub_core::entity::ai_key::account_engine
