/*
 * Maps the management models to and from JSON text. GenericResponse and ShutdownRequest go through
 * declarative record descriptions, while StatusResponse is written field by field so that one
 * member can be left out.
 */
#include "movra_hub_core/server/mgmt/models.hpp"

#include "movra_hub_core/json/record.hpp"

namespace movra_hub_core::server::mgmt::models {

constexpr auto kGenericResponse = json::record<GenericResponse>(
    "GenericResponse", json::required("success", &GenericResponse::success),
    json::required("message", &GenericResponse::message));

void write(json::Writer& w, const GenericResponse& r) { kGenericResponse.write(w, r); }
std::string to_json(const GenericResponse& r) { return kGenericResponse.to_text(r); }

void write(json::Writer& w, const StatusResponse& r) {
  w.begin_object();
  w.field("running", r.running);
  w.field("uptime_secs", r.uptime_secs);
  w.field("request_count", r.request_count);
  w.field("proxy_addr", r.proxy_addr);
  w.field("api_url", r.api_url);
  w.field("self_fee", r.self_fee);
  w.field("partner_fee", r.partner_fee);
  w.field("started_at", r.started_at);
  w.field("key_count", r.key_count);
  w.field("engine_count", r.engine_count);
  w.field("provider_count", r.provider_count);
  w.field("model_count", r.model_count);
  // An unknown balance drops the key altogether instead of writing null.
  if (r.balance) {
    w.key("balance");
    entity::ai_key::balance::write(w, *r.balance);
  }
  w.end_object();
}

std::string to_json(const StatusResponse& r) { return json::to_text(r); }

constexpr auto kShutdownRequest = json::record<ShutdownRequest>(
    "ShutdownRequest", json::optional("reason", &ShutdownRequest::reason));

// The record reader decides the outcome; what follows only rewords its error. {"reason": 5} is
// reported as "reason: ..." and [5] as "[0]: ...".
Result<ShutdownRequest> ShutdownRequest::from_json(const json::Value& value) {
  Result<ShutdownRequest> read = kShutdownRequest.read(value);
  // Duplicate-field errors keep their text, since no single value is to blame for them.
  if (read || read.error().starts_with("duplicate field")) return read;
  // Name the member at fault, as a path in front of the reader's text.
  auto bad_reason = [](const json::Value& v) {
    return v.kind() != json::Kind::string && !v.is_null();
  };
  if (value.kind() == json::Kind::object) {
    for (const json::Member& m : value.members()) {
      // Null is not at fault here: the member is optional, so only a value that is neither string
      // nor null earns the prefix.
      if (m.key == "reason" && bad_reason(m.value)) return fail("reason: " + read.error());
    }
  } else if (value.kind() == json::Kind::array && value.items().size() == 1 &&
             bad_reason(value.items()[0])) {
    return fail("[0]: " + read.error());
  }
  // Other failures, such as a top-level number, pass through unprefixed.
  return read;
}

}  // namespace movra_hub_core::server::mgmt::models
