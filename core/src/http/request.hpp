#pragma once
// Private to the HTTP client: what both transports check and say about a request.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "movra_hub_core/http/client.hpp"

namespace movra_hub_core::http::detail {

// Why the request cannot be sent as it is (method, header names and values), if it cannot.
std::optional<std::string> check_request(const Request& request);

// Methods sent with a Content-Length even when their body is empty.
bool always_has_body(std::string_view method);

// A time-out as its error texts give it.
std::string ms_text(std::chrono::milliseconds d);

}  // namespace movra_hub_core::http::detail
