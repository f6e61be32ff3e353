/*
 * Runs the HTTP client against scripted servers on loopback and compares both ends: what the
 * caller gets back and what the server recorded. The test thread hands coroutines to the fixture's
 * pool and blocks for their results. Sending a request yields a stream once the final response
 * head is in, or an error text; the body is then pulled from the stream whole or chunk by chunk.
 * Proxy variables are read when a client is made, so the environment has to be set before the
 * fixture's client is first used. Where servers are shared between cases, request counts are
 * compared with a snapshot or a known total.
 */
#include "movra_hub_core/http/client.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "kel_utils/io_pool.hpp"
#include "movra_test/cleared_env.hpp"
#include "movra_test/run.hpp"
#include "movra_test/scripted_server.hpp"

namespace movra_hub_core::http {
namespace {

namespace asio = boost::asio;
using movra_test::HeaderList;
using movra_test::RecordedRequest;
using movra_test::Reply;
using movra_test::ScriptedServer;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Both spellings of every name are listed because the client reads both. The fixture clears them
// all, and the proxy test unsets them again before each case, so a name missing here could leak a
// setting from one case into the next.
constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// The second parameter lets a hash be carried on from an earlier one: fnv1a(b, fnv1a(a)) equals
// fnv1a of a followed by b. The slow reader test uses this to check 32 MiB chunk by chunk without
// joining the chunks.
std::uint64_t fnv1a(std::string_view bytes, std::uint64_t h = 14695981039346656037ull) {
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Builds the same bytes for the same size on every call, with zero bytes among them, so lost,
// repeated or reordered pieces change the hash. Byte 0 is 0; byte 1 is 2654435761 >> 13 = 324027,
// whose low eight bits are 187.
std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 2654435761u) >> 13);
  return s;
}

// "end", "chunk:<bytes>" or "error:<text>".
std::string outcome(const Result<std::optional<std::string>>& r) {
  // Two levels are unpacked here: a failed Result is an error, while a good Result with an empty
  // optional is the regular end of the body.
  if (!r) return "error:" + r.error();
  return *r ? "chunk:" + **r : "end";
}

