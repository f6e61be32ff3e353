/*
 * Serves a line-based protocol on loopback: each received line goes to the test's script, whose
 * reply is written back and may end the connection. One thread runs the accept loop and all
 * sessions as coroutines, so script calls never overlap, and a script that blocks holds up every
 * connection. The mutex covers only the counter and the received lines, which test threads read.
 */
#include "movra_test/line_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <mutex>
#include <thread>

namespace movra_test {

namespace asio = boost::asio;
using asio::ip::tcp;

// Member order matters: the acceptor needs `io`, and `port` is read from the acceptor once it is
// bound to port 0, which picks a free one.
struct LineServer::State {
  Script script;
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::uint16_t port = acceptor.local_endpoint().port();
  mutable std::mutex mutex;
  std::size_t accepted = 0;
  std::vector<std::pair<std::size_t, std::string>> received;
  std::thread thread;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      // Closing the acceptor completes the pending accept with an error, which ends the loop.
      if (ec) co_return;
      std::size_t number;
      {
        std::lock_guard lock(mutex);
        number = ++accepted;
      }
      asio::co_spawn(io, session(std::move(socket), number), asio::detached);
    }
  }

  asio::awaitable<void> session(tcp::socket socket, std::size_t number) {
    std::string buffer;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), '\n',
                                                     asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // `n` counts through the newline: with "ab\ncd" buffered it is 3, the line is "ab" and "cd"
      // stays for the next round. An unfinished line at close is dropped.
      std::string line = buffer.substr(0, n - 1);
      buffer.erase(0, n);
      {
        std::lock_guard lock(mutex);
        // Recorded before the script runs, so a client that has its reply will find the line in
        // lines().
        received.emplace_back(number, line);
      }
      const Reply reply = script(number, line);
      if (!reply.text.empty()) {
        auto [wec, written] = co_await asio::async_write(socket, asio::buffer(reply.text),
                                                         asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
      }
      if (reply.close) co_return;  // the socket closes with this frame
    }
  }
};

LineServer::LineServer(Script script) : state_(std::make_unique<State>()) {
  state_->script = std::move(script);
  asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
  state_->thread = std::thread([s = state_.get()] { s->io.run(); });
}

LineServer::~LineServer() {
  state_->io.stop();
  state_->thread.join();
}

std::string LineServer::address() const { return "127.0.0.1:" + std::to_string(state_->port); }

std::uint16_t LineServer::port() const { return state_->port; }

std::size_t LineServer::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

std::vector<std::pair<std::size_t, std::string>> LineServer::lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

// Closes the acceptor on the network thread, which is the one using it, and waits until that is
// done; open sessions carry on. Must not be called from the script: it would wait for its own
// thread.
void LineServer::stop_listening() {
  std::promise<void> done;
  asio::post(state_->io, [&] {
    boost::system::error_code ignored;
    state_->acceptor.close(ignored);
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace movra_test
