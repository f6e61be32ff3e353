#pragma once
// A loopback HTTP/1.1 server for tests, scripted per test: it records every request and answers
// with whatever the test's handler returns, including misbehaviour (delays, trickled bodies,
// hanging, dropped connections, raw bytes). It runs on its own thread; destruction never waits
// for a hung exchange.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace movra_test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;   // as sent: origin form, absolute form (proxies) or authority (CONNECT)
  std::string version;  // "HTTP/1.1"
  HeaderList headers;   // in wire order, names as sent
  std::string body;     // payload bytes, chunked framing removed
  bool chunked = false;
  std::size_t connection = 0;  // 1 for the first accepted connection, and so on
  // The head could not be parsed (for instance a TLS hello); `raw` holds what had arrived.
  bool malformed = false;
  std::string raw;

  // The first header of that name, ignoring ASCII case.
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

struct Reply {
  enum class Action {
    Answer,  // status, headers and body as described below
    Raw,     // `raw` as is
    Hang,    // send nothing, keep the connection open until the peer or the server goes
    Close,   // close the connection without answering
  };
  enum class Framing {
    Length,   // Content-Length (added unless the headers have one)
    Chunked,  // Transfer-Encoding: chunked (added unless the headers have one)
    Close,    // neither; the end of the body is the end of the connection
  };

  Action action = Action::Answer;
  std::chrono::milliseconds delay{0};  // before anything is sent
  std::string interim;                 // raw bytes sent before the head, e.g. a 1xx answer
  int status = 200;
  std::string reason;  // empty: the usual phrase
  HeaderList headers;
  std::vector<std::string> body;  // sent piece by piece (one chunk each when chunked)
  Framing framing = Framing::Length;
  std::chrono::milliseconds piece_delay{0};  // pause between body pieces
  bool then_hang = false;    // after the pieces, send nothing more (no chunked terminator)
  bool close_after = false;  // close the connection once sent
  std::string raw;           // for Action::Raw

  static Reply text(int status, std::string body, HeaderList headers = {});
  static Reply chunked(int status, std::vector<std::string> pieces, HeaderList headers = {});
  // Pieces sent with `gap` between them, chunked.
  static Reply trickle(int status, std::vector<std::string> pieces, std::chrono::milliseconds gap,
                       HeaderList headers = {});
  static Reply raw_bytes(std::string bytes, bool close_after = true);
  static Reply hang();
  static Reply close();
};

class ScriptedServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // Listens on 127.0.0.1 on a free port. Without a handler every request gets 200 with an empty
  // body.
  explicit ScriptedServer(Handler handler = {});
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "/") const;

  void set_handler(Handler handler);
  // Every request gets a copy of `reply`.
  void respond(Reply reply);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  std::size_t connections_accepted() const;
  // Connections the client closed or reset (seen while reading, writing or hanging).
  std::size_t connections_closed_by_peer() const;
  // How often a write found the socket's send buffer full and had to wait.
  std::size_t write_stalls() const;
  // Connections whose write is waiting for room in the send buffer right now.
  std::size_t writes_waiting() const;
  // Body bytes written so far, over all connections.
  std::size_t body_bytes_sent() const;

  // Blocks until `condition` holds or `timeout` passes. The condition is checked after each
  // server event and every 20 ms, so it may also watch state outside the server.
  bool wait_until(const std::function<bool()>& condition,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

  // Closes the listener and every connection and joins the thread. Idempotent.
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace movra_test
