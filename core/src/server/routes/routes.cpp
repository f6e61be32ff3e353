#include "movra_hub_core/server/routes/routes.hpp"

#include "movra_hub_core/server/routes/gate/handler.hpp"
#include "movra_hub_core/server/routes/gate/models/create.hpp"

namespace movra_hub_core::server::routes {

namespace {

// The path of a request target in origin form ("/v1/x?q") or absolute form ("http://h/v1/x").
std::string_view path_of(std::string_view target) {
  if (!target.starts_with('/')) {
    if (const auto scheme = target.find("://"); scheme != std::string_view::npos) {
      const auto slash = target.find('/', scheme + 3);
      target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
    }
  }
  return target.substr(0, target.find('?'));
}

boost::asio::awaitable<OutgoingResponse> answer_now(OutgoingResponse response) {
  co_return response;
}

}  // namespace

Handler routers(entity::ProxyState state) {
  // Not a coroutine itself: the request's coroutine is the handler's, one frame fewer.
  return [state = std::move(state)](
             IncomingRequest request) -> boost::asio::awaitable<OutgoingResponse> {
    const std::string_view path = path_of(request.target);
    // The catch-all route needs a character after the leading slash.
    if (path.size() < 2 || path.front() != '/') {
      return answer_now(
          gate::models::create::error_response(entity::GateError::not_found("Not Found")));
    }
    return gate::handler::handle_proxy(state, std::move(request));
  };
}

}  // namespace movra_hub_core::server::routes
