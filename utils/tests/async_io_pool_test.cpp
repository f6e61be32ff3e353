#include "kel_utils/io_pool.hpp"

#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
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

}  // namespace
}  // namespace kel_utils
