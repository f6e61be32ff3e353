#pragma once
// The records of the management operations and their HTTP API: the generic answer, the status
// of a running service, and the body of a shutdown request.
#include <cstdint>
#include <optional>
#include <string>

#include "movra_hub_core/decimal.hpp"
#include "movra_hub_core/entity/ai_key/balance.hpp"
#include "movra_hub_core/json/value.hpp"
#include "movra_hub_core/json/writer.hpp"
#include "movra_hub_core/result.hpp"

namespace movra_hub_core::server::mgmt::models {

struct GenericResponse {
  bool success = false;
  std::string message;
  bool operator==(const GenericResponse&) const = default;
};

// {"success":..,"message":".."}
void write(json::Writer& w, const GenericResponse& r);
std::string to_json(const GenericResponse& r);

struct StatusResponse {
  bool running = true;
  std::uint64_t uptime_secs = 0;  // the service keeps no uptime of its own
  std::uint64_t request_count = 0;
  std::string proxy_addr;
  std::optional<std::string> api_url;  // as configured; null when absent
  Decimal self_fee;
  Decimal partner_fee;
  std::int64_t started_at = 0;
  std::uint64_t key_count = 0;
  std::uint64_t engine_count = 0;
  std::uint64_t provider_count = 0;
  std::uint64_t model_count = 0;
  std::optional<entity::ai_key::Balance> balance;  // left out of the JSON when absent
  bool operator==(const StatusResponse&) const = default;
};

// Members in declared order, fees as decimal strings, "balance" only when there is one.
void write(json::Writer& w, const StatusResponse& r);
std::string to_json(const StatusResponse& r);

struct ShutdownRequest {
  std::optional<std::string> reason;

  // {"reason": text or null} ("reason" may be missing; other members are ignored), or an array
  // of exactly one element. Errors name the offending member first ("reason: ...").
  static Result<ShutdownRequest> from_json(const json::Value& value);
};

}  // namespace movra_hub_core::server::mgmt::models

namespace movra_hub_core::server::mgmt {
using models::GenericResponse;
using models::ShutdownRequest;
using models::StatusResponse;
}  // namespace movra_hub_core::server::mgmt
