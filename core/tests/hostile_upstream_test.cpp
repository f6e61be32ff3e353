// The upstream client against a provider that misbehaves on purpose: bodies that end without
// their last chunk, bytes nobody asked for on an idle connection, connections that close after
// reading a paid request, framing and codings meant to exhaust memory.
#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kel_utils/io_pool.hpp"
#include "movra_hub_core/http/client.hpp"
#include "movra_test/cleared_env.hpp"
#include "movra_test/raw_upstream.hpp"
#include "movra_test/run.hpp"
#include "movra_test/temp_dir.hpp"
#include "movra_test/tls_server.hpp"

namespace movra_hub_core::http {
namespace {

namespace asio = boost::asio;
using movra_test::RawPeer;
using movra_test::RawUpstream;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// "status body", or "error: <text>".
asio::awaitable<std::string> fetch(Client c, Request r) {
  auto stream = co_await c.send(std::move(r));
  if (!stream) co_return "error: " + stream.error();
  auto body = co_await stream->read_all();
  if (!body) co_return "error: " + body.error();
  co_return std::to_string(stream->status()) + " " + *body;
}

class HostileUpstreamTest : public ::testing::Test {
 protected:
  HostileUpstreamTest() : ca_(dir_.path(), "trusted") {
    ::setenv("SSL_CERT_FILE", ca_.ca_file().c_str(), 1);
  }
  std::string fetch(const Client& c, Request r) {
    return movra_test::run(pool_.executor(), http::fetch(c, std::move(r)));
  }