std::string lower(std::string s) {
  // The parameter is unsigned char because std::tolower has undefined behaviour for negative
  // values, which a plain char above 127 may be.
  std::ranges::transform(s, s.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Gives the tests blocking calls over the client's coroutines. The order of the members matters:
// they are destroyed in reverse, so the client goes first and the pool whose executor it was given
// is still there while it does.
class HttpClientTest : public ::testing::Test {
 protected:
  // Runs `task` on the pool and waits for its result.
  template <class T>
  T run(asio::awaitable<T> task) {
    return movra_test::run(pool_.executor(), std::move(task));
  }

  // The client is made on first use, after a test has set its environment.
  Client& client() {
    if (!client_) client_.emplace(pool_.executor());
    return *client_;
  }
  // Returns as soon as the final head has arrived, not when the body is complete. A time-out or
  // failure after that point therefore shows up in read_all() or next_chunk(), not here.
  Result<ResponseStream> send(Request r) { return run(client().send(std::move(r))); }
  Result<std::string> read_all(ResponseStream& s) { return run(s.read_all()); }
  Result<std::optional<std::string>> next_chunk(ResponseStream& s) { return run(s.next_chunk()); }

  // Static so that the lambdas further down that capture nothing can still call it from inside
  // their coroutines.
  static Request get(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
  }

  // Proxy variables of the machine must not steer loopback requests; tests set their own.
  movra_test::ClearedEnv env_{kProxyVariables};
  // The test for per-loop connections asserts at least two loops, so this number cannot drop to
  // one.
  kel_utils::IoPool pool_{4};
  // Empty until client() is called. The proxy test resets it to have the next call build a client
  // from the changed environment.
  std::optional<Client> client_;
};

// ---- answers --------------------------------------------------------------------------------

TEST_F(HttpClientTest, DeliversStatusFinalHeadersInWireOrderAndBody) {
  struct Case {
    const char* name;
    Reply reply;
    std::uint16_t status;
    // Compared as a whole list, so order, spelling of the names and the absence of further headers
    // all count.
    Headers headers;
    std::string body;
  };
  Reply until_close;
  until_close.body = {"x", "yz"};
  // This framing announces no length and no chunking, which is why the expected header list is
  // empty and only the close of the connection ends the body.
  until_close.framing = Reply::Framing::Close;
  Reply after_interim = Reply::text(200, "final", {{"X-Final", "1"}});
  // Two interim answers come before the real one. Neither their status nor the Link header may
  // show in the stream, whose status has to be 200.
  after_interim.interim =
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </style.css>\r\n\r\n";
  // The server puts its framing header after the scripted ones, so Content-Length or
  // Transfer-Encoding is expected last.
  Case cases[] = {
      {"length",
       Reply::text(200, "hello", {{"X-First", "1"}, {"x-second", "two"}}),
       200,
       {{"X-First", "1"}, {"x-second", "two"}, {"Content-Length", "5"}},
       "hello"},
      {"chunked",
       Reply::chunked(201, {"ab", "cd", "ef"}, {{"X-Kind", "chunked"}}),
       201,
       {{"X-Kind", "chunked"}, {"Transfer-Encoding", "chunked"}},
       "abcdef"},
      {"until close", until_close, 200, {}, "xyz"},
      {"no content", Reply::text(204, ""), 204, {}, ""},
      {"error status is an answer",
       Reply::text(404, "nope"),
       404,
       {{"Content-Length", "4"}},
       "nope"},
      {"interim answers dropped",
       after_interim,
       200,
       {{"X-Final", "1"}, {"Content-Length", "5"}},
       "final"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so a connection closed by the case before has no influence on
    // the next.
    ScriptedServer server;
    server.respond(c.reply);
    auto stream = send(get(server.url("/a")));
    ASSERT_TRUE(stream) << stream.error();
    EXPECT_EQ(stream->status(), c.status);
    EXPECT_EQ(stream->headers(), c.headers);
    EXPECT_EQ(read_all(*stream), c.body);
    // The end stays the end.
    EXPECT_EQ(outcome(next_chunk(*stream)), "end");
  }
}

TEST_F(HttpClientTest, HeadAnswerDoesNotWaitForABody) {
  ScriptedServer server;
  // A client that took the announced length at its word would wait here for 12 bytes that are not
  // sent, and with no time-out set nothing would cut that wait short.
  server.respond(Reply::text(200, "twelve bytes"));  // Content-Length 12, no body for HEAD
  Request r = get(server.url("/h"));
  r.method = "HEAD";
  auto stream = send(r);
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_EQ(find_header(stream->headers(), "content-length"), "12");
  EXPECT_EQ(read_all(*stream), "");
  EXPECT_EQ(server.requests().at(0).method, "HEAD");
}

// ---- what the server receives ---------------------------------------------------------------

TEST_F(HttpClientTest, SendsExactlyTheCallersHeadersAndBody) {
  struct Case {
    const char* method;
    std::string body;
    bool with_type;  // the caller gives a Content-Type
    // Empty means that the header must be absent, which is not the same as "0": an empty POST or
    // PUT announces a length of 0, while GET, DELETE and OPTIONS without a body announce none.
    std::optional<std::string> content_length;
  };
  // At 3145728 bytes, curl left to itself would add an Expect header and hold the body back for a
  // 100 answer. The header comparison below fails if one is sent.
  const std::string big = pattern(3 << 20);  // above curl's own Expect threshold
  const Case cases[] = {
      {"GET", "", false, std::nullopt},
      {"POST", R"({"a":1})", false, "7"},
      {"POST", R"({"a":1})", true, "7"},
      {"POST", "", false, "0"},
      {"PUT", "", true, "0"},
      {"PATCH", "x", false, "1"},
      {"DELETE", "", false, std::nullopt},
      {"DELETE", "gone", false, "4"},
      {"OPTIONS", "", false, std::nullopt},
      {"POST", big, true, std::to_string(big.size())},
  };
  ScriptedServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " with " + std::to_string(c.body.size()) + " bytes");
    Request r;
    r.method = c.method;
    r.url = server.url("/echo?x=1&y=%20");
    r.body = c.body;
    // Each odd entry tests a rule: the empty header is still sent, the value of blanks arrives
    // empty, inner spaces and lower case names survive, the wrong length 999 gives way to the real
    // one, and the repeated header stays two headers in order.
    r.headers = {
        {"Authorization", "Bearer t"}, {"X-Empty", ""}, {"X-Blank", " \t"}, {"x-lower", "v a l"},
        {"Content-Length", "999"},     {"X-Dup", "1"},  {"X-Dup", "2"}};
    if (c.with_type) r.headers.push_back({"Content-Type", "application/json"});
    // The server lives through all cases, so the request is counted relative to this snapshot. A
    // request sent twice would make the difference 2.
    const std::size_t before = server.request_count();
    auto stream = send(r);
    ASSERT_TRUE(stream) << stream.error();
    EXPECT_EQ(read_all(*stream), "");
    ASSERT_EQ(server.request_count(), before + 1);
    const RecordedRequest seen = server.requests().back();

    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, "/echo?x=1&y=%20");
    // Compared inside EXPECT_TRUE so that a mismatch in the 3 MiB case does not print both bodies.
    EXPECT_TRUE(seen.body == c.body);
    EXPECT_FALSE(seen.chunked);
    HeaderList callers;
    // A multiset keeps duplicates: if the caller's Content-Length of 999 went out beside the real
    // one, the name would be in here twice and the comparison with expected_own would fail.
    std::multiset<std::string> own;
    for (const auto& [name, value] : seen.headers) {
      const std::string l = lower(name);
      // Splits off the headers the client sets itself. Names are lowered only for this test; what
      // stays in callers keeps its spelling and order, since both are compared below.
      if (l == "host" || l == "accept" || l == "content-length") {
        own.insert(l);
      } else {
        callers.emplace_back(name, value);
      }
    }
    HeaderList expected_callers = {{"Authorization", "Bearer t"}, {"X-Empty", ""}, {"X-Blank", ""},
                                   {"x-lower", "v a l"},          {"X-Dup", "1"},  {"X-Dup", "2"}};
    if (c.with_type) expected_callers.emplace_back("Content-Type", "application/json");
    EXPECT_EQ(callers, expected_callers);  // no Expect, User-Agent, Accept-Encoding, form type
    std::multiset<std::string> expected_own = {"host", "accept"};
    if (c.content_length) expected_own.insert("content-length");
    EXPECT_EQ(own, expected_own);
    EXPECT_EQ(seen.header("Content-Length"), c.content_length);
    EXPECT_EQ(seen.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  }
}

// ---- streaming ----------------------------------------------------------------------------------

TEST_F(HttpClientTest, TrickledBodyArrivesPieceByPiece) {
  ScriptedServer server;
  const std::vector<std::string> pieces = {"data: 1\n\n", "data: 2\n\n", "data: 3\n\n",
                                           "data: 4\n\n"};
  server.respond(Reply::trickle(200, pieces, 150ms, {{"Content-Type", "text/event-stream"}}));
  auto stream = send(get(server.url("/sse")));
  ASSERT_TRUE(stream) << stream.error();
  std::vector<std::string> chunks;
  // How the pieces are cut into chunks is not fixed, as two may arrive in one read. The loop
  // therefore checks only that no chunk is empty, that the joined text is right and that more than
  // one chunk came.
  for (;;) {
    auto c = next_chunk(*stream);
    ASSERT_TRUE(c) << c.error();
    // An empty optional is the only sign of the end, which is why an empty string as a chunk
    // counts as a failure on the next line.
    if (!*c) break;
    EXPECT_FALSE((*c)->empty());
    chunks.push_back(std::move(**c));
  }
  std::string joined;
  for (const auto& c : chunks) joined += c;
  EXPECT_EQ(joined, "data: 1\n\ndata: 2\n\ndata: 3\n\ndata: 4\n\n");
  EXPECT_GE(chunks.size(), 2u) << "the body was not streamed";
}

TEST_F(HttpClientTest, TenMebibyteBodyIsReadWhole) {
  ScriptedServer server;
  // This is ten times what the client keeps unread, so the body cannot just be collected in the
  // buffer. Size and hash are compared instead of the strings, so a failure prints numbers and not
  // 10 MiB.
  const std::string body = pattern(10 << 20);
  server.respond(Reply::text(200, body));
  auto stream = send(get(server.url("/big")));
  ASSERT_TRUE(stream) << stream.error();
  auto all = read_all(*stream);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->size(), body.size());
  EXPECT_EQ(fnv1a(*all), fnv1a(body));
}

