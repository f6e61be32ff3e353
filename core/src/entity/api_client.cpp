#include "movra_hub_core/entity/api_client.hpp"

namespace movra_hub_core::entity::api_client {

void write(json::Writer& w, const SignInRequest& r) {
  w.begin_object().field("identifier", r.identifier).field("type", r.type);
  if (r.password) w.field("password", *r.password);
  w.end_object();
}

std::string to_json(const SignInRequest& r) {
  std::string out;
  json::Writer w(out);
  write(w, r);
  return out;
}

Result<AuthResponse> AuthResponse::from_json(const json::Value& value) {
  static const json::RecordSpec spec("AuthResponse", {"token", "expired_at", "account"});
  json::RecordReader r(value, spec);
  AuthResponse a;
  r.required(0, a.token);
  r.required(1, a.expired_at);
  r.required(2, a.account);
  return r.finish(std::move(a));
}

void write(json::Writer& w, const AuthResponse& r) {
  w.begin_object().field("token", r.token).field("expired_at", r.expired_at).key("account");
  write(w, r.account);
  w.end_object();
}

std::string to_json(const AuthResponse& r) {
  std::string out;
  json::Writer w(out);
  write(w, r);
  return out;
}

Result<DecryptAiKeyResp> DecryptAiKeyResp::from_json(const json::Value& value) {
  static const json::RecordSpec spec("DecryptAiKeyResp",
                                     {"real_key", "agent_id", "expire_time", "account_id"});
  json::RecordReader r(value, spec);
  DecryptAiKeyResp d;
  r.required(0, d.real_key);
  r.required(1, d.agent_id);
  r.required(2, d.expire_time);
  r.required(3, d.account_id);
  return r.finish(std::move(d));
}

void write(json::Writer& w, const DecryptAiKeyResp& r) {
  w.begin_object()
      .field("real_key", r.real_key)
      .field("agent_id", r.agent_id)
      .field("expire_time", r.expire_time)
      .field("account_id", r.account_id)
      .end_object();
}

std::string to_json(const DecryptAiKeyResp& r) {
  std::string out;
  json::Writer w(out);
  write(w, r);
  return out;
}

}  // namespace movra_hub_core::entity::api_client
