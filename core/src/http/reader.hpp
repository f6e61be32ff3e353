#pragma once
// Private to the HTTP client: what a transfer hands its reader (the head, then body chunks), and
// the reader's side shared by both transports.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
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

// One request as its reader sees it, the same for both transports: the exchange hands on the
// head, then body bytes, then the end or an error; the reader takes them from any thread. What the
// reader does not take at once waits here; once about kMaxBuffered bytes wait, the exchange is
// held back until the reader takes them. Each transport derives from it and supplies the ways to
// reach its exchange on its loop: start it, let it go on, stop it.
class Reader : public std::enable_shared_from_this<Reader> {
 public:
  Reader() = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  virtual ~Reader() = default;

  // ---- the reader's side, any thread

  // Registers the reader of the head, then starts the exchange.
  void begin(Waiter<HeadResult> waiter, asio::cancellation_slot slot);
  // What is buffered, else the end or the error, else nothing yet.
  std::optional<ChunkResult> try_take();
  // Completes `waiter` with the next body bytes, the end or the error.
  void wait_chunk(Waiter<ChunkResult> waiter, asio::cancellation_slot slot);
  // Drops what is buffered, fails a waiting read, and stops the exchange if it still runs.
  void cancel();
  // Most body bytes held unread at once so far.
  std::size_t peak_buffered() const;

  // ---- the exchange's side, on its loop

  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  bool finished() const;
  // The exchange waits for the reader to take bytes.
  bool held_back() const;
  void hand_head(Head head);
  // Body bytes, to a waiting read at once or into the buffer.
  void deliver(std::string& bytes);
  // The same for an exchange that can keep its bytes (curl): false, and nothing taken, when the
  // buffer is full; the exchange is then held back.
  bool offer(std::string_view bytes);
  // Holds the exchange back when the buffer is full; false when it is not (or was cancelled).
  bool hold_back_if_full();
  // The exchange goes on after being held back.
  void release();
  // A wake-up sent by a take reached the loop; the next take that frees room sends another.
  void wake_arrived();
  // The end: a waiting head reader fails ("no answer" without `error`), a waiting body reader
  // gets the end once the buffer is taken.
  void finish(std::optional<std::string> error);
  // Ends without waking anyone: the loop that would run the wake-ups is going.
  void abandon(std::string error);

 protected:
  // Any thread, each with no lock held.
  virtual void start() = 0;  // after begin registered the head's reader
  virtual void wake() = 0;   // a take freed room while the exchange was held back
  virtual void stop() = 0;   // cancelled while the exchange runs

 private:
  std::optional<ChunkResult> take_locked(std::unique_lock<std::mutex>& lock);
  void watch_cancellation(asio::cancellation_slot& slot);

  mutable std::mutex mu_;
  std::string buffer_;
  std::size_t peak_ = 0;
  bool held_back_ = false;
  bool wake_queued_ = false;  // a wake-up is on its way to the loop
  // Set under mu_ with the rest; read without it by the exchange's checks.
  std::atomic<bool> cancelled_ = false;
  bool finished_ = false;
  std::optional<std::string> error_;
  Waiter<HeadResult> head_waiter_;
  Waiter<ChunkResult> chunk_waiter_;
};

}  // namespace movra_hub_core::http::detail
