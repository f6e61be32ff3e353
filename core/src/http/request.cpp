/*
 * Checks a request's method and headers before it is sent, and holds small helpers for body rules
 * and time-out texts.
 */
#include "http/request.hpp"

#include <algorithm>

#include "movra_hub_core/http/text.hpp"

namespace movra_hub_core::http::detail {

namespace {

bool is_field_value(std::string_view s) {
  // A line break would end the header line early and turn the rest of the value into another
  // header.
  return std::ranges::none_of(s, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

}  // namespace

std::optional<std::string> check_request(const Request& request) {
  if (!http::is_token(request.method)) return "invalid request method";
  for (const auto& h : request.headers) {
    if (!http::is_token(h.name) || !is_field_value(h.value)) {
      // The name is quoted only when it is a valid token; a bad value is never repeated in the
      // error.
      return "invalid request header: " + (http::is_token(h.name) ? h.name : std::string("(name)"));
    }
  }
  return std::nullopt;
}

bool always_has_body(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

std::string ms_text(std::chrono::milliseconds d) { return std::to_string(d.count()) + " ms"; }

}  // namespace movra_hub_core::http::detail
