/*
 * Decides whether an answer's redirect is followed and adapts the request for the next hop. Any
 * doubt, such as no Location, an unresolvable one or another origin, leaves the answer to the
 * caller.
 */
#include "http/redirect.hpp"

#include "http/url.hpp"
#include "kel_utils/ascii.hpp"

namespace movra_hub_core::http::detail {

using kel_utils::ascii_iequals;

namespace {

bool is_redirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

}  // namespace

std::optional<std::string> redirect_target(int status, const Headers& headers,
                                           const std::string& url, int redirects) {
  // With 9 hops followed a tenth is still allowed; with 10 the redirect itself is returned.
  if (!is_redirect(status) || redirects >= kMaxRedirects) return std::nullopt;
  const auto location = find_header(headers, "Location");
  if (!location) return std::nullopt;
  auto target = resolve_location(url, std::string(*location));
  // Origins include scheme and port, so a move from http to https on one host is not followed.
  if (!target || origin_of(*target) != origin_of(url)) return std::nullopt;
  return target;
}

void rewrite_for_redirect(Request& r, int code) {
  if ((code == 303 && r.method != "HEAD") || ((code == 301 || code == 302) && r.method == "POST")) {
    r.method = "GET";
    std::string().swap(r.body);
    std::erase_if(r.headers, [](const Header& h) {
      return ascii_iequals(h.name, "Content-Length") || ascii_iequals(h.name, "Content-Type");
    });
  }
}

}  // namespace movra_hub_core::http::detail
