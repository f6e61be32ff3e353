/*
 * Checks and cuts up small pieces of HTTP header text, and puts status codes into words. The
 * functions share no state and need no order of calls. Charset lookup trims each piece through
 * trim_ows and returns a string of its own, while the status line text is the number joined to
 * what reason_phrase finds for it. Odd input gives a false, an empty result or a fixed placeholder
 * rather than an error.
 */
#include "movra_hub_core/http/text.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kel_utils/ascii.hpp"

namespace movra_hub_core::http {

// Empty text is no token. The ranges are spelled out so the locale has no say; a space, a colon, a
// control character or a byte from 0x80 makes the whole text fail.
bool is_token(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// The result is a view into the caller's bytes, so it lives only as long as they do. Only space
// and tab go: a CR or LF at either end stays. Text of nothing but blanks comes back empty.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The phrases of the IANA status code registry; one switch is the plainest table.
std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // Never empty, so status_text(299) reads "299 <unknown status code>". 306 ends here too.
    default: return "<unknown status code>";
  }
}

std::string status_text(std::uint16_t status) {
  return fmt::format("{} {}", status, reason_phrase(status));
}

// The charset parameter of a Content-Type value, lower-cased; empty when there is none.
std::string charset_of(std::string_view content_type) {
  std::size_t semi = content_type.find(';');
  while (semi != std::string_view::npos) {
    content_type.remove_prefix(semi + 1);
    // Found before any `continue`, so a skipped parameter still moves the loop on. On the last
    // parameter it is npos, which makes substr take all the rest and then ends the loop.
    semi = content_type.find(';');
    std::string_view param = trim_ows(content_type.substr(0, semi));
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name;
    for (char c : trim_ows(param.substr(0, eq))) name.push_back(kel_utils::ascii_lower(c));
    if (name != "charset") continue;
    std::string_view value = trim_ows(param.substr(eq + 1));
    // The length check keeps front and back off an empty value, and leaves a lone quote mark as it
    // is. `text/html; Charset="UTF-8"` gives `utf-8`.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    std::string label;
    for (char c : trim_ows(value)) label.push_back(kel_utils::ascii_lower(c));
    // The first charset parameter decides, even when its value is empty; later ones are not looked
    // at.
    return label;
  }
  return {};
}

}  // namespace movra_hub_core::http
