#pragma once
// A bounded first-in first-out channel of texts between coroutines, lossless: a sender waits
// while the channel is full instead of dropping anything (back-pressure), and a receiver gets
// every text sent, in order, before it learns that the sending side closed.
//
// Either side may close: close_sending() lets the receiver drain what is queued and then see the
// end; close_receiving() (the receiver is gone) empties the channel and makes every send, waiting
// or later, report false. Safe from any thread; one sender and one receiver at a time.
//
// A sender that must never wait uses offer() instead of send(): the channel is then bounded in
// bytes, and a receiver that falls that far behind is cut off rather than holding the sender.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace kel_utils {

class AsyncChannel {
 public:
  // `max_bytes`: a send also waits while the queued texts hold that many bytes.
  explicit AsyncChannel(std::size_t capacity, std::size_t max_bytes = SIZE_MAX);
  ~AsyncChannel();
  AsyncChannel(const AsyncChannel&) = delete;
  AsyncChannel& operator=(const AsyncChannel&) = delete;

  // Queues `text`, waiting while the channel holds `capacity` texts (or `max_bytes`). False when
  // the receiving side has closed (the text is dropped then). A waiting send honours Asio
  // cancellation.
  boost::asio::awaitable<bool> send(std::string text);

  enum class Offer {
    queued,
    closed,  // the receiving side had closed; the text is dropped
    cut,     // queued bytes would pass `max_bytes`: the queue is emptied and both sides closed
  };
  // Queues `text` without waiting, whatever the count capacity. A receiver that let `max_bytes`
  // pile up is cut off: it gets the end at once, and cut() tells it the end came early. A text
  // offered to an empty queue is taken whatever its size.
  Offer offer(std::string text, std::size_t max_bytes);
  bool cut() const;

  // The next text, waiting while the channel is empty; nullopt once the sending side has closed
  // and everything queued has been received. A waiting receive honours Asio cancellation.
  boost::asio::awaitable<std::optional<std::string>> receive();

  void close_sending();
  void close_receiving();
  bool receiving_closed() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kel_utils
