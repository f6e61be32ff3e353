/*
 * Tests a bounded text channel between coroutines that run on a thread pool. Two ways in are
 * covered: send, which suspends while the channel is full, and offer, which returns at once and is
 * limited by queued bytes. The tests also close either side, cut off a slow receiver and cancel a
 * waiting one. Coroutines are spawned with use_future, so the test thread blocks on get() for
 * their results, and an exception thrown inside one surfaces there.
 */
#include "kel_utils/async_channel.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "kel_utils/io_pool.hpp"

namespace kel_utils {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Suspends only the calling coroutine; the pool thread is free to run others meanwhile.
awaitable<void> pause(std::chrono::microseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(AsyncChannel, EveryTextArrivesInOrderAndTheSenderWaitsForRoom) {
  IoPool pool(4);
  AsyncChannel channel(4);
  constexpr int kTexts = 20000;
  std::atomic<int> sent{0};
  // Only the receiver writes this, so its separate load and store cannot lose an update.
  std::atomic<int> most_ahead{0};
  // The coroutine reaches its captures through the lambda object, so the lambda must stay alive
  // until the coroutine ends. Naming it and waiting on the future below ensures that.
  auto sender = [&]() -> awaitable<void> {
    for (int i = 0; i < kTexts; ++i) {
      EXPECT_TRUE(co_await channel.send(std::to_string(i)));
      ++sent;
    }
    // Ends the receiver's loop; without it the last receive would wait for more text and
    // receiving.get() would hang.
    channel.close_sending();
  };
  auto receiver = [&]() -> awaitable<std::vector<std::string>> {
    std::vector<std::string> got;
    while (auto text = co_await channel.receive()) {
      // At most the capacity queued, plus the one being handed over.
      most_ahead = std::max<int>(most_ahead, sent - static_cast<int>(got.size()));
      got.push_back(std::move(*text));
      if (got.size() % 1000 == 0) co_await pause(200us);  // a slow reader now and then
    }
    co_return got;
  };
  auto receiving = asio::co_spawn(pool.executor(), receiver(), asio::use_future);
  auto sending = asio::co_spawn(pool.executor(), sender(), asio::use_future);
  // Both futures are waited for before the channel and counters are read or go out of scope.
  sending.get();
  const std::vector<std::string> got = receiving.get();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kTexts)) << "nothing lost";
  for (int i = 0; i < kTexts; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], std::to_string(i));
  // The text just received is counted in sent but not yet in got, so a full queue of 4 gives 5;
  // the limit leaves one more.
  EXPECT_LE(most_ahead.load(), 6) << "back-pressure bounds what is queued";
}

TEST(AsyncChannel, ClosingTheSendingSideLetsTheReceiverDrainFirst) {
  IoPool pool(2);
  AsyncChannel channel(8);
  auto body = [&]() -> awaitable<std::string> {
    co_await channel.send("a");
    co_await channel.send("b");
    channel.close_sending();
    std::string seen;
    while (auto text = co_await channel.receive()) seen += *text;
    // Receiving again after the end must give the end once more, not wait.
    co_return seen + (co_await channel.receive() ? "+more" : "|end");
  };
  EXPECT_EQ(asio::co_spawn(pool.executor(), body(), asio::use_future).get(), "ab|end");
}

TEST(AsyncChannel, AReceiverThatLeavesReleasesAWaitingSender) {
  IoPool pool(2);
  AsyncChannel channel(1);
  auto sender = [&]() -> awaitable<std::vector<bool>> {
    std::vector<bool> results;
    // Fills the single place, so it returns true although nobody ever receives the text.
    results.push_back(co_await channel.send("fits"));
    results.push_back(co_await channel.send("waits, then is refused"));
    results.push_back(co_await channel.send("refused at once"));
    co_return results;
  };
  auto sending = asio::co_spawn(pool.executor(), sender(), asio::use_future);
  // Gives the sender time to reach its second send. Its future can only be ready once all three
  // sends have returned, so a timeout means one is still suspended.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sending.wait_for(0s), std::future_status::timeout) << "the second send waits";
  channel.close_receiving();
  EXPECT_EQ(sending.get(), (std::vector<bool>{true, false, false}));
  EXPECT_TRUE(channel.receiving_closed());
}

