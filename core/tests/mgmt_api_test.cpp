// The management HTTP API on a real listener on loopback, checked byte by byte.
#include "movra_hub_core/server/mgmt/router.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <kel_utils/io_pool.hpp>

#include "movra_hub_core/server/mgmt/handlers.hpp"
#include "movra_test/raw_client.hpp"
#include "movra_test/run.hpp"
#include "movra_test/temp_dir.hpp"
#include "service_test_support.hpp"

namespace {

using movra_hub_core::entity::Config;
using movra_hub_core::server::HttpServer;
using movra_hub_core::server::ServerOptions;
using movra_hub_core::server::mgmt::host_of;
using movra_hub_core::server::mgmt::mgmt_router;
using movra_hub_core::server::mgmt::MgmtApiState;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A raw HTTP answer cut into its three parts, with nothing decoded, so that tests can compare
// exact bytes.
struct Answer {
  std::string status_line;
  std::string headers;  // the header lines after the status line, each ending in CRLF
  std::string body;
};

// The first CRLF ends the status line and the first empty line ends the head; what follows is the
// body as received.
Answer split(const std::string& raw) {
  Answer a;
  const auto line_end = raw.find("\r\n");
  const auto head_end = raw.find("\r\n\r\n");
  a.status_line = raw.substr(0, line_end);
  // The length reaches two characters past head_end, which keeps the last header's CRLF. With
  // "HTTP/1.1 200 OK", then "A: b" and an empty line, line_end is 15 and head_end 21, so 6
  // characters from position 17 give "A: b" with its CRLF.
  a.headers = raw.substr(line_end + 2, head_end - line_end);  // each line with its CRLF
  a.body = head_end == std::string::npos ? "" : raw.substr(head_end + 4);
  return a;
}

// Runs the router behind a real server on a fresh state for each test. Tests talk to it over a
// socket through request() and look into state_ directly for effects that no answer shows, such as
// a requested stop.
class MgmtApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config config = Config::default_config();
    // The status and reload answers echo this address, so their expected texts repeat it.
    config.api_url = "http://127.0.0.1:1";
    state_.emplace(
        service_test::make_mgmt_state(pool_.executor(), dir_.path() / "kvdb", config, 1s));
    start({});
  }

  // Port 0 lets the system pick a free port, which request() then asks the server for. The
  // bound_hosts are further Host values the router accepts; a test may call this again to serve
  // with other ones.
  void start(std::vector<std::string> bound_hosts) {
    auto started = HttpServer::start(
        pool_.executor(), "127.0.0.1:0", mgmt_router(*state_, std::move(bound_hosts)),
        ServerOptions{.body_limit = movra_hub_core::server::mgmt::handlers::kBodyLimit});
    ASSERT_TRUE(started.has_value()) << started.error();
    server_ = std::move(*started);
  }

  // One request with "Connection: close" and the given extra header lines.
  Answer request(std::string method, std::string target,
                 std::string headers = "Host: 127.0.0.1\r\n", std::string body = "") {
    // The parts are joined as they are, so each line in headers must bring its own CRLF. An empty
    // headers string sends a request without Host.
    std::string raw = method + " " + target + " HTTP/1.1\r\n" + headers + "Connection: close\r\n";
    // A POST states its length even when the body is empty, while other methods without a body
    // send no Content-Length.
    if (!body.empty() || method == "POST")
      raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return split(movra_test::round_trip(server_->local_port(), raw + "\r\n" + body));
  }
  // An empty content_type leaves the header out altogether, which is how the missing-type case is
  // made.
  Answer shutdown(std::string content_type, std::string body) {
    std::string headers = "Host: 127.0.0.1\r\n";
    if (!content_type.empty()) headers += "Content-Type: " + content_type + "\r\n";
    return request("POST", "/api/shutdown", headers, std::move(body));
  }

  // Members are destroyed in reverse order: the server goes first, then the state its router was
  // built from, then the pool that runs them, and last the folder with the database.
  movra_test::TempDir dir_;
  kel_utils::IoPool pool_{2};
  std::optional<MgmtApiState> state_;
  std::shared_ptr<HttpServer> server_;
};

