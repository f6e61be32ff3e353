// The two transports behind http::Client: which one a request takes, and what the direct one
// does with its kept-alive connections and with TLS.
#include <cstdlib>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "kel_utils/io_pool.hpp"
#include "movra_hub_core/http/client.hpp"
#include "movra_hub_core/log.hpp"
#include "movra_test/cleared_env.hpp"
#include "movra_test/run.hpp"
#include "movra_test/scripted_server.hpp"
#include "movra_test/temp_dir.hpp"
#include "movra_test/tls_server.hpp"

namespace movra_hub_core::http {
namespace {

namespace asio = boost::asio;
using movra_test::RecordedRequest;
using movra_test::Reply;
using movra_test::ScriptedServer;
using ::testing::HasSubstr;
using ::testing::Not;

class HttpTransportTest : public ::testing::Test {
 protected:
  // Made on first use, after a test has set its environment.
  Client& client() {
    // The client is built once and then kept, so the fetches of a test can share its connections.
    // After client_.reset() the next fetch builds a new one, which sees the variables set by then.
    if (!client_) client_.emplace(pool_.executor());
    return *client_;
  }
  // The whole answer as "status body", or the error text.
  std::string fetch(Request r) {
    // Client and request are parameters, not captures, so they live in the coroutine frame for as
    // long as it runs. The client is copied for each fetch, yet the reuse tests expect connections
    // to carry over, so copies must share them.
    auto task = [](Client c, Request r) -> asio::awaitable<std::string> {
      auto stream = co_await c.send(std::move(r));
      if (!stream) co_return "error: " + stream.error();
      // The body is read to its end before the status is reported, so an answer that breaks off
      // halfway comes back as an error even if its status was 200.
      auto body = co_await stream->read_all();
      if (!body) co_return "error: " + body.error();
      co_return std::to_string(stream->status()) + " " + *body;
    };
    return movra_test::run(pool_.executor(), task(client(), std::move(r)));
  }
  std::string fetch(std::string url) {
    Request r;
    r.url = std::move(url);
    return fetch(std::move(r));
  }