// The client holds about 1 MiB unread, then pauses the transfer: the server finds the socket
// full and stays stuck until the reader goes on.
TEST_F(HttpClientTest, SlowReaderPausesTheTransfer) {
  // 1048576 + 65536 = 1114112 bytes. The peak may pass the 1 MiB mark at which the client pauses,
  // but by no more than 64 KiB.
  constexpr std::size_t kBound = (std::size_t{1} << 20) + (64 << 10);
  ScriptedServer server;
  // Has to be well above the client's buffer and the kernel's socket buffers together. A body that
  // fits into those would be sent in full and the server would never block.
  const std::string body = pattern(32 << 20);
  server.respond(Reply::text(200, body));
  auto stream = send(get(server.url("/slow")));
  ASSERT_TRUE(stream) << stream.error();

  // Nobody reads: the client fills its buffer and the server blocks.
  ASSERT_TRUE(server.wait_until([&] {
    // The wait ends in two ways: the client has filled its buffer and the server is stuck, or the
    // whole body is out. The second is the failure, let through so that the next check reports it
    // without waiting for the limit of wait_until.
    return (stream->peak_buffered_bytes() >= (std::size_t{1} << 20) &&
            server.writes_waiting() > 0) ||
           server.body_bytes_sent() == body.size();
  }));
  EXPECT_LT(server.body_bytes_sent(), body.size());
  // That it stays blocked can only be seen by waiting a while; this wait cannot fail a client
  // that pauses, while one that kept reading would take all 32 MiB meanwhile.
  EXPECT_FALSE(server.wait_until([&] { return server.body_bytes_sent() == body.size(); }, 1s));
  EXPECT_LE(stream->peak_buffered_bytes(), kBound);

  // Now read, taking each piece only while the server waits for room again.
  std::size_t received = 0;
  // The hash of nothing is the start value, so the chunks can be added one after another from
  // here.
  std::uint64_t hash = fnv1a("");
  for (int round = 0;; ++round) {
    // The first 12 rounds each wait until the server is stuck again, which makes the transfer
    // pause and resume several times. The later rounds read freely. The second half of the
    // condition is needed because no write waits any more once the whole body is sent.
    if (round < 12) {
      ASSERT_TRUE(server.wait_until(
          [&] { return server.writes_waiting() > 0 || server.body_bytes_sent() == body.size(); }));
    }
    auto c = next_chunk(*stream);
    ASSERT_TRUE(c) << c.error();
    if (!*c) break;
    received += (*c)->size();
    hash = fnv1a(**c, hash);
  }
  EXPECT_EQ(received, body.size());
  EXPECT_EQ(hash, fnv1a(body));
  // The peak covers the whole life of the stream, so this also checks that the buffer stayed
  // bounded after each resumption.
  EXPECT_LE(stream->peak_buffered_bytes(), kBound);
}

// ---- time-outs ----------------------------------------------------------------------------------

