// The listener under the gateway and the management API, driven over real loopback sockets.
#include "movra_hub_core/server/http_server.hpp"

#include <atomic>
#include <chrono>
#include <ctime>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "kel_utils/io_pool.hpp"
#include "movra_test/raw_client.hpp"
#include "movra_test/run.hpp"

namespace movra_hub_core::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

using movra_test::RawClient;

// Matches may overlap, because the search resumes one character after the last hit: "aa" is found
// twice in "aaa". The needles used below cannot overlap themselves, so for them the result is a
// plain tally.
std::size_t count(std::string_view haystack, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// Sets only status, headers and body. A handler that streams takes this result and assigns
// out.stream afterwards, as the streaming tests do.
OutgoingResponse answer(std::uint16_t status, std::string body, http::Headers headers = {}) {
  OutgoingResponse out;
  out.status = status;
  out.headers = std::move(headers);
  out.body = std::move(body);
  return out;
}

// Echoes what it saw: "<method> <target> v<version> over=<0|1> body=<body>" and one line per
// header.
asio::awaitable<OutgoingResponse> echo(IncomingRequest r) {
  // The request is taken by value, so the coroutine owns it for as long as it runs. The version
  // prints as an integer, which is why HTTP/1.1 shows up as "v11" in the expectations.
  std::string text = r.method + " " + r.target + " v" + std::to_string(r.version) +
                     " over=" + (r.body_over_limit ? "1" : "0") + " body=" + r.body + "\n";
  // Headers are written in the order the listener delivered them and with their original letter
  // case, so one substring check covers names, values and order together.
  for (const auto& h : r.headers) text += h.name + ": " + h.value + "\n";
  co_return answer(200, text, {{"X-Echo", "1"}});
}

// Each test gets a fresh pool and a fresh listener. Tests call start() first, then open clients
// against server_->local_port().
class HttpServerTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, so tests never collide on a fixed one; local_port()
  // tells which it was. ASSERT_TRUE needs a function returning void, hence the result lands in
  // server_ instead of being returned.
  void start(Handler handler, ServerOptions options = {}) {
    auto started = HttpServer::start(pool_.executor(), "127.0.0.1:0", std::move(handler), options);
    ASSERT_TRUE(started.has_value()) << started.error();
    server_ = std::move(*started);
  }
  // Drives the shutdown coroutine on the pool while the test thread waits for it, so callers can
  // check open_connections() straight afterwards.
  void shutdown(std::chrono::milliseconds grace) {
    movra_test::run(pool_.executor(), server_->shutdown(grace));
  }
  // Declared before server_, so it is destroyed after it: the listener runs on this pool's
  // executor and must not outlive it. Two loops are also what lets the test on spreading
  // connections see two different threads.
  kel_utils::IoPool pool_{2};
  std::shared_ptr<HttpServer> server_;
};

TEST_F(HttpServerTest, AnyMethodRawTargetHeadersInOrderAndKeepAlivePipelining) {
  start(echo);
  RawClient c(server_->local_port());
  // Two requests in one write: the second waits in the buffer for the first to be answered.
  c.send(
      "PROPFIND /p_1-c_chat/v1/x%20y?q=1&b HTTP/1.1\r\nHost: h\r\nB-Second: 2\r\n"
      "a-first: 1\r\nContent-Length: 3\r\n\r\nabc"
      "POST /two HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nxyz\r\n2\r\n12\r\n0\r\n\r\n");
  // This marker occurs only in the second answer, since the first echoes body=abc. The chunks
  // "xyz" and "12" must be joined without their size lines to produce it.
  const std::string got = c.read_until("body=xyz12");
  // The target must come through undecoded: "%20" stays as it is and the query keeps its bare
  // "&b".
  EXPECT_THAT(got, HasSubstr("PROPFIND /p_1-c_chat/v1/x%20y?q=1&b v11 over=0 body=abc\n"
                             "Host: h\nB-Second: 2\na-first: 1\nContent-Length: 3\n"));
  EXPECT_THAT(got, HasSubstr("POST /two v11 over=0 body=xyz12\n"));
  EXPECT_EQ(count(got, "HTTP/1.1 200 OK\r\n"), 2u);
  EXPECT_THAT(got, HasSubstr("X-Echo: 1\r\n"));
  // Each answer is dated now, in IMF-fixdate.
  const auto date_at = [](std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char out[40];
    // The line takes 37 characters, 6 for "Date: ", 29 for the date and 2 for the line end, so
    // with the terminating zero it fits the 40 bytes.
    std::strftime(out, sizeof out, "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", &tm);
    return std::string(out);
  };
  const std::time_t now = std::time(nullptr);
  std::size_t dated = 0;
  // The answers were written shortly before now, perhaps in an earlier second, so three candidate
  // seconds are tried. An answer's date matches at most one of them, so two dated answers add up
  // to 2 even when they fall in different seconds.
  for (std::time_t t = now - 2; t <= now; ++t) dated += count(got, date_at(t));
  EXPECT_EQ(dated, 2u) << got;
  // The client is still in scope and has not closed, so the one connection that carried both
  // requests must still be counted.
  EXPECT_EQ(server_->open_connections(), 1u) << "kept alive";
}

