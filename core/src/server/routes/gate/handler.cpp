/*
 * Authenticates a gateway request and hands it on for routing. A bearer token without an agent id
 * is used as the real key directly; with one, it is exchanged for the real key through the
 * platform API, with a cache in front. The agent id and expiry are checked after either source, so
 * cached records get no shortcut. Authentication and routing errors both become responses through
 * models::create::error_response.
 */
#include "movra_hub_core/server/routes/gate/handler.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "kel_utils/ascii.hpp"
#include "movra_hub_core/http/text.hpp"
#include "movra_hub_core/json/writer.hpp"
#include "movra_hub_core/log.hpp"
#include "movra_hub_core/server/routes/gate/models/create.hpp"
#include "movra_hub_core/server/routes/gate/utils/upstream.hpp"

namespace movra_hub_core::server::routes::gate::handler {

namespace {

namespace asio = boost::asio;
using entity::DecryptAiKeyResp;
using entity::GateError;

constexpr std::string_view kLogTarget = "movra_hub_core::server::routes::gate::handler";

std::optional<std::string_view> first_header(const http::Headers& headers, std::string_view name) {
  return http::find_header(headers, name);
}

// The answer of an exchange: the record itself, or the record in the member "data".
Result<DecryptAiKeyResp> read_exchange_answer(std::string_view body) {
  Result<json::Value> doc = json::parse(body);
  if (!doc) return fail(std::move(doc.error()));
  if (doc->kind() == json::Kind::object) {
    for (const json::Member& m : doc->members()) {
      // The first "data" member decides, whatever its kind. With {"data": null} the record is read
      // from null, and fields beside it are ignored.
      if (m.key == "data") return DecryptAiKeyResp::from_json(m.value);
    }
  }
  return DecryptAiKeyResp::from_json(*doc);
}

}  // namespace

// The scheme is matched with exact case and a single space. "Bearer abc" gives "abc", and "Bearer
// " alone gives an empty token rather than nullopt. The result is a view into the headers.
std::optional<std::string_view> bearer_token(const http::Headers& headers) {
  const auto value = first_header(headers, "Authorization");
  if (!value || !kel_utils::is_visible_ascii(*value) || !value->starts_with("Bearer "))
    return std::nullopt;
  return value->substr(7);
}

// The exchange and both views are only borrowed, so the caller must keep them alive until the
// coroutine has finished.
asio::awaitable<Result<DecryptAiKeyResp>> exchange_agent_credential(const AgentExchange& exchange,
                                                                    std::string_view agent_id,
                                                                    std::string_view token) {
  std::string url = exchange.api_url;
  while (url.ends_with('/')) url.pop_back();
  http::Request request;
  request.method = "POST";
  request.url = url + "/v1/ai-key/decrypt";
  request.headers = {{"mov-auth", exchange.session_token.value_or("")},
                     {"mov-client", "hub"},
                     {"Content-Type", "application/json"}};
  json::Writer(request.body)
      .begin_object()
      .field("agent_id", agent_id)
      .field("encrypted_key", token)
      .end_object();
  request.total_timeout = exchange.timeout;
  // Its own client, bounded by the platform limit (the gateway's shared client has none), on
  // libcurl's transport as every platform call.
  const http::Client client(exchange.executor, http::Client::Transports::LibcurlOnly);
  Result<http::ResponseStream> response = co_await client.send(std::move(request));
  if (!response) co_return fail(std::move(response.error()));
  const std::uint16_t status = response->status();
  // Read before the status is judged, because a refusal's body goes into the error message.
  Result<std::string> body = co_await response->read_all();
  if (status < 200 || status > 299) {
    // If that body could not be read, the status is still reported, with no text after it.
    const std::string text = body ? http::decode_body(response->headers(), *body) : std::string();
    co_return fail(
        fmt::format("Decrypt AI key failed (HTTP {}): {}", http::status_text(status), text));
  }
  // A read failure becomes the error itself only under a 2xx status.
  if (!body) co_return fail(std::move(body.error()));
  co_return read_exchange_answer(*body);
}

namespace {

// What a request's headers authenticate with: the real key itself (or the error) when they name
// no agent; otherwise nothing yet, and the agent credential to exchange for it.
struct Credential {
  // Two layers: an empty optional means an exchange is needed, while a filled one holds the final
  // key or the error. The views below point into the request's headers.
  std::optional<std::expected<std::string, GateError>> key;
  std::string_view token;
  std::string_view agent_id;
};

Credential read_credential(const http::Headers& headers) {
  const auto token = bearer_token(headers);
  if (!token)
    return {std::unexpected(GateError::auth("Missing Authorization: Bearer token")), {}, {}};
  const auto agent_id = first_header(headers, "movra-agent-id");
  // An agent id with characters outside visible ASCII counts as absent, so the token is then taken
  // as the key itself.
  if (!agent_id || !kel_utils::is_visible_ascii(*agent_id)) return {std::string(*token), {}, {}};
  return {std::nullopt, *token, *agent_id};
}

// The real key an agent credential stands for.
asio::awaitable<std::expected<std::string, GateError>> exchanged_key(
    std::string_view token, std::string_view agent_id, const AgentExchange& exchange) {
  // Read once, so the cache lifetime and the expiry test below use the same instant.
  const std::uint64_t now = exchange.now();
  // Keyed by the token alone. The agent id is not part of the key, which is why it is compared
  // again after a hit.
  const std::string cache_key = "agent-token:" + std::string(token);
  std::optional<DecryptAiKeyResp> record;
  if (exchange.cache != nullptr) {
    if (auto hit = exchange.cache->get<DecryptAiKeyResp>(cache_key); hit && *hit) {
      record = std::move(**hit);
    }
  }
  if (!record) {
    // Only a fresh exchange needs the session; a cached record is still served without one.
    if (!exchange.session_token) {
      co_return std::unexpected(GateError::auth("Hub not signed in to Movra API"));
    }
    Result<DecryptAiKeyResp> fresh = co_await exchange_agent_credential(exchange, agent_id, token);
    if (!fresh) {
      // The cause goes to the log, while the client gets a general message.
      MOVRA_WARN("Failed to decrypt agent credential from movra-api: {}", fresh.error());
      co_return std::unexpected(GateError::auth("Invalid or expired agent credentials"));
    }
    // The record's remaining life becomes the cache lifetime: with expire_time 1000 and now 940 it
    // is kept for 60. An expired record is not cached and fails the test further down.
    record = std::move(*fresh);
    // Only a credential that is still valid is kept, and only until its own expiry.
    if (record->expire_time > 0 && static_cast<std::uint64_t>(record->expire_time) > now &&
        exchange.cache != nullptr) {
      (void)exchange.cache->insert(cache_key, *record,
                                   static_cast<std::uint64_t>(record->expire_time) - now);
    }
  }
  // Applies to cached and fresh records alike; an empty agent id skips the comparison.
  if (!agent_id.empty() && agent_id != record->agent_id) {
    co_return std::unexpected(GateError::auth("Agent ID mismatch"));
  }
  // The sign is tested before the cast, since a negative time turned unsigned would look far in
  // the future. A time equal to now already counts as expired.
  if (record->expire_time <= 0 || static_cast<std::uint64_t>(record->expire_time) <= now) {
    co_return std::unexpected(GateError::auth("Agent credentials expired"));
  }
  co_return std::move(record->real_key);
}

}  // namespace

// Same steps as handle_proxy takes, for a caller that brings its own exchange settings.
asio::awaitable<std::expected<std::string, GateError>> authenticate(const http::Headers& headers,
                                                                    const AgentExchange& exchange) {
  Credential credential = read_credential(headers);
  if (credential.key) co_return std::move(*credential.key);
  co_return co_await exchanged_key(credential.token, credential.agent_id, exchange);
}

namespace {

// The real key behind an agent credential, exchanged with the service's settings.
asio::awaitable<std::expected<std::string, GateError>> agent_key(const entity::ProxyState& state,
                                                                 std::string_view token,
                                                                 std::string_view agent_id) {
  // Awaited before the braces: g++ 12 destroys an aggregate twice when a co_await sits inside
  // its initializer.
  auto executor = co_await asio::this_coro::executor;
  // The cache pointer is borrowed from `state`, which therefore has to outlive the await below.
  // Members not named here keep their defaults.
  const AgentExchange exchange{.executor = std::move(executor),
                               .api_url = state.config->api_url_or_default(),
                               .session_token = state.config->auth_token,
                               .cache = state.agent_token_cache.get()};
  co_return co_await exchanged_key(token, agent_id, exchange);
}

}  // namespace

// State and request are held by value in the frame, so the credential's views stay valid across
// the awaits.
asio::awaitable<OutgoingResponse> handle_proxy(entity::ProxyState state, IncomingRequest request) {
  // The version is one number with the minor in its last digit: 11 is printed as HTTP/1.1.
  MOVRA_DEBUG("proxy request: {} {} HTTP/{}.{} {}", request.method, request.target,
              request.version / 10, request.version % 10, utils::headers_for_log(request.headers));
  // A request with a plain key needs no wait, nor a coroutine of its own, to be authenticated.
  Credential credential = read_credential(request.headers);
  std::optional<std::expected<std::string, GateError>>& real_key = credential.key;
  // From here on the optional is filled, with a key or an error, so the dereferences below are
  // valid.
  if (!real_key) real_key = co_await agent_key(state, credential.token, credential.agent_id);
  if (!*real_key) co_return models::create::error_response(std::move(real_key->error()));
  models::create::CreateReq req{request, state, std::move(**real_key)};
  auto answer = co_await std::move(req).execute();
  if (answer) co_return std::move(*answer);
  // Only routing failures reach this warning; a failed authentication has been answered above.
  MOVRA_WARN("Smart routing failed: {}", answer.error().message());
  co_return models::create::error_response(std::move(answer.error()));
}

}  // namespace movra_hub_core::server::routes::gate::handler
