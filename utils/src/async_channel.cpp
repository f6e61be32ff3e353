/*
 * Passes texts from a sending coroutine to a receiving one through a deque, with one mutex
 * guarding the queue, its byte count, the closing flags and the two waiter slots. send() and
 * receive() test that state under the mutex and, when they cannot go on, release it and park
 * through wait(); offer() fills the same queue without parking. A push wakes the receiver, a pop
 * wakes the sender, and closing one side wakes the other. A woken coroutine tests the state again
 * from the top of its loop.
 */
#include "kel_utils/async_channel.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>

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

// Each side parks at most one waiter (one sender, one receiver); a waiter is woken by posting its
// handler and then checks again, as with a condition variable.
struct AsyncChannel::State : std::enable_shared_from_this<State> {
  struct Waiter {
    boost::asio::any_io_executor executor;
    Handler handler;
  };
  enum Side { kSender, kReceiver };

  // A capacity of 0 becomes 1: with 0, has_room() would never hold and a send could only end by
  // closing or cancellation.
  State(std::size_t cap, std::size_t bytes) : capacity(cap == 0 ? 1 : cap), max_bytes(bytes) {}

  std::mutex mu;
  std::deque<std::string> queue;
  std::size_t queued_bytes = 0;
  std::size_t capacity;
  std::size_t max_bytes;
  bool sending_closed = false;
  bool receiving_closed = false;
  bool was_cut = false;
  // Optional and never assigned: Boost 1.81's any_completion_handler move assignment recurses
  // without end, so waiters are only move-constructed in and out.
  std::optional<Waiter> waiting[2];

  // Caller holds `mu` and has seen the slot filled. The reset is needed because a moved-from
  // optional still counts as filled, so wake() would post its emptied handler.
  Waiter take(Side side) {
    Waiter w(std::move(*waiting[side]));
    waiting[side].reset();
    return w;
  }

  // Must agree with the tests in send() and receive(), or a waiter could park although its side
  // can already go on.
  bool ready(Side side) const {
    if (side == kSender) return receiving_closed || has_room();
    return sending_closed || !queue.empty();
  }

  // A text sent to an empty queue always fits: one text is bounded by its producer.
  bool has_room() const {
    // Bytes are compared before the new text is added: with `max_bytes` 10 and 9 queued, a 50-byte
    // text still goes in, and the next send waits.
    return queue.size() < capacity && (queue.empty() || queued_bytes < max_bytes);
  }

  static void resume(Waiter w, boost::system::error_code ec = {}) {
    // Posted rather than called, because wakers hold `mu` and the resumed coroutine locks it
    // again.
    boost::asio::post(w.executor, [h = std::move(w.handler), ec]() mutable { std::move(h)(ec); });
  }

  // Caller holds `mu`.
  void wake(Side side) {
    if (waiting[side]) resume(take(side));
  }

  struct Cancel {
    std::weak_ptr<State> state;
    Side side;
    void operator()(boost::asio::cancellation_type type) {
      if (type == boost::asio::cancellation_type::none) return;
      auto s = state.lock();
      if (!s) return;
      std::unique_lock lock(s->mu);
      // A wake-up came first and took the handler, which may complete only once.
      if (!s->waiting[side]) return;
      Waiter w = s->take(side);
      lock.unlock();
      resume(std::move(w), boost::asio::error::operation_aborted);
    }
  };

  boost::asio::awaitable<void> wait(Side side) {
    auto initiation = [self = shared_from_this(), side](auto handler) {
      // Slot and executor are read before the handler is moved from; the braces below evaluate
      // left to right.
      auto slot = boost::asio::get_associated_cancellation_slot(handler);
      Waiter w{boost::asio::get_associated_executor(handler), Handler(std::move(handler))};
      std::unique_lock lock(self->mu);
      if (self->ready(side)) {  // changed since the caller looked
        lock.unlock();
        resume(std::move(w));
        return;
      }
      self->waiting[side].emplace(std::move(w));
      if (slot.is_connected()) slot.template emplace<Cancel>(self->weak_from_this(), side);
    };
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                         void(boost::system::error_code)>(
        initiation, boost::asio::use_awaitable);
  }
};

AsyncChannel::AsyncChannel(std::size_t capacity, std::size_t max_bytes)
    : state_(std::make_shared<State>(capacity, max_bytes)) {}

AsyncChannel::~AsyncChannel() {
  close_sending();
  close_receiving();
}

boost::asio::awaitable<bool> AsyncChannel::send(std::string text) {
  // This copy keeps the state alive while the coroutine is suspended, even if the channel is
  // destroyed meanwhile.
  auto s = state_;
  for (;;) {
    {
      std::lock_guard lock(s->mu);
      if (s->receiving_closed) co_return false;
      if (s->has_room()) {
        s->queued_bytes += text.size();
        s->queue.push_back(std::move(text));
        s->wake(State::kReceiver);
        co_return true;
      }
    }
    co_await s->wait(State::kSender);
  }
}

boost::asio::awaitable<std::optional<std::string>> AsyncChannel::receive() {
  auto s = state_;
  for (;;) {
    {
      std::lock_guard lock(s->mu);
      // The queue is looked at before the closing flag, so texts queued before close_sending() are
      // still delivered.
      if (!s->queue.empty()) {
        std::string text = std::move(s->queue.front());
        s->queue.pop_front();
        s->queued_bytes -= text.size();
        s->wake(State::kSender);
        co_return text;
      }
      if (s->sending_closed) co_return std::nullopt;
    }
    co_await s->wait(State::kReceiver);
  }
}

// With `max_bytes` 100 and 80 queued, 20 bytes fit and 21 cut the channel. The min() stops the
// subtraction wrapping when a lone oversized text, say 150 bytes, is queued: the room left is then
// 0.
AsyncChannel::Offer AsyncChannel::offer(std::string text, std::size_t max_bytes) {
  std::lock_guard lock(state_->mu);
  State& s = *state_;
  if (s.receiving_closed) return Offer::closed;
  // A text alone in the queue always fits: one event is bounded by its producer.
  if (!s.queue.empty() && text.size() > max_bytes - std::min(max_bytes, s.queued_bytes)) {
    s.was_cut = true;
    s.sending_closed = true;
    s.receiving_closed = true;
    s.queue.clear();
    s.queued_bytes = 0;
    s.wake(State::kReceiver);
    s.wake(State::kSender);
    return Offer::cut;
  }
  s.queued_bytes += text.size();
  s.queue.push_back(std::move(text));
  s.wake(State::kReceiver);
  return Offer::queued;
}

bool AsyncChannel::cut() const {
  std::lock_guard lock(state_->mu);
  return state_->was_cut;
}

void AsyncChannel::close_sending() {
  std::lock_guard lock(state_->mu);
  state_->sending_closed = true;
  state_->wake(State::kReceiver);
}

void AsyncChannel::close_receiving() {
  std::lock_guard lock(state_->mu);
  state_->receiving_closed = true;
  state_->queue.clear();
  state_->queued_bytes = 0;
  state_->wake(State::kSender);
}

bool AsyncChannel::receiving_closed() const {
  std::lock_guard lock(state_->mu);
  return state_->receiving_closed;
}

}  // namespace kel_utils
