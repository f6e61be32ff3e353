#pragma once
// The account's money.
#include <cstdint>
#include <optional>
#include <string>

#include "movra_hub_core/decimal.hpp"
#include "movra_hub_core/json/value.hpp"
#include "movra_hub_core/json/writer.hpp"
#include "movra_hub_core/result.hpp"

namespace movra_hub_core::entity::ai_key::balance {

struct Balance {
  std::optional<std::uint64_t> account_id;
  // Spendable balance. The four amounts are read from JSON strings only.
  Decimal amount;
  Decimal redeemed;
  Decimal monthly_used;
  Decimal total_used;
  std::uint64_t gate_used = 0;
  std::optional<std::uint64_t> updated_at;
  std::optional<std::uint64_t> month_at;

  // Object form (nothing required: missing amounts and `gate_used` are 0) or an array of
  // all 8 fields.
  static Result<Balance> from_json(const json::Value& value);

  // Amounts compare by value.
  bool operator==(const Balance&) const = default;
};

// All eight fields in declared order; amounts as strings keeping their scale.
void write(json::Writer& w, const Balance& b);
std::string to_json(const Balance& b);

}  // namespace movra_hub_core::entity::ai_key::balance

namespace movra_hub_core::entity::ai_key {
using balance::Balance;
}