  movra_test::ClearedEnv env_{movra_test::kHttpClientVariables};
  movra_test::TempDir dir_;
  movra_test::TestCa ca_;
  kel_utils::IoPool pool_{2};
};

// ---- the end of a body -------------------------------------------------------------------------

// A chunked body cut off by the close, in every way a provider can cut it, ends the transfer at
// once on either transport, and nothing keeps reading a stream that has ended.
TEST_F(HostileUpstreamTest, AChunkedBodyCutByTheCloseEndsTheTransferAtOnce) {
  struct Framing {
    const char* name;
    const char* body;   // after the head
    bool may_complete;  // a reader may take it as whole (bare LF line ends, read leniently)
  };
  const Framing framings[] = {
      {"close after a whole chunk", "5\r\nhello\r\n", false},
      {"0 then close", "5\r\nhello\r\n0\r\n", false},
      {"trailer without its final CRLF", "5\r\nhello\r\n0\r\nX-Trailer: 1\r\n", false},
      {"bare LF chunk lines", "5\nhello\n0\n\n", true},
      {"close inside chunk data", "a\r\nhello", false},
  };
  struct Transport {
    const char* name;
    bool tls;
    bool goodbye;  // TLS: the close comes with close_notify
    Client::Transports transports;
  };
  const Transport transports[] = {
      {"direct http", false, true, Client::Transports::Both},
      {"direct https with a goodbye", true, true, Client::Transports::Both},
      {"direct https truncated", true, false, Client::Transports::Both},
      {"libcurl http", false, true, Client::Transports::LibcurlOnly},
  };
  const auto leaf = ca_.issue("leaf", {"IP:127.0.0.1"});
  for (const Transport& t : transports) {
    Client client(pool_.executor(), t.transports);
    for (const Framing& f : framings) {
      SCOPED_TRACE(std::string(t.name) + ": " + f.name);
      RawUpstream upstream(
          [&](RawPeer& peer) {
            if (!peer.read_request()) return;
            peer.write(std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") +
                       f.body);
            if (!t.goodbye) peer.drop();
          },
          t.tls ? std::optional(leaf) : std::nullopt);
      Request r;
      r.url = upstream.url("/cut");
      r.idle_timeout = 20s;
      const auto started = std::chrono::steady_clock::now();
      const std::string result = fetch(client, r);
      EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << result;
      if (!f.may_complete) {
        EXPECT_THAT(result, HasSubstr("error: ")) << "a cut body is not whole";
      }
    }
  }
  // Nothing goes on reading a stream that has ended.
  const double before = cpu_seconds();
  std::this_thread::sleep_for(2s);
  EXPECT_LT(cpu_seconds() - before, 0.1);
}

// What the parser keeps between reads is a chunk line or trailer: bounded like a head, so a
// provider cannot fill the memory with one endless line. Transfer codings other than chunked
// would reach the reader still coded: they are refused.
TEST_F(HostileUpstreamTest, ChunkLinesTrailersAndTransferCodingsAreBounded) {
  const std::string huge(1 << 20, 'a');
  struct Case {
    const char* name;
    std::string answer;
    const char* error;
  };
  const Case cases[] = {
      {"a chunk extension of 1 MiB",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;" + huge, "header limit"},
      {"a trailer of 1 MiB",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-T: " + huge,
       "header limit"},
      {"gzip, chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "unsupported transfer coding: gzip"},
  };
  Client client(pool_.executor());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawUpstream upstream([&](RawPeer& peer) {
      if (!peer.read_request()) return;
      peer.write(c.answer);
      peer.client_closed(5s);
    });
    Request r;
    r.url = upstream.url("/");
    r.idle_timeout = 5s;
    EXPECT_THAT(fetch(client, r), HasSubstr(c.error));
  }
}

// ---- idle connections --------------------------------------------------------------------------

// Bytes that arrive on a kept-alive connection while no request is on it, or its close, never
// become the next request's answer: the connection is dropped and the next request goes on a new
// one. Requests come one at a time on one loop, each after the stray bytes have arrived.
TEST_F(HostileUpstreamTest, StrayBytesOnAnIdleConnectionNeverAnswerTheNextRequest) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& target)> answer;
    std::string stray;  // empty: the upstream closes instead
    std::function<std::string(const std::string& target)> expected;
  };
  const auto plain = [](const std::string& target) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(target.size()) + "\r\n\r\n" +
           target;
  };
  const auto ok = [](const std::string& target) { return "200 " + target; };
  const std::string second = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n/stray";
  const Case cases[] = {
      {"a second answer", plain, second, ok},
      {"a CRLF", plain, "\r\n", ok},
      {"a 204 followed by an answer",
       [](const std::string&) { return std::string("HTTP/1.1 204 No Content\r\n\r\n"); }, second,
       [](const std::string&) { return std::string("204 "); }},
      {"bytes after the last chunk",
       [](const std::string& target) {
         return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                (std::ostringstream() << std::hex << target.size()).str() + "\r\n" + target +
                "\r\n0\r\n\r\n";
       },
       "garbage\r\n", ok},
      {"a body longer than its length", plain, "EXTRA", ok},
      // The same bytes in the answer's own write, so they come in its last read.
      {"a 204 with an answer right behind it",
       [&](const std::string&) { return "HTTP/1.1 204 No Content\r\n\r\n" + second; }, "\r\n",
       [](const std::string&) { return std::string("204 "); }},
      {"a body longer than its length in one write",
       [&](const std::string& target) { return plain(target) + "EXTRA"; }, "\r\n", ok},
      {"an idle close", plain, "", ok},
  };
  constexpr int kRequests = 200;
  std::vector<std::unique_ptr<RawUpstream>> upstreams;
  for (const Case& c : cases) {
    upstreams.push_back(std::make_unique<RawUpstream>([&c](RawPeer& peer) {
      while (auto request = peer.read_request()) {
        peer.write(c.answer(request->target));
        // While the connection is idle: a request already on its way is answered first (the
        // client cannot tell stray bytes sent after its request from its answer).
        if (peer.readable_within(10ms)) continue;
        if (c.stray.empty()) return;
        peer.write(c.stray);
      }
    }));
  }
  // The cases at once, each a sequence of POSTs on one loop, 100 ms apart: well after the
  // upstream's 10 ms wait has ended and its stray bytes or close have gone out, also on a
  // loaded machine (a POST sent into a connection the peer is closing is a loss no client can
  // tell from a failed request, and a POST is not sent twice).
  Client client(pool_.executor());
  const auto loop = kel_utils::IoPool::loops_of(pool_.executor())[0];
  auto sequence = [&](const Case& c, RawUpstream& upstream) -> asio::awaitable<std::string> {
    std::string wrong;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int i = 0; i < kRequests; ++i) {
      Request r;
      r.method = "POST";
      r.url = upstream.url("/r" + std::to_string(i));
      r.body = "{}";
      r.idle_timeout = 5s;
      const std::string target = "/r" + std::to_string(i);
      const std::string got = co_await http::fetch(client, r);
      if (got != c.expected(target)) wrong += target + " got " + got.substr(0, 80) + "\n";
      pause.expires_after(100ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    co_return wrong;
  };
  std::vector<std::future<std::string>> results;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    results.push_back(std::async(std::launch::async, [&, i] {
      return movra_test::run(loop, sequence(cases[i], *upstreams[i]));
    }));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(results[i].get(), "") << "answers to the wrong request, or failures";
    EXPECT_EQ(upstreams[i]->requests().size(), std::size_t{kRequests}) << "each sent once";
  }
}

