#pragma once
// Private to the HTTP client: what the client reads from a URL.
#include <optional>
#include <string>

namespace movra_hub_core::http::detail {

// A URL the own HTTP/1.1 client can carry, split.
struct Target {
  bool tls = false;
  std::string host;         // lower case; an IPv6 literal without its brackets
  std::string port;         // always given
  std::string host_header;  // host, with the port when it is not the scheme's default
  std::string path;         // origin form: path and query, never empty
  std::string origin;       // "scheme://host:port", the pool's key
};

// nullopt: the URL has something that client leaves to curl (user info, odd characters).
std::optional<Target> target_of(const std::string& url);

// Scheme, host and port, default port made explicit; lower case.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};
std::optional<Origin> origin_of(const std::string& url);
// `location` (absolute or relative) resolved against `base`.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location);

}  // namespace movra_hub_core::http::detail
