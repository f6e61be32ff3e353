#pragma once
// Environment variables cleared for a test's lifetime and given back as they were: the machine's
// own settings (proxies, trust stores) must not steer a test, and a test's must not outlive it.
#include <stdlib.h>

#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace movra_test {

// What steers an HTTP client from the environment: the proxy settings, and the trust store.
inline constexpr const char* kHttpClientVariables[] = {
    "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",  "all_proxy",
    "ALL_PROXY",  "no_proxy",   "NO_PROXY",    "SSL_CERT_FILE"};

class ClearedEnv {
 public:
  explicit ClearedEnv(std::span<const char* const> names) {
    for (const char* name : names) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
  }
  ~ClearedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ClearedEnv(const ClearedEnv&) = delete;
  ClearedEnv& operator=(const ClearedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace movra_test
