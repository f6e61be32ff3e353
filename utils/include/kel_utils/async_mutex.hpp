#pragma once
// A mutex for coroutines: waiters are served strictly in arrival order.
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace kel_utils {

class AsyncMutex {
  struct State;

 public:
  // Owns the lock until destroyed, moved from or unlock()ed.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { unlock(); }

    void unlock();
    bool owns_lock() const noexcept { return state_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Completes once the lock is ours; never resumes the caller inline from another unlock.
  // Safe from any thread. A waiting lock() honours Asio cancellation (the coroutine's
  // cancellation slot, as with `||` or a bound cancellation signal): the waiter leaves the queue
  // and the coroutine sees `operation_aborted`, like any cancelled Asio operation, so the
  // waiters behind it are not held up. A lock handed over to a waiter whose coroutine is then
  // destroyed before resuming is released again.
  boost::asio::awaitable<Guard> lock();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kel_utils
