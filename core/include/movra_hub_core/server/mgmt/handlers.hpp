#pragma once
// The handlers of the management HTTP API, each answering one route with the running service's
// state. JSON answers are compact with Content-Type "application/json".
#include <boost/asio/awaitable.hpp>

#include "movra_hub_core/server/http_server.hpp"
#include "movra_hub_core/server/mgmt/state.hpp"

namespace movra_hub_core::server::mgmt::handlers {

// A shutdown request body may hold this many bytes at most.
inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;

// 200 with the StatusResponse.
OutgoingResponse handle_status(const MgmtApiState& state);
// 200 with the GenericResponse of reload_config.
OutgoingResponse handle_config_reload(const MgmtApiState& state);
// 200 {"success":true,"message":"Caches refreshed"}, or 500 with "Refresh failed: {}".
boost::asio::awaitable<OutgoingResponse> handle_refresh(MgmtApiState state);
// The body read as a ShutdownRequest, then the signal and 200 with its GenericResponse. A body
// that cannot be taken sends nothing and is answered in plain text: 415 without a JSON content
// type, 413 over kBodyLimit, 400 when it is not one JSON value, 422 when it is no request.
OutgoingResponse handle_shutdown(const MgmtApiState& state, const IncomingRequest& request);

}  // namespace movra_hub_core::server::mgmt::handlers
