#pragma once
// Private to the HTTP client: one request on the own HTTP/1.1 client (plain or TLS), written and
// read by Beast on its loop, with a keep-alive pool per loop and origin. Requests a proxy setting
// applies to, and URLs this client does not take, go through curl.
#include <memory>

#include "http/reader.hpp"
#include "http/url.hpp"

namespace movra_hub_core::http::detail {

struct LoopClients;

// The request, to be started by its reader's begin() on the loop of `loop`.
std::shared_ptr<Reader> h1_request(std::shared_ptr<LoopClients> loop, Request request,
                                   Target target);

}  // namespace movra_hub_core::http::detail