  movra_test::ClearedEnv env_{movra_test::kHttpClientVariables};
  kel_utils::IoPool pool_{2};
  std::optional<Client> client_;
};

// ---- which transport --------------------------------------------------------------------------

// Debug records of the client, while one lives.
class LogCapture {
 public:
  LogCapture() : previous_(spdlog::default_logger()) {
    // The sink keeps a reference to text_, so this logger must be out of use before text_ is
    // destroyed. The destructor body puts the old logger back while the members are still alive.
    auto logger = std::make_shared<spdlog::logger>(
        "capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(text_));
    // A new logger starts at info level and would drop the debug records that name the transport.
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  std::string text() {
    spdlog::default_logger()->flush();
    return text_.str();
  }

 private:
  std::shared_ptr<spdlog::logger> previous_;
  std::ostringstream text_;
};

TEST_F(HttpTransportTest, AProxySettingSendsTheRequestThroughLibcurl) {
  LogCapture log;
  ScriptedServer direct([](const RecordedRequest& r) { return Reply::text(200, r.target); });
  // A proxied plain HTTP request carries the full URL as its target, so the echo shows both who
  // answered and what was asked.
  ScriptedServer proxy(
      [](const RecordedRequest& r) { return Reply::text(200, "proxied " + r.target); });
  const std::string direct_origin = "http://127.0.0.1:" + std::to_string(direct.port());

  EXPECT_EQ(fetch(direct.url("/one")), "200 /one");
  EXPECT_EQ(fetch(direct.url("/two")), "200 /two");

  ::setenv("HTTP_PROXY", proxy.url("").c_str(), 1);
  ::setenv("no_proxy", "localhost", 1);
  // Names under .test are reserved and do not resolve in public DNS, so the answer below has to
  // come through the proxy. The "localhost" in no_proxy does not match the host.
  client_.reset();
  EXPECT_EQ(fetch("http://upstream.test:8080/v1/x?q=1"),
            "200 proxied http://upstream.test:8080/v1/x?q=1");
  ASSERT_EQ(proxy.request_count(), 1u);
  EXPECT_EQ(direct.request_count(), 2u);

  // no_proxy naming the host takes the request off the proxy, back to the direct client.
  ::setenv("no_proxy", ".example, 127.0.0.1", 1);
  // HTTP_PROXY is still set here. Only the second entry of no_proxy matches, which also covers a
  // list with a space after the comma.
  client_.reset();
  EXPECT_EQ(fetch(direct.url("/three")), "200 /three");
  EXPECT_EQ(proxy.request_count(), 1u);

  const std::string text = log.text();
  const std::string named_direct = "upstream " + direct_origin + ": direct HTTP/1.1 client";
  EXPECT_THAT(text, HasSubstr(named_direct));
  // First and last position are equal only if the text occurs once. Two clients went direct to
  // this origin, one before the proxy was set and one after the last reset, so the single record
  // has to hold across clients.
  EXPECT_EQ(text.find(named_direct), text.rfind(named_direct)) << "named once per origin";
  EXPECT_THAT(text, HasSubstr("upstream http://upstream.test:8080: libcurl"));
  EXPECT_THAT(text, Not(HasSubstr(direct_origin + ": libcurl")));
}

// The platform API client keeps to libcurl whatever the environment says.
TEST_F(HttpTransportTest, ALibcurlOnlyClientNeverGoesDirect) {
  LogCapture log;
  ScriptedServer server([](const RecordedRequest& r) { return Reply::text(200, r.target); });
  // Filled before the first fetch, so client() keeps this one instead of building a default
  // client, which would go direct.
  client_.emplace(pool_.executor(), Client::Transports::LibcurlOnly);
  EXPECT_EQ(fetch(server.url("/platform")), "200 /platform");
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  EXPECT_THAT(log.text(), HasSubstr("upstream " + origin + ": libcurl"));
  EXPECT_THAT(log.text(), Not(HasSubstr(origin + ": direct")));
}

// ---- kept-alive connections -------------------------------------------------------------------

TEST_F(HttpTransportTest, AKeptAliveConnectionThatFailsBeforeTheAnswerIsRetriedOnce) {
  struct Case {
    const char* name;
    int closes;          // how many times "/again" is met with a close and no answer
    bool first_fresh;    // "/again" is the first request, on a new connection
    std::string result;  // what the caller gets
    std::size_t seen;    // how often the server saw "/again"
  };
  // A server may close a kept connection while it is idle, so a failure there before an answer
  // earns one more try. On a new connection the same failure is reported at once.
  const Case cases[] = {
      {"closed once, answered on a new connection", 1, false, "200 /again", 2},
      {"closed again on the new connection", 2, false, "error: Empty reply from server", 2},
      {"a new connection is not retried", 1, true, "error: Empty reply from server", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client_.reset();
    std::atomic<int> closes{c.closes};
    ScriptedServer server([&](const RecordedRequest& r) {
      // fetch_sub gives the count before the subtraction: with closes at 1, the first "/again"
      // sees 1 and is closed, the second sees 0 and is answered. "/warm" fails the first condition
      // and uses up nothing.
      if (r.target == "/again" && closes.fetch_sub(1) > 0) return Reply::close();
      return Reply::text(200, r.target);
    });
    if (!c.first_fresh) {
      EXPECT_EQ(fetch(server.url("/warm")), "200 /warm");
    }
    EXPECT_EQ(fetch(server.url("/again")), c.result);
    std::vector<std::size_t> connections;
    for (const auto& r : server.requests()) {
      if (r.target == "/again") connections.push_back(r.connection);
    }
    ASSERT_EQ(connections.size(), c.seen);
    if (c.seen == 2) {
      EXPECT_NE(connections[0], connections[1]);
    }
  }
}

TEST_F(HttpTransportTest, AnAnswerThatBreaksOffMidBodyIsNotRetried) {
  ScriptedServer server([](const RecordedRequest& r) {
    if (r.target == "/cut") {
      // The head promises 100 bytes, but only 9 follow before the connection ends.
      return Reply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part");
    }
    return Reply::text(200, r.target);
  });
  EXPECT_EQ(fetch(server.url("/warm")), "200 /warm");
  const std::string result = fetch(server.url("/cut"));
  EXPECT_THAT(result, HasSubstr("error: the answer ended early"));
  // These are "/warm" and one "/cut". A retry after the answer has begun would make it three, and
  // could repeat bytes a streaming caller had already been handed.
  EXPECT_EQ(server.request_count(), 2u);
  // The broken connection is gone; the next request gets a new one and its answer.
  EXPECT_EQ(fetch(server.url("/after")), "200 /after");
  EXPECT_EQ(server.connections_accepted(), 2u);
}

// Body bytes reach the reader as soon as they arrive, also when they came in one piece with
// the head, or a chunk with its closing CRLF, and nothing follows for a while.
TEST_F(HttpTransportTest, BodyBytesArePassedOnWithoutWaitingForMore) {
  // Each answer is unfinished in its own framing: no final chunk, 95 of 100 bytes still due, and a
  // body that lasts until the connection closes.
  const char* const answers[] = {
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst",
      "HTTP/1.1 200 OK\r\n\r\nfirst",
  };
  for (const char* answer : answers) {
    SCOPED_TRACE(answer);
    ScriptedServer server([&](const RecordedRequest&) { return Reply::raw_bytes(answer, false); });
    // fetch() does not fit here, since it reads to the end of a body that does not end. This task
    // takes one chunk and returns.
    auto task = [](Client c, std::string url) -> asio::awaitable<std::string> {
      Request r;
      r.url = std::move(url);
      // If the reader held the bytes back to wait for more, the timeout would turn that into an
      // error text instead of a hanging test.
      r.idle_timeout = std::chrono::seconds(3);
      auto stream = co_await c.send(std::move(r));
      if (!stream) co_return "error: " + stream.error();
      auto chunk = co_await stream->next_chunk();
      if (!chunk) co_return "error: " + chunk.error();
      co_return chunk->value_or("(end)");
    };
    EXPECT_EQ(movra_test::run(pool_.executor(), task(client(), server.url("/"))), "first");
  }
}

TEST_F(HttpTransportTest, ConnectionCloseAndEmptyBodiesDecideReuse) {
  struct Case {
    const char* name;
    Reply reply;
    const char* method;
    std::string result;
    bool reused;  // the next request goes on the same connection
  };
  Reply keep = Reply::text(200, "kept");
  Reply close_said = Reply::text(200, "said close", {{"Connection", "close"}});
  Reply no_content = Reply::text(204, "");
  // Neither this 304 nor the HEAD answer below is followed by body bytes, whatever the length
  // says. A client that waited for them would stall.
  Reply not_modified = Reply::raw_bytes(
      "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\nETag: \"x\"\r\n\r\n", false);
  Reply head = Reply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", false);
  // The server leaves this connection open, so dropping it is the client's decision: HTTP/1.0
  // closes by default.
  Reply old_version = Reply::raw_bytes("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nold", false);
  const Case cases[] = {
      {"keep-alive", keep, "GET", "200 kept", true},
      {"Connection: close", close_said, "GET", "200 said close", false},
      {"HTTP/1.0 without keep-alive", old_version, "GET", "200 old", false},
      {"204", no_content, "GET", "204 ", true},
      {"304 with a length", not_modified, "GET", "304 ", true},
      {"HEAD with a length", head, "HEAD", "200 ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client_.reset();
    ScriptedServer server([&](const RecordedRequest& r) {
      return r.target == "/first" ? c.reply : Reply::text(200, "next");
    });
    Request first;
    first.url = server.url("/first");
    first.method = c.method;
    EXPECT_EQ(fetch(first), c.result);
    EXPECT_EQ(fetch(server.url("/next")), "200 next");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].connection == requests[1].connection, c.reused);
  }
}

// ---- TLS ----------------------------------------------------------------------------------------

class HttpTlsTest : public HttpTransportTest {
 protected:
  // The base class clears the environment first, and dir_ is declared before the CAs that take its
  // path. The client is built later, on the first fetch, so it sees this variable and trusts ca_
  // but not other_ca_.
  HttpTlsTest() : ca_(dir_.path(), "trusted"), other_ca_(dir_.path(), "unknown") {
    ::setenv("SSL_CERT_FILE", ca_.ca_file().c_str(), 1);
  }
  movra_test::TempDir dir_;
  movra_test::TestCa ca_;
  movra_test::TestCa other_ca_;
};

TEST_F(HttpTlsTest, AGoodCertificateIsAcceptedAndItsConnectionKept) {
  movra_test::TlsServer server(ca_.issue("good", {"DNS:localhost", "IP:127.0.0.1"}), "secure");
  EXPECT_EQ(fetch(server.url("/a")), "200 secure");
  EXPECT_EQ(server.last_server_name(), "") << "no SNI for an address";
  // The same server under another host name is another origin, so this opens a second connection.
  // The one from "/a" stays open and serves "/c" without a third handshake.
  EXPECT_EQ(fetch(server.url("/b", "localhost")), "200 secure");
  EXPECT_EQ(server.last_server_name(), "localhost");
  EXPECT_EQ(fetch(server.url("/c")), "200 secure");
  EXPECT_EQ(server.requests(), 3u);
  EXPECT_EQ(server.handshakes(), 2u) << "one connection per origin, kept alive";
}

TEST_F(HttpTlsTest, ANewConnectionResumesTheSession) {
  // The third argument makes the server close after its answer, which forces a second handshake
  // for "/b".
  movra_test::TlsServer server(ca_.issue("good", {"IP:127.0.0.1"}), "closing", true);
  EXPECT_EQ(fetch(server.url("/a")), "200 closing");
  EXPECT_EQ(fetch(server.url("/b")), "200 closing");
  EXPECT_EQ(server.handshakes(), 2u);
  // Only the second handshake can resume, as the first has no session to offer.
  EXPECT_EQ(server.resumed(), 1u);
}

TEST_F(HttpTlsTest, BadCertificatesAreRefusedWithTheReason) {
  struct Case {
    const char* name;
    movra_test::TestCa::Leaf leaf;
    std::string host;
    const char* reason;
  };
  // Each leaf is wrong in one way: the first has the right address but an untrusted issuer, the
  // others a trusted issuer but a wrong name, a wrong address or a past end date.
  const Case cases[] = {
      {"unknown CA", other_ca_.issue("stranger", {"IP:127.0.0.1"}), "127.0.0.1",
       "unable to get local issuer certificate"},
      {"wrong name", ca_.issue("elsewhere", {"DNS:elsewhere.test"}), "localhost",
       "hostname mismatch"},
      {"wrong address", ca_.issue("elsewhere-ip", {"IP:127.0.0.2"}), "127.0.0.1",
       "IP address mismatch"},
      {"expired", ca_.issue("old", {"IP:127.0.0.1"}, true), "127.0.0.1", "certificate has expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    movra_test::TlsServer server(c.leaf);
    const std::string result = fetch(server.url("/", c.host));
    EXPECT_THAT(result, HasSubstr("error: TLS certificate of " + c.host + " not accepted"));
    EXPECT_THAT(result, HasSubstr(c.reason));
    // The refusal comes during the handshake, before the request is sent.
    EXPECT_EQ(server.requests(), 0u);
  }
}

}  // namespace
}  // namespace movra_hub_core::http
