#include "movra_hub_core/entity/ai_key/engine.hpp"

#include "movra_hub_core/json/record.hpp"

namespace movra_hub_core::entity::ai_key::engine {

Result<Engine> Engine::from_json(const json::Value& value) {
  static const json::RecordSpec spec(
      "Engine", {"id", "provider_id", "name", "api_key", "api_secret", "extra"});
  json::RecordReader r(value, spec);
  Engine e;
  r.required(0, e.id);
  r.required(1, e.provider_id);
  r.optional(2, e.name);
  r.optional(3, e.api_key);
  r.optional(4, e.api_secret);
  r.optional(5, e.extra);
  return r.finish(std::move(e));
}

}  // namespace movra_hub_core::entity::ai_key::engine
