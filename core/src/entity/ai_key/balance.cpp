#include "movra_hub_core/entity/ai_key/balance.hpp"

#include "movra_hub_core/json/record.hpp"

namespace movra_hub_core::entity::ai_key::balance {

// The platform's field order: its array form holds the fields at these positions, and the
// status answers write them in it. Amounts are money: a JSON number is refused rather than
// read through a double, and the text keeps its scale ("100.00" is written back as is).
constexpr auto kBalance = json::record<Balance>(
    "Balance", json::optional("account_id", &Balance::account_id),
    json::defaulted("amount", &Balance::amount, json::decimal_from_string),
    json::defaulted("redeemed", &Balance::redeemed, json::decimal_from_string),
    json::defaulted("monthly_used", &Balance::monthly_used, json::decimal_from_string),
    json::defaulted("total_used", &Balance::total_used, json::decimal_from_string),
    json::defaulted("gate_used", &Balance::gate_used),
    json::optional("updated_at", &Balance::updated_at),
    json::optional("month_at", &Balance::month_at));

Result<Balance> Balance::from_json(const json::Value& value) { return kBalance.read(value); }

void write(json::Writer& w, const Balance& b) { kBalance.write(w, b); }

std::string to_json(const Balance& b) { return kBalance.to_text(b); }

}  // namespace movra_hub_core::entity::ai_key::balance
