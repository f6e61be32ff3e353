#include "movra_hub_core/entity/ai_key/account_ai_key.hpp"

#include "movra_hub_core/json/record.hpp"

namespace movra_hub_core::entity::ai_key::account_ai_key {

// The platform's field order: its array form holds the fields at these positions.
constexpr auto kAccountAiKey = json::record<AccountAiKey>(
    "AccountAiKey", json::required("id", &AccountAiKey::id),
    json::required("name", &AccountAiKey::name),
    json::optional("access_key", &AccountAiKey::access_key),
    json::optional("access_secret", &AccountAiKey::access_secret),
    json::optional("abilities", &AccountAiKey::abilities),
    // Amounts stay the platform's text here; the usage checks parse them where they use them.
    json::optional("month_used", &AccountAiKey::month_used),
    json::optional("total_used", &AccountAiKey::total_used),
    json::optional("maximum", &AccountAiKey::maximum),
    json::optional("month_at", &AccountAiKey::month_at),
    json::optional("last_used_at", &AccountAiKey::last_used_at));

Result<AccountAiKey> AccountAiKey::from_json(const json::Value& value) {
  return kAccountAiKey.read(value);
}

}  // namespace movra_hub_core::entity::ai_key::account_ai_key