TEST_F(HttpClientTest, TimeOutsEndHungExchanges) {
  struct Case {
    const char* name;
    Reply reply;
    // An empty value sets no limit of that kind. Each case sets just one of the two, so the error
    // text shows which limit ended the exchange.
    std::optional<std::chrono::milliseconds> total, idle;
    // Tells where the error has to appear: with true, send() succeeds on the head and the time-out
    // comes from reading the body; with false, send() itself fails.
    bool head_arrives;
    const char* error;
  };
  Reply body_hangs = Reply::chunked(200, {"first"});
  // The server sends the head and one chunk, then neither the last chunk nor a close, so only the
  // client's limit can end the transfer.
  body_hangs.then_hang = true;
  const Case cases[] = {
      {"whole, no answer", Reply::hang(), 300ms, std::nullopt, false,
       "request timed out after 300 ms"},
      {"whole, body hangs", body_hangs, 300ms, std::nullopt, true,
       "request timed out after 300 ms"},
      {"idle, no answer", Reply::hang(), std::nullopt, 300ms, false, "nothing received for 300 ms"},
      {"idle, body hangs", body_hangs, std::nullopt, 300ms, true, "nothing received for 300 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.respond(c.reply);
    Request r = get(server.url("/hang"));
    r.total_timeout = c.total;
    r.idle_timeout = c.idle;
    auto stream = send(r);
    // error() is asked for only when there is no stream, because a successful Result holds no
    // error to read.
    ASSERT_EQ(stream.has_value(), c.head_arrives) << (stream ? "" : stream.error());
    std::string error;
    if (stream) {
      auto body = read_all(*stream);
      ASSERT_FALSE(body);
      error = body.error();
    } else {
      error = stream.error();
    }
    EXPECT_THAT(error, HasSubstr("timed out"));
    EXPECT_THAT(error, HasSubstr(c.error));
    // The connection is let go, not kept hanging.
    EXPECT_TRUE(server.wait_until([&] { return server.connections_closed_by_peer() == 1; }));
  }
}

// A listener whose accept queue is full drops further SYNs, so connecting hangs.
TEST_F(HttpClientTest, ConnectTimeOut) {
  // The listener never accepts, so connections it completes stay in its queue. Port 0 lets the
  // kernel pick a free port, and getsockname() writes it back into the address that the fillers
  // and the URL use.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof at;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
  std::vector<int> fillers;
  // The fillers are non-blocking because some of these connects are expected to hang themselves; a
  // blocking one would stop the test right here.
  for (int i = 0; i < 4; ++i) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)::connect(s, reinterpret_cast<sockaddr*>(&at), sizeof at);
    fillers.push_back(s);
  }

  Request r = get("http://127.0.0.1:" + std::to_string(ntohs(at.sin_port)) + "/");
  r.connect_timeout = 300ms;
  // Far above the connect limit, so an error after 300 ms can only come from the connect limit,
  // and a client that ignored it would still end.
  r.total_timeout = 60s;
  auto stream = send(r);
  ASSERT_FALSE(stream);
  EXPECT_THAT(stream.error(), HasSubstr("connect timed out after 300 ms"));

  // Closed only after the request has failed. They occupy the accept queue, and closing the
  // listener earlier would turn the hang into a refusal.
  for (int s : fillers) ::close(s);
  ::close(listener);
}

TEST_F(HttpClientTest, NoTimeOutUnlessAsked) {
  ScriptedServer server;
  // A request with a time-out first: its easy handle serves the next request, which must not
  // keep that limit.
  server.respond(Reply::text(200, "quick"));
  {
    Request quick = get(server.url("/quick"));
    quick.total_timeout = 500ms;
    auto first = send(quick);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(read_all(*first), "quick");
  }  // the transfer ends here and its handle goes back for the next one
  Reply late = Reply::text(200, "late but fine");
  // Three times the 500 ms of the request before, so a limit left behind on the reused handle
  // would cut this answer off.
  late.delay = 1500ms;
  server.respond(late);
  auto stream = send(get(server.url("/late")));
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_EQ(read_all(*stream), "late but fine");
}

// The idle limit is about silence: a body that keeps coming may take longer than the limit.
TEST_F(HttpClientTest, IdleLimitDoesNotCutASteadyStream) {
  ScriptedServer server;
  // 15 pieces 100 ms apart take about 1.5 s, longer than the idle limit of 1 s, while the silence
  // between two pieces is only a tenth of it. A limit on the whole transfer would fail here.
  std::vector<std::string> pieces(15, "tick\n");
  server.respond(Reply::trickle(200, pieces, 100ms));
  Request r = get(server.url("/ticks"));
  r.idle_timeout = 1000ms;
  auto stream = send(r);
  ASSERT_TRUE(stream) << stream.error();
  auto all = read_all(*stream);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->size(), 15u * 5);
}

// ---- cancellation -------------------------------------------------------------------------------

TEST_F(HttpClientTest, CancellingMidBodyClosesTheConnection) {
  // Three ways to give up a body: cancel with no read pending, drop the stream without a word, and
  // cancel while a read is waiting, which also has to wake that reader with an error.
  enum class Mode { Cancel, Destroy, CancelWhileReading };
  for (Mode mode : {Mode::Cancel, Mode::Destroy, Mode::CancelWhileReading}) {
    SCOPED_TRACE(static_cast<int>(mode));
    ScriptedServer server;
    Reply r = Reply::chunked(200, {"first"});
    // The server keeps the connection open after the first chunk, so the close it records at the
    // end of the loop has to come from the client.
    r.then_hang = true;
    server.respond(r);
    std::optional<ResponseStream> stream;
    {
      auto s = send(get(server.url("/stream")));
      ASSERT_TRUE(s) << s.error();
      stream.emplace(std::move(*s));
    }
    // Takes the only chunk out of the buffer first. The reads below then have nothing to return
    // but the cancellation.
    EXPECT_EQ(outcome(next_chunk(*stream)), "chunk:first");

    switch (mode) {
      case Mode::Cancel: {
        stream->cancel();
        auto after = next_chunk(*stream);
        ASSERT_FALSE(after);
        EXPECT_THAT(after.error(), HasSubstr("cancelled"));
        break;
      }
      case Mode::Destroy: stream.reset(); break;
      case Mode::CancelWhileReading: {
        // The reader runs on a context of this thread: after poll() it is surely waiting.
        asio::io_context local;
        std::optional<Result<std::optional<std::string>>> after;
        auto reader = [&]() -> asio::awaitable<void> {
          after.emplace(co_await stream->next_chunk());
        };
        asio::co_spawn(local, reader, asio::detached);
        // Runs the reader until it suspends in next_chunk() and then returns without waiting. The
        // assertion after it makes sure the read is still pending when cancel() is called.
        local.poll();
        ASSERT_FALSE(after);
        stream->cancel();
        // If poll() ran out of work, the context counts as stopped and run() would return at once
        // without resuming the reader. restart() clears that state.
        local.restart();
        local.run();
        ASSERT_TRUE(after);
        ASSERT_FALSE(*after);
        EXPECT_THAT(after->error(), HasSubstr("cancelled"));
        break;
      }
    }
    EXPECT_TRUE(server.wait_until([&] { return server.connections_closed_by_peer() == 1; }));
  }
}

