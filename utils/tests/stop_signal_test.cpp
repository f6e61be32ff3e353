/*
 * Checks that coroutine sleeps run their full time, end early on a stop, and tell a stop apart
 * from cancellation of the sleeper itself. The coroutines run on an IoPool while the test thread
 * requests the stop and polls atomic counters under a deadline, so a lost wake-up fails the test
 * instead of hanging it. A sleep returns true when its time has passed and false when a stop ended
 * it.
 */
#include "kel_utils/stop_signal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "kel_utils/io_pool.hpp"

namespace {

namespace asio = boost::asio;
using kel_utils::StopSignal;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Blocks the calling thread until the coroutine ends, rethrowing its exception if it had one. The
// handler refers to done on this stack frame, which get() keeps in place until a result is set.
template <class T>
T run(kel_utils::IoPool& pool, asio::awaitable<T> task) {
  std::promise<T> done;
  asio::co_spawn(pool.executor(), std::move(task), [&](std::exception_ptr e, T value) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value(value);
    }
  });
  return done.get_future().get();
}

TEST(StopSignal, SleepsItsTimeUnlessStopped) {
  kel_utils::IoPool pool(2);
  StopSignal signal;
  auto start = Clock::now();
  EXPECT_TRUE(run(pool, signal.sleep_for(50ms)));
  EXPECT_GE(Clock::now() - start, 50ms);
  EXPECT_FALSE(signal.stop_requested());

  signal.request_stop();
  signal.request_stop();  // idempotent
  EXPECT_TRUE(signal.stop_requested());
  start = Clock::now();
  EXPECT_FALSE(run(pool, signal.sleep_for(10s)));  // already stopped: returns at once
  EXPECT_LT(Clock::now() - start, 1s);
}

// Sleepers on several threads, long waits and the endless wait(), all woken by one stop from
// another thread; copies share the signal.
TEST(StopSignal, StopWakesEverySleeper) {
  kel_utils::IoPool pool(4);
  StopSignal signal;
  const StopSignal copy = signal;
  std::atomic<int> woken{0}, slept_through{0};
  constexpr int kSleepers = 40;
  for (int i = 0; i < kSleepers; ++i) {
    auto sleeper = [&, i]() -> asio::awaitable<void> {
      // Indices 0, 4, up to 36 take the endless wait; the others sleep 1 + i hours, from 2 to 40,
      // so no timer can run out during the test.
      if (i % 4 == 0) {
        co_await copy.wait();
        ++woken;
      } else if (co_await copy.sleep_until(Clock::now() + std::chrono::hours(1 + i))) {
        ++slept_through;
      } else {
        ++woken;
      }
    };
    // The lambda is passed uncalled so that co_spawn keeps its own copy of the closure, including
    // i, while the coroutine runs; the local one dies with this iteration.
    asio::co_spawn(pool.executor(), sleeper, asio::detached);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(woken.load(), 0);
  const auto start = Clock::now();
  std::thread([&] { signal.request_stop(); }).join();
  while (woken.load() < kSleepers && Clock::now() - start < 5s) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(woken.load(), kSleepers);
  EXPECT_EQ(slept_through.load(), 0);
  EXPECT_LT(Clock::now() - start, 1s);
}

// A stop racing with sleepers that are just arming their timers never leaves one asleep.
TEST(StopSignal, StopRacingWithArmingLosesNoSleeper) {
  for (int round = 0; round < 50; ++round) {
    kel_utils::IoPool pool(4);
    StopSignal signal;
    std::atomic<int> done{0};
    for (int i = 0; i < 8; ++i) {
      auto sleeper = [&]() -> asio::awaitable<void> {
        co_await signal.wait();
        ++done;
      };
      asio::co_spawn(pool.executor(), sleeper, asio::detached);
    }
    // There is no pause after spawning, so a sleeper may reach wait() before, during or after this
    // call, and must finish in each case.
    signal.request_stop();
    const auto start = Clock::now();
    while (done.load() < 8 && Clock::now() - start < 5s) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(done.load(), 8) << "round " << round;
  }
}

// Cancelling the sleeping coroutine itself (here by a shorter timer in a race) is not a stop.
TEST(StopSignal, OwnCancellationIsNotAStop) {
  using namespace asio::experimental::awaitable_operators;
  kel_utils::IoPool pool(2);
  StopSignal signal;
  auto race = [&]() -> asio::awaitable<bool> {
    // The operator cancels the loser and completes only when both sides have ended, so the 10 s
    // sleep must react to cancellation for the 5 s limit below to hold. Index 1 means the 20 ms
    // sleep won.
    auto result = co_await (signal.sleep_for(10s) || StopSignal().sleep_for(20ms));
    co_return result.index() == 1;
  };
  const auto start = Clock::now();
  EXPECT_TRUE(run(pool, race()));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_FALSE(signal.stop_requested());
}

}  // namespace
