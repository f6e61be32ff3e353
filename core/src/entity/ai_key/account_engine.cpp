#include "movra_hub_core/entity/ai_key/account_engine.hpp"

#include "movra_hub_core/json/record.hpp"

namespace movra_hub_core::entity::ai_key::account_engine {

Result<AccountEngine> AccountEngine::from_json(const json::Value& value) {
  static const json::RecordSpec spec("AccountEngine",
                                     {"id", "ai_key_id", "engine_id", "models", "engine"});
  json::RecordReader r(value, spec);
  AccountEngine b;
  r.required(0, b.id);
  r.required(1, b.ai_key_id);
  r.required(2, b.engine_id);
  r.optional(3, b.models);
  r.optional(4, b.engine);
  return r.finish(std::move(b));
}

}  // namespace movra_hub_core::entity::ai_key::account_engine
