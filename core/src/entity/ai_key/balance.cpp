#include "movra_hub_core/entity/ai_key/balance.hpp"

#include "movra_hub_core/json/record.hpp"

namespace movra_hub_core::entity::ai_key::balance {

Result<Balance> Balance::from_json(const json::Value& value) {
  static const json::RecordSpec spec(
      "Balance", {"account_id", "amount", "redeemed", "monthly_used", "total_used", "gate_used",
                  "updated_at", "month_at"});
  json::RecordReader r(value, spec);
  Balance b;
  r.optional(0, b.account_id);
  r.defaulted(1, b.amount, json::decimal_from_string);
  r.defaulted(2, b.redeemed, json::decimal_from_string);
  r.defaulted(3, b.monthly_used, json::decimal_from_string);
  r.defaulted(4, b.total_used, json::decimal_from_string);
  r.defaulted(5, b.gate_used);
  r.optional(6, b.updated_at);
  r.optional(7, b.month_at);
  return r.finish(std::move(b));
}

void write(json::Writer& w, const Balance& b) {
  w.begin_object()
      .field("account_id", b.account_id)
      .field("amount", b.amount)
      .field("redeemed", b.redeemed)
      .field("monthly_used", b.monthly_used)
      .field("total_used", b.total_used)
      .field("gate_used", b.gate_used)
      .field("updated_at", b.updated_at)
      .field("month_at", b.month_at)
      .end_object();
}

std::string to_json(const Balance& b) { return json::to_text(b); }

}  // namespace movra_hub_core::entity::ai_key::balance
