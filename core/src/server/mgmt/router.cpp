/*
 * Builds the management request handler: it first turns away requests whose Host or Origin does
 * not belong to this machine's own addresses, then matches path and method and calls the handler.
 * Both sides of a host comparison go through host_of, so they are compared in lower case without
 * port or brackets.
 */
#include "movra_hub_core/server/mgmt/router.hpp"

#include <boost/asio/ip/address.hpp>

#include "kel_utils/ascii.hpp"
#include "movra_hub_core/server/mgmt/handlers.hpp"

namespace movra_hub_core::server::mgmt {

namespace {

namespace asio = boost::asio;

OutgoingResponse empty(std::uint16_t status) {
  OutgoingResponse out;
  out.status = status;
  return out;
}

// Expects the output of host_of: the name is compared exactly, and an IPv6 address must come
// without its brackets.
bool is_loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  // The error_code overload keeps an ordinary host name from throwing; it simply counts as not
  // loopback.
  const auto address = asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

// "http://" and a loopback host with an optional port, nothing after it.
bool is_loopback_origin(std::string_view origin) {
  constexpr std::string_view kScheme = "http://";
  if (origin.size() <= kScheme.size() ||
      !kel_utils::ascii_iequals(origin.substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  const std::string_view authority = origin.substr(kScheme.size());
  // These characters must go before host_of sees the text. For "localhost:1@other" it would cut at
  // the single colon and return "localhost", although the host is "other".
  if (authority.find_first_of("/?#@") != std::string_view::npos) return false;
  return is_loopback_host(host_of(authority));
}

// Whether a web page may be behind the request (see router.hpp).
bool refused(const IncomingRequest& request, const MgmtApiState& state,
             const std::vector<std::string>& bound_hosts) {
  // Counts Host headers across the loop, since a second one is refused even when both name an
  // accepted host.
  std::size_t hosts = 0;
  for (const http::Header& h : request.headers) {
    if (kel_utils::ascii_iequals(h.name, "Origin") && !is_loopback_origin(h.value)) return true;
    if (!kel_utils::ascii_iequals(h.name, "Host")) continue;
    if (++hosts > 1) return true;
    const std::string host = host_of(h.value);
    if (is_loopback_host(host)) continue;
    if (std::ranges::find(bound_hosts, host) != bound_hosts.end()) continue;
    std::string configured;
    {
      // Reached only when the cheaper comparisons fail. The address is read anew for each such
      // request, so a changed configuration counts without rebuilding the router.
      std::shared_lock lock(state.config->mutex);
      configured = host_of(state.config->value.mgmt_addr_or_default());
    }
    // The empty test keeps an empty Host from matching an equally empty configured host.
    if (host.empty() || host != configured) return true;
  }
  return false;
}

}  // namespace

// "[::1]:8080" gives "::1" and "LocalHost:80" gives "localhost". A bare "::1" has more than one
// colon, so none of them is taken for a port separator.
std::string host_of(std::string_view authority) {
  std::string_view host = authority;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    host = close == std::string_view::npos ? host.substr(1) : host.substr(1, close - 1);
  } else if (const auto colon = host.rfind(':');
             colon != std::string_view::npos && host.find(':') == colon) {
    host = host.substr(0, colon);
  }
  std::string out;
  for (char c : host) out += kel_utils::ascii_lower(c);
  return out;
}

Handler mgmt_router(MgmtApiState state, std::vector<std::string> bound_hosts) {
  // Normalised once here, because `refused` compares these entries with host_of's output as they
  // are.
  for (std::string& h : bound_hosts) h = host_of(h);
  // The captures live in the closure, not in the coroutine frame, so the returned Handler must
  // outlive each call still running. The request is a by-value parameter and stays in the frame,
  // which keeps the views below valid.
  return [state = std::move(state), bound_hosts = std::move(bound_hosts)](
             IncomingRequest request) -> asio::awaitable<OutgoingResponse> {
    // Runs before routing, so a refused request gets 403 even for an unknown path.
    if (refused(request, state, bound_hosts)) co_return empty(403);
    const std::string_view target = request.target;
    const std::string_view path = target.substr(0, target.find('?'));
    const std::string& method = request.method;
    auto not_allowed = [](std::string allow) {
      OutgoingResponse out = empty(405);
      out.headers.push_back({"Allow", std::move(allow)});
      return out;
    };
    if (path == "/api/status") {
      if (method != "GET" && method != "HEAD") co_return not_allowed("GET,HEAD");
      co_return handlers::handle_status(state);
    }
    if (path == "/api/shutdown" || path == "/api/config/reload" || path == "/api/refresh") {
      if (method != "POST") co_return not_allowed("POST");
      if (path == "/api/shutdown") co_return handlers::handle_shutdown(state, request);
      if (path == "/api/config/reload") co_return handlers::handle_config_reload(state);
      co_return co_await handlers::handle_refresh(state);
    }
    co_return empty(404);
  };
}

}  // namespace movra_hub_core::server::mgmt
