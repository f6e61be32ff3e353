#include "movra_hub_core/entity/ai_key/account_info.hpp"

#include "movra_hub_core/json/record.hpp"

namespace movra_hub_core::entity::ai_key::account_info {

// The sign-in answer's field order: its array form holds the fields at these positions.
constexpr auto kAccountInfo = json::record<AccountInfo>(
    "AccountInfo", json::required("id", &AccountInfo::id),
    json::required("name", &AccountInfo::name), json::optional("avatar", &AccountInfo::avatar));

Result<AccountInfo> AccountInfo::from_json(const json::Value& value) {
  return kAccountInfo.read(value);
}

void write(json::Writer& w, const AccountInfo& a) { kAccountInfo.write(w, a); }

std::string to_json(const AccountInfo& a) { return kAccountInfo.to_text(a); }

void to_json(nlohmann::json& out, const AccountInfo& a) { out = kAccountInfo.to_value(a); }

}  // namespace movra_hub_core::entity::ai_key::account_info
