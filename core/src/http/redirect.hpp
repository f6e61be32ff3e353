#pragma once
// Private to the HTTP client: which redirects are followed, and how a request changes for one.
#include <optional>
#include <string>

#include "movra_hub_core/http/client.hpp"

namespace movra_hub_core::http::detail {

inline constexpr int kMaxRedirects = 10;

// Where an answer with `status` and `headers` to a request for `url`, after `redirects` hops
// already followed, sends the request next; nullopt when the answer goes to the caller as it is.
// Only a redirect within the same origin is followed.
std::optional<std::string> redirect_target(int status, const Headers& headers,
                                           const std::string& url, int redirects);

// A redirect's method rules: 303 turns any method but HEAD into GET, so does 301/302 for POST
// (body, Content-Length and Content-Type dropped); 307/308 keep method and body.
void rewrite_for_redirect(Request& r, int code);

}  // namespace movra_hub_core::http::detail
