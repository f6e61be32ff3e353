#pragma once
// The management HTTP API: GET (and HEAD) "/api/status", POST "/api/shutdown",
// "/api/config/reload" and "/api/refresh". Another method on one of these paths is answered 405
// with an Allow header, any other path 404, both with an empty body.
//
// It is meant for tools on this machine: before routing, a request whose Host is not a loopback
// name or address, the configured management host or one of `bound_hosts`, or whose Origin (when
// present) is not a loopback http origin, is answered 403 with an empty body, so web pages cannot
// drive it (DNS rebinding, cross-site posts). Requests without Host or Origin are served.
#include <string>
#include <vector>

#include "movra_hub_core/server/http_server.hpp"
#include "movra_hub_core/server/mgmt/state.hpp"

namespace movra_hub_core::server::mgmt {

// `bound_hosts`: the host parts of the addresses the listener really bound (the configured one is
// read from the live configuration at each request).
Handler mgmt_router(MgmtApiState state, std::vector<std::string> bound_hosts = {});

// The host part of "host:port", "[v6]:port" or a bare host, without brackets, lower-cased.
std::string host_of(std::string_view authority);

}  // namespace movra_hub_core::server::mgmt
