#include "kel_utils/io_pool.hpp"

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kel_utils {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(IoPoolTest, SizeIsAtLeastTwo) {
  struct Case {
    std::size_t asked;
    std::size_t expected;
  };
  const std::size_t hw = std::max<std::size_t>(std::thread::hardware_concurrency(), 2);
  for (const Case c : {Case{0, hw}, Case{1, 2}, Case{2, 2}, Case{3, 3}}) {
    IoPool pool(c.asked);
    EXPECT_EQ(pool.size(), c.expected) << "asked " << c.asked;
  }
}

// Every worker serves the one context: N handlers that each wait for all N to be running at once
// can only finish if N threads run them.
TEST(IoPoolTest, AllWorkersServeTheContextOffTheCallingThread) {
  constexpr std::size_t kThreads = 3;
  IoPool pool(kThreads);
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::thread::id> ids;
  std::promise<bool> all_met[kThreads];
  for (std::size_t i = 0; i < kThreads; ++i) {
    asio::post(pool.context(), [&, i] {
      std::unique_lock lock(mu);
      ids.insert(std::this_thread::get_id());
      cv.notify_all();
      all_met[i].set_value(cv.wait_for(lock, 60s, [&] { return ids.size() == kThreads; }));
    });
  }
  for (auto& p : all_met) EXPECT_TRUE(p.get_future().get());
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
}

TEST(IoPoolTest, AThrowingHandlerDoesNotEndItsWorker) {
  IoPool pool(2);
  for (int i = 0; i < 4; ++i) asio::post(pool.executor(), [] { throw std::runtime_error("boom"); });
  std::promise<void> ran;
  // Each worker has thrown at least once by now or will before reaching these.
  for (int i = 0; i < 4; ++i) asio::post(pool.executor(), [] {});
  asio::post(pool.executor(), [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(60s), std::future_status::ready);
}

TEST(IoPoolTest, DestructionDoesNotWaitForPendingWork) {
  auto pool = std::make_unique<IoPool>(2);
  std::promise<void> started;
  asio::co_spawn(
      pool->executor(),
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(24));
        started.set_value();
        co_await t.async_wait(asio::use_awaitable);
      },
      asio::detached);
  started.get_future().wait();
  pool.reset();  // returns although a day-long wait is pending
  SUCCEED();
}

// Each loop is one thread of its own, which knows itself as that loop of that pool only.
TEST(IoPoolTest, LoopsAreSingleThreadedAndKnowThemselves) {
  constexpr std::size_t kLoops = 3;
  IoPool pool(kLoops);
  IoPool other(2);
  const auto loops = IoPool::loops_of(pool.executor());
  ASSERT_EQ(loops.size(), kLoops);
  EXPECT_EQ(IoPool::loops_of(asio::make_strand(loops[1])).data(), loops.data());
  EXPECT_EQ(IoPool::loops_of(loops[2]).size(), kLoops);
  asio::io_context foreign;
  EXPECT_TRUE(IoPool::loops_of(foreign.get_executor()).empty());
  EXPECT_FALSE(IoPool::current_loop(pool.executor()).has_value()) << "not on a loop thread";

  struct Seen {
    std::thread::id thread;
    std::optional<std::size_t> here;
    std::optional<std::size_t> in_other;
  };
  constexpr int kPerLoop = 4;
  std::vector<std::promise<Seen>> seen(kLoops * kPerLoop);
  for (std::size_t i = 0; i < kLoops; ++i) {
    for (int k = 0; k < kPerLoop; ++k) {
      asio::post(loops[i], [&, slot = i * kPerLoop + k] {
        seen[slot].set_value(Seen{std::this_thread::get_id(), IoPool::current_loop(pool.executor()),
                                  IoPool::current_loop(other.executor())});
      });
    }
  }
  std::set<std::thread::id> threads;
  for (std::size_t i = 0; i < kLoops; ++i) {
    std::set<std::thread::id> of_loop;
    for (int k = 0; k < kPerLoop; ++k) {
      const Seen s = seen[i * kPerLoop + k].get_future().get();
      of_loop.insert(s.thread);
      EXPECT_EQ(s.here, i);
      EXPECT_FALSE(s.in_other.has_value()) << "another pool's loop";
    }
    EXPECT_EQ(of_loop.size(), 1u) << "loop " << i;
    threads.insert(*of_loop.begin());
  }
  EXPECT_EQ(threads.size(), kLoops);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);

  std::promise<std::optional<std::size_t>> shared;
  asio::post(pool.executor(), [&] { shared.set_value(IoPool::current_loop(pool.executor())); });
  EXPECT_FALSE(shared.get_future().get().has_value()) << "the shared context is no loop";
}

// Work pending on one context may own I/O objects of another; destroying the pool tears them
// down in an order that leaves no object with its context gone (ASan checks).
TEST(IoPoolTest, DestructionWithWorkOwningObjectsOfOtherContexts) {
  auto pool = std::make_unique<IoPool>(2);
  const auto loops = IoPool::loops_of(pool->executor());
  // Waits a day on its own context while it owns a timer of `other`.
  auto owns_timer_of = [](asio::any_io_executor other,
                          std::promise<void>& waiting) -> asio::awaitable<void> {
    asio::steady_timer owned(other, std::chrono::hours(24));
    asio::steady_timer here(co_await asio::this_coro::executor, std::chrono::hours(24));
    waiting.set_value();
    co_await here.async_wait(asio::use_awaitable);
  };
  std::promise<void> on_shared, on_loop;
  asio::co_spawn(pool->executor(), owns_timer_of(loops[0], on_shared), asio::detached);
  asio::co_spawn(loops[1], owns_timer_of(pool->executor(), on_loop), asio::detached);
  on_shared.get_future().wait();
  on_loop.get_future().wait();
  pool.reset();
  SUCCEED();
}

}  // namespace
}  // namespace kel_utils
