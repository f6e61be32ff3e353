/*
 * Turns management requests into calls on MgmtApiState and renders the returned model as JSON.
 * Status and config reload answer at once, refresh waits for the state's coroutine, and shutdown
 * alone reads the request, turning it down with plain text before the state is touched. Paths and
 * methods are not looked at here; the router settles them first.
 */
#include "movra_hub_core/server/mgmt/handlers.hpp"

#include "kel_utils/ascii.hpp"
#include "movra_hub_core/http/text.hpp"
#include "movra_hub_core/json/value.hpp"

namespace movra_hub_core::server::mgmt::handlers {

namespace {

namespace asio = boost::asio;

OutgoingResponse answer(std::uint16_t status, std::string_view content_type, std::string body) {
  OutgoingResponse out;
  out.status = status;
  // The length is measured here, while `body` still holds the text; moving the body out first
  // would leave the header with the size of a moved-from string.
  out.headers = {{"Content-Type", std::string(content_type)},
                 {"Content-Length", std::to_string(body.size())}};
  out.body = std::move(body);
  return out;
}

OutgoingResponse json_answer(std::uint16_t status, std::string body) {
  return answer(status, "application/json", std::move(body));
}

OutgoingResponse rejection(std::uint16_t status, std::string text) {
  return answer(status, "text/plain; charset=utf-8", std::move(text));
}

// application/json, or any application type whose subtype ends in "+json"; parameters allowed.
bool is_json_content_type(std::string_view value) {
  // Without a ';' the find yields npos and the whole value is kept. "Application/JSON ;
  // charset=utf-8" comes out as "Application/JSON".
  value = http::trim_ows(value.substr(0, value.find(';')));
  const auto slash = value.find('/');
  if (slash == std::string_view::npos) return false;
  std::string type, subtype;
  for (char c : value.substr(0, slash)) type += kel_utils::ascii_lower(c);
  for (char c : value.substr(slash + 1)) subtype += kel_utils::ascii_lower(c);
  // The size test turns down a bare "+json", which is exactly five characters long, while
  // "problem+json" passes.
  return type == "application" &&
         (subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json")));
}

}  // namespace

OutgoingResponse handle_status(const MgmtApiState& state) {
  return json_answer(200, models::to_json(state.status()));
}

OutgoingResponse handle_config_reload(const MgmtApiState& state) {
  return json_answer(200, models::to_json(state.reload_config()));
}

// The state is taken by value so that the coroutine frame owns it for the whole wait.
asio::awaitable<OutgoingResponse> handle_refresh(MgmtApiState state) {
  const GenericResponse result = co_await state.refresh();
  // A failed refresh still carries the JSON model; only the status differs.
  co_return json_answer(result.success ? 200 : 500, models::to_json(result));
}

// Checks run from cheap to costly: media type (415), size (413), syntax (400), then shape (422).
// The stop is requested only once all four have passed.
OutgoingResponse handle_shutdown(const MgmtApiState& state, const IncomingRequest& request) {
  const auto content_type = http::find_header(request.headers, "Content-Type");
  if (!content_type || !is_json_content_type(*content_type)) {
    return rejection(415, "Expected request with `Content-Type: application/json`");
  }
  if (request.body_over_limit || request.body.size() > kBodyLimit) {
    return rejection(413, "Failed to buffer the request body: length limit exceeded");
  }
  Result<json::Value> value = json::parse(request.body);
  if (!value) return rejection(400, "Failed to parse the request body as JSON: " + value.error());
  Result<ShutdownRequest> shutdown = ShutdownRequest::from_json(*value);
  if (!shutdown) {
    return rejection(
        422, "Failed to deserialize the JSON body into the target type: " + shutdown.error());
  }
  return json_answer(200, models::to_json(state.shutdown(std::move(shutdown->reason))));
}

}  // namespace movra_hub_core::server::mgmt::handlers
