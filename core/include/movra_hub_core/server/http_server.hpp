#pragma once
// The HTTP/1.1 listener under both of the service's servers (the proxy gateway and the management
// API): accepts connections, reads requests, hands each whole request to a handler coroutine and
// writes its answer, whole or streamed. It owns the framing of both directions:
// - requests: any method (extension methods included), the request target as sent, chunked or
//   sized bodies up to a limit, "Expect: 100-continue" answered here, keep-alive and pipelining;
// - answers: the handler's headers are sent as given, except the framing and connection headers
//   (Content-Length, Transfer-Encoding, Connection, Keep-Alive), which the listener writes for
//   the body it actually sends, and a Date header it adds. A HEAD answer keeps the handler's
//   Content-Length and sends no body; a 1xx, 204 or 304 answer has no body and no framing.
//
// A request whose body is over the limit is still handed over, with an empty body and
// `body_over_limit` set; the connection closes after that answer, since the rest of the body was
// never read.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "movra_hub_core/http/types.hpp"
#include "movra_hub_core/result.hpp"

namespace movra_hub_core::server {

struct IncomingRequest {
  std::string method;            // as sent, e.g. "GET", "PROPFIND"
  std::string target;            // the request target as sent (path and query)
  unsigned version = 11;         // 10 for HTTP/1.0, 11 for HTTP/1.1
  http::Headers headers;         // in wire order, names as sent
  std::string body;              // payload bytes, chunked framing removed
  bool body_over_limit = false;  // the body was longer than the limit and is left empty
  std::string peer;              // "address:port" of the client
};

// A streamed answer body, pulled by the listener one piece at a time. Destroying the source
// tells its producer that nobody reads any more (the client left or the listener stopped).
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The next piece (may be empty), or nullopt at the end of the body.
  virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
  // After the end: whether the body was cut short. The connection is then closed without the
  // body's last chunk, so the client cannot take what it got for the whole answer.
  virtual bool cut_short() const { return false; }
};

struct OutgoingResponse {
  std::uint16_t status = 200;
  http::Headers headers;
  std::string body;                    // the whole body, unless `stream` is set
  std::unique_ptr<BodySource> stream;  // sent chunked (HTTP/1.0: until the connection closes)
};

using Handler = std::function<boost::asio::awaitable<OutgoingResponse>(IncomingRequest)>;

struct ServerOptions {
  std::size_t body_limit = 10 * 1024 * 1024;
  std::size_t header_limit = 64 * 1024;
  // How long a connection may wait for the next request head, or stall while its head or body
  // arrives.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(90)};
  // How long writing one piece of an answer may stall before the client counts as gone.
  std::chrono::milliseconds write_timeout{std::chrono::minutes(10)};
};

class HttpServer {
 public:
  // Binds `address` ("host:port", an IPv6 literal in brackets; port 0 picks a free port) and
  // starts accepting on `executor`. Errors carry the system's text.
  static Result<std::shared_ptr<HttpServer>> start(boost::asio::any_io_executor executor,
                                                   const std::string& address, Handler handler,
                                                   ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The bound address, "127.0.0.1:8309".
  std::string local_address() const;
  std::uint16_t local_port() const;

  // Stops accepting and closes idle connections at once; requests in progress finish, their
  // connections closing after the answer, until `grace` has passed, when the rest are closed.
  // Completes when every connection is gone. Idempotent.
  boost::asio::awaitable<void> shutdown(std::chrono::milliseconds grace);

  // Connections open now (for tests and status).
  std::size_t open_connections() const;

  struct State;

 private:
  explicit HttpServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace movra_hub_core::server
