#pragma once
// Counts detached tasks that must be let finish before a service stops (the fee task of a stream,
// a billing task being stored): each holds a token while it runs, and the stop waits, within a
// bound, until no token is left.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace kel_utils {

class TaskCounter {
 public:
  // Held by a running task; the count drops when the last copy of it goes.
  class Token {
   public:
    Token() = default;

   private:
    friend class TaskCounter;
    explicit Token(std::shared_ptr<void> hold) : hold_(std::move(hold)) {}
    std::shared_ptr<void> hold_;
  };

  TaskCounter() : running_(std::make_shared<std::atomic<std::size_t>>(0)) {}

  Token enter();
  std::size_t running() const { return running_->load(std::memory_order_acquire); }

  // Completes when no task runs any more (true), or when `bound` has passed (false).
  boost::asio::awaitable<bool> wait_idle(std::chrono::milliseconds bound) const;

 private:
  std::shared_ptr<std::atomic<std::size_t>> running_;
};

}  // namespace kel_utils