// Cancelling the coroutine that waits in send() (Asio cancellation) cancels the request.
TEST_F(HttpClientTest, CancellingTheAwaitingCoroutineCancelsTheRequest) {
  ScriptedServer server;
  server.respond(Reply::hang());
  asio::cancellation_signal signal;
  std::promise<std::string> outcome;
  auto task = [&]() -> asio::awaitable<void> {
    // The test counts on send() coming back with an error instead of leaving by an exception:
    // set_value() would then be skipped and get() below would wait forever.
    auto s = co_await client().send(get(server.url("/never")));
    outcome.set_value(s ? std::string("answered") : s.error());
  };
  asio::co_spawn(pool_.executor(), task,
                 asio::bind_cancellation_slot(signal.slot(), [](std::exception_ptr) {}));
  // The signal may be sent only once the request is at the server. Earlier, it could hit a
  // coroutine that has not yet begun to wait for an answer.
  ASSERT_TRUE(server.wait_for_requests(1));
  signal.emit(asio::cancellation_type::terminal);
  EXPECT_THAT(outcome.get_future().get(), HasSubstr("cancelled"));
  EXPECT_TRUE(server.wait_until([&] { return server.connections_closed_by_peer() == 1; }));
}

// ---- redirects ----------------------------------------------------------------------------------

TEST_F(HttpClientTest, SameOriginRedirectsFollowTheMethodRules) {
  struct Case {
    const char* method;
    int status;
    const char* next_method;
    bool body_kept;
  };
  // The table's rules: 303 turns the method into GET unless it was HEAD, 301 and 302 do so for
  // POST while PUT stays PUT, and 307 and 308 keep method and body.
  const Case cases[] = {
      {"POST", 303, "GET", false}, {"PUT", 303, "GET", false},  {"HEAD", 303, "HEAD", false},
      {"POST", 301, "GET", false}, {"POST", 302, "GET", false}, {"PUT", 302, "PUT", true},
      {"POST", 307, "POST", true}, {"POST", 308, "POST", true}, {"PATCH", 307, "PATCH", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status));
    ScriptedServer server;
    server.set_handler([&](const RecordedRequest& req) {
      if (req.target == "/start") {
        // The Location is relative and has to be resolved against /start, giving /next?step=2.
        // X-Hop marks this answer, so it would show if headers of the redirect leaked into the
        // final list.
        return Reply::text(c.status, "moved", {{"Location", "next?step=2"}, {"X-Hop", "1"}});
      }
      return Reply::text(200, "arrived", {{"X-Final", "yes"}});
    });
    Request r;
    r.method = c.method;
    r.url = server.url("/start");
    const bool head = c.method == std::string("HEAD");
    r.body = head ? "" : "payload";
    r.headers = {{"Authorization", "Bearer secret"}};
    if (!head) r.headers.push_back({"Content-Type", "application/json"});
    auto stream = send(r);
    ASSERT_TRUE(stream) << stream.error();
    EXPECT_EQ(stream->status(), 200);
    EXPECT_EQ(stream->headers(),
              (Headers{{"X-Final", "yes"}, {"Content-Length", "7"}}));  // the last answer only
    EXPECT_EQ(read_all(*stream), c.next_method == std::string("HEAD") ? "" : "arrived");

    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].method, c.next_method);
    EXPECT_EQ(reqs[1].target, "/next?step=2");
    // Credentials go along because the redirect stays on the same origin. The next test covers the
    // opposite case.
    EXPECT_EQ(reqs[1].header("Authorization"), "Bearer secret");
    if (c.body_kept) {
      EXPECT_EQ(reqs[1].body, "payload");
      EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");
      EXPECT_EQ(reqs[1].header("Content-Length"), "7");
    } else {
      EXPECT_EQ(reqs[1].body, "");
      // When the body is dropped, the headers that describe it have to go too, even the
      // Content-Type the caller set himself.
      EXPECT_EQ(reqs[1].header("Content-Type"), std::nullopt);
      EXPECT_EQ(reqs[1].header("Content-Length"), std::nullopt);
    }
  }
}

TEST_F(HttpClientTest, RedirectToAnotherOriginIsReturnedAsIs) {
  ScriptedServer other;
  ScriptedServer server;
  const std::string elsewhere = other.url("/steal");
  // Same host, other port; and the same port under another host name.
  const std::string other_host = "http://localhost:" + std::to_string(server.port()) + "/x";
  for (const std::string& location : {elsewhere, other_host}) {
    SCOPED_TRACE(location);
    server.respond(Reply::text(302, "", {{"Location", location}}));
    Request r = get(server.url("/start"));
    r.headers = {{"Authorization", "Bearer secret"}};
    auto stream = send(r);
    ASSERT_TRUE(stream) << stream.error();
    EXPECT_EQ(stream->status(), 302);
    EXPECT_EQ(find_header(stream->headers(), "Location"), location);
    EXPECT_EQ(read_all(*stream), "");
  }
  // One request per case. Following the redirect to localhost would have raised this number, and
  // following the other one would have shown up at the second server, where not even a connection
  // is allowed.
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_EQ(other.request_count(), 0u);
  EXPECT_EQ(other.connections_accepted(), 0u);
}

