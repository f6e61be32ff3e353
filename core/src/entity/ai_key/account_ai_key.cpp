#include "movra_hub_core/entity/ai_key/account_ai_key.hpp"

#include "movra_hub_core/json/record.hpp"

namespace movra_hub_core::entity::ai_key::account_ai_key {

Result<AccountAiKey> AccountAiKey::from_json(const json::Value& value) {
  static const json::RecordSpec spec(
      "AccountAiKey", {"id", "name", "access_key", "access_secret", "abilities", "month_used",
                       "total_used", "maximum", "month_at", "last_used_at"});
  json::RecordReader r(value, spec);
  AccountAiKey k;
  r.required(0, k.id);
  r.required(1, k.name);
  r.optional(2, k.access_key);
  r.optional(3, k.access_secret);
  r.optional(4, k.abilities);
  r.optional(5, k.month_used);
  r.optional(6, k.total_used);
  r.optional(7, k.maximum);
  r.optional(8, k.month_at);
  r.optional(9, k.last_used_at);
  return r.finish(std::move(k));
}

}  // namespace movra_hub_core::entity::ai_key::account_ai_key
