#pragma once
// An upstream account at a provider, bound to access keys of the account.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "movra_hub_core/json/value.hpp"
#include "movra_hub_core/result.hpp"

namespace movra_hub_core::entity::ai_key::engine {

struct Engine {
  std::uint64_t id = 0;
  std::uint64_t provider_id = 0;
  std::optional<std::string> name;
  // Upstream key, plain.
  std::optional<std::string> api_key;
  // Upstream secret, encrypted.
  std::optional<std::string> api_secret;
  // Further values for the upstream templates.
  std::optional<nlohmann::json> extra;

  // Object form (`id` and `provider_id` required) or an array of all 6 fields.
  static Result<Engine> from_json(const json::Value& value);

  bool operator==(const Engine&) const = default;
};

}  // namespace movra_hub_core::entity::ai_key::engine

namespace movra_hub_core::entity::ai_key {
using engine::Engine;
}
