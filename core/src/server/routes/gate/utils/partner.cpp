/*
 * Builds a PartnerCharge from request headers: either a task with its optional details or a plain
 * fee, with the task path deciding which.
 */
#include "movra_hub_core/server/routes/gate/utils/partner.hpp"

#include "kel_utils/ascii.hpp"
#include "movra_hub_core/server/routes/gate/handler.hpp"

namespace movra_hub_core::server::routes::gate::utils {

namespace {

// A value that fails the visible-ASCII check is treated exactly like a missing header.
std::optional<std::string_view> visible(const http::Headers& headers, std::string_view name) {
  const auto value = http::find_header(headers, name);
  if (!value || !handler::is_visible_ascii(*value)) return std::nullopt;
  return value;
}

}  // namespace

PartnerCharge read_partner_charge(const http::Headers& headers) {
  PartnerCharge charge;
  // The path header wins: once it is present, the function returns without looking at the fee.
  if (const auto path = visible(headers, "x-movra-task-path")) {
    output::FeeTask task;
    task.path = std::string(*path);
    if (const auto method = visible(headers, "x-movra-task-method"))
      task.method = std::string(*method);
    if (const auto v = visible(headers, "x-movra-task-interval"))
      task.interval = kel_utils::parse_unsigned_decimal(*v);
    if (const auto v = visible(headers, "x-movra-task-expires"))
      task.expires = kel_utils::parse_unsigned_decimal(*v);
    charge.task = std::move(task);
    return charge;
  }
  if (const auto fee = visible(headers, "x-movra-usage-fee")) {
    // A fee that does not parse leaves `charge.fee` as it was constructed, and no error is
    // reported.
    if (Result<Decimal> d = Decimal::parse(*fee)) charge.fee = *d;
  }
  return charge;
}

}  // namespace movra_hub_core::server::routes::gate::utils
