#pragma once
// A one-way stop request for background loops: once requested it stays requested, and every
// coroutine sleeping on it wakes at once. Loops sleep between rounds through it instead of a
// plain timer, so a service can end them without waiting out their periods.
#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace kel_utils {

class StopSignal {
 public:
  using Clock = std::chrono::steady_clock;

  StopSignal();

  // Copies share one signal. Safe from any thread; idempotent.
  void request_stop() const;
  bool stop_requested() const;

  // Waits until `deadline` on the awaiting coroutine's executor. False when a stop was requested
  // before or during the wait (the wait then ends at once), true when the deadline passed.
  // Honours Asio cancellation of the awaiting coroutine (it then sees operation_aborted).
  boost::asio::awaitable<bool> sleep_until(Clock::time_point deadline) const;
  boost::asio::awaitable<bool> sleep_for(Clock::duration duration) const;

  // Completes once a stop is requested.
  boost::asio::awaitable<void> wait() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kel_utils
