/*
 * Stands in for the platform's HTTP API, answering by method and path from a table that tests can
 * change while the server runs. The constructor fills the table with default replies; set_json
 * builds on set_reply, which builds on set_handler, so each later call replaces the default for
 * its endpoint. Requests arrive on the server's thread and look up their handler under the table's
 * lock. An endpoint missing from the table gets 404.
 */
#include "movra_test/fake_platform.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

namespace movra_test {

namespace {

constexpr std::string_view kDefaultAccount = R"({"id":1,"name":"Test account","avatar":null})";
constexpr std::string_view kDefaultBalance =
    R"({"account_id":1,"amount":"100.00","redeemed":"0","monthly_used":"0","total_used":"0",)"
    R"("gate_used":0,"updated_at":null,"month_at":null})";

bool matches(const RecordedRequest& r, PlatformEndpoint e) {
  return r.method == e.method && target_path(r.target) == e.path;
}

}  // namespace

// Drops the query: "/a?b=1" gives "/a". Without a '?' find returns npos, and the whole target is
// kept.
std::string_view target_path(std::string_view target) { return target.substr(0, target.find('?')); }

struct FakePlatform::Routes {
  struct Route {
    std::string method;
    std::string path;
    ScriptedServer::Handler handler;
  };

  mutable std::mutex mutex;
  std::vector<Route> routes;

  // Replaces the handler of a known endpoint, so a method and path have one route at most and the
  // search order in answer does not matter.
  void set(PlatformEndpoint e, ScriptedServer::Handler handler) {
    std::lock_guard lock(mutex);
    for (Route& r : routes) {
      if (r.method == e.method && r.path == e.path) {
        r.handler = std::move(handler);
        return;
      }
    }
    routes.push_back(Route{std::string(e.method), std::string(e.path), std::move(handler)});
  }

  Reply answer(const RecordedRequest& request) const {
    // Copied out under the lock, so it stays alive even if another thread replaces the route
    // during the call.
    ScriptedServer::Handler handler;
    {
      std::lock_guard lock(mutex);
      const auto it = std::ranges::find_if(routes, [&](const Route& r) {
        return matches(request, PlatformEndpoint{r.method, r.path});
      });
      if (it == routes.end()) return Reply::text(404, "Not Found");
      handler = it->handler;
    }
    // Called unlocked: a handler may script the platform further.
    return handler(request);
  }
};

Reply FakePlatform::json(int status, std::string body) {
  return Reply::text(status, std::move(body), {{"Content-Type", "application/json"}});
}

// The server's handler holds its own share of the table, copied from `routes_`, which must
// therefore be initialised before `server_`.
FakePlatform::FakePlatform()
    : routes_(std::make_shared<Routes>()),
      server_([routes = routes_](const RecordedRequest& r) { return routes->answer(r); }) {
  using namespace platform;
  set_json(kCatalog, R"({"providers":[],"models":[]})");
  set_json(kAccountCatalog, std::string(R"({"ai_keys":[],"ai_key_engines":[],"balance":)") +
                                std::string(kDefaultBalance) + "}");
  set_json(kAccount, std::string(kDefaultAccount));
  set_json(kBalance, std::string(kDefaultBalance));
  for (PlatformEndpoint list : {kAgentCategories, kAgents, kKeys}) {
    set_json(list, R"({"items":[]})");
  }
  set_json(kSignIn, std::string(R"({"token":")") + std::string(kSessionToken) +
                        R"(","expired_at":4102444800,"account":)" + std::string(kDefaultAccount) +
                        "}");
  // These two have no useful default: a test that reaches them unprepared sees a 501 naming the
  // reason, not a plausible answer.
  for (PlatformEndpoint scripted : {kDecrypt, kUsage}) {
    set_json(scripted, R"({"error":"not scripted by the test"})", 501);
  }
}

// Stopped first, so that no handler runs while the members are being destroyed.
FakePlatform::~FakePlatform() { server_.stop(); }

// Without a trailing slash, ready for a path to be appended.
std::string FakePlatform::base_url() const { return server_.url(""); }

void FakePlatform::set_handler(PlatformEndpoint endpoint, ScriptedServer::Handler handler) {
  routes_->set(endpoint, std::move(handler));
}

// The stored reply is copied for every request, so it can be served any number of times.
void FakePlatform::set_reply(PlatformEndpoint endpoint, Reply reply) {
  set_handler(endpoint, [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void FakePlatform::set_json(PlatformEndpoint endpoint, std::string body, int status) {
  set_reply(endpoint, json(status, std::move(body)));
}

std::vector<RecordedRequest> FakePlatform::requests() const { return server_.requests(); }

std::vector<RecordedRequest> FakePlatform::requests_to(PlatformEndpoint endpoint) const {
  std::vector<RecordedRequest> out;
  // The server returns its record by value, so moving out of it leaves the original intact.
  for (RecordedRequest& r : server_.requests()) {
    if (matches(r, endpoint)) out.push_back(std::move(r));
  }
  return out;
}

bool FakePlatform::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  return server_.wait_for_requests(count, timeout);
}

ScriptedServer& FakePlatform::server() { return server_; }

}  // namespace movra_test
