#pragma once
// Private to the HTTP client: what a transfer hands its reader (the head, then body chunks), and
// the reader's side shared by both transports.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/defer.hpp>

#include "movra_hub_core/http/client.hpp"

namespace movra_hub_core::http::detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Unread body bytes above which the transfer pauses until the reader catches up.
inline constexpr std::size_t kMaxBuffered = std::size_t{1} << 20;

struct Head {
  std::uint16_t status = 0;
  Headers headers;
};
using HeadResult = Result<Head>;
using ChunkResult = Result<std::optional<std::string>>;

// A completion handler of an awaiting coroutine and the executor it resumes on. Completions are
// always queued, never run inside curl or the strand; deferred, so the thread that finishes the
// strand's work goes on with the reader instead of waking another. The handler sits in an optional
// and is moved only by construction: Boost 1.81's any_completion_handler move assignment recurses
// without end.
template <class T>
class Waiter {
 public:
  using Handler = asio::any_completion_handler<void(T)>;

  Waiter() = default;
  Waiter(asio::any_io_executor executor, Handler handler)
      : executor_(std::move(executor)), handler_(std::in_place, std::move(handler)) {}
  Waiter(Waiter&& other) noexcept : executor_(std::move(other.executor_)) { take(other); }
  Waiter& operator=(Waiter&& other) noexcept {
    if (this != &other) {
      executor_ = std::move(other.executor_);
      handler_.reset();
      take(other);
    }
    return *this;
  }

  explicit operator bool() const { return handler_.has_value(); }

  void complete(T value) {
    if (!handler_) return;
    Handler h(std::move(*handler_));
    handler_.reset();
    asio::defer(executor_,
                [h = std::move(h), v = std::move(value)]() mutable { std::move(h)(std::move(v)); });
  }

 private:
  void take(Waiter& other) {
    if (other.handler_) {
      handler_.emplace(std::move(*other.handler_));
      other.handler_.reset();
    }
  }

  asio::any_io_executor executor_;
  std::optional<Handler> handler_;
};

// The reader's side of a cancel, shared by both transports' transfers: marks `t` cancelled,
// drops what it buffered and fails the waiting reader. Returns whether the exchange still runs
// (the caller then stops it on its loop); false also when `t` was cancelled already.
template <class T>
bool cancel_reader(T& t) {
  Waiter<HeadResult> head;
  Waiter<ChunkResult> chunk;
  bool running;
  {
    std::lock_guard lock(t.mu);
    if (t.cancelled) return false;
    t.cancelled = true;
    running = !t.finished;
    head = std::move(t.head_waiter);
    chunk = std::move(t.chunk_waiter);
    std::string().swap(t.buffer);
  }
  if (head) head.complete(fail("request cancelled"));
  if (chunk) chunk.complete(fail("request cancelled"));
  return running;
}

// The reader's side of a take, shared by both transports' transfers, under `lock` on `t.mu`:
// what `t` buffered, else its end or its error, else nothing yet. When the bytes taken free an
// exchange held back for room (`held_back`), `wake` runs once, with the lock released.
template <class T, class Wake>
std::optional<ChunkResult> take_buffered(T& t, std::unique_lock<std::mutex>& lock, bool held_back,
                                         bool& wake_queued, Wake&& wake) {
  if (!t.buffer.empty()) {
    std::string out = std::move(t.buffer);
    t.buffer.clear();
    const bool wake_it = held_back && !wake_queued;
    if (wake_it) wake_queued = true;
    lock.unlock();
    if (wake_it) wake();
    return ChunkResult(std::in_place, std::move(out));
  }
  if (t.cancelled) return fail("request cancelled");
  if (t.finished) {
    if (t.error) return fail(*t.error);
    return ChunkResult(std::nullopt);
  }
  return std::nullopt;
}

}  // namespace movra_hub_core::http::detail
