#include "kel_utils/async_mutex.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kel_utils/io_pool.hpp"

namespace kel_utils {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using namespace std::chrono_literals;

// Completion of a spawned coroutine, seen from the test thread.
struct Done {
  std::promise<std::string> promise;  // empty text: success, otherwise the exception's text
  std::future<std::string> future = promise.get_future();
  auto handler() {
    return [this](std::exception_ptr e) {
      std::string text;
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          text = ex.what();
          if (text.empty()) text = "exception";
        }
      }
      promise.set_value(text);
    };
  }
  std::string wait() {
    if (future.wait_for(60s) != std::future_status::ready) return "did not finish";
    return future.get();
  }
};

// Runs what is ready now; a context that ran out of work must be restarted first.
void drain(asio::io_context& ctx) {
  ctx.restart();
  ctx.poll();
}

TEST(AsyncMutexTest, UncontendedLockCompletesAndGuardReleasesOnDestruction) {
  asio::io_context ctx;
  AsyncMutex m;
  std::vector<int> steps;
  asio::co_spawn(
      ctx,
      [&]() -> awaitable<void> {
        {
          auto g = co_await m.lock();
          EXPECT_TRUE(g.owns_lock());
          steps.push_back(1);
        }
        auto again = co_await m.lock();  // would never complete if the guard had not unlocked
        steps.push_back(2);
        again.unlock();
        EXPECT_FALSE(again.owns_lock());
        auto third = co_await m.lock();
        steps.push_back(3);
      },
      asio::detached);
  ctx.run();
  EXPECT_EQ(steps, (std::vector<int>{1, 2, 3}));
}

TEST(AsyncMutexTest, MovedGuardKeepsTheLockUntilTheLastOwnerGoes) {
  asio::io_context ctx;
  AsyncMutex m;
  std::optional<AsyncMutex::Guard> outer;
  bool waiter_got_it = false;
  asio::co_spawn(
      ctx, [&]() -> awaitable<void> { outer.emplace(co_await m.lock()); }, asio::detached);
  drain(ctx);
  ASSERT_TRUE(outer && outer->owns_lock());
  asio::co_spawn(
      ctx,
      [&]() -> awaitable<void> {
        auto g = co_await m.lock();
        waiter_got_it = true;
      },
      asio::detached);
  drain(ctx);
  EXPECT_FALSE(waiter_got_it);

  {
    AsyncMutex::Guard moved = std::move(*outer);
    outer.reset();  // the moved-from guard must not unlock
    drain(ctx);
    EXPECT_FALSE(waiter_got_it);
    AsyncMutex::Guard other;
    other = std::move(moved);
    drain(ctx);
    EXPECT_FALSE(waiter_got_it);
  }
  drain(ctx);
  EXPECT_TRUE(waiter_got_it);
}

