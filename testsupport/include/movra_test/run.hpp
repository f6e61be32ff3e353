#pragma once
// Runs a coroutine on an executor from a test's own thread and waits for its result; an
// exception that escapes the coroutine is rethrown here.
#include <exception>
#include <future>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

namespace movra_test {

template <class T>
T run(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> task) {
  std::promise<T> result;
  // Named first: g++ 12 mishandles a capturing lambda written inside the co_spawn call.
  auto body = [&]() -> boost::asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      result.set_value();
    } else {
      result.set_value(co_await std::move(task));
    }
  };
  boost::asio::co_spawn(executor, body, [&](std::exception_ptr e) {
    if (e) result.set_exception(e);
  });
  return result.get_future().get();
}

}  // namespace movra_test
