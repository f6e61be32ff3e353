#pragma once
// A hostile upstream for tests: a loopback server, plain or TLS, that runs the test's script on
// every connection it accepts, one thread each. The script reads requests and writes whatever
// bytes it likes, then closes, resets or simply returns; so a test can end a body without its
// last chunk, send bytes nobody asked for, or read a POST whole and hang up.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "movra_test/connection_threads.hpp"
#include "movra_test/tls_server.hpp"

namespace movra_test {

struct RawRequest {
  std::string method;
  std::string target;
  std::string head;  // through its blank line
  std::string body;  // by Content-Length
  std::size_t connection = 0;
};

// One accepted connection, as its script sees it.
class RawPeer {
 public:
  // The next request's head; nullopt when the client closed (or sent no head) first.
  std::optional<RawRequest> read_head();
  // The next request, head and body; nullopt when the client closed before all of it arrived.
  // A request read whole is counted by the server.
  std::optional<RawRequest> read_request();
  // Writes all of `bytes`; false when the client is gone.
  bool write(std::string_view bytes);
  void sleep(std::chrono::milliseconds d) const;
  // Closes without a TLS goodbye (a plain close for http): the stream is truncated.
  void drop();
  // Closes with a TCP reset.
  void reset();
  // Ends the server's side of the stream (a TLS goodbye and a FIN) and keeps reading.
  void close_sending();
  // Whether the client sent something (or closed) within `wait`; nothing is read.
  bool readable_within(std::chrono::milliseconds wait) const;
  // Whether the client has closed its side (waits up to `wait` for it).
  bool client_closed(std::chrono::milliseconds wait);
  std::size_t connection() const { return connection_; }

 private:
  friend class RawUpstream;
  RawPeer(class RawUpstream& server, int fd, void* ssl, std::size_t connection);
  int read_some(char* into, std::size_t size);
  RawUpstream& server_;
  int fd_;
  void* ssl_;  // SSL*, for https
  std::size_t connection_;
  std::string pending_;
  bool closed_ = false;
};

class RawUpstream {
 public:
  using Script = std::function<void(RawPeer&)>;
  // When the script returns the connection is closed (with a TLS goodbye unless the script
  // dropped or reset it). `tls`: serve https with that certificate.
  explicit RawUpstream(Script script, std::optional<TestCa::Leaf> tls = std::nullopt);
  ~RawUpstream();
  RawUpstream(const RawUpstream&) = delete;
  RawUpstream& operator=(const RawUpstream&) = delete;

  std::uint16_t port() const { return threads_.port(); }
  // "http://127.0.0.1:<port><path>" (https with TLS).
  std::string url(std::string_view path = "/") const;
  std::size_t connections() const { return threads_.accepted(); }
  // Requests read whole, in order.
  std::vector<RawRequest> requests() const;

 private:
  friend class RawPeer;
  bool serve(int fd, std::size_t connection);

  Script script_;
  std::shared_ptr<void> ctx_;  // SSL_CTX*, freed after the connection threads end
  mutable std::mutex mu_;
  std::vector<RawRequest> requests_;
  ConnectionThreads threads_{"raw upstream", 256};  // last: it goes first
};

}  // namespace movra_test
