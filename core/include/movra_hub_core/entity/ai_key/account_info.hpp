#pragma once
// The signed-in account as the sign-in answer describes it.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "movra_hub_core/json/value.hpp"
#include "movra_hub_core/json/writer.hpp"
#include "movra_hub_core/result.hpp"

namespace movra_hub_core::entity::ai_key::account_info {

struct AccountInfo {
  std::uint64_t id = 0;
  std::string name;
  std::optional<std::string> avatar;

  // Object form (`id` and `name` required) or an array of all 3 fields.
  static Result<AccountInfo> from_json(const json::Value& value);

  bool operator==(const AccountInfo&) const = default;
};

// {"id":…,"name":…,"avatar":… or null}.
void write(json::Writer& w, const AccountInfo& a);
std::string to_json(const AccountInfo& a);

// The same keys and values as a tree, for callers that hand JSON values on (the desktop
// shell's commands); nlohmann finds it by argument lookup: `nlohmann::json j = account;`.
void to_json(nlohmann::json& out, const AccountInfo& a);

}  // namespace movra_hub_core::entity::ai_key::account_info

namespace movra_hub_core::entity::ai_key {
using account_info::AccountInfo;
}
