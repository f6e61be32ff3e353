#include "kel_utils/task_counter.hpp"

#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "kel_utils/io_pool.hpp"

namespace kel_utils {
namespace {

using namespace std::chrono_literals;

TEST(TaskCounter, WaitsForEveryTokenWithinItsBound) {
  IoPool pool(2);
  TaskCounter tasks;
  std::optional<TaskCounter::Token> first = tasks.enter();
  std::optional<TaskCounter::Token> copy = *first;  // a copy keeps the task running
  EXPECT_EQ(tasks.running(), 1u);
  first.reset();
  EXPECT_EQ(tasks.running(), 1u);

  // Still running past the bound: false.
  EXPECT_FALSE(
      boost::asio::co_spawn(pool.executor(), tasks.wait_idle(30ms), boost::asio::use_future).get());
  // Ends while waited for: true, before the bound.
  std::thread ender([&] {
    std::this_thread::sleep_for(50ms);
    copy.reset();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(
      boost::asio::co_spawn(pool.executor(), tasks.wait_idle(10s), boost::asio::use_future).get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ender.join();
  EXPECT_EQ(tasks.running(), 0u);
}

TEST(TaskCounter, ATokenMayOutliveItsCounter) {
  std::optional<TaskCounter::Token> token;
  {
    TaskCounter tasks;
    token = tasks.enter();
  }
  token.reset();  // no use of freed memory (ASan)
}

}  // namespace
}  // namespace kel_utils
