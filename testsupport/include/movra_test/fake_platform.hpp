#pragma once
// A stand-in for the platform HTTP API on loopback, scripted per test. It serves the
// endpoints the hub calls, each with a default answer until a test scripts it, and records
// every request (method, target, headers, raw body) through the scripted server beneath.
// Any answer can be replaced: another body or status, a delay, a hang, a dropped connection,
// or a handler that looks at the request. A request to a path it does not serve gets 404
// "Not Found".
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "movra_test/scripted_server.hpp"

namespace movra_test {

// One endpoint: a method and a path without query.
struct PlatformEndpoint {
  std::string_view method;
  std::string_view path;
};

namespace platform {
// Default answer: {"providers":[],"models":[]}.
inline constexpr PlatformEndpoint kCatalog{"GET", "/v1/catalog"};
// Default answer: {"ai_keys":[],"ai_key_engines":[],"balance":<the default balance>}.
inline constexpr PlatformEndpoint kAccountCatalog{"GET", "/v1/catalog/account"};
// Default answer: the account {"id":1,"name":"Test account","avatar":null}.
inline constexpr PlatformEndpoint kAccount{"GET", "/v1/account"};
// Default answer: a balance of "100.00", nothing used.
inline constexpr PlatformEndpoint kBalance{"GET", "/v1/account/balance"};
// The three lists answer {"items":[]} by default.
inline constexpr PlatformEndpoint kAgentCategories{"GET", "/v1/pub/agent-category"};
inline constexpr PlatformEndpoint kAgents{"GET", "/v1/agent"};
inline constexpr PlatformEndpoint kKeys{"GET", "/v1/ai-key"};
// Default answer: a sign-in answer with the token kSessionToken for the default account.
inline constexpr PlatformEndpoint kSignIn{"PUT", "/v1/sign"};
// The answers of these two depend on what the test is about: until scripted they answer
// 501 with a body saying so.
inline constexpr PlatformEndpoint kDecrypt{"POST", "/v1/ai-key/decrypt"};
inline constexpr PlatformEndpoint kUsage{"POST", "/v1/usage"};

inline constexpr std::string_view kSessionToken = "fake-session-token";
}  // namespace platform

class FakePlatform {
 public:
  FakePlatform();
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  // "http://127.0.0.1:<port>", no trailing slash: the API base URL to configure.
  std::string base_url() const;

  // Replaces the answer of `endpoint` (any method and path, also ones not listed above).
  void set_handler(PlatformEndpoint endpoint, ScriptedServer::Handler handler);
  void set_reply(PlatformEndpoint endpoint, Reply reply);
  // `body` with Content-Type application/json.
  void set_json(PlatformEndpoint endpoint, std::string body, int status = 200);

  // Every request received, in arrival order, or those to one endpoint.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(PlatformEndpoint endpoint) const;
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

  // The server beneath, for its counters and waits.
  ScriptedServer& server();

  // A JSON answer.
  static Reply json(int status, std::string body);

  struct Routes;

 private:
  std::shared_ptr<Routes> routes_;
  ScriptedServer server_;
};

// The path of a request target: up to "?".
std::string_view target_path(std::string_view target);

}  // namespace movra_test
