#pragma once
// Texts of HTTP as the platform client, the gateway and the billing-task poll need them: field
// white space, status lines and answer bodies decoded by their charset.
#include <cstdint>
#include <string>
#include <string_view>

#include "movra_hub_core/http/types.hpp"

namespace movra_hub_core::http {

// Whether `s` is an RFC 9110 token: what a method or a header name consists of.
bool is_token(std::string_view s);

// `s` without leading and trailing optional white space (space and horizontal tab, RFC 9110).
std::string_view trim_ows(std::string_view s);

// The standard reason phrase of a status ("Not Found"); "<unknown status code>" for a code that
// has none.
std::string_view reason_phrase(std::uint16_t status);

// The status as its number and reason phrase: "404 Not Found", "599 <unknown status code>".
std::string status_text(std::uint16_t status);

// The charset parameter of a Content-Type value, lower-cased and unquoted; empty when there is
// none.
std::string charset_of(std::string_view content_type);

// An answer body as UTF-8 text: a byte order mark wins, then the Content-Type's charset (UTF-8
// when none is named or the name is unknown; Latin-1 and ASCII labels as windows-1252, as web
// clients do); invalid sequences become U+FFFD.
std::string decode_body(const Headers& headers, std::string_view body);

}  // namespace movra_hub_core::http
