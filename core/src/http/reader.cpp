/*
 * Passes a response from the exchange on its loop to a reader on any thread, under one mutex.
 * Bytes go straight to a waiting read or else into the buffer; a full buffer holds the exchange
 * back until a take wakes it. Waiters are moved out under the lock, so each is completed once, and
 * the start, wake and stop hooks run after it is released.
 */
#include "http/reader.hpp"

#include <algorithm>

namespace movra_hub_core::http::detail {

namespace {

// Ends the wait of a reader when its coroutine is cancelled: the request goes with it.
struct CancelOnSignal {
  // Weak, so a handler left in the slot does not keep the request alive.
  std::weak_ptr<Reader> reader;
  void operator()(asio::cancellation_type type) {
    if (type == asio::cancellation_type::none) return;
    if (auto r = reader.lock()) r->cancel();
  }
};

}  // namespace

void Reader::watch_cancellation(asio::cancellation_slot& slot) {
  if (slot.is_connected()) slot.emplace<CancelOnSignal>(weak_from_this());
}

// The waiter is stored before start, so a head that arrives at once finds it.
void Reader::begin(Waiter<HeadResult> waiter, asio::cancellation_slot slot) {
  {
    std::lock_guard lock(mu_);
    head_waiter_ = std::move(waiter);
    watch_cancellation(slot);
  }
  start();
}

// Buffered bytes come before the end or error, so a failed transfer still yields what arrived. The
// lock is released only on the path that returns bytes.
std::optional<ChunkResult> Reader::take_locked(std::unique_lock<std::mutex>& lock) {
  if (!buffer_.empty()) {
    std::string out = std::move(buffer_);
    buffer_.clear();
    // One wake-up at a time: further takes send none until wake_arrived clears the flag.
    const bool wake_it = held_back_ && !wake_queued_;
    if (wake_it) wake_queued_ = true;
    lock.unlock();
    if (wake_it) wake();
    return ChunkResult(std::in_place, std::move(out));
  }
  if (cancelled()) return fail("request cancelled");
  if (finished_) {
    if (error_) return fail(*error_);
    return ChunkResult(std::nullopt);
  }
  return std::nullopt;
}

std::optional<ChunkResult> Reader::try_take() {
  std::unique_lock lock(mu_);
  return take_locked(lock);
}

void Reader::wait_chunk(Waiter<ChunkResult> waiter, asio::cancellation_slot slot) {
  std::unique_lock lock(mu_);
  if (auto ready = take_locked(lock)) {
    waiter.complete(std::move(*ready));
    return;
  }
  if (chunk_waiter_) {
    lock.unlock();
    waiter.complete(fail("another read of this response is already waiting"));
    return;
  }
  // A waiter is parked only while the buffer is empty, and deliver and offer serve it before
  // buffering, so bytes keep their order.
  chunk_waiter_ = std::move(waiter);
  watch_cancellation(slot);
}

void Reader::cancel() {
  Waiter<HeadResult> head;
  Waiter<ChunkResult> chunk;
  bool running;
  {
    std::lock_guard lock(mu_);
    if (cancelled()) return;
    cancelled_.store(true, std::memory_order_release);
    running = !finished_;
    head = std::move(head_waiter_);
    chunk = std::move(chunk_waiter_);
    // Swapping with a fresh string frees the memory, which clear() would keep.
    std::string().swap(buffer_);
  }
  if (head) head.complete(fail("request cancelled"));
  if (chunk) chunk.complete(fail("request cancelled"));
  if (running) stop();
}

std::size_t Reader::peak_buffered() const {
  std::lock_guard lock(mu_);
  return peak_;
}

bool Reader::finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

bool Reader::held_back() const {
  std::lock_guard lock(mu_);
  return held_back_;
}

void Reader::hand_head(Head head) {
  Waiter<HeadResult> waiter;
  {
    std::lock_guard lock(mu_);
    waiter = std::move(head_waiter_);
  }
  if (waiter) waiter.complete(std::move(head));
}

void Reader::deliver(std::string& bytes) {
  if (bytes.empty()) return;
  std::unique_lock lock(mu_);
  // Checked under the lock, so no bytes enter the buffer after cancel has emptied it.
  if (cancelled()) {
    bytes.clear();
    return;
  }
  if (chunk_waiter_) {
    auto waiter = std::move(chunk_waiter_);
    lock.unlock();
    waiter.complete(ChunkResult(std::in_place, std::move(bytes)));
    bytes.clear();
    return;
  }
  if (buffer_.empty()) {
    buffer_ = std::move(bytes);
  } else {
    buffer_ += bytes;
  }
  bytes.clear();
  peak_ = std::max(peak_, buffer_.size());
}

bool Reader::offer(std::string_view bytes) {
  std::unique_lock lock(mu_);
  // Reported as taken though dropped, so a cancelled exchange is not held back for a reader that
  // will not come.
  if (cancelled()) return true;
  if (chunk_waiter_) {  // the reader is waiting: hand the bytes over directly
    auto waiter = std::move(chunk_waiter_);
    lock.unlock();
    waiter.complete(ChunkResult(std::in_place, std::in_place, bytes.data(), bytes.size()));
    return true;
  }
  // The limit is tested before appending, so the buffer can pass it by one piece: with 1048575
  // bytes held, 16384 more are accepted and the peak becomes 1064959.
  if (buffer_.size() >= kMaxBuffered) {
    held_back_ = true;
    return false;
  }
  buffer_.append(bytes);
  peak_ = std::max(peak_, buffer_.size());
  return true;
}

bool Reader::hold_back_if_full() {
  std::lock_guard lock(mu_);
  if (buffer_.size() < kMaxBuffered || cancelled()) return false;
  held_back_ = true;
  return true;
}

void Reader::release() {
  std::lock_guard lock(mu_);
  held_back_ = false;
}

void Reader::wake_arrived() {
  std::lock_guard lock(mu_);
  wake_queued_ = false;
}

void Reader::finish(std::optional<std::string> error) {
  Waiter<HeadResult> head;
  Waiter<ChunkResult> chunk;
  {
    std::lock_guard lock(mu_);
    finished_ = true;
    error_ = error;
    head = std::move(head_waiter_);
    if (buffer_.empty()) chunk = std::move(chunk_waiter_);
  }
  if (head) head.complete(fail(error ? *error : std::string("the server sent no answer")));
  if (chunk) chunk.complete(error ? ChunkResult(fail(*error)) : ChunkResult(std::nullopt));
}

// Waiters stay where they are; only a later take sees the error.
void Reader::abandon(std::string error) {
  std::lock_guard lock(mu_);
  finished_ = true;
  error_ = std::move(error);
}

}  // namespace movra_hub_core::http::detail
