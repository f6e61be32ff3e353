#pragma once
// Private to the HTTP client: the direct transport. An HTTP/1.1 exchange (plain or TLS) written
// and read by Beast on the client core's own loop, with a keep-alive pool per core and origin.
// Requests a proxy setting applies to, and URLs this transport does not take, go through curl.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "client_core.hpp"

namespace boost::asio::ssl {
class context;
}

namespace movra_hub_core::http::detail {

// A URL this transport can carry, split.
struct DirectTarget {
  bool tls = false;
  std::string host;         // lower case; an IPv6 literal without its brackets
  std::string port;         // always given
  std::string host_header;  // host, with the port when it is not the scheme's default
  std::string path;         // origin form: path and query, never empty
  std::string origin;       // "scheme://host:port", the pool's key
};

// nullopt: the URL has something this transport leaves to curl (user info, odd characters).
std::optional<DirectTarget> direct_target(const std::string& url);

// Whether `proxy` sends a request to `target` through a proxy. Errs towards yes: a no_proxy
// entry this cannot judge (an address range) leaves the decision to curl.
bool proxy_applies(const ProxyEnv& proxy, const DirectTarget& target);

// The TLS settings every direct connection of a client shares: peer verification against the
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

struct Connection;

// Idle kept-alive connections of one core, by origin. The core's loop only. Every connection is
// checked when taken: one that received bytes nobody asked for, or its peer's close, is dropped,
// so such bytes are never read as the next request's answer. One that stays idle past a few
// milliseconds is also watched (a read wait on it) and dropped as soon as anything arrives; under
// load connections are taken again sooner than that, and cost no wait.
class DirectPool {
 public:
  DirectPool(asio::any_io_executor strand, std::shared_ptr<TlsContext> tls);
  ~DirectPool();
  DirectPool(const DirectPool&) = delete;
  DirectPool& operator=(const DirectPool&) = delete;

  const asio::any_io_executor& strand() const { return strand_; }
  TlsContext& tls() { return *tls_; }
  std::unique_ptr<Connection> take(const std::string& origin);
  // `owner`: the core that holds this pool, so the idle watch's wake-up knows whether it lives.
  void give(std::unique_ptr<Connection> c, const std::shared_ptr<ClientCore>& owner);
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

  std::weak_ptr<ClientCore> owner_;
  std::optional<asio::steady_timer> watch_timer_;
  bool watch_due_ = false;  // watch_timer_ is set
};

// One request on the direct transport: what its reader sees and what its exchange runs on.
struct DirectTransfer : std::enable_shared_from_this<DirectTransfer> {
  DirectTransfer(std::shared_ptr<ClientCore> core, Request request, DirectTarget target);
  ~DirectTransfer();

  // Any thread.
  void begin(Waiter<HeadResult> waiter, asio::cancellation_slot slot);
  std::optional<ChunkResult> try_take();
  void wait_chunk(Waiter<ChunkResult> waiter, asio::cancellation_slot slot);
  void cancel();
  std::size_t peak_buffered() const;

  // Fixed once made.
  const std::shared_ptr<ClientCore> core;  // its loop, its pool; kept while the exchange runs
  Request request;                         // the current hop
  DirectTarget target;

  // Shared with the reader.
  mutable std::mutex mu;
  std::string buffer;
  std::size_t peak = 0;
  bool parked = false;       // the exchange waits for the reader to take bytes
  bool wake_queued = false;  // a wake-up is on its way to the loop
  bool cancelled = false;
  bool finished = false;
  std::optional<std::string> error;
  Waiter<HeadResult> head_waiter;
  Waiter<ChunkResult> chunk_waiter;

  // The loop only.
  Connection* conn = nullptr;              // the connection in use
  std::optional<asio::steady_timer> wake;  // a parked exchange waits on it
  std::optional<asio::steady_timer> watchdog;
  Clock::time_point started;
  Clock::time_point last_activity;
  bool connecting = false;
  std::optional<std::string> timed_out;  // why the watchdog closed the connection

 private:
  std::optional<ChunkResult> take_locked(std::unique_lock<std::mutex>& lock);
  void post_wake();
  friend struct DirectRun;
};

// Starts `t`'s exchange on its core's loop.
void start_direct(const std::shared_ptr<DirectTransfer>& t);

}  // namespace movra_hub_core::http::detail
