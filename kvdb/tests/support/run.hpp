#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

namespace kvdb_test {

// Runs one operation to completion on a fresh io_context on this thread.
template <class T, class Make>
T run_on(boost::asio::io_context& io, Make make) {
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await make()); },
      boost::asio::detached);
  io.restart();
  io.run();
  return std::move(*out);
}

template <class T>
T run(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  return run_on<T>(io, [&] { return std::move(op); });
}

}  // namespace kvdb_test
