#pragma once
// The proxy router: every request whose path is longer than "/" goes through the gateway
// (handle_proxy); "/" itself is answered 404 "Not Found" in the gateway's error shape.
#include "movra_hub_core/entity/state.hpp"
#include "movra_hub_core/server/http_server.hpp"

namespace movra_hub_core::server::routes {

Handler routers(entity::ProxyState state);

}  // namespace movra_hub_core::server::routes
