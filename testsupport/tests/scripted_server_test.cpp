/*
 * Checks the scripted server from outside with a plain blocking socket, comparing the exact bytes
 * it sends and then what it recorded. Expected answers are spelled out in full, so a change in
 * header order or chunk framing fails here. Tests that read to the end depend on the server
 * closing, which is why many requests carry "Connection: close". Counters are updated on the
 * server's thread, so tests wait for them where the bytes received do not already prove the
 * update.
 */
#include "movra_test/scripted_server.hpp"

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace movra_test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A blocking client for poking the server byte by byte.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : socket_(ctx_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  }
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // Reads until `bytes` more have arrived.
  std::string read_exactly(std::size_t bytes) {
    // Blocks until the full count has arrived and throws if the server closes earlier. Bytes
    // beyond the count stay unread and are not noticed.
    std::string out(bytes, '\0');
    asio::read(socket_, asio::buffer(out));
    return out;
  }
  // Everything until the server closes.
  std::string read_to_end() {
    std::string out;
    boost::system::error_code ec;
    char buf[65536];
    for (;;) {
      const auto n = socket_.read_some(asio::buffer(buf), ec);
      // Appended before the error is looked at; a read that fails adds nothing. A reset ends the
      // loop just like an orderly close.
      out.append(buf, n);
      if (ec) return out;
    }
  }
  void close() { socket_.close(); }

 private:
  // Declared before socket_, which is built on it and must be destroyed first.
  asio::io_context ctx_;
  tcp::socket socket_;
};

TEST(ScriptedServerTest, RecordsRequestsOnAKeptAliveConnectionAndAnswersWithLength) {
  ScriptedServer server([](const RecordedRequest& r) {
    return Reply::text(201, "got " + r.target, {{"X-Reply", "yes"}});
  });
  RawClient client(server.port());
  // Two requests in one write: the second must wait in the buffer for its turn.
  client.send(
      "POST /a?q=1 HTTP/1.1\r\nHost: h\r\nX-Mixed-Case:  spaced value \r\nContent-Length: 5\r\n"
      "\r\nhello"
      "GET /b HTTP/1.1\r\nHost: h\r\n\r\n");
  // "got /a?q=1" is 10 bytes, 4 for "got " and 6 for the target; the second answer has 6.
  const std::string first =
      "HTTP/1.1 201 Created\r\nX-Reply: yes\r\nContent-Length: 10\r\n\r\ngot /a?q=1";
  const std::string second =
      "HTTP/1.1 201 Created\r\nX-Reply: yes\r\nContent-Length: 6\r\n\r\ngot /b";
  EXPECT_EQ(client.read_exactly(first.size() + second.size()), first + second);

  ASSERT_TRUE(server.wait_for_requests(2));
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/a?q=1");
  EXPECT_EQ(reqs[0].version, "HTTP/1.1");
  // Names keep the case they were sent in, and values lose the blanks around them but not those
  // inside.
  EXPECT_EQ(reqs[0].headers,
            (HeaderList{{"Host", "h"}, {"X-Mixed-Case", "spaced value"}, {"Content-Length", "5"}}));
  EXPECT_EQ(reqs[0].body, "hello");
  EXPECT_EQ(reqs[0].header("x-mixed-case"), "spaced value");
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].body, "");
  // Both requests carry id 1, which shows that the connection was reused.
  EXPECT_EQ(reqs[0].connection, 1u);
  EXPECT_EQ(reqs[1].connection, 1u);
  EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST(ScriptedServerTest, DecodesChunkedRequestBodiesAndAnswersChunked) {
  ScriptedServer server;
  // The empty piece must leave no trace, since a chunk of size zero would end the body after
  // "abc".
  server.respond(Reply::chunked(200, {"abc", "", "de"}));
  RawClient client(server.port());
  // Covers a chunk extension, a size in hex with a leading zero (0A is 10 bytes) and a trailer.
  // Only the 4 + 10 data bytes should reach the body.
  client.send(
      "PUT /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4;ext=1\r\nwiki\r\n0A\r\n0123456789\r\n0\r\nTrailer-Field: x\r\n\r\n");
  const std::string expected =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
  EXPECT_EQ(client.read_exactly(expected.size()), expected);
  ASSERT_TRUE(server.wait_for_requests(1));
  const auto req = server.requests().at(0);
  EXPECT_TRUE(req.chunked);
  EXPECT_EQ(req.body, "wiki0123456789");
}

