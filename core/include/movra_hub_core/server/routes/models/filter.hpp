#pragma once
// The model list the gateway answers itself (GET "/v1/models" or "/models"): every model of the
// key's engines that passes the route filters, in the OpenAI list shape.
#include <expected>
#include <string_view>

#include "movra_hub_core/entity/claim/params.hpp"
#include "movra_hub_core/entity/error.hpp"
#include "movra_hub_core/entity/state.hpp"
#include "movra_hub_core/server/http_server.hpp"

namespace movra_hub_core::server::routes::models::filter {

// 200 with {"data":[…],"object":"list"}, or 401 "Unauthorized: unknown API key".
std::expected<OutgoingResponse, entity::GateError> list_models(
    std::string_view real_key, const entity::claim::FilterParams& filter,
    const entity::SnapshotPair& snapshots);

}  // namespace movra_hub_core::server::routes::models::filter
