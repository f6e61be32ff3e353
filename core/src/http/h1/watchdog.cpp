/*
 * Finds the nearest of three optional limits and, at a wake-up, decides whether one has passed.
 * start() must run first, as the total and idle limits count from it. Activity moves the idle
 * limit without moving the timer, so a wake-up can come early; check() then returns false and the
 * caller has to call watch() again.
 */
#include "http/h1/watchdog.hpp"

#include <algorithm>

#include "http/request.hpp"

namespace movra_hub_core::http::detail {

Watchdog::Watchdog(asio::any_io_executor executor, const Request& request)
    : executor_(std::move(executor)),
      total_(request.total_timeout),
      connect_(request.connect_timeout),
      idle_(request.idle_timeout) {}

void Watchdog::start() { started_ = last_activity_ = Clock::now(); }

void Watchdog::connecting() {
  connecting_ = true;
  connect_started_ = Clock::now();
}

Clock::time_point Watchdog::next_due() const {
  auto due = Clock::time_point::max();
  if (total_) due = std::min(due, started_ + *total_);
  if (connecting_ && connect_) due = std::min(due, connect_started_ + *connect_);
  if (idle_) due = std::min(due, last_activity_ + *idle_);
  return due;
}

// When several limits have passed, total is reported before connect, and connect before idle.
bool Watchdog::check(bool held_back) {
  const auto now = Clock::now();
  if (total_ && now >= started_ + *total_) {
    expired_ = "request timed out after " + ms_text(*total_);
  } else if (connecting_ && connect_ && now >= connect_started_ + *connect_) {
    expired_ = "connect timed out after " + ms_text(*connect_);
  } else if (idle_ && !held_back && now - last_activity_ >= *idle_) {
    expired_ = "timed out waiting for data: nothing received for " + ms_text(*idle_);
  } else {
    // Restarts the idle count: with a 30 s limit, a wake-up while held back puts the next idle
    // deadline 30 s from now.
    if (held_back) last_activity_ = now;  // waiting for our own reader, not for the server
    return false;
  }
  return true;
}

}  // namespace movra_hub_core::http::detail
