#include "kel_utils/task_counter.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kel_utils {

TaskCounter::Token TaskCounter::enter() {
  running_->fetch_add(1, std::memory_order_acq_rel);
  // The token owns a share of the counter, so it may outlive the TaskCounter itself.
  auto counter = running_;
  return Token(std::shared_ptr<void>(
      nullptr, [counter](void*) { counter->fetch_sub(1, std::memory_order_acq_rel); }));
}

boost::asio::awaitable<bool> TaskCounter::wait_idle(std::chrono::milliseconds bound) const {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // Stops are rare and short: looking every few milliseconds costs nothing worth a wake-up list.
  while (running() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  co_return true;
}

}  // namespace kel_utils
