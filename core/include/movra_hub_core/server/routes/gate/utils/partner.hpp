#pragma once
// A partner-billed (unified) provider states in its answer headers what a request costs, or
// which job to poll for it: "x-movra-usage-fee", or "x-movra-task-path" with
// "x-movra-task-method", "x-movra-task-interval" and "x-movra-task-expires". A value counts only
// when it is visible ASCII.
#include <optional>

#include "movra_hub_core/decimal.hpp"
#include "movra_hub_core/http/types.hpp"
#include "movra_hub_core/server/routes/gate/output.hpp"

namespace movra_hub_core::server::routes::gate::utils {

struct PartnerCharge {
  std::optional<output::FeeTask> task;  // when the path header is there; the fee is not read then
  std::optional<Decimal> fee;           // plain decimal notation; an unreadable value is absent
};

PartnerCharge read_partner_charge(const http::Headers& headers);

}  // namespace movra_hub_core::server::routes::gate::utils
