/*
 * Splits URLs in two ways. target_of parses by hand and accepts only plain http and https URLs,
 * refusing whatever is unusual, while origin_of and resolve_location use curl's URL parser. Both
 * lower-case the host and make the default port explicit, so equal origins compare equal as text.
 */
#include "http/url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include "kel_utils/ascii.hpp"

namespace movra_hub_core::http::detail {

using kel_utils::ascii_iequals;
using kel_utils::ascii_lower;

namespace {

// Upper case is missing here because target_of lowers the host first.
bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// Expects a path that starts with a slash, as each segment is read from the byte after one.
// "/a/../b?x=/./" loses its query, then gives "a" and "..", which ends the search.
bool has_dot_segment(std::string_view path) {
  path = path.substr(0, path.find('?'));
  std::size_t at = 0;
  while (at < path.size()) {
    const std::size_t next = std::min(path.find('/', at + 1), path.size());
    const std::string_view segment = path.substr(at + 1, next - at - 1);
    if (segment == "." || segment == "..") return true;
    at = next;
  }
  return false;
}

// Owns the curl handle, which is null when allocation fails, so callers test `u` before use.
struct UrlHandle {
  CURLU* u = curl_url();
  ~UrlHandle() { curl_url_cleanup(u); }
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(u, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    // The text belongs to curl and must go back through curl_free once copied.
    curl_free(out);
    return s;
  }
};

std::optional<Origin> parse_origin(const std::string& url) {
  UrlHandle h;
  if (!h.u || curl_url_set(h.u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = h.get(CURLUPART_SCHEME);
  auto host = h.get(CURLUPART_HOST);
  auto port = h.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  std::ranges::transform(*scheme, scheme->begin(), ascii_lower);
  std::ranges::transform(*host, host->begin(), ascii_lower);
  return Origin{std::move(*scheme), std::move(*host), std::move(*port)};
}

}  // namespace

std::optional<Target> target_of(const std::string& url) {
  Target t;
  std::string_view rest = url;
  if (rest.size() > 7 && ascii_iequals(rest.substr(0, 7), "http://")) {
    rest.remove_prefix(7);
  } else if (rest.size() > 8 && ascii_iequals(rest.substr(0, 8), "https://")) {
    t.tls = true;
    rest.remove_prefix(8);
  } else {
    return std::nullopt;
  }
  for (char c : rest) {
    const auto u = static_cast<unsigned char>(c);
    // Refuses spaces, control characters and non-ASCII bytes, so none can reach the request line
    // or Host header built from these parts.
    if (u <= 0x20 || u >= 0x7f) return std::nullopt;
  }
  const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, end);
  rest.remove_prefix(end);
  // User info is left to curl, and refusing it here also keeps its colon from being read as the
  // port's.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::string_view port;
  bool v6 = false;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    authority.remove_prefix(close + 1);
    // After the bracket only a port may follow: "[::1]:80" passes, "[::1]x" does not.
    if (!authority.empty() && !authority.starts_with(':')) return std::nullopt;
    v6 = true;
    for (char c : host) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.')
        return std::nullopt;
    }
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    authority.remove_prefix(colon == std::string_view::npos ? authority.size() : colon);
  }
  if (authority.starts_with(':')) port = authority.substr(1);
  // Five digits at most, so the stoul below cannot overflow.
  if (host.empty() || port.size() > 5) return std::nullopt;
  if (!std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  t.host.assign(host);
  std::ranges::transform(t.host, t.host.begin(), kel_utils::ascii_lower);
  if (!v6 && !std::ranges::all_of(t.host, host_char)) return std::nullopt;
  const char* fallback = t.tls ? "443" : "80";
  if (port.empty()) {
    t.port = fallback;
  } else {
    const unsigned long n = std::stoul(std::string(port));
    if (n == 0 || n > 65535) return std::nullopt;
    // Written back from the number, so "0080" and "80" give the same pool key.
    t.port = std::to_string(n);
  }
  t.host_header = v6 ? "[" + t.host + "]" : t.host;
  t.origin = (t.tls ? "https://" : "http://") + t.host_header + ":" + t.port;
  if (t.port != fallback) t.host_header += ":" + t.port;
  rest = rest.substr(0, rest.find('#'));
  if (!rest.starts_with('/')) t.path = "/";
  t.path += rest;
  // curl resolves "." and ".." segments; this transport leaves such a URL to it.
  if (has_dot_segment(t.path)) return std::nullopt;
  return t;
}

std::optional<Origin> origin_of(const std::string& url) {
  // A thread's requests mostly go to the URL of its last one; parsing a URL allocates.
  thread_local std::string last_url;
  // Failures are remembered too, so a URL that does not parse is not tried again while it stays
  // the last one.
  thread_local std::optional<Origin> last_origin;
  if (url == last_url) return last_origin;
  last_origin = parse_origin(url);
  last_url = url;
  return last_origin;
}

std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  UrlHandle h;
  if (!h.u || curl_url_set(h.u, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(h.u, CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  return h.get(CURLUPART_URL);
}

}  // namespace movra_hub_core::http::detail
