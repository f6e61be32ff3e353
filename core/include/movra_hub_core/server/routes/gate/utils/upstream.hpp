#pragma once
// The request sent to an upstream provider, built from a routed request (or a stored billing
// task): the provider's base URL template and the sub-path, the client's headers minus what is
// not theirs to forward, and the provider's authentication headers filled from the engine's
// credentials. Nothing is sent here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "movra_hub_core/entity/platform/provider.hpp"
#include "movra_hub_core/http/client.hpp"
#include "movra_hub_core/http/types.hpp"
#include "movra_hub_core/result.hpp"

namespace movra_hub_core::server::routes::gate::utils {

// `template_text` with "{api_secret}" and "{api_key}" (absent: nothing) replaced, then, when
// `extra` is an object (or a string holding an object's JSON text), each member in ascending
// key order under its name, its lower-cased name and its lower-cased name without "-" and "_".
// Every occurrence is replaced, each step on the result of the one before.
std::string render_template(std::string_view template_text, std::string_view api_secret,
                            const std::optional<std::string>& api_key,
                            const std::optional<nlohmann::json>& extra);

// Hop-by-hop headers (RFC 9110 section 7.6.1): Connection and every header it names, Keep-Alive,
// TE, Trailer, Transfer-Encoding, Upgrade and Proxy-*. They describe one connection and are
// never passed on, in either direction.
void remove_hop_by_hop(http::Headers& headers);

// Headers as a log line shows them: values of Authorization, Proxy-Authorization, Cookie,
// x-api-key and api-key masked.
std::string headers_for_log(const http::Headers& headers);

// `text` with every occurrence of `secret` masked (nothing when the secret is empty).
std::string mask_secret(std::string_view text, std::string_view secret);

// The upstream request: URL = rendered base URL without trailing "/" + `sub_path`; the client's
// headers (the last value of a repeated name wins; hop-by-hop, Expect and Accept-Encoding dropped,
// the answer is asked for compressed and decoded by the client instead); the provider's
// authentication headers; `body`. Fails only when the Authorization value built from the secret
// holds a control character.
Result<http::Request> build_upstream(const http::Headers& client_headers,
                                     std::string_view api_secret,
                                     const std::optional<std::string>& api_key,
                                     const std::optional<nlohmann::json>& extra,
                                     const entity::platform::Provider& provider, std::string method,
                                     std::string_view sub_path, std::string body,
                                     std::uint64_t ai_key_id, std::uint64_t engine_id);

}  // namespace movra_hub_core::server::routes::gate::utils
