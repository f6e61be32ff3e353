#pragma once
// Private to the HTTP client: the connections of the own HTTP/1.1 client, and the pool that keeps
// them alive between requests, per loop and origin.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/reader.hpp"

namespace movra_hub_core::http::detail {

struct LoopClients;

// The TLS settings all HTTP/1.1 connections of a client share: peer verification against the
// system trust store (OpenSSL's default paths), TLS 1.2 or later. Made on first use.
class TlsContext {
 public:
  TlsContext();
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  // nullptr when OpenSSL could not set it up; `error` says why.
  boost::asio::ssl::context* get(std::string& error);

 private:
  std::once_flag made_;
  std::unique_ptr<boost::asio::ssl::context> ctx_;
  std::string error_;
};

struct Connection {
  explicit Connection(const asio::any_io_executor& ex) : socket(ex) {}
  asio::ip::tcp::socket socket;
  std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket&>> tls;  // over `socket`, for https
  boost::beast::flat_buffer buffer;
  std::string origin;
  Clock::time_point idle_since;
  std::uint64_t id = 0;   // which give to the pool this is, while idle
  bool watched = false;   // a read wait is on it, while idle
  bool answered = false;  // an exchange ended well on it

  ~Connection() {
    // OpenSSL spoils the session of a TLS connection freed without a goodbye; one that carried
    // answers well keeps it for the next connection (we close without waiting for the peer's).
    if (tls && answered) SSL_set_shutdown(tls->native_handle(), SSL_SENT_SHUTDOWN);
  }

  void close() {
    boost::system::error_code ec;
    socket.close(ec);
  }
};

// Idle kept-alive connections of one loop, by origin. The loop only. Every connection is
// checked when taken: one that received bytes nobody asked for, or its peer's close, is dropped,
// so such bytes are never read as the next request's answer. One that stays idle past a few
// milliseconds is also watched (a read wait on it) and dropped as soon as anything arrives; under
// load connections are taken again sooner than that, and cost no wait.
class H1Pool {
 public:
  H1Pool(asio::any_io_executor strand, std::shared_ptr<TlsContext> tls);
  ~H1Pool();
  H1Pool(const H1Pool&) = delete;
  H1Pool& operator=(const H1Pool&) = delete;

  const asio::any_io_executor& strand() const { return strand_; }
  TlsContext& tls() { return *tls_; }
  std::unique_ptr<Connection> take(const std::string& origin);
  // `owner`: what holds this pool, so the idle watch's wake-up knows whether it lives.
  void give(std::unique_ptr<Connection> c, const std::shared_ptr<LoopClients>& owner);
  // Drops `which` when it is still idle here as the `id`-th connection given.
  void drop_idle(const Connection* which, std::uint64_t id);
  // Starts watching the connections idle long enough; runs again while others are not yet.
  void watch_idle();
  // Keeps the TLS session of `c` for the next connection to its origin.
  void remember_session(Connection& c);
  // The TLS session last made with an origin, to resume on the next connection (SSL_SESSION*).
  void* session(const std::string& origin) const;
  void keep_session(const std::string& origin, void* session);

 private:
  asio::any_io_executor strand_;
  std::shared_ptr<TlsContext> tls_;
  std::unordered_map<std::string, std::vector<std::unique_ptr<Connection>>> idle_;
  std::unordered_map<std::string, void*> sessions_;
  std::uint64_t given_ = 0;
  void arm_watch(Clock::time_point at);

  std::weak_ptr<LoopClients> owner_;
  std::optional<asio::steady_timer> watch_timer_;
  bool watch_due_ = false;  // watch_timer_ is set
};

}  // namespace movra_hub_core::http::detail