// offer() never waits: texts pile up to the byte bound, and the one that would pass it cuts the
// receiver off (it sees the end at once, nothing of what was queued) instead of being held.
TEST(AsyncChannel, OfferNeverWaitsAndCutsOffAReceiverThatFallsTooFarBehind) {
  IoPool pool(2);
  AsyncChannel channel(1);  // the count capacity does not hold offers back
  using Offer = AsyncChannel::Offer;
  // Queued bytes go 5, 10, back to 5 after the receive, then 10 again with "abcde"; "x" would make
  // 11 and cuts the receiver off.
  EXPECT_EQ(channel.offer("12345", 10), Offer::queued);
  EXPECT_EQ(channel.offer("67890", 10), Offer::queued) << "exactly the bound still fits";
  auto first = asio::co_spawn(pool.executor(), channel.receive(), asio::use_future).get();
  EXPECT_EQ(first, "12345");
  EXPECT_EQ(channel.offer("abcde", 10), Offer::queued) << "what was received frees its bytes";
  EXPECT_FALSE(channel.cut());
  EXPECT_EQ(channel.offer("x", 10), Offer::cut);
  EXPECT_TRUE(channel.cut());
  EXPECT_EQ(asio::co_spawn(pool.executor(), channel.receive(), asio::use_future).get(),
            std::nullopt)
      << "a cut receiver gets the end, not the rest";
  // The cut is reported once, by the offer that caused it; later offers find the channel closed.
  EXPECT_EQ(channel.offer("late", 10), Offer::closed);

  AsyncChannel big(4);
  // An empty queue takes a text of any size, here 20 bytes against a bound of 10, so one large
  // text does not cut off a receiver that has kept up.
  EXPECT_EQ(big.offer(std::string(20, 'b'), 10), Offer::queued) << "alone, any size fits";
  EXPECT_EQ(big.offer("c", 10), Offer::cut);

  AsyncChannel left(4);
  left.close_receiving();
  EXPECT_EQ(left.offer("a", 10), Offer::closed);
  EXPECT_FALSE(left.cut()) << "a receiver that left was not cut off";
}

// A receiver waiting on an empty channel is woken by an offer.
TEST(AsyncChannel, AWaitingReceiverWakesOnOffer) {
  IoPool pool(2);
  AsyncChannel channel(4);
  auto waiting = asio::co_spawn(pool.executor(), channel.receive(), asio::use_future);
  // Lets the receive start waiting first; otherwise it might just find the text already queued.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(channel.offer("hi", 8), AsyncChannel::Offer::queued);
  EXPECT_EQ(waiting.get(), "hi");
}

TEST(AsyncChannel, AWaitingReceiveCanBeCancelledAndTheChannelStaysUsable) {
  IoPool pool(2);
  AsyncChannel channel(2);
  auto body = [&]() -> awaitable<std::string> {
    // The first side to finish cancels the other, and index 1 means the pause won. Nothing has
    // been sent yet, so the receive cannot win.
    auto raced = co_await (channel.receive() || pause(20ms));
    std::string out = raced.index() == 1 ? "timed out" : "received";
    // If the cancelled receive were still registered as waiting, it could swallow this text and
    // the next receive would not get it.
    co_await channel.send("later");
    auto text = co_await channel.receive();
    co_return out + "," + text.value_or("none");
  };
  EXPECT_EQ(asio::co_spawn(pool.executor(), body(), asio::use_future).get(), "timed out,later");
}

}  // namespace
}  // namespace kel_utils