TEST_F(MgmtApiTest, RoutesMethodsAndExactAnswers) {
  // The body is compared whole, including an uptime of 0, so the status request has to come first
  // in the test.
  const std::string status_json =
      R"({"running":true,"uptime_secs":0,"request_count":0,"proxy_addr":"127.0.0.1:8309","api_url":"http://127.0.0.1:1",)"
      R"("self_fee":"0","partner_fee":"0","started_at":0,"key_count":0,"engine_count":0,"provider_count":0,"model_count":0})";
  // The query string takes no part in choosing the route.
  Answer status = request("GET", "/api/status?verbose=1");
  EXPECT_EQ(status.status_line, "HTTP/1.1 200 OK");
  EXPECT_THAT(status.headers, HasSubstr("Content-Type: application/json\r\n"));
  EXPECT_THAT(status.headers, HasSubstr("Content-Length: " + std::to_string(status_json.size())));
  EXPECT_EQ(status.body, status_json);

  // HEAD announces the length of the body that GET would send, but sends none.
  Answer head = request("HEAD", "/api/status");
  EXPECT_EQ(head.status_line, "HTTP/1.1 200 OK");
  EXPECT_THAT(head.headers, HasSubstr("Content-Length: " + std::to_string(status_json.size())));
  EXPECT_EQ(head.body, "");

  // A known path with the wrong method gives 405 and lists the permitted methods; a path that
  // differs by a trailing slash, a missing part or letter case gives 404. Both come with an empty
  // body.
  struct Case {
    const char* method;
    const char* target;
    const char* status_line;
    const char* allow;  // "" when no Allow header is expected
  } cases[] = {
      {"POST", "/api/status", "HTTP/1.1 405 Method Not Allowed", "GET,HEAD"},
      {"DELETE", "/api/status", "HTTP/1.1 405 Method Not Allowed", "GET,HEAD"},
      {"GET", "/api/shutdown", "HTTP/1.1 405 Method Not Allowed", "POST"},
      {"PUT", "/api/refresh", "HTTP/1.1 405 Method Not Allowed", "POST"},
      {"GET", "/api/config/reload", "HTTP/1.1 405 Method Not Allowed", "POST"},
      {"GET", "/api/status/", "HTTP/1.1 404 Not Found", ""},
      {"POST", "/api/shutdown/", "HTTP/1.1 404 Not Found", ""},
      {"GET", "/", "HTTP/1.1 404 Not Found", ""},
      {"GET", "/api", "HTTP/1.1 404 Not Found", ""},
      {"GET", "/API/STATUS", "HTTP/1.1 404 Not Found", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const Answer a = request(c.method, c.target);
    EXPECT_EQ(a.status_line, c.status_line);
    EXPECT_EQ(a.body, "");
    EXPECT_THAT(a.headers, HasSubstr("Content-Length: 0\r\n"));
    // Tests the first character, so "" selects the branch that demands no Allow header.
    if (*c.allow) {
      EXPECT_THAT(a.headers, HasSubstr(std::string("Allow: ") + c.allow + "\r\n"));
    } else {
      EXPECT_THAT(a.headers, ::testing::Not(HasSubstr("Allow:")));
    }
  }

  // Unlike shutdown, reload needs no Content-Type and does not mind a body that is not JSON.
  const Answer reload =
      request("POST", "/api/config/reload", "Host: 127.0.0.1\r\n", "ignored body");
  EXPECT_EQ(reload.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(
      reload.body,
      R"({"success":true,"message":"Config reloaded (proxy=127.0.0.1:8309, mgmt=127.0.0.1:8399, )"
      R"x(upstream=Some(\"http://127.0.0.1:1\"))"})x");

  // The configuration holds no session token, so refresh fails; the reason still arrives as JSON,
  // with status 500.
  const Answer refresh = request("POST", "/api/refresh");
  EXPECT_EQ(refresh.status_line, "HTTP/1.1 500 Internal Server Error");
  EXPECT_THAT(refresh.headers, HasSubstr("Content-Type: application/json\r\n"));
  EXPECT_EQ(
      refresh.body,
      R"({"success":false,"message":"Refresh failed: Not signed in. Run: movra-hub-cli sign-in"})");
  // The requests above include shutdown with the wrong method and with a trailing slash; neither
  // may have requested a stop.
  EXPECT_FALSE(state_->control->shutdown.stop_requested());
}

// The body rules of "/api/shutdown": a rejection sends no signal.
TEST_F(MgmtApiTest, ShutdownBodyRules) {
  // Rejections answer in plain text, accepted requests in JSON.
  const std::string plain = "Content-Type: text/plain; charset=utf-8\r\n";
  // 415 stands for a missing or different media type, 413 for a body one byte above 2 MiB
  // (2097153), 400 for text that is not JSON, including text after a complete value, and 422 for
  // valid JSON of the wrong shape. An array must hold exactly one element, so lengths 0 and 2 are
  // both refused.
  struct Case {
    std::string content_type;
    std::string body;
    const char* status_line;
    std::string text;  // the whole body, or its start when it ends in "..."
  } rejected[] = {
      {"", "{}", "HTTP/1.1 415 Unsupported Media Type",
       "Expected request with `Content-Type: application/json`"},
      {"text/plain", "{}", "HTTP/1.1 415 Unsupported Media Type",
       "Expected request with `Content-Type: application/json`"},
      {"application/jsonx", "{}", "HTTP/1.1 415 Unsupported Media Type",
       "Expected request with `Content-Type: application/json`"},
      {"application/json", std::string(2 * 1024 * 1024 + 1, ' '), "HTTP/1.1 413 Payload Too Large",
       "Failed to buffer the request body: length limit exceeded"},
      {"application/json", "", "HTTP/1.1 400 Bad Request",
       "Failed to parse the request body as JSON: ..."},
      {"application/json", "{} x", "HTTP/1.1 400 Bad Request",
       "Failed to parse the request body as JSON: ..."},
      {"application/json", "{\"reason\":", "HTTP/1.1 400 Bad Request",
       "Failed to parse the request body as JSON: ..."},
      {"application/json", R"({"reason":5})", "HTTP/1.1 422 Unprocessable Entity",
       "Failed to deserialize the JSON body into the target type: reason: invalid type: integer `5`..."},
      {"application/json", "[]", "HTTP/1.1 422 Unprocessable Entity",
       "Failed to deserialize the JSON body into the target type: invalid length 0..."},
      {"application/json", R"(["a","b"])", "HTTP/1.1 422 Unprocessable Entity",
       "Failed to deserialize the JSON body into the target type: invalid length 2..."},
      {"application/json", R"({"reason":"a","reason":"b"})", "HTTP/1.1 422 Unprocessable Entity",
       "Failed to deserialize the JSON body into the target type: duplicate field `reason`..."},
      {"application/json", "5", "HTTP/1.1 422 Unprocessable Entity",
       "Failed to deserialize the JSON body into the target type: invalid type: integer `5`..."},
  };
  for (const auto& c : rejected) {
    // Cut to 40 characters, as one of the bodies is over 2 MiB.
    SCOPED_TRACE(c.content_type + " " + c.body.substr(0, 40));
    const Answer a = shutdown(c.content_type, c.body);
    EXPECT_EQ(a.status_line, c.status_line);
    EXPECT_THAT(a.headers, HasSubstr(plain));
    // The three dots are a marker and not part of the answer: the rest must be a prefix, and the
    // answer must go on after it with some detail.
    if (c.text.ends_with("...")) {
      EXPECT_THAT(a.body, ::testing::StartsWith(c.text.substr(0, c.text.size() - 3)));
      EXPECT_GT(a.body.size(), c.text.size() - 3);
    } else {
      EXPECT_EQ(a.body, c.text);
    }
    // Nothing here withdraws a stop request, so the rejected cases have to run before the accepted
    // ones for this check to mean anything.
    EXPECT_FALSE(state_->control->shutdown.stop_requested());
  }

  // The media type is matched without regard to case, may carry parameters and may end in "+json".
  // The reason can be a named field or the only array element; a null or absent one reads as None,
  // and unknown fields are ignored.
  struct Accepted {
    std::string content_type;
    std::string body;
    const char* message;
  } accepted[] = {
      {"application/json", R"({"reason":"maintenance"})",
       R"x(Shutdown signal Some(\"maintenance\") sent)x"},
      {"application/json", R"(["maintenance"])", R"x(Shutdown signal Some(\"maintenance\") sent)x"},
      {"Application/JSON; charset=utf-8", "{}", "Shutdown signal None sent"},
      {"application/vnd.movra+json", R"({"reason":null,"other":[1]})", "Shutdown signal None sent"},
      {"application/json", " [null] ", "Shutdown signal None sent"},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.body);
    const Answer a = shutdown(c.content_type, c.body);
    EXPECT_EQ(a.status_line, "HTTP/1.1 200 OK");
    EXPECT_THAT(a.headers, HasSubstr("Content-Type: application/json\r\n"));
    // The messages in the table are already escaped for JSON, so they are pasted between the
    // quotes unchanged.
    EXPECT_EQ(a.body, std::string(R"({"success":true,"message":")") + c.message + "\"}");
    EXPECT_TRUE(state_->control->shutdown.stop_requested());
  }
}