TEST(ScriptedServerTest, ExpectContinueGetsAnInterimAnswerBeforeTheBody) {
  ScriptedServer server;
  RawClient client(server.port());
  client.send("POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  // Read before the body is sent: a server that waited for the body first would leave this call
  // blocked.
  EXPECT_EQ(client.read_exactly(interim.size()), interim);
  client.send("xyz");
  const std::string final_answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(client.read_exactly(final_answer.size()), final_answer);
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_EQ(server.requests().at(0).body, "xyz");
}

TEST(ScriptedServerTest, HeadAnswerCarriesTheLengthButNoBody) {
  ScriptedServer server;
  server.respond(Reply::text(200, "twelve bytes"));
  RawClient client(server.port());
  client.send("HEAD / HTTP/1.1\r\nConnection: close\r\n\r\n");
  // The 12 is the length of the body that is withheld; reading to the end shows that nothing
  // follows the head.
  EXPECT_EQ(client.read_to_end(), "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n");
}

TEST(ScriptedServerTest, UnparseableHeadIsRecordedAndAnsweredRaw) {
  ScriptedServer server([](const RecordedRequest& r) {
    return r.malformed ? Reply::raw_bytes("nonsense") : Reply::text(200, "");
  });
  RawClient client(server.port());
  // The explicit size keeps the zero byte, at which a plain C string would end. The first byte is
  // no capital letter, so the server gives up at once instead of waiting for a blank line.
  const std::string hello("\x16\x03\x01\x02\x00\x01", 6);
  client.send(hello);
  // Returns because a malformed request closes the connection.
  EXPECT_EQ(client.read_to_end(), "nonsense");
  ASSERT_TRUE(server.wait_for_requests(1));
  const auto req = server.requests().at(0);
  EXPECT_TRUE(req.malformed);
  EXPECT_EQ(req.raw, hello);
}

TEST(ScriptedServerTest, ScriptedMisbehaviour) {
  struct Case {
    const char* name;
    Reply reply;
    std::string expected;
  };
  Reply interim = Reply::text(200, "ok");
  interim.interim = "HTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\n";
  Reply until_close = Reply::text(200, "");
  // Set directly, because text takes only one piece. With Close framing neither a length nor chunk
  // sizes appear, so the two pieces arrive as "ab".
  until_close.body = {"a", "b"};
  until_close.framing = Reply::Framing::Close;
  // The delays change when bytes arrive, not which, and the comparison looks at the bytes alone.
  // Each one-byte piece is a chunk of its own.
  Reply delayed = Reply::trickle(200, {"1", "2", "3"}, 20ms);
  delayed.delay = 30ms;
  Case cases[] = {
      {"close", Reply::close(), ""},
      {"raw", Reply::raw_bytes("HTTP/1.1 200 OK\r\n\r\nrest"), "HTTP/1.1 200 OK\r\n\r\nrest"},
      {"interim", interim,
       "HTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
      {"until close", until_close, "HTTP/1.1 200 OK\r\n\r\nab"},
      {"delayed trickle", delayed,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n1\r\n1\r\n2\r\n1\r\n3\r\n0\r\n\r\n"},
  };
  for (auto& c : cases) {
    ScriptedServer server;
    server.respond(c.reply);
    RawClient client(server.port());
    // Asking for a close lets read_to_end return also for replies that would otherwise keep the
    // connection open.
    client.send("GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(client.read_to_end(), c.expected) << c.name;
  }
}

TEST(ScriptedServerTest, HungExchangeSeesThePeerLeave) {
  ScriptedServer server;
  Reply r = Reply::chunked(200, {"first"});
  r.then_hang = true;
  server.respond(r);
  RawClient client(server.port());
  client.send("GET / HTTP/1.1\r\n\r\n");
  // Stops after the first chunk, as then_hang leaves out the final "0" chunk.
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n";
  EXPECT_EQ(client.read_exactly(head.size()), head);
  EXPECT_EQ(server.connections_closed_by_peer(), 0u);
  client.close();
  // The server learns of the close only when its pending read ends, so the count needs a wait.
  EXPECT_TRUE(server.wait_until([&] { return server.connections_closed_by_peer() == 1; }));
}

TEST(ScriptedServerTest, StoppingClosesHungConnections) {
  auto server = std::make_unique<ScriptedServer>();
  server->respond(Reply::hang());
  RawClient client(server->port());
  client.send("GET / HTTP/1.1\r\n\r\n");
  // Makes sure the request has been read before the server is destroyed; otherwise an idle
  // connection might be tested.
  ASSERT_TRUE(server->wait_for_requests(1));
  server.reset();  // must return although the exchange never ends
  EXPECT_EQ(client.read_to_end(), "");
}

// A client that does not read makes the server's writes wait; nothing is lost once it reads.
TEST(ScriptedServerTest, WritesStallWhileThePeerDoesNotRead) {
  ScriptedServer server;
  // 32 MiB, meant to be far more than the socket buffers on both sides take while the client reads
  // nothing.
  const std::string body(32 << 20, 'z');
  server.respond(Reply::text(200, body));
  RawClient client(server.port());
  client.send("GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
  // writes_waiting is the current number, so 1 means that the session is held up at this moment.
  // It cannot move on until the client reads, which makes the next two checks steady.
  EXPECT_TRUE(server.wait_until([&] { return server.writes_waiting() == 1; }));
  EXPECT_GT(server.write_stalls(), 0u);
  EXPECT_LT(server.body_bytes_sent(), body.size());
  const std::string all = client.read_to_end();
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  ASSERT_EQ(all.size(), head.size() + body.size());
  EXPECT_EQ(all.substr(0, head.size()), head);
  // The end of the stream comes after the last counter update, so no wait is needed. The head is
  // not part of this count.
  EXPECT_EQ(server.body_bytes_sent(), body.size());
  EXPECT_EQ(server.writes_waiting(), 0u);
}

}  // namespace
}  // namespace movra_test
