#include "kel_utils/stop_signal.hpp"

#include <list>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kel_utils {

namespace asio = boost::asio;

// Every call on a sleeper's timer (arming, waiting, cancelling) happens under `mu`, so a stop
// requested from another thread never touches a timer while its sleeper does.
struct StopSignal::State {
  std::mutex mu;
  bool stopped = false;
  std::list<std::shared_ptr<asio::steady_timer>> sleepers;
};

StopSignal::StopSignal() : state_(std::make_shared<State>()) {}

void StopSignal::request_stop() const {
  std::lock_guard lock(state_->mu);
  state_->stopped = true;
  for (const auto& timer : state_->sleepers) timer->cancel();
}

bool StopSignal::stop_requested() const {
  std::lock_guard lock(state_->mu);
  return state_->stopped;
}

asio::awaitable<bool> StopSignal::sleep_until(Clock::time_point deadline) const {
  const auto state = state_;
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  std::list<std::shared_ptr<asio::steady_timer>>::iterator entry;
  {
    std::lock_guard lock(state->mu);
    if (state->stopped) co_return false;
    timer->expires_at(deadline);
    entry = state->sleepers.insert(state->sleepers.end(), timer);
  }
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [&](auto handler) {
        std::lock_guard lock(state->mu);
        timer->async_wait(std::move(handler));
        if (state->stopped) timer->cancel();  // requested between registering and arming
      },
      token);
  bool stopped = false;
  {
    std::lock_guard lock(state->mu);
    state->sleepers.erase(entry);
    stopped = state->stopped;
  }
  if (ec == asio::error::operation_aborted && !stopped) {
    // Cancelled by the awaiting coroutine's own cancellation, not by a stop.
    throw boost::system::system_error(ec);
  }
  co_return !stopped;
}

asio::awaitable<bool> StopSignal::sleep_for(Clock::duration duration) const {
  co_return co_await sleep_until(Clock::now() + duration);
}

asio::awaitable<void> StopSignal::wait() const { co_await sleep_until(Clock::time_point::max()); }

}  // namespace kel_utils
