#include "movra_hub_core/entity/ai_key/account_info.hpp"

#include "movra_hub_core/json/record.hpp"

namespace movra_hub_core::entity::ai_key::account_info {

Result<AccountInfo> AccountInfo::from_json(const json::Value& value) {
  static const json::RecordSpec spec("AccountInfo", {"id", "name", "avatar"});
  json::RecordReader r(value, spec);
  AccountInfo a;
  r.required(0, a.id);
  r.required(1, a.name);
  r.optional(2, a.avatar);
  return r.finish(std::move(a));
}

void write(json::Writer& w, const AccountInfo& a) {
  w.begin_object().field("id", a.id).field("name", a.name).field("avatar", a.avatar).end_object();
}

std::string to_json(const AccountInfo& a) { return json::to_text(a); }

}  // namespace movra_hub_core::entity::ai_key::account_info
