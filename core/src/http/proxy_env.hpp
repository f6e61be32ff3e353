#pragma once
// Private to the HTTP client: the proxy settings of the environment.
#include <string>

#include "http/url.hpp"

namespace movra_hub_core::http::detail {

struct ProxyEnv {
  std::string http;
  std::string https;
  std::string no_proxy;
  static ProxyEnv from_environment();
};

// Whether `proxy` sends a request to `target` through a proxy. Errs towards yes: a no_proxy
// entry this cannot judge (an address range) leaves the decision to curl.
bool proxy_applies(const ProxyEnv& proxy, const Target& target);

}  // namespace movra_hub_core::http::detail
