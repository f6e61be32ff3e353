/*
 * Turns a failed request into an HTTP answer with a JSON error object. The four factories fix the
 * status, type and code for their case and take only the message from the caller; into_response
 * then renders these as the body {"error": {...}}.
 */
#include "movra_hub_core/entity/error.hpp"

#include <nlohmann/json.hpp>

namespace movra_hub_core::entity::error {

GateError GateError::bad_request(std::string message) {
  return {400, std::move(message), "invalid_request_error", "invalid_request_error"};
}
// Type and code differ on purpose of the table: a client that looks at the code sees the same
// value as for bad_request, and only the type and the 401 tell them apart.
GateError GateError::auth(std::string message) {
  return {401, std::move(message), "authentication_error", "invalid_request_error"};
}
GateError GateError::not_found(std::string message) {
  return {404, std::move(message), "invalid_request_error", "model_not_found"};
}
GateError GateError::upstream(std::string message) {
  return {502, std::move(message), "api_error", "upstream_error"};
}

// Callable only on an rvalue, because it moves the strings out; the error must not be used
// afterwards. not_found("no x") gives status 404 and
// {"error":{"code":"model_not_found","message":"no
// x","param":null,"type":"invalid_request_error"}}.
http::Response GateError::into_response() && {
  // nlohmann::json keeps object keys in byte order: code, message, param, type.
  nlohmann::json inner = {{"message", std::move(message_)},
                          {"type", std::move(error_type_)},
                          {"param", nullptr},
                          {"code", std::move(code_)}};
  nlohmann::json body = {{"error", std::move(inner)}};
  http::Response response;
  response.status = status_;
  response.headers.push_back({"Content-Type", "application/json"});
  // A message carrying invalid UTF-8 (an upstream's text) must not throw.
  response.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return response;
}

}  // namespace movra_hub_core::entity::error
