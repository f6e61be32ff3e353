#pragma once
// The binding of an access key to an engine.
#include <cstdint>
#include <optional>
#include <vector>

#include "movra_hub_core/entity/ai_key/engine.hpp"
#include "movra_hub_core/json/value.hpp"
#include "movra_hub_core/result.hpp"

namespace movra_hub_core::entity::ai_key::account_engine {

struct AccountEngine {
  std::uint64_t id = 0;
  std::uint64_t ai_key_id = 0;
  // The engine id the gateway uses (not engine->id).
  std::uint64_t engine_id = 0;
  // Catalog model ids served through this binding; absent or empty: every model of the
  // engine's provider.
  std::optional<std::vector<std::uint64_t>> models;
  // A binding without its engine is not usable.
  std::optional<engine::Engine> engine;

  // Object form (`id`, `ai_key_id`, `engine_id` required) or an array of all 5 fields.
  static Result<AccountEngine> from_json(const json::Value& value);

  bool operator==(const AccountEngine&) const = default;
};

}  // namespace movra_hub_core::entity::ai_key::account_engine

namespace movra_hub_core::entity::ai_key {
using account_engine::AccountEngine;
}
