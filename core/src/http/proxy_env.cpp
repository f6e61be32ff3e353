/*
 * Reads the proxy variables and decides whether a target goes through a proxy. The scheme picks
 * the proxy setting, then the no_proxy list is walked entry by entry until one settles the answer.
 */
#include "http/proxy_env.hpp"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>

#include "kel_utils/ascii.hpp"

namespace movra_hub_core::http::detail {

ProxyEnv ProxyEnv::from_environment() {
  auto first = [](std::initializer_list<const char*> names) -> std::string {
    for (const char* name : names) {
      const char* v = std::getenv(name);
      // A variable set to nothing counts as unset, so the next name is tried.
      if (v && *v) return v;
    }
    return {};
  };
  // libcurl alone would ignore upper-case HTTP_PROXY; we honour both spellings.
  ProxyEnv env;
  env.http = first({"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
  env.https = first({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  env.no_proxy = first({"no_proxy", "NO_PROXY"});
  return env;
}

bool proxy_applies(const ProxyEnv& proxy, const Target& target) {
  if ((target.tls ? proxy.https : proxy.http).empty()) return false;
  std::string_view list = proxy.no_proxy;
  while (!list.empty()) {
    const std::size_t cut = std::min(list.find_first_of(", \t"), list.size());
    std::string entry(list.substr(0, cut));
    // The clamp keeps the last entry, which has no separator after it, from removing past the end.
    list.remove_prefix(std::min(cut + 1, list.size()));
    if (entry.empty()) continue;
    std::ranges::transform(entry, entry.begin(), kel_utils::ascii_lower);
    if (entry == "*") return false;
    if (entry.find('/') != std::string::npos) return true;  // an address range: curl judges it
    if (entry.starts_with('[') && entry.ends_with(']')) entry = entry.substr(1, entry.size() - 2);
    while (entry.starts_with('.')) entry.erase(0, 1);
    while (entry.ends_with('.')) entry.pop_back();
    if (entry.empty()) continue;
    if (target.host == entry) return false;
    // The byte before the suffix must be a dot: entry "example.com" covers "api.example.com" but
    // not "myexample.com".
    if (target.host.size() > entry.size() && target.host.ends_with(entry) &&
        target.host[target.host.size() - entry.size() - 1] == '.') {
      return false;
    }
  }
  return true;
}

}  // namespace movra_hub_core::http::detail