TEST_F(HttpClientTest, AtMostTenRedirectsAreFollowed) {
  ScriptedServer server;
  server.set_handler([](const RecordedRequest& req) {
    // The path is a counter: /0 leads to /1 and so on. The tenth redirect followed reaches /10,
    // whose answer names /11 and is handed to the caller as it is.
    const int n = std::stoi(req.target.substr(1));
    return Reply::text(307, "", {{"Location", "/" + std::to_string(n + 1)}});
  });
  auto stream = send(get(server.url("/0")));
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_EQ(stream->status(), 307);
  EXPECT_EQ(find_header(stream->headers(), "Location"), "/11");
  EXPECT_EQ(server.request_count(), 11u);  // the first request and ten redirects
}

// ---- content coding -----------------------------------------------------------------------------

TEST_F(HttpClientTest, DecodesCompressedAnswersOnlyWhenAsked) {
  std::string plain;
  for (int i = 0; i < 64; ++i) plain += "movra ";
  plain += "end\n";
  // The length is passed explicitly because the data contains zero bytes, at which the constructor
  // for plain C strings would stop. It has to be changed together with the bytes.
  const std::string gzip(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\xcd\x2f\x2b\x4a\x54\xc8\x1d\x25\x07\x88\x4c"
      "\xcd\x4b\xe1\x02\x00\xd9\xab\xcd\x75\x84\x01\x00\x00",
      35);
  const std::string deflate(
      "\x78\x9c\xcb\xcd\x2f\x2b\x4a\x54\xc8\x1d\x25\x07\x88\x4c\xcd\x4b\xe1\x02\x00\xbf\x35\x92"
      "\x82",
      23);
  struct Case {
    const char* coding;
    const std::string& encoded;
  };
  for (const Case c : {Case{"gzip", gzip}, Case{"deflate", deflate}}) {
    for (const bool decompress : {true, false}) {
      SCOPED_TRACE(std::string(c.coding) + (decompress ? " decoded" : " kept"));
      ScriptedServer server;
      server.respond(Reply::text(200, c.encoded, {{"Content-Encoding", c.coding}}));
      Request r = get(server.url("/z"));
      r.decompress = decompress;
      auto stream = send(r);
      ASSERT_TRUE(stream) << stream.error();
      // The header stays in both modes, so its presence does not tell a caller whether the body he
      // reads is still coded; only the request's decompress flag does.
      EXPECT_EQ(find_header(stream->headers(), "Content-Encoding"), c.coding);
      EXPECT_EQ(read_all(*stream), decompress ? plain : c.encoded);
      const auto accept = server.requests().at(0).header("Accept-Encoding");
      if (decompress) {
        ASSERT_TRUE(accept);
        EXPECT_THAT(*accept, HasSubstr(c.coding));
      } else {
        // Without the flag no coding is offered to the server. This server sends coded bytes all
        // the same, and they have to reach the caller unchanged.
        EXPECT_EQ(accept, std::nullopt);
      }
    }
  }
}

// ---- proxies --------------------------------------------------------------------------------

TEST_F(HttpClientTest, ProxiesComeFromTheEnvironment) {
  ScriptedServer proxy;
  ScriptedServer direct;
  proxy.respond(Reply::text(200, "via proxy"));
  direct.respond(Reply::text(200, "direct"));
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    std::string url;
    const char* expected_body;  // null: the request fails (the proxy refuses the tunnel)
    // Empty means the proxy must not be asked at all. Otherwise it is the exact request target:
    // the full URL for plain http, and host:port of the CONNECT for https.
    std::string proxy_saw_target;
  };
  const std::string proxy_url = proxy.url("");
  // The upstream.test names are in a reserved domain that public DNS does not resolve, so an
  // answer for them has to come through the proxy. Upper case HTTP_PROXY has a case of its own
  // because curl by itself ignores that spelling.
  const Case cases[] = {
      {"lower case",
       {{"http_proxy", proxy_url}},
       "http://upstream.test/v1/x?q=1",
       "via proxy",
       "http://upstream.test/v1/x?q=1"},
      {"upper case",
       {{"HTTP_PROXY", proxy_url}},
       "http://upstream.test/up",
       "via proxy",
       "http://upstream.test/up"},
      {"all_proxy",
       {{"ALL_PROXY", proxy_url}},
       "http://upstream.test/all",
       "via proxy",
       "http://upstream.test/all"},
      {"https tunnel",
       {{"https_proxy", proxy_url}},
       "https://upstream.test/secure",
       nullptr,
       "upstream.test:443"},
      {"no_proxy",
       {{"http_proxy", proxy_url}, {"no_proxy", "127.0.0.1"}},
       direct.url("/d"),
       "direct",
       ""},
      {"NO_PROXY",
       {{"HTTP_PROXY", proxy_url}, {"NO_PROXY", "localhost,127.0.0.1"}},
       direct.url("/d"),
       "direct",
       ""},
      {"other scheme only", {{"https_proxy", proxy_url}}, direct.url("/d"), "direct", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Variables of the case before would otherwise stay set, and the https case, for example,
    // would still find an all_proxy.
    for (const char* name : kProxyVariables) ::unsetenv(name);
    for (const auto& [name, value] : c.env) ::setenv(name, value.c_str(), 1);
    client_.reset();  // the environment is read when a client is made
    // The refusal with 403 ends the https case at the CONNECT, so the test can check the tunnel
    // request without a TLS server behind the proxy.
    proxy.respond(c.expected_body ? Reply::text(200, "via proxy") : Reply::text(403, ""));
    const std::size_t proxied = proxy.request_count();

    auto stream = send(get(c.url));
    if (c.expected_body) {
      ASSERT_TRUE(stream) << stream.error();
      EXPECT_EQ(read_all(*stream), c.expected_body);
    } else {
      EXPECT_FALSE(stream);
    }
    if (c.proxy_saw_target.empty()) {
      EXPECT_EQ(proxy.request_count(), proxied);
    } else {
      ASSERT_EQ(proxy.request_count(), proxied + 1);
      const auto seen = proxy.requests().back();
      EXPECT_EQ(seen.target, c.proxy_saw_target);
      EXPECT_EQ(seen.method, c.expected_body ? "GET" : "CONNECT");
      // curl adds this header to proxied requests on its own; the client has to keep it out.
      EXPECT_EQ(seen.header("Proxy-Connection"), std::nullopt);
    }
  }
}

