#pragma once
// One authenticated gateway request carried from the real key to the upstream answer: key and
// monthly-limit checks, route filters, the model list, body and model, route choice, the
// balance check of partner providers, the upstream request, and then the streamed relay or the
// plain answer with its charge.
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "movra_hub_core/entity/error.hpp"
#include "movra_hub_core/entity/state.hpp"
#include "movra_hub_core/server/http_server.hpp"

namespace movra_hub_core::server::routes::gate::models::create {

// The error answer of a GateError, as the listener sends it.
OutgoingResponse error_response(entity::GateError error);

// Lives, with what it refers to, until execute() has answered.
struct CreateReq {
  IncomingRequest& request;
  const entity::ProxyState& state;
  std::string real_key;  // a secret

  // The answer, or the error to answer with (the caller logs it). Takes the snapshot pair once
  // and keeps it for the whole request.
  boost::asio::awaitable<std::expected<OutgoingResponse, entity::GateError>> execute() &&;
};

// The model named in a request body with every hyphen or dash (U+2010 to U+2014) and the minus
// sign (U+2212) replaced by "-".
std::string normalize_model_name(std::string_view model);

}  // namespace movra_hub_core::server::routes::gate::models::create

namespace movra_hub_core::server::routes::gate {
using models::create::CreateReq;
}
