#include "kel_utils/async_mutex.hpp"

#include <cstdint>
#include <list>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kel_utils {

namespace {
using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
}

struct AsyncMutex::State : std::enable_shared_from_this<State> {
  // lock() is awaitable-only, so every waiter resumes on an any_io_executor.
  struct Waiter {
    std::uint64_t id;
    boost::asio::any_io_executor executor;
    Handler handler;
  };

  // Runs the handler of a waiter that was given the lock. If the handler is destroyed without
  // running (its executor shut down), nobody will ever own the lock: pass it on.
  struct Handoff {
    std::shared_ptr<State> state;
    Handler handler;

    Handoff(std::shared_ptr<State> s, Handler h) : state(std::move(s)), handler(std::move(h)) {}
    Handoff(Handoff&&) = default;
    Handoff& operator=(Handoff&&) = delete;
    ~Handoff() {
      if (state) state->unlock();
    }
    void operator()() {
      state.reset();
      std::move(handler)(boost::system::error_code());
    }
  };

  struct Cancel {
    std::weak_ptr<State> state;
    std::uint64_t id;
    void operator()(boost::asio::cancellation_type type) {
      if (type == boost::asio::cancellation_type::none) return;
      if (auto s = state.lock()) s->cancel(id);
    }
  };

  std::mutex mu;
  bool locked = false;
  std::uint64_t next_id = 0;
  // A list, not a deque: erasing a cancelled waiter must not move-assign the others (Boost
  // 1.81's any_completion_handler move assignment recurses without end).
  std::list<Waiter> waiters;

  template <class H>
  void enqueue(H&& handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
    std::unique_lock lock(mu);
    if (!locked) {  // released between the fast path and here
      locked = true;
      lock.unlock();
      give(Waiter{0, std::move(ex), Handler(std::forward<H>(handler))});
      return;
    }
    const std::uint64_t id = next_id++;
    waiters.push_back(Waiter{id, std::move(ex), Handler(std::forward<H>(handler))});
    if (slot.is_connected()) slot.template emplace<Cancel>(weak_from_this(), id);
  }

  // Always posted: an unlock never runs the next owner inside the caller's stack.
  void give(Waiter w) {
    boost::asio::post(w.executor, Handoff(shared_from_this(), std::move(w.handler)));
  }

  void unlock() {
    std::unique_lock lock(mu);
    if (waiters.empty()) {
      locked = false;
      return;
    }
    Waiter next = std::move(waiters.front());
    waiters.pop_front();
    lock.unlock();
    give(std::move(next));  // the lock stays taken: it now belongs to `next`
  }

  void cancel(std::uint64_t id) {
    std::unique_lock lock(mu);
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
      if (it->id != id) continue;
      Waiter w = std::move(*it);
      waiters.erase(it);
      lock.unlock();
      boost::asio::post(w.executor, [h = std::move(w.handler)]() mutable {
        std::move(h)(boost::asio::error::operation_aborted);
      });
      return;
    }
  }
};

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

AsyncMutex::~AsyncMutex() = default;

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  if (auto s = std::move(state_)) s->unlock();
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto state = state_;
  {
    std::lock_guard lock(state->mu);
    if (!state->locked) {
      state->locked = true;
      co_return Guard(std::move(state));
    }
  }
  // Named, not written inside the co_await: g++ 12 destroys a capturing lambda temporary of a
  // co_await expression twice.
  auto initiation = [s = state.get()](auto handler) { s->enqueue(std::move(handler)); };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                       void(boost::system::error_code)>(initiation,
                                                                        boost::asio::use_awaitable);
  co_return Guard(std::move(state));
}

}  // namespace kel_utils
