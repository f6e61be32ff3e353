#pragma once
// An access key of the account, as the account catalog and the key list deliver it.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "movra_hub_core/json/value.hpp"
#include "movra_hub_core/result.hpp"

namespace movra_hub_core::entity::ai_key::account_ai_key {

struct AccountAiKey {
  std::uint64_t id = 0;
  std::string name;
  std::optional<std::string> access_key;
  // The key value clients present, encrypted; decrypted when the account snapshot is built.
  std::optional<std::string> access_secret;
  std::optional<nlohmann::json> abilities;
  // Decimal amounts as the platform's text, parsed by whoever uses them.
  std::optional<std::string> month_used;
  std::optional<std::string> total_used;
  // Monthly limit; absent or 0 means none.
  std::optional<std::uint64_t> maximum;
  // Month of `month_used` as YYYYMM.
  std::optional<std::uint64_t> month_at;
  std::optional<std::int64_t> last_used_at;

  // Object form (`id` and `name` required) or an array of all 10 fields.
  static Result<AccountAiKey> from_json(const json::Value& value);

  bool operator==(const AccountAiKey&) const = default;
};

}  // namespace movra_hub_core::entity::ai_key::account_ai_key

namespace movra_hub_core::entity::ai_key {
using account_ai_key::AccountAiKey;
}
