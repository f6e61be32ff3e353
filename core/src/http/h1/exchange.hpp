#pragma once
// Private to the HTTP client: one request on the own HTTP/1.1 client (plain or TLS), written and
// read by Beast on its loop, with a keep-alive pool per loop and origin. Requests a proxy setting
// applies to, and URLs this client does not take, go through curl.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/reader.hpp"
#include "http/url.hpp"

namespace movra_hub_core::http::detail {

struct ClientCore;
struct Connection;

// One request on the own HTTP/1.1 client: what its reader sees and what its exchange runs on.
struct H1Transfer : std::enable_shared_from_this<H1Transfer> {
  H1Transfer(std::shared_ptr<ClientCore> core, Request request, Target target);
  ~H1Transfer();

  // Any thread.
  void begin(Waiter<HeadResult> waiter, asio::cancellation_slot slot);
  std::optional<ChunkResult> try_take();
  void wait_chunk(Waiter<ChunkResult> waiter, asio::cancellation_slot slot);
  void cancel();
  std::size_t peak_buffered() const;

  // Fixed once made.
  const std::shared_ptr<ClientCore> core;  // its loop, its pool; kept while the exchange runs
  Request request;                         // the current hop
  Target target;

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
  friend struct H1Exchange;
};

// Starts `t`'s exchange on its core's loop.
void start_h1(const std::shared_ptr<H1Transfer>& t);

}  // namespace movra_hub_core::http::detail
