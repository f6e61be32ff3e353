/*
 * Tests the key-value client against scripted servers that answer each line it sends. Most tests
 * compare two things: the result the caller gets, and the server's record of connections and of
 * (connection number, line) pairs, which shows reconnects and resends. The Client wrapper runs its
 * io_context until a call is done, so calls through it follow one another; one test shares a
 * client between coroutines on a pool instead. The cases cover authentication, lost connections,
 * reply parsing, refused input and limits on time and memory, and the last test drives the client
 * through KvStore.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kel_kvdb/client.hpp"
#include "kel_kvdb/store.hpp"
#include "kel_utils/base64.hpp"
#include "kel_utils/io_pool.hpp"
#include "movra_test/line_server.hpp"
#include "support/run.hpp"

namespace {

namespace asio = boost::asio;
using kel_kvdb::KvClient;
using kel_kvdb::KvResult;
using kvdb_test::run_on;
using movra_test::LineServer;
using nlohmann::json;
using Lines = std::vector<std::pair<std::size_t, std::string>>;

// Expected when both tries of a command fail on I/O, be it a hang-up, silence or an overlong line,
// and also for a reply that is not UTF-8.
constexpr const char* kExecFailed = "Failed to execute command on kel-kvdb server";

// A client on a test-thread io_context; every call runs to completion.
struct Client {
  explicit Client(const std::string& address, std::optional<std::string> password = std::nullopt,
                  KvClient::Timeouts timeouts = {})
      : client(io.get_executor(), address, std::move(password), timeouts) {}

  // Capturing the arguments by reference works because run_on returns only after the coroutine has
  // finished, so they outlive it. The same holds for set and del.
  KvResult<std::optional<json>> get(std::string space, std::string key) {
    return run_on<KvResult<std::optional<json>>>(io, [&] { return client.get(space, key); });
  }
  KvResult<void> set(std::string space, std::string key, json value) {
    return run_on<KvResult<void>>(io, [&] { return client.set(space, key, value); });
  }
  KvResult<bool> del(std::string space, std::string key) {
    return run_on<KvResult<bool>>(io, [&] { return client.del(space, key); });
  }

  // Declared before the client, which takes its executor: io is built first and destroyed last.
  asio::io_context io;
  KvClient client;
};

// The script ignores what it receives, so an AUTH line would get the same text as a command. With
// an empty text and close set, the server hangs up without answering.
LineServer::Script reply_always(std::string text, bool close = false) {
  return [text, close](std::size_t, const std::string&) { return LineServer::Reply{text, close}; };
}

TEST(KvClient, AuthenticatesOnceOnTheFirstCommandThenReusesTheConnection) {
  std::map<std::string, std::string> data;  // touched on the server's thread only
  LineServer server([&](std::size_t, const std::string& line) -> LineServer::Reply {
    if (line.starts_with("AUTH ")) return {"+OK\r\n"};
    const auto sp1 = line.find(' '), sp2 = line.find(' ', sp1 + 1);
    const std::string verb = line.substr(0, sp1);
    // The key here is the space and key together. In "SET s k v" sp1 is 3, sp2 is 5 and the next
    // space is at 7, so this takes 3 characters from position 4: "s k". "GET s k" has no further
    // space; find gives npos, and substr stops at the end of the line, again giving "s k".
    const std::string key = line.substr(sp1 + 1, line.find(' ', sp2 + 1) - sp1 - 1);
    if (verb == "SET") {
      // The value is kept exactly as the client encoded it, and GET sends it back behind "+", so
      // the script needs no decoder.
      data[key] = line.substr(line.find(' ', sp2 + 1) + 1);
      return {"+OK\n"};
    }
    if (verb == "GET") return {data.contains(key) ? "+" + data[key] + "\n" : "+\n"};
    return {data.erase(key) ? ":1\n" : ":0\n"};
  });
  Client c(server.address(), "pass word");
  EXPECT_EQ(server.connections(), 0u) << "no connection before the first command";

  EXPECT_EQ(c.get("s", "k").value(), std::nullopt);
  ASSERT_TRUE(c.set("s", "k", json{{"b", 2}, {"a", 1}}).has_value());
  EXPECT_EQ(c.get("s", "k").value(), (json{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(c.del("s", "k").value(), true);
  EXPECT_EQ(c.del("s", "k").value(), false);

  EXPECT_EQ(server.connections(), 1u);
  // A single AUTH line precedes five commands on the same connection. The password goes out with
  // its space as it is, while the value travels as base64, which has no spaces or line breaks to
  // upset the line format.
  EXPECT_EQ(server.lines(), (Lines{{1, "AUTH pass word"},
                                   {1, "GET s k"},
                                   {1, "SET s k eyJhIjoxLCJiIjoyfQ=="},
                                   {1, "GET s k"},
                                   {1, "DEL s k"},
                                   {1, "DEL s k"}}));
}

// The server answers each GET and then hangs up, so the second GET finds its connection gone. The
// client has to connect again and repeat AUTH before it sends the command, and the caller sees no
// error.
TEST(KvClient, ServerClosingAfterAReplyGetsTheNextCommandResentOnANewConnection) {
  LineServer server([](std::size_t, const std::string& line) -> LineServer::Reply {
    if (line.starts_with("AUTH")) return {"+OK\n"};
    return {"+\n", true};
  });
  Client c(server.address(), "pw");
  EXPECT_EQ(c.get("s", "a").value(), std::nullopt);
  EXPECT_EQ(c.get("s", "b").value(), std::nullopt);
  EXPECT_EQ(server.connections(), 2u);
  EXPECT_EQ(server.lines(),
            (Lines{{1, "AUTH pw"}, {1, "GET s a"}, {2, "AUTH pw"}, {2, "GET s b"}}));
}

// The first call succeeds but leaves a closed connection behind, and by the second call nothing is
// listening. The caller must get the error of the failed reconnect, not the generic kExecFailed.
TEST(KvClient, LostConnectionThenRefusedConnectGivesTheConnectError) {
  LineServer server(reply_always("+\n", true));
  Client c(server.address());
  EXPECT_EQ(c.get("s", "a").value(), std::nullopt);
  server.stop_listening();
  auto second = c.get("s", "b");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "Connection refused");
}

TEST(KvClient, ServerDownFailsAfterTwoConnectsWithTheConnectError) {
  LineServer server(reply_always("+\n"));
  server.stop_listening();
  Client c(server.address());
  // With nothing listening, the server cannot count the attempts. The elapsed time stands in for
  // that count: the pause comes before the second connect, so a single attempt would end too
  // early.
  const auto start = std::chrono::steady_clock::now();
  auto got = c.get("s", "k");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "Connection refused");
  EXPECT_GE(elapsed, std::chrono::milliseconds(50)) << "the second connect waits 50 ms";

  // An address without a port is reported as such and not as a refused connection.
  Client no_port("127.0.0.1");
  EXPECT_EQ(no_port.get("s", "k").error(), "invalid socket address");
}

// Nothing is ever answered, so the client cannot tell whether its command was carried out. It
// still sends it again, once, and the server's record holds the same DEL on two connections.
TEST(KvClient, IoFailingTwiceGivesTheGenericErrorAfterSendingTwice) {
  LineServer server(reply_always("", true));
  Client c(server.address());
  auto got = c.del("s", "k");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), kExecFailed);
  EXPECT_EQ(server.lines(), (Lines{{1, "DEL s k"}, {2, "DEL s k"}}));
}

// Renders a result as "err:<text>", "absent", a JSON text, "ok", "true" or "false".
template <class T>
std::string render(const KvResult<T>& r) {
  if (!r) return "err:" + r.error();
  if constexpr (std::is_void_v<T>) {
    return "ok";
  } else if constexpr (std::is_same_v<T, bool>) {
    return *r ? "true" : "false";
  } else {
    // The outer test is on the optional: a missing key gives "absent", while a stored JSON null
    // would give "null".
    return *r ? (*r)->dump() : "absent";
  }
}

TEST(KvClient, ALineTooManyFromTheServerDropsTheConnectionBeforeTheNextCommand) {
  // The first reply comes with one line more than asked for; if it stayed buffered it would
  // answer the next command, and every key after it would get the previous key's value.
  LineServer server([](std::size_t connection, const std::string& line) -> LineServer::Reply {
    // Takes the last field of the line: "a" from "GET s a", but also "pw" from "AUTH pw". AUTH
    // therefore gets a value-like reply, which the client accepts because it does not begin with
    // "-ERR".
    const std::string key = line.substr(line.rfind(' ') + 1);
    const std::string value = "+" + kel_utils::base64_encode(json(key).dump()) + "\n";
    if (connection == 1 && key == "a")
      return {value + "+" + kel_utils::base64_encode("\"stray\"") + "\n"};
    return {value};
  });
  Client c(server.address(), "pw");
  EXPECT_EQ(c.get("s", "a").value(), json("a"));
  EXPECT_EQ(c.get("s", "b").value(), json("b"));
  EXPECT_EQ(c.get("s", "c").value(), json("c"));
  // The stray line costs the first connection. The second one gets clean replies and is kept for
  // both "b" and "c".
  EXPECT_EQ(server.connections(), 2u);
  EXPECT_EQ(
      server.lines(),
      (Lines{{1, "AUTH pw"}, {1, "GET s a"}, {2, "AUTH pw"}, {2, "GET s b"}, {2, "GET s c"}}));
}

// Peak resident size of this process, in bytes.
std::size_t peak_rss() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in KiB. It is a high-water mark that never falls, so the difference
  // between two readings shows only growth beyond the earlier peak.
  return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
}

TEST(KvClient, AReplyLineThatNeverEndsIsCutOffAndMemoryStaysBounded) {
  // A server that answers every command with 'x' for ever and no line feed.
  asio::io_context server_io;
  // Port 0 lets the system pick a free port, which is then read back to build the client's
  // address.
  asio::ip::tcp::acceptor acceptor(server_io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  std::atomic<int> accepted{0};
  std::thread flood([&] {
    const std::string chunk(1 << 20, 'x');
    // Serves two connections, the first try and the resend, and then lets the thread end so that
    // join can return.
    for (int i = 0; i < 2; ++i) {
      asio::ip::tcp::socket s(server_io);
      boost::system::error_code ec;
      acceptor.accept(s, ec);
      if (ec) return;
      ++accepted;
      // The leading "+" makes this look like the start of a good reply, so only its length can
      // make the client give up.
      s.write_some(asio::buffer("+"), ec);
      while (!ec) asio::write(s, asio::buffer(chunk), ec);  // ends when the client hangs up
    }
  });
  const std::size_t before = peak_rss();
  // The first limit covers connecting and AUTH, the second the wait for a reply. With 60 s allowed
  // for the reply, failing in under 50 s shows that the size cap ended the read and not the clock.
  Client c(address, std::nullopt,
           {std::chrono::milliseconds(5000), std::chrono::milliseconds(60'000)});
  const auto start = std::chrono::steady_clock::now();
  auto got = c.get("s", "k");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), kExecFailed) << "a line past the cap is an I/O failure, resent once";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(50))
      << "cut off, not timed out";
  EXPECT_EQ(accepted.load(), 2);
  flood.join();
  // The bound is 512 MiB, eight times the cap, which leaves room for buffer growth and for the
  // flood thread's own 1 MiB chunk.
  EXPECT_LT(peak_rss() - before, std::size_t{512} << 20) << "the line buffer is capped at 64 MiB";
}

TEST(KvClient, RepliesToEachCommand) {
  struct Case {
    char op;  // 'G'et, 'S'et, 'D'el
    std::string reply;
    bool close;
    std::string want;  // exact, or "err~<part>" for an error containing <part>
  };
  // The error text is split off only after "-ERR " with its space: "-ERR boom" gives "boom", while
  // a bare "-ERR" comes back whole from GET and SET and is a plain false from DEL. For GET, a "+"
  // with nothing behind it means an absent key. For DEL, ":11" is false although ":1" is true, so
  // the whole reply is compared and not its start. A carriage return before the line feed is
  // dropped.
  const Case cases[] = {
      {'G', "-ERR boom here\n", false, "err:boom here"},
      {'S', "-ERR boom\n", false, "err:boom"},
      {'D', "-ERR boom\n", false, "err:boom"},
      {'G', "-ERR \n", false, "err:"},
      {'G', "-ERR\n", false, "err:-ERR"},
      {'S', "-ERR\n", false, "err:-ERR"},
      {'D', "-ERR\n", false, "false"},
      {'G', "+\n", false, "absent"},
      {'G', "+\r\n", false, "absent"},
      {'G', "+eyJhIjoxfQ==\r\n", false, R"({"a":1})"},
      {'G', "+eyJhIjoxfQ==", true, R"({"a":1})"},  // the end of the stream ends the line
      {'G', "+eyJhIjoxfQ\n", false, "err~Invalid input length"},
      {'G', "+eyJhIjoxfQ=\xff\n", false, std::string("err:") + kExecFailed},  // not UTF-8
      {'G', "+bm90IGpzb24=\n", false, "err~parse_error"},
      {'G', "+e30AanVuaw==\n", false,
       "err:syntax error: NUL byte at line 1, column 3"},  // "{}\0junk"
      {'G', "\n", false, "err:"},
      {'G', "OK\r\n", false, "err:OK"},
      {'G', "+a b=\n", false, "err~Invalid symbol"},
      {'S', "+OK\n", false, "ok"},
      {'S', "+\n", false, "ok"},
      {'S', "OK\n", false, "err:OK"},
      {'S', "\n", false, "err:"},
      {'D', ":1\n", false, "true"},
      {'D', ":1\r\n", false, "true"},
      {'D', ":true\n", false, "true"},
      {'D', ":0\n", false, "false"},
      {'D', ":11\n", false, "false"},
      {'D', "+OK\n", false, "false"},
  };
  for (const auto& c : cases) {
    // A new server and client for each case keep a closed connection or leftover bytes from
    // reaching the next one. No password is set, so the scripted reply answers the command itself.
    LineServer server(reply_always(c.reply, c.close));
    Client client(server.address());
    std::string got;
    if (c.op == 'G') got = render(client.get("s", "k"));
    if (c.op == 'S') got = render(client.set("s", "k", json(1)));
    if (c.op == 'D') got = render(client.del("s", "k"));
    // PrintToString escapes control and non-ASCII bytes, which keeps a failure message readable.
    const std::string label = std::string(1, c.op) + " " + testing::PrintToString(c.reply);
    // The marker "err~" is four characters long, so substr(4) leaves the part to look for. It
    // serves the cases where only a piece of the error text is fixed.
    if (c.want.starts_with("err~")) {
      EXPECT_TRUE(got.starts_with("err:") && got.find(c.want.substr(4)) != std::string::npos)
          << label << " gave " << got;
    } else {
      EXPECT_EQ(got, c.want) << label;
    }
  }
}

TEST(KvClient, AuthenticationReplies) {
  struct Case {
    std::string reply;
    bool close;
    std::string want;  // render of a GET answered "+"
  };
  // Only a reply that begins with "-ERR" refuses the login; an empty line or any other word is
  // accepted. No space is needed after the prefix, so "-ERRx" is a refusal too, and the error
  // quotes the whole line without its line ending.
  const Case cases[] = {
      {"+OK\n", false, "absent"},
      {"\n", false, "absent"},
      {"whatever\n", false, "absent"},
      {"-ERR wrong password\n", false, "err:Auth failed: -ERR wrong password"},
      {"-ERRx\r\n", false, "err:Auth failed: -ERRx"},
      {"", true, "err:Server closed connection during auth"},
  };
  for (const auto& c : cases) {
    LineServer server([&](std::size_t, const std::string& line) -> LineServer::Reply {
      if (line.starts_with("AUTH ")) return {c.reply, c.close};
      return {"+\n"};
    });
    Client client(server.address(), "secret");
    EXPECT_EQ(render(client.get("s", "k")), c.want) << testing::PrintToString(c.reply);
    const bool accepted = c.want == "absent";
    // A failed AUTH is tried again on a second connection, even when the server clearly refused
    // the password. An accepted one needs a single connection.
    EXPECT_EQ(server.connections(), accepted ? 1u : 2u) << testing::PrintToString(c.reply);
  }
}

TEST(KvClient, RefusesFieldsThatWouldInjectCommands) {
  LineServer server(reply_always("+\n"));
  Client c(server.address());
  // Sent as it is, this would read "GET a b k", and a server would take "a" as the space and "b"
  // as the key.
  EXPECT_FALSE(c.get("a b", "k").has_value());
  EXPECT_FALSE(c.get("s", "k\nDEL s x").has_value());
  EXPECT_FALSE(c.set("s\r", "k", json(1)).has_value());
  EXPECT_FALSE(c.del("s", "k\r").has_value());
  EXPECT_FALSE(c.del("s", "k ").has_value());
  // Empty names and tab or NUL would shift the fields of the line as a space does.
  EXPECT_FALSE(c.get("", "k").has_value());
  EXPECT_FALSE(c.get("s", "").has_value());
  EXPECT_FALSE(c.set("s\tt", "k", json(1)).has_value());
  // The explicit length keeps the NUL and the "x"; built from the bare literal, the string would
  // end at "k" and be a valid key.
  EXPECT_FALSE(c.get("s", std::string("k\0x", 3)).has_value());
  EXPECT_FALSE(c.del(std::string("\0", 1), "k").has_value());
  // The part after the line break would reach the server as a command of its own, behind the AUTH
  // line.
  Client bad_password(server.address(), "pw\r\nDEL s k");
  EXPECT_FALSE(bad_password.get("s", "k").has_value());
  Client lf_password(server.address(), "pw\n");
  EXPECT_FALSE(lf_password.get("s", "k").has_value());
  // A raw command is one line too: a second one would take the reply meant for the next caller.
  auto execute = [](Client& client, std::string command) {
    return run_on<KvResult<std::string>>(client.io,
                                         [&] { return client.client.execute_cmd(command); });
  };
  for (const char* command : {"GET s a\nDEL s b", "GET s a\r", "DEL s\r\nGET s b"}) {
    EXPECT_FALSE(execute(c, command).has_value()) << testing::PrintToString(command);
  }
  // This command is well formed; the password alone causes the refusal.
  EXPECT_FALSE(execute(bad_password, "GET s k").has_value());
  // No call above opened a connection, so fields, raw commands and passwords are all checked
  // before the client connects.
  EXPECT_EQ(server.connections(), 0u);
}

TEST(KvClient, SilentServerIsBoundedAndReleasesTheClient) {
  // Atomic because the test thread changes it while the server's thread reads it.
  std::atomic<bool> silent{true};
  LineServer server([&](std::size_t, const std::string& line) -> LineServer::Reply {
    // An empty reply without close sends nothing and keeps the connection open, so only the
    // client's own time limit can end the wait.
    if (silent) return {};
    return {line.starts_with("AUTH") ? "+OK\n" : "+\n"};
  });
  Client c(server.address(), std::nullopt,
           {std::chrono::milliseconds(5000), std::chrono::milliseconds(300)});
  // Silence counts as failed I/O: each try waits 300 ms, and the command is sent again on a second
  // connection before the call fails.
  auto got = c.get("s", "k");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), kExecFailed);
  EXPECT_EQ(server.lines(), (Lines{{1, "GET s k"}, {2, "GET s k"}}));

  silent = false;
  EXPECT_EQ(c.get("s", "k").value(), std::nullopt) << "the lock was released";

  silent = true;
  // With a password the silence falls on AUTH, so the first limit applies and the error names the
  // connection, not the command.
  Client auth(server.address(), "pw",
              {std::chrono::milliseconds(300), std::chrono::milliseconds(5000)});
  EXPECT_EQ(auth.get("s", "k").error(), "connection timed out");
}

TEST(KvClient, ConcurrentCallersEachGetTheirOwnReply) {
  LineServer server([](std::size_t, const std::string& line) -> LineServer::Reply {
    // Each reply carries the key that was asked for, so a reply handed to the wrong caller shows
    // up as a wrong value.
    const std::string key = line.substr(line.rfind(' ') + 1);
    return {"+" + kel_utils::base64_encode(json{{"key", key}}.dump()) + "\n"};
  });
  kel_utils::IoPool pool(4);
  KvClient client(pool.executor(), server.address(), std::nullopt);
  constexpr int kCallers = 40;
  // All calls are started before the first result is awaited; waiting inside the first loop would
  // run them one by one.
  std::vector<std::future<KvResult<std::optional<json>>>> results;
  for (int i = 0; i < kCallers; ++i) {
    results.push_back(asio::co_spawn(pool.executor(), client.get("s", "key" + std::to_string(i)),
                                     asio::use_future));
  }
  for (int i = 0; i < kCallers; ++i) {
    auto got = results[static_cast<std::size_t>(i)].get();
    ASSERT_TRUE(got.has_value()) << got.error();
    // The first star unwraps the result, the second the optional.
    EXPECT_EQ(**got, (json{{"key", "key" + std::to_string(i)}}));
  }
  // All forty calls share one connection. Replies carry no request number, so only their order on
  // that connection ties them to their callers.
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(server.lines().size(), static_cast<std::size_t>(kCallers));
}

TEST(KvStore, RemoteModeGoesThroughTheClient) {
  LineServer server([](std::size_t, const std::string& line) -> LineServer::Reply {
    if (line.starts_with("GET")) return {"+eyJhIjoxfQ==\n"};
    if (line.starts_with("SET")) return {"+OK\n"};
    return {":1\n"};
  });
  asio::io_context io;
  // Passing a client pointer selects the remote side of the store.
  const kel_kvdb::KvStore store(
      std::make_shared<KvClient>(io.get_executor(), server.address(), std::nullopt));
  EXPECT_EQ(run_on<KvResult<std::optional<json>>>(io, [&] { return store.get("s", "k"); }).value(),
            (json{{"a", 1}}));
  EXPECT_TRUE(
      run_on<KvResult<void>>(io, [&] { return store.set("s", "k", json("v")); }).has_value());
  EXPECT_EQ(run_on<KvResult<bool>>(io, [&] { return store.del("s", "k"); }).value(), true);
  // The server's record proves that each store call became exactly one command.
  EXPECT_EQ(server.lines(), (Lines{{1, "GET s k"}, {1, "SET s k InYi"}, {1, "DEL s k"}}));
}

}  // namespace
