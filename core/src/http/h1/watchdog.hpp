#pragma once
// Private to the HTTP client: the time-outs of one request on the own HTTP/1.1 client.
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/reader.hpp"

namespace movra_hub_core::http::detail {

// The total, connect and idle limits of one request, all hops together, on one wait that is moved
// only when a nearer limit appears. The loop only.
class Watchdog {
 public:
  Watchdog(asio::any_io_executor executor, const Request& request);

  void start();
  void connecting();
  void connected() { connecting_ = false; }
  // Bytes came or went: the idle limit counts from now.
  void active() { last_activity_ = Clock::now(); }

  // Why a limit passed, once one has; the request then stops.
  const std::optional<std::string>& expired() const { return expired_; }

  // Waits for the nearest limit, when it is nearer than the wait already set; `on_due` runs
  // when it comes.
  template <class Handler>
  void watch(Handler on_due) {
    const auto due = next_due();
    if (due == Clock::time_point::max() || due >= watch_due_) return;
    watch_due_ = due;
    if (!timer_) timer_.emplace(executor_);
    timer_->expires_at(due);
    timer_->async_wait([this, on_due = std::move(on_due)](boost::system::error_code ec) mutable {
      if (ec) return;
      watch_due_ = Clock::time_point::max();
      on_due();
    });
  }

  // At the wait's end: whether a limit has passed (expired() then says which). Time spent
  // `held_back` by our own reader is not idle time on the server's account.
  bool check(bool held_back);

  void cancel() {
    if (timer_) timer_->cancel();
  }

 private:
  Clock::time_point next_due() const;

  asio::any_io_executor executor_;
  std::optional<std::chrono::milliseconds> total_;
  std::optional<std::chrono::milliseconds> connect_;
  std::optional<std::chrono::milliseconds> idle_;
  std::optional<asio::steady_timer> timer_;
  Clock::time_point watch_due_ = Clock::time_point::max();
  Clock::time_point started_;
  Clock::time_point connect_started_;
  Clock::time_point last_activity_;
  bool connecting_ = false;
  std::optional<std::string> expired_;
};

}  // namespace movra_hub_core::http::detail
