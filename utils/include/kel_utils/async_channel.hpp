#pragma once
// A bounded first-in first-out channel of texts between coroutines, lossless: a sender waits
// while the channel is full instead of dropping anything (back-pressure), and a receiver gets
// every text sent, in order, before it learns that the sending side closed.
//
// Either side may close: close_sending() lets the receiver drain what is queued and then see the
// end; close_receiving() (the receiver is gone) empties the channel and makes every send, waiting
// or later, report false. Safe from any thread; one sender and one receiver at a time.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace kel_utils {

class AsyncChannel {
 public:
  explicit AsyncChannel(std::size_t capacity);
  ~AsyncChannel();
  AsyncChannel(const AsyncChannel&) = delete;
  AsyncChannel& operator=(const AsyncChannel&) = delete;

  // Queues `text`, waiting while the channel holds `capacity` texts. False when the receiving
  // side has closed (the text is dropped then). A waiting send honours Asio cancellation.
  boost::asio::awaitable<bool> send(std::string text);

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