// A kept-alive connection the provider closes while it is idle is closed on our side at once,
// not left half-closed until the next request finds it dead.
TEST_F(HostileUpstreamTest, AnIdleConnectionClosedByTheProviderIsClosedAtOnce) {
  std::promise<std::chrono::steady_clock::duration> answered;
  RawUpstream upstream([&](RawPeer& peer) {
    if (!peer.read_request()) return;
    peer.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    if (peer.connection() > 1) return;
    peer.sleep(100ms);  // idle in the pool by now
    peer.close_sending();
    const auto closed_at = std::chrono::steady_clock::now();
    const bool closed = peer.client_closed(3s);
    answered.set_value(closed ? std::chrono::steady_clock::now() - closed_at
                              : std::chrono::steady_clock::duration::max());
  });
  Client client(pool_.executor());
  Request r;
  r.url = upstream.url("/a");
  EXPECT_EQ(fetch(client, r), "200 ok");
  EXPECT_LT(answered.get_future().get(), 500ms) << "our side closed after the provider's";
  EXPECT_EQ(fetch(client, r), "200 ok") << "on a new connection";
}

// ---- resending ---------------------------------------------------------------------------------

// A request that fails on a kept-alive connection goes again on a new one only when that cannot
// make the provider act twice: a POST that may have reached it is never resent, and nothing is
// resent once an answer byte (an interim one too) has come.
TEST_F(HostileUpstreamTest, APaidPostReachesTheProviderAtMostOnce) {
  enum class Fault { closed_unread, reset_after_head, closed_after_body, continue_then_close };
  struct Case {
    const char* name;
    Fault fault;
    const char* method;
    bool answered;  // the caller gets the answer of a second try
  };
  const Case cases[] = {
      {"closed before the request was read, POST", Fault::closed_unread, "POST", false},
      {"closed before the request was read, GET", Fault::closed_unread, "GET", true},
      {"reset after the head, POST", Fault::reset_after_head, "POST", false},
      {"reset after the head, GET", Fault::reset_after_head, "GET", true},
      {"closed after the whole body, POST", Fault::closed_after_body, "POST", false},
      {"closed after the whole body, GET", Fault::closed_after_body, "GET", true},
      {"100 Continue then close, POST", Fault::continue_then_close, "POST", false},
      {"100 Continue then close, GET", Fault::continue_then_close, "GET", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawUpstream upstream([&](RawPeer& peer) {
      const auto answer = [&](const std::string& target) {
        peer.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(target.size()) +
                   "\r\n\r\n" + target);
      };
      if (peer.connection() > 1) {  // a new connection answers
        while (auto r = peer.read_request()) answer(r->target);
        return;
      }
      if (auto warm = peer.read_request()) answer(warm->target);
      switch (c.fault) {
        case Fault::closed_unread: peer.client_closed(5s); break;  // the request arrives
        case Fault::reset_after_head:
          if (peer.read_head()) peer.reset();
          break;
        case Fault::closed_after_body: peer.read_request(); break;
        case Fault::continue_then_close:
          if (peer.read_request()) peer.write("HTTP/1.1 100 Continue\r\n\r\n");
          break;
      }
    });
    Client client(pool_.executor());
    Request warm;
    warm.url = upstream.url("/warm");
    ASSERT_EQ(fetch(client, warm), "200 /warm");
    Request r;
    r.method = c.method;
    r.url = upstream.url("/paid");
    r.body = std::string(64 * 1024, 'p');  // more than one segment
    r.idle_timeout = 5s;
    const std::string result = fetch(client, r);
    if (c.answered) {
      EXPECT_EQ(result, "200 /paid");
    } else {
      EXPECT_THAT(result, HasSubstr("error: "));
    }
    std::size_t whole = 0;
    for (const auto& seen : upstream.requests()) whole += seen.target == "/paid";
    if (std::string_view(c.method) == "POST") {
      EXPECT_LE(whole, 1u);
    }
  }
}

// An https URL that names a plain http port fails at the handshake as soon as the server says
// anything: its answer is no TLS record.
TEST_F(HostileUpstreamTest, HttpsToAPlainPortFailsAtTheHandshake) {
  RawUpstream upstream([](RawPeer& peer) {
    peer.client_closed(1s);  // the client's hello, read as a request line
    peer.write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  Client client(pool_.executor());
  Request r;
  r.url = "https://127.0.0.1:" + std::to_string(upstream.port()) + "/";
  r.connect_timeout = 30s;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THAT(fetch(client, r), HasSubstr("error: TLS handshake with 127.0.0.1 failed"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

}  // namespace
}  // namespace movra_hub_core::http
