#pragma once
// Who is calling the gateway. A caller presents "Authorization: Bearer <token>": either the token
// is itself a real key of the account (direct mode), or, with a `movra-agent-id` header, it is an
// agent credential that the platform exchanges for a real key (agent mode). Exchanged
// credentials are kept in the agent-credential cache until they expire.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "kel_utils/ttl_cache.hpp"
#include "movra_hub_core/entity/api_client.hpp"
#include "movra_hub_core/entity/error.hpp"
#include "movra_hub_core/entity/state.hpp"
#include "movra_hub_core/http/types.hpp"
#include "movra_hub_core/server/http_server.hpp"

namespace movra_hub_core::server::routes::gate::handler {

// The token of the first Authorization header when its value is visible ASCII and starts with
// exactly "Bearer " (capital B, one space): everything after those seven bytes, untrimmed,
// possibly empty. Nothing otherwise.
std::optional<std::string_view> bearer_token(const http::Headers& headers);

using AgentCache = kel_utils::TtlCache<std::string>;

// What agent mode needs besides the request.
struct AgentExchange {
  boost::asio::any_io_executor executor;
  std::string api_url;                       // the platform's base URL
  std::optional<std::string> session_token;  // the service's configuration copy, not the live one
  AgentCache* cache = nullptr;
  std::chrono::milliseconds timeout = entity::api_client::kRequestTimeout;
  std::function<std::uint64_t()> now = kel_utils::get_utc_unix_time;  // Unix seconds
};

// POSTs {"agent_id":…,"encrypted_key":…} to "{api_url}/v1/ai-key/decrypt" with the session
// headers and reads the answer: the record itself or its member "data". Failures: the HTTP
// client's text, "Decrypt AI key failed (HTTP {}): {}" for a status outside 2xx, or the reader's
// text.
boost::asio::awaitable<Result<entity::DecryptAiKeyResp>> exchange_agent_credential(
    const AgentExchange& exchange, std::string_view agent_id, std::string_view token);

// The real key the request authenticates with, or the 401 to answer: "Missing Authorization:
// Bearer token", "Hub not signed in to Movra API", "Invalid or expired agent credentials",
// "Agent ID mismatch", "Agent credentials expired".
boost::asio::awaitable<std::expected<std::string, entity::GateError>> authenticate(
    const http::Headers& headers, const AgentExchange& exchange);

// The whole gateway request: logged with its credentials masked, authenticated, executed; every
// failure becomes its JSON error answer. Never fails.
boost::asio::awaitable<OutgoingResponse> handle_proxy(entity::ProxyState state,
                                                      IncomingRequest request);

}  // namespace movra_hub_core::server::routes::gate::handler
