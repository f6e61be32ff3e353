/*
 * Listens on a free loopback port and hands each accepted connection, with its number from 1, to a
 * worker thread running the owner's callback. The list of open descriptors lets the destructor
 * wake blocked workers. Teardown goes from acceptor to connections to workers.
 */
#include "movra_test/connection_threads.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace movra_test {

ConnectionThreads::ConnectionThreads(const char* who, int backlog) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(listener_, backlog) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error(std::string(who) + ": cannot listen");
  }
  port_ = ntohs(at.sin_port);
}

ConnectionThreads::~ConnectionThreads() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  // With the acceptor gone, nothing adds to `open_` or `workers_` any more.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listener_);
  {
    std::lock_guard lock(mu_);
    // Shut down, not closed: the worker still owns the descriptor, and close_now needs this lock,
    // so joining waits until it is released.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& w : workers_) w.join();
}

void ConnectionThreads::start(Serve serve) {
  serve_ = std::move(serve);
  acceptor_ = std::thread([this] { accept_loop(); });
}

void ConnectionThreads::close_now(int fd) {
  // Off the list first: its number may be given to the next connection.
  std::lock_guard lock(mu_);
  open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
  ::close(fd);
}

void ConnectionThreads::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    const std::size_t number = ++accepted_;
    // Held until the worker is stored; one that finishes at once waits in close_now.
    std::lock_guard lock(mu_);
    open_.push_back(fd);
    workers_.emplace_back([this, fd, number] {
      if (serve_(fd, number)) close_now(fd);
    });
  }
}

}  // namespace movra_test