TEST_F(HttpServerTest, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
  start(echo);
  RawClient c(server_->local_port());
  c.send("PUT /big HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  // Equality, not a substring, shows that nothing but the interim answer arrives while the body is
  // still held back. Only then does the client send its five bytes.
  EXPECT_EQ(c.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("hello");
  const std::string got = c.read_until("body=hello");
  EXPECT_THAT(got, HasSubstr("HTTP/1.1 200 OK"));
  EXPECT_THAT(got, HasSubstr("Expect: 100-continue")) << "the handler still sees the header";
}

TEST_F(HttpServerTest, ABodyOverTheLimitIsHandedOverEmptyAndTheConnectionCloses) {
  // The limit is inclusive: 8 bytes pass and 9 do not. The cases reach 9 once by a declared length
  // and once by a chunk, where no total is announced in the head.
  start(echo, ServerOptions{.body_limit = 8});
  struct Case {
    const char* name;
    std::string request;
    // The newline in "over=1 body=\n" matters: echo writes it right after the body, so the match
    // proves that the body was empty and not merely cut to the limit.
    const char* seen;
  } cases[] = {
      {"length at the limit", "POST /a HTTP/1.1\r\nContent-Length: 8\r\n\r\n12345678",
       "over=0 body=12345678"},
      {"length over the limit, declared", "POST /a HTTP/1.1\r\nContent-Length: 9\r\n\r\n123456789",
       "over=1 body=\n"},
      {"chunked past the limit",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n123456789\r\n0\r\n\r\n",
       "over=1 body=\n"},
  };
  for (const auto& k : cases) {
    RawClient c(server_->local_port());
    c.send(k.request);
    // The accepted request leaves its connection open, so reading to the close would wait on an
    // idle peer; it stops at the body instead. For the refused ones, reading to the close also
    // checks that the server hangs up. The std::string makes this a comparison of text, not of
    // pointers.
    const std::string got = k.seen == std::string("over=0 body=12345678") ? c.read_until("12345678")
                                                                          : c.read_to_close();
    EXPECT_THAT(got, HasSubstr(k.seen)) << k.name;
    if (std::string_view(k.seen).starts_with("over=1")) {
      EXPECT_THAT(got, HasSubstr("Connection: close")) << k.name;
    }
  }
}

TEST_F(HttpServerTest, TheListenerOwnsFramingHeaders) {
  // The body is empty for HEAD and "{}" otherwise, so one handler shows both how a length is
  // measured and when the handler's own length is kept.
  start([](IncomingRequest r) -> asio::awaitable<OutgoingResponse> {
    // Headers an upstream answer may carry, relayed as they came.
    co_return answer(429, r.method == "HEAD" ? "" : "{}",
                     {{"Content-Length", "999"},
                      {"Transfer-Encoding", "chunked"},
                      {"Connection", "upgrade"},
                      {"Keep-Alive", "timeout=1"},
                      {"Content-Type", "application/json"},
                      {"Date", "yesterday"}});
  });
  RawClient c(server_->local_port());
  c.send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string got = c.read_until("{}");
  EXPECT_THAT(got, HasSubstr("HTTP/1.1 429 Too Many Requests\r\n"));
  // The length is that of the two bytes in "{}", not the 999 the handler claimed.
  EXPECT_THAT(got, HasSubstr("Content-Length: 2\r\n"));
  EXPECT_THAT(got, HasSubstr("Content-Type: application/json\r\n"));
  // Each string is the value of a header the handler set, so finding one would mean that it leaked
  // through. Date is among them: the listener writes its own.
  for (const char* dropped : {"999", "chunked", "upgrade", "timeout=1", "yesterday"}) {
    EXPECT_THAT(got, Not(HasSubstr(dropped))) << dropped;
  }
  // HEAD: the handler's length stands, no body follows.
  RawClient head(server_->local_port());
  // Asking for the close lets read_to_close() return, and makes the end of the text the end of the
  // answer.
  head.send("HEAD /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  got = head.read_to_close();
  // A HEAD answer has no body to measure, so the handler's figure is the only source for the
  // length a GET would have had.
  EXPECT_THAT(got, HasSubstr("Content-Length: 999\r\n"));
  EXPECT_TRUE(got.ends_with("\r\n\r\n")) << got;
}

// The whole answer, byte for byte, for each kind of request (the Date value aside). Repeated
// names are written together, where the first of them stands.
TEST_F(HttpServerTest, AnswerHeadsAreWrittenExactly) {
  // The three branches cover a status without a known reason phrase, a status that allows no body,
  // and a header name repeated with another one in between.
  start([](IncomingRequest r) -> asio::awaitable<OutgoingResponse> {
    if (r.target == "/unknown") co_return answer(299, "?");
    if (r.target == "/none") co_return answer(204, "");
    co_return answer(200, "hello", {{"X-A", "1"}, {"x-b", "two  words"}, {"X-A", "again"}});
  });
  // In want, "D" stands where the date value goes. The HTTP/1.0 case carries no Connection line
  // because closing is already that version's default.
  struct Case {
    const char* request;
    const char* want;
  } cases[] = {
      {"GET /ok HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nX-A: again\r\nx-b: two  words\r\nDate: D\r\n"
       "Connection: close\r\nContent-Length: 5\r\n\r\nhello"},
      {"GET /ok HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nX-A: 1\r\nX-A: again\r\nx-b: two  words\r\nDate: D\r\n"
       "Content-Length: 5\r\n\r\nhello"},
      {"HEAD /ok HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nX-A: again\r\nx-b: two  words\r\nDate: D\r\n"
       "Connection: close\r\n\r\n"},
      {"GET /unknown HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 299 <unknown-status>\r\nDate: D\r\nConnection: close\r\n"
       "Content-Length: 1\r\n\r\n?"},
      {"GET /none HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nDate: D\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    RawClient client(server_->local_port());
    client.send(c.request);
    std::string got = client.read_to_close();
    if (const auto at = got.find("Date: "); at != std::string::npos) {
      // Skips the 6 characters of "Date: " and replaces everything up to the line end, so the rest
      // can be compared exactly whatever the clock says.
      got.replace(at + 6, got.find("\r\n", at) - at - 6, "D");
    }
    EXPECT_EQ(got, c.want) << c.request;
  }
  // Kept alive: the next answer follows on the same connection.
  RawClient client(server_->local_port());
  // HTTP/1.0 closes unless both sides agree otherwise, so here the answer has to say keep-alive
  // explicitly.
  client.send("GET /ok HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  std::string got = client.read_until("hello");
  EXPECT_THAT(got, HasSubstr("Date: "));
  EXPECT_THAT(got, HasSubstr("\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\nhello"));
  client.send("GET /none HTTP/1.1\r\nHost: h\r\n\r\n");
  got = client.read_until("No Content\r\n");
  // The text still holds the end of the first answer, so "hello" directly followed by the next
  // status line shows that no stray bytes were written between the two.
  EXPECT_THAT(got, HasSubstr("hello"
                             "HTTP/1.1 204 No Content\r\n"));
}

// Hands out `pieces`, then ends; records whether it was dropped before the end.
class Pieces : public BodySource {
 public:
  // The counter is shared with the test and outlives the source. It is atomic because the source
  // may be destroyed on a pool thread while the test thread polls it.
  Pieces(std::vector<std::string> pieces, std::shared_ptr<std::atomic<int>> dropped,
         std::chrono::milliseconds pause = 0ms)
      : pieces_(std::move(pieces)), dropped_(std::move(dropped)), pause_(pause) {}
  // Counts only a source abandoned with pieces left. One that has handed out its last piece has
  // next_ equal to the size and adds nothing, even if the end was never asked for.
  ~Pieces() override {
    if (next_ < pieces_.size()) ++*dropped_;
  }
  bool cut_short() const override { return cut_; }
  // Set by the test after construction, to mark a source whose end is a failure and not a proper
  // finish.
  bool cut_ = false;
  asio::awaitable<std::optional<std::string>> next() override {
    // The pause comes before every call, the final one that reports the end included: two pieces
    // with 700ms take three waits, about 2.1 seconds.
    if (pause_ > 0ms) {
      asio::steady_timer t(co_await asio::this_coro::executor, pause_);
      co_await t.async_wait(asio::use_awaitable);
    }
    // nullopt means the end, while an empty string is still a piece. The caller has to keep the
    // two apart.
    if (next_ == pieces_.size()) co_return std::nullopt;
    // Hands out a copy and leaves the vector at full length, which the destructor's comparison
    // relies on.
    co_return pieces_[next_++];
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
  std::shared_ptr<std::atomic<int>> dropped_;
  std::chrono::milliseconds pause_;
};

TEST_F(HttpServerTest, StreamedAnswersAreChunkedAndAClientLeavingDropsTheSource) {
  auto dropped = std::make_shared<std::atomic<int>>(0);
  // The empty piece in the middle must not be written as a chunk, because a chunk of size 0 would
  // end the body before "data: 2".
  std::vector<std::string> pieces = {"data: 1\n\n", "", "data: 2\n\n"};
  start([&](IncomingRequest r) -> asio::awaitable<OutgoingResponse> {
    OutgoingResponse out = answer(200, "", {{"Content-Type", "text/event-stream"}});
    if (r.target == "/endless") {
      // With 1ms before each of 100000 pieces this runs for at least 100 seconds, so the client is
      // sure to leave before the source ends.
      out.stream = std::make_unique<Pieces>(
          std::vector<std::string>(100000, std::string(1000, 'x')), dropped, 1ms);
    } else if (r.target == "/cut") {
      auto cut = std::make_unique<Pieces>(pieces, dropped);
      cut->cut_ = true;
      out.stream = std::move(cut);
    } else if (r.target == "/empty") {
      out.status = 204;
      out.stream = std::make_unique<Pieces>(pieces, dropped);
    } else {
      out.stream = std::make_unique<Pieces>(pieces, dropped);
    }
    co_return out;
  });
  RawClient c(server_->local_port());
  c.send("GET /s HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string got = c.read_until("0\r\n\r\n");
  EXPECT_THAT(got, HasSubstr("Transfer-Encoding: chunked\r\n"));
  // Each event is 9 bytes long, hence the two "9" size lines, and the second follows the first
  // directly with no trace of the empty piece.
  EXPECT_THAT(got, HasSubstr("\r\n\r\n9\r\ndata: 1\n\n\r\n9\r\ndata: 2\n\n\r\n0\r\n\r\n"));

  // A body cut short ends without its last chunk: the connection just closes.
  RawClient cut(server_->local_port());
  cut.send("GET /cut HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(cut.read_to_close().ends_with("\r\n9\r\ndata: 2\n\n\r\n"));

  // A 204 has no body even when the handler streams one; the connection carries on.
  RawClient empty(server_->local_port());
  empty.send("GET /empty HTTP/1.1\r\nHost: h\r\n\r\nGET /s HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string both = empty.read_until("0\r\n\r\n");
  EXPECT_TRUE(both.starts_with("HTTP/1.1 204 No Content\r\n")) << both;
  // The first blank line in the text must be the one right before the 200, so nothing was sent as
  // a body after the 204's head.
  EXPECT_EQ(both.find("\r\n\r\nHTTP/1.1 200 OK\r\n"), both.find("\r\n\r\n")) << both;
  EXPECT_EQ(both.find("Transfer-Encoding"), both.rfind("Transfer-Encoding")) << "only the 200's";

  RawClient h10(server_->local_port());
  h10.send("GET /s HTTP/1.0\r\n\r\n");
  // HTTP/1.0 knows no chunked coding, so the pieces are written bare and the close of the
  // connection marks the end of the body.
  EXPECT_TRUE(h10.read_to_close().ends_with("\r\n\r\ndata: 1\n\ndata: 2\n\n")) << "no chunks";

  RawClient leaving(server_->local_port());
  leaving.send("GET /endless HTTP/1.1\r\nHost: h\r\n\r\n");
  leaving.read_until("xxxx");
  leaving.close();
  // The server notices the departure only in its own time, so this polls for up to 5 seconds (500
  // times 10ms) and stops as soon as both drops are counted.
  for (int i = 0; i < 500 && dropped->load() < 2; ++i) std::this_thread::sleep_for(10ms);
  // The other sources, the one cut short included, handed out all their pieces and so do not
  // count.
  EXPECT_EQ(dropped->load(), 2) << "the 204's source and the endless one";
}

// The read and write limits bound what the peer owes: a client that stalls in its head or sits
// idle between requests is closed; a slow handler or a stream's slow source is not its fault.
TEST_F(HttpServerTest, LimitsCountOnlyWhileThePeerOwesSomething) {
  auto dropped = std::make_shared<std::atomic<int>>(0);
  start(
      [&](IncomingRequest r) -> asio::awaitable<OutgoingResponse> {
        if (r.target == "/stream") {
          OutgoingResponse out = answer(200, "", {{"Content-Type", "text/event-stream"}});
          // Each 700ms wait is more than twice the 300ms limits set below, so a timer that kept
          // running while the source was silent would break the stream.
          out.stream = std::make_unique<Pieces>(std::vector<std::string>{"a", "b"}, dropped, 700ms);
          co_return out;
        }
        asio::steady_timer t(co_await asio::this_coro::executor, 700ms);
        co_await t.async_wait(asio::use_awaitable);
        co_return answer(200, "slow");
      },
      ServerOptions{.read_timeout = 300ms, .write_timeout = 300ms});

  RawClient slow(server_->local_port());
  slow.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_THAT(slow.read_until("slow"), HasSubstr("HTTP/1.1 200 OK\r\n"));
  // Kept alive, then idle past the read limit: closed.
  const auto idle_from = std::chrono::steady_clock::now();
  // The text read earlier is still included, so this checks that the close comes without losing
  // the answer.
  EXPECT_THAT(slow.read_to_close(), HasSubstr("slow"));
  // The bound is far above the 300ms limit, to leave room for a loaded machine while still failing
  // if the idle connection is kept.
  EXPECT_LT(std::chrono::steady_clock::now() - idle_from, 3s);

  RawClient stream(server_->local_port());
  stream.send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_THAT(stream.read_until("0\r\n\r\n"), HasSubstr("\r\n1\r\na\r\n1\r\nb\r\n0\r\n\r\n"));

  RawClient stalled(server_->local_port());
  // The blank line that would end the head is missing, so the request never becomes complete and
  // the handler is never called.
  stalled.send("GET /never HTTP/1.1\r\nHost: h\r\n");
  const auto stalled_from = std::chrono::steady_clock::now();
  EXPECT_EQ(stalled.read_to_close(), "") << "no answer to half a head";
  EXPECT_LT(std::chrono::steady_clock::now() - stalled_from, 3s);
}

TEST_F(HttpServerTest, MalformedRequestsGet400AndTheConnectionCloses) {
  start(echo);
  // The first string needs its explicit length of 6, since its fifth byte is zero and would
  // otherwise end it after four. The others lack a target, lack a colon in a header, or carry a
  // header of 70000 characters, more than the listener accepts.
  for (std::string bad :
       {std::string("\x16\x03\x01\x02\x00\x01", 6), std::string("GET\r\n\r\n"),
        std::string("GET / HTTP/1.1\r\nBad Header\r\n\r\n"),
        std::string("GET / HTTP/1.1\r\nX: ") + std::string(70000, 'a') + "\r\n\r\n"}) {
    RawClient c(server_->local_port());
    c.send(bad);
    EXPECT_THAT(c.read_to_close(), HasSubstr("HTTP/1.1 400 Bad Request\r\n"));
  }
}

TEST_F(HttpServerTest, ShutdownClosesIdleConnectionsAndLetsBusyOnesFinish) {
  // Written by the releaser thread and read by the handler on a pool thread, hence atomic.
  std::atomic<bool> release{false};
  start([&](IncomingRequest r) -> asio::awaitable<OutgoingResponse> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    // Waits on a timer in short steps instead of blocking, so the loop under this handler stays
    // free for other connections and for the shutdown itself.
    while (r.target == "/slow" && !release) {
      t.expires_after(5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return answer(200, r.target);
  });
  RawClient idle(server_->local_port());
  idle.send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
  idle.read_until("/a");
  RawClient busy(server_->local_port());
  busy.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  // Gives the listener up to a second to take in the second connection, so that the shutdown meets
  // one idle and one busy.
  for (int i = 0; i < 200 && server_->open_connections() < 2; ++i) std::this_thread::sleep_for(5ms);

  // Needs its own thread because shutdown() blocks this one. Releasing after 200ms puts the end of
  // the handler inside the 10 second grace.
  std::thread releaser([&] {
    std::this_thread::sleep_for(200ms);
    release = true;
  });
  shutdown(10s);
  releaser.join();
  EXPECT_EQ(server_->open_connections(), 0u);
  const std::string answer = busy.read_to_close();
  EXPECT_THAT(answer, HasSubstr("HTTP/1.1 200 OK"));
  // The request did not ask for a close; the server announces it because it is shutting down.
  EXPECT_THAT(answer, HasSubstr("Connection: close"));
  EXPECT_TRUE(answer.ends_with("/slow"));
  EXPECT_THROW(RawClient{server_->local_port()}, boost::system::system_error) << "no more accepts";
}

TEST_F(HttpServerTest, ShutdownCancelsWhatOutlivesTheGrace) {
  start([](IncomingRequest) -> asio::awaitable<OutgoingResponse> {
    // An hour is far beyond the test's patience, so only cancellation can end this wait. With
    // use_awaitable a cancelled wait throws, so the co_return below is not reached.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(asio::use_awaitable);  // cancelled by the shutdown
    co_return OutgoingResponse{};
  });
  RawClient hung(server_->local_port());
  hung.send("GET /hang HTTP/1.1\r\nHost: h\r\n\r\n");
  for (int i = 0; i < 200 && server_->open_connections() < 1; ++i) std::this_thread::sleep_for(5ms);
  const auto begin = std::chrono::steady_clock::now();
  shutdown(100ms);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_EQ(server_->open_connections(), 0u);
  // The client sees a bare close: a cancelled handler leaves no partial or substitute answer.
  EXPECT_EQ(hung.read_to_close(), "");
}

// Connections are spread over the pool's loops: each is served by one thread from its first
// request to its last, and the next connection by another.
TEST_F(HttpServerTest, EachConnectionStaysOnOneLoopAndTheNextTakesAnother) {
  start([](IncomingRequest) -> asio::awaitable<OutgoingResponse> {
    std::ostringstream id;
    // The semicolon marks the end of the id, whose length varies, so the reader knows when it has
    // all of it.
    id << "thread=" << std::this_thread::get_id() << ";";
    co_return answer(200, id.str());
  });
  // Gathers the ids from three requests on one connection. The set folds equal ones together, so a
  // size of 1 means that they all named the same thread.
  auto threads_of = [&](RawClient& c) {
    std::set<std::string> seen;
    for (int i = 0; i < 3; ++i) {
      c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
      const std::string got = c.read_until(";");
      seen.insert(got.substr(got.find("thread=")));
    }
    return seen;
  };
  RawClient first(server_->local_port());
  RawClient second(server_->local_port());
  const auto a = threads_of(first);
  const auto b = threads_of(second);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_NE(*a.begin(), *b.begin());
}

// Large bodies, sized and chunked, arrive whole and in order, and a request pipelined right
// behind one is still read after it.
TEST_F(HttpServerTest, LargeBodiesArriveWholeWithPipelinedRequestsBehindThem) {
  start([](IncomingRequest r) -> asio::awaitable<OutgoingResponse> {
    std::uint64_t h = 14695981039346656037ull;
    // The result depends on the value and the position of the bytes, so lost or swapped pieces
    // show up in a short answer. The same loop runs over the sent body below, and both must stay
    // identical. Unsigned overflow simply wraps.
    for (unsigned char ch : r.body) h = (h ^ ch) * 1099511628211ull;
    co_return answer(
        200, r.target + " " + std::to_string(r.body.size()) + " " + std::to_string(h) + ";");
  });
  // 307207 bytes, deliberately no multiple of the chunk size. The listener runs with its default
  // options here, so their body limit has to allow this much.
  std::string body(300 * 1024 + 7, '\0');
  // Since 7 and 26 share no factor, the pattern runs through all 26 letters before repeating: a,
  // h, o, v, c and so on.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7) % 26);
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char ch : body) h = (h ^ ch) * 1099511628211ull;
  const std::string seen = std::to_string(body.size()) + " " + std::to_string(h) + ";";
  std::string chunked;
  // Yields six chunks of 50000 bytes and a last one of 7207, since substr stops at the end of the
  // body. Chunk sizes are written in hex, here c350 and 1c27.
  for (std::size_t at = 0; at < body.size(); at += 50000) {
    const std::string piece = body.substr(at, 50000);
    std::ostringstream size;
    size << std::hex << piece.size();
    chunked += size.str() + "\r\n" + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";

  RawClient c(server_->local_port());
  // All three requests go out together, so any byte read too few or too many for one body would
  // spoil the head of the next request.
  c.send("POST /sized HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body +
         "POST /chunked HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked +
         "GET /last HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string got = c.read_until("/last 0");
  EXPECT_THAT(got, HasSubstr("/sized " + seen));
  EXPECT_THAT(got, HasSubstr("/chunked " + seen));
  EXPECT_LT(got.find("/sized "), got.find("/chunked "));
  EXPECT_THAT(got, HasSubstr("/last 0 "));
}

TEST(HttpServerStart, BadAddressesAndBusyPortsAreErrors) {
  kel_utils::IoPool pool(2);
  // These lack a port or a host, exceed the highest port 65535, use a name where a numeric address
  // is required, or end in a letter.
  for (const char* bad :
       {"localhost", "127.0.0.1", "127.0.0.1:99999", "example.com:80", ":80", "127.0.0.1:8x"}) {
    auto r = HttpServer::start(pool.executor(), bad, echo);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_THAT(r.error(), HasSubstr("invalid socket address syntax")) << bad;
  }
  // Must stay alive through the next start, because it is what keeps the port occupied.
  auto first = HttpServer::start(pool.executor(), "127.0.0.1:0", echo);
  ASSERT_TRUE(first.has_value());
  // local_address() gives the address with the port actually chosen, in a form that start()
  // accepts again.
  auto second = HttpServer::start(pool.executor(), (*first)->local_address(), echo);
  ASSERT_FALSE(second.has_value());
  EXPECT_THAT(second.error(), HasSubstr("in use"));
  auto v6 = HttpServer::start(pool.executor(), "[::1]:0", echo);
  // A machine without IPv6 loopback cannot bind this address, so a failure here is tolerated and
  // only a success is checked.
  if (v6) {
    EXPECT_TRUE((*v6)->local_address().starts_with("[::1]:"));
  }
}

}  // namespace
}  // namespace movra_hub_core::server