// Waiters start on one strand, so each has queued before the next one starts, while the pool
// runs them on several threads.
TEST(AsyncMutexTest, WaitersAreServedInArrivalOrder) {
  IoPool pool(4);
  AsyncMutex m;
  auto strand = asio::make_strand(pool.executor());
  constexpr int kWaiters = 40;
  std::vector<int> order;
  std::mutex order_mu;

  std::optional<AsyncMutex::Guard> held;
  Done holder;
  asio::co_spawn(
      strand, [&]() -> awaitable<void> { held.emplace(co_await m.lock()); }, holder.handler());
  ASSERT_EQ(holder.wait(), "");

  std::vector<std::unique_ptr<Done>> done;
  for (int i = 0; i < kWaiters; ++i) {
    done.push_back(std::make_unique<Done>());
    asio::co_spawn(
        strand,
        [&, i]() -> awaitable<void> {
          auto g = co_await m.lock();
          {
            std::lock_guard l(order_mu);
            order.push_back(i);
          }
          co_await asio::post(pool.executor(), use_awaitable);  // hold it across a suspension
        },
        done.back()->handler());
  }
  // Every waiter has queued once this round trip through the strand completes.
  std::promise<void> queued;
  asio::post(strand, [&] { queued.set_value(); });
  queued.get_future().wait();
  held.reset();

  for (auto& d : done) EXPECT_EQ(d->wait(), "");
  std::vector<int> expected(kWaiters);
  for (int i = 0; i < kWaiters; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

TEST(AsyncMutexTest, ExcludesAcrossThreadsOfAPool) {
  IoPool pool(4);
  AsyncMutex m;
  constexpr int kWorkers = 8;
  constexpr int kRounds = 300;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  long counter = 0;  // plain on purpose: only the mutex protects it
  std::vector<std::unique_ptr<Done>> done;
  for (int w = 0; w < kWorkers; ++w) {
    done.push_back(std::make_unique<Done>());
    asio::co_spawn(
        pool.executor(),
        [&]() -> awaitable<void> {
          for (int r = 0; r < kRounds; ++r) {
            auto g = co_await m.lock();
            if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
            const long before = counter;
            co_await asio::post(pool.executor(), use_awaitable);  // let others try to get in
            counter = before + 1;
            inside.fetch_sub(1);
          }
        },
        done.back()->handler());
  }
  for (auto& d : done) EXPECT_EQ(d->wait(), "");
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, kWorkers * kRounds);
}

TEST(AsyncMutexTest, CancelledWaiterLeavesTheQueueWithoutBlockingOthers) {
  asio::io_context ctx;
  AsyncMutex m;
  std::optional<AsyncMutex::Guard> held;
  asio::co_spawn(
      ctx, [&]() -> awaitable<void> { held.emplace(co_await m.lock()); }, asio::detached);
  drain(ctx);
  ASSERT_TRUE(held);

  // One waiter ahead of the cancelled one and one behind it: it leaves from the middle.
  bool first_got_it = false;
  asio::co_spawn(
      ctx,
      [&]() -> awaitable<void> {
        auto g = co_await m.lock();
        first_got_it = true;
      },
      asio::detached);
  drain(ctx);

  asio::cancellation_signal signal;
  std::optional<std::string> cancelled_outcome;
  asio::co_spawn(
      ctx,
      [&]() -> awaitable<void> {
        auto g = co_await m.lock();
        ADD_FAILURE() << "cancelled waiter got the lock";
      },
      asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
        cancelled_outcome = "completed";
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const boost::system::system_error& ex) {
            cancelled_outcome = ex.code() == asio::error::operation_aborted ? "aborted" : ex.what();
          }
        }
      }));
  bool last_got_it = false;
  asio::co_spawn(
      ctx,
      [&]() -> awaitable<void> {
        auto g = co_await m.lock();
        last_got_it = true;
      },
      asio::detached);
  drain(ctx);

  signal.emit(asio::cancellation_type::terminal);
  drain(ctx);
  EXPECT_EQ(cancelled_outcome, "aborted");
  EXPECT_FALSE(last_got_it);

  held.reset();
  drain(ctx);
  EXPECT_TRUE(first_got_it);
  EXPECT_TRUE(last_got_it);
}

// The lock is handed to a waiter whose context is destroyed before it resumes: the lock must
// not stay taken forever.
TEST(AsyncMutexTest, LockHandedToAVanishedWaiterIsPassedOn) {
  AsyncMutex m;
  asio::io_context main_ctx;
  std::optional<AsyncMutex::Guard> held;
  asio::co_spawn(
      main_ctx, [&]() -> awaitable<void> { held.emplace(co_await m.lock()); }, asio::detached);
  drain(main_ctx);
  ASSERT_TRUE(held);

  bool vanished_ran = false;
  bool last_got_it = false;
  {
    asio::io_context doomed;
    asio::co_spawn(
        doomed,
        [&]() -> awaitable<void> {
          auto g = co_await m.lock();
          vanished_ran = true;
        },
        asio::detached);
    drain(doomed);  // queued behind `held`
    asio::co_spawn(
        main_ctx,
        [&]() -> awaitable<void> {
          auto g = co_await m.lock();
          last_got_it = true;
        },
        asio::detached);
    drain(main_ctx);
    held.reset();  // hands the lock to the waiter on `doomed`, which never runs again
    drain(main_ctx);
    EXPECT_FALSE(last_got_it);
  }
  drain(main_ctx);
  EXPECT_FALSE(vanished_ran);
  EXPECT_TRUE(last_got_it);
}

}  // namespace
}  // namespace kel_utils