// ---- failures -----------------------------------------------------------------------------------

TEST_F(HttpClientTest, FailuresAreErrorTexts) {
  ScriptedServer server;
  server.set_handler([](const RecordedRequest& req) {
    // The TLS case below sends its handshake to this plain port. An answer that is not TLS makes
    // the handshake fail instead of leaving the client waiting.
    if (req.malformed) return Reply::raw_bytes("HTTP/1.1 400 Bad Request\r\n\r\n");
    if (req.target == "/close") return Reply::close();
    if (req.target == "/garbage") return Reply::raw_bytes("SPDY/9 what\r\n\r\n");
    return Reply::text(200, "");
  });
  std::uint16_t closed_port;
  {
    asio::io_context ctx;
    // Binds a free port and gives it up at the end of the block, which leaves a number on which
    // nobody listens, so that connecting is refused.
    asio::ip::tcp::acceptor a(ctx, {asio::ip::make_address_v4("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  const std::string https_url = "https://127.0.0.1:" + std::to_string(server.port()) + "/tls";
  struct Case {
    const char* name;
    Request request;
    // An empty string matches any text. Those cases only require that there is a message, since
    // its wording depends on the resolver, the TLS library or the parser.
    const char* contains;
  };
  Request bad_header = get(server.url("/"));
  // Sent as it stands, this value would end its header line and add a second header named Evil.
  // The loop at the end of the test looks for that name in every recorded request.
  bad_header.headers = {{"X-Injected", "a\r\nEvil: 1"}};
  Request bad_method = get(server.url("/"));
  // The space would put a target of its own into the request line, so the method has to be refused
  // before anything is sent.
  bad_method.method = "GET /x";
  Request unresolvable = get("http://nonexistent.invalid/");
  unresolvable.total_timeout = 60s;
  const Case cases[] = {
      {"refused", get("http://127.0.0.1:" + std::to_string(closed_port) + "/"), "connect"},
      {"closed without answer", get(server.url("/close")), "Empty reply"},
      {"malformed answer", get(server.url("/garbage")), ""},
      {"TLS", get(https_url), ""},
      {"DNS", unresolvable, ""},
      {"not a URL", get("not a url"), "invalid URL"},
      {"scheme", get("ftp://127.0.0.1/x"), "unsupported URL scheme"},
      {"header injection", bad_header, "invalid request header"},
      {"method", bad_method, "invalid request method"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = send(c.request);
    ASSERT_FALSE(stream);
    EXPECT_FALSE(stream.error().empty());
    EXPECT_THAT(stream.error(), HasSubstr(c.contains));
  }
  // Nothing injected reached the server.
  for (const auto& r : server.requests()) EXPECT_EQ(r.header("Evil"), std::nullopt);
}

// ---- sharing ------------------------------------------------------------------------------------

TEST_F(HttpClientTest, ManyConcurrentRequestsOnAPoolOfThreads) {
  ScriptedServer server([](const RecordedRequest& req) {
    // Alternate framings so both paths run side by side.
    if (req.body.size() % 2) return Reply::chunked(200, {req.target, "|", req.body});
    return Reply::text(200, req.target + "|" + req.body);
  });
  constexpr int kRequests = 200;
  std::atomic<int> good{0};
  std::vector<std::string> failures;
  // The coroutines finish on several pool threads, and a vector does not allow concurrent
  // push_back. The counters are atomic and need no lock.
  std::mutex failures_mu;
  std::promise<void> all_done;
  std::atomic<int> remaining{kRequests};
  // Taken before the first coroutine starts: client() creates the client on first use without any
  // lock, so it must not be called first from several threads.
  Client shared = client();
  for (int i = 0; i < kRequests; ++i) {
    // Only i is copied, as it changes while the coroutines run. Everything else is held by
    // reference and stays valid because the test waits for all_done before it leaves this scope.
    auto task = [&, i]() -> asio::awaitable<void> {
      Request r;
      r.method = "POST";
      r.url = server.url("/r" + std::to_string(i));
      r.body = std::string(static_cast<std::size_t>(i % 7) + 1, static_cast<char>('a' + i % 26));
      const std::string expected = "/r" + std::to_string(i) + "|" + r.body;
      auto stream = co_await shared.send(r);
      std::string problem;
      if (!stream) {
        problem = stream.error();
      } else {
        auto body = co_await stream->read_all();
        if (!body) {
          problem = body.error();
        } else if (*body != expected) {
          problem = "wrong body " + *body;
        }
      }
      if (problem.empty()) {
        ++good;
      } else {
        std::lock_guard lock(failures_mu);
        failures.push_back(problem);
      }
      // Has to be the last step. Only one coroutine brings the counter to zero, so the promise is
      // set once, and by then every failure is already recorded for the test thread to read
      // without the lock.
      if (--remaining == 0) all_done.set_value();
    };
    // The lambda itself is passed, not the result of calling it: co_spawn then keeps the closure
    // with the coroutine, which outlives this round of the loop.
    asio::co_spawn(pool_.executor(), task, asio::detached);
  }
  all_done.get_future().wait();
  EXPECT_EQ(good.load(), kRequests);
  EXPECT_THAT(failures, ::testing::IsEmpty());
  EXPECT_EQ(server.request_count(), static_cast<std::size_t>(kRequests));
}

// A request made on one of the pool's loops is carried by that loop's own connections: requests
// one after another from the same loop share one connection, another loop opens its own.
TEST_F(HttpClientTest, RequestsMadeOnALoopUseThatLoopsConnections) {
  ScriptedServer server([](const RecordedRequest& req) { return Reply::text(200, req.target); });
  const auto loops = kel_utils::IoPool::loops_of(pool_.executor());
  ASSERT_GE(loops.size(), 2u);
  Client shared = client();
  auto fetch = [&](std::size_t loop, std::string target) {
    // Captures nothing and takes its arguments by value, so they live in the coroutine's own frame
    // and do not depend on the lambda object, which is gone once this function returns.
    auto task = [](Client c, std::string url) -> asio::awaitable<Result<std::string>> {
      auto stream = co_await c.send(get(std::move(url)));
      if (!stream) co_return fail(stream.error());
      co_return co_await stream->read_all();
    };
    return movra_test::run(loops[loop], task(shared, server.url(target)));
  };
  // The loops take turns, and every call waits for its answer. Requests 0 and 2 thus belong to
  // loop 0, and 1 and 3 to loop 1, with the other loop's request in between.
  EXPECT_EQ(fetch(0, "/a"), "/a");
  EXPECT_EQ(fetch(1, "/b"), "/b");
  EXPECT_EQ(fetch(0, "/c"), "/c");
  EXPECT_EQ(fetch(1, "/d"), "/d");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].connection, requests[2].connection);
  EXPECT_EQ(requests[1].connection, requests[3].connection);
  EXPECT_NE(requests[0].connection, requests[1].connection);
}

// A burst's connections serve the next burst: the client keeps them all, where curl's default
// would close idle ones as the transfers still running drop below a quarter of them.
TEST_F(HttpClientTest, ABurstsConnectionsServeTheNextBurst) {
  ScriptedServer server([](const RecordedRequest& req) {
    Reply r = Reply::text(200, req.target);
    r.delay = 1s;  // every request of a burst is in flight at once, even on a loaded machine
    return r;
  });
  const auto loops = kel_utils::IoPool::loops_of(pool_.executor());
  Client shared = client();
  constexpr int kBurst = 12;
  auto burst = [&] {
    std::vector<std::future<Result<std::string>>> answers;
    for (int i = 0; i < kBurst; ++i) {
      auto task = [](Client c, std::string url) -> asio::awaitable<Result<std::string>> {
        auto stream = co_await c.send(get(std::move(url)));
        if (!stream) co_return fail(stream.error());
        co_return co_await stream->read_all();
      };
      // All go to the same loop, because connections belong to a loop and another one could not
      // reuse them. The futures let the whole burst start before the first answer is awaited.
      answers.push_back(asio::co_spawn(loops[0], task(shared, server.url("/" + std::to_string(i))),
                                       asio::use_future));
    }
    for (int i = 0; i < kBurst; ++i) EXPECT_EQ(answers[i].get(), "/" + std::to_string(i));
  };
  burst();
  // The first burst finds no idle connection and has all 12 requests open at once, so it needs 12
  // connections. The count has to be the same after the second burst, which shows that none was
  // closed and replaced in between.
  ASSERT_EQ(server.connections_accepted(), static_cast<std::size_t>(kBurst));
  burst();
  EXPECT_EQ(server.connections_accepted(), static_cast<std::size_t>(kBurst));
}

// Kept-alive connections are reused, and one the server closed after its answer is replaced: the
// next request opens a new connection (often on the same descriptor number) and gets its answer.
TEST_F(HttpClientTest, ConnectionsClosedAfterAnAnswerAreReplaced) {
  const bool closes[] = {false, true, false, false, true, true, false};
  ScriptedServer server([&](const RecordedRequest& req) {
    Reply r = Reply::text(200, req.target);
    // The target is the index into the table: "/4" reads closes[4], which is true, so the
    // connection is closed after that answer.
    r.close_after = closes[std::stoul(req.target.substr(1))];
    return r;
  });
  for (std::size_t i = 0; i < std::size(closes); ++i) {
    auto stream = send(get(server.url("/" + std::to_string(i))));
    ASSERT_TRUE(stream) << i << ": " << stream.error();
    EXPECT_EQ(read_all(*stream), "/" + std::to_string(i));
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), std::size(closes));
  // Connection numbers count from 1 in the order of opening. Request 1 closes connection 1, so
  // requests 2 to 4 share connection 2; request 4 closes that one, request 5 uses and closes
  // connection 3, and request 6 opens connection 4.
  const std::size_t expected[] = {1, 1, 2, 2, 2, 3, 4};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].connection, expected[i]) << "request " << i;
  }
}

TEST_F(HttpClientTest, StreamOutlivesItsClient) {
  ScriptedServer server;
  server.respond(Reply::trickle(200, {"one ", "two"}, 50ms));
  std::optional<ResponseStream> stream;
  {
    // Destroyed at the end of the block while the body may still be on its way, with 50 ms between
    // its two pieces. The stream has to hold on to whatever the transfer needs; only the pool has
    // to outlive it.
    Client transient(pool_.executor());
    auto s = run(transient.send(get(server.url("/"))));
    ASSERT_TRUE(s) << s.error();
    stream.emplace(std::move(*s));
  }
  EXPECT_EQ(read_all(*stream), "one two");
}

}  // namespace
}  // namespace movra_hub_core::http