// Web pages cannot drive the API: a foreign Host or a cross-site Origin is refused before routing.
TEST_F(MgmtApiTest, ForeignHostAndOriginRefused) {
  {
    // The running server shares this configuration, so the change is made under its lock.
    std::unique_lock lock(state_->config->mutex);
    state_->config->value.mgmt_addr = "10.20.30.40:8399";
  }
  // The old server is let go before a new one starts with an additional bound host.
  server_.reset();
  start({"192.0.2.7:41000"});
  // Loopback names pass with whatever port they carry, and so does the rest of the 127 block. No
  // Host at all passes, but an empty or a second one does not. An Origin must be plain http on a
  // loopback host with at most a port: https, null, user info before "@" and a path are all
  // refused.
  struct Case {
    std::string headers;
    bool served;
  } cases[] = {
      {"Host: 127.0.0.1:8399\r\n", true},
      {"Host: localhost\r\n", true},
      {"Host: LocalHost:1\r\n", true},
      {"Host: 127.3.4.5\r\n", true},
      {"Host: [::1]:8399\r\n", true},
      {"Host: 10.20.30.40:8399\r\n", true},  // the configured host
      {"Host: 192.0.2.7:41000\r\n", true},   // the bound host
      {"", true},                            // no Host at all (HTTP/1.1 tools that send none)
      {"Host: 127.0.0.1\r\nOrigin: http://localhost:3000\r\n", true},
      {"Host: 127.0.0.1\r\nOrigin: http://127.0.0.1\r\n", true},
      {"Host: 127.0.0.1\r\nOrigin: http://[::1]:5173\r\n", true},
      {"Host: evil.example\r\n", false},
      {"Host: localhost.evil.example\r\n", false},
      {"Host: 10.20.30.41:8399\r\n", false},
      {"Host: \r\n", false},
      {"Host: 127.0.0.1\r\nHost: evil.example\r\n", false},
      {"Host: 127.0.0.1\r\nOrigin: http://evil.example\r\n", false},
      {"Host: 127.0.0.1\r\nOrigin: https://localhost\r\n", false},
      {"Host: 127.0.0.1\r\nOrigin: null\r\n", false},
      {"Host: 127.0.0.1\r\nOrigin: http://localhost.evil.example\r\n", false},
      {"Host: 127.0.0.1\r\nOrigin: http://127.0.0.1@evil.example\r\n", false},
      {"Host: 127.0.0.1\r\nOrigin: http://localhost/path\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    const Answer a = request("GET", "/api/status", c.headers);
    if (c.served) {
      EXPECT_EQ(a.status_line, "HTTP/1.1 200 OK");
    } else {
      EXPECT_EQ(a.status_line, "HTTP/1.1 403 Forbidden");
      EXPECT_EQ(a.body, "");
    }
    // Checked for served and refused requests alike: no answer grants a browser cross-origin
    // access.
    EXPECT_THAT(a.headers, ::testing::Not(HasSubstr("Access-Control")));
  }
  // A cross-site shutdown is refused before its body is looked at.
  const Answer a = request(
      "POST", "/api/shutdown",
      "Host: 127.0.0.1\r\nOrigin: http://evil.example\r\nContent-Type: application/json\r\n", "{}");
  EXPECT_EQ(a.status_line, "HTTP/1.1 403 Forbidden");
  EXPECT_FALSE(state_->control->shutdown.stop_requested());
}

// The port and the brackets are removed and letters are lowered. An IPv6 address without brackets
// stays whole, because its last colon does not introduce a port.
TEST(MgmtHost, HostOf) {
  EXPECT_EQ(host_of("127.0.0.1:8399"), "127.0.0.1");
  EXPECT_EQ(host_of("[::1]:8399"), "::1");
  EXPECT_EQ(host_of("[::1]"), "::1");
  EXPECT_EQ(host_of("LocalHost"), "localhost");
  EXPECT_EQ(host_of("::1"), "::1");
  EXPECT_EQ(host_of(""), "");
}

}  // namespace
