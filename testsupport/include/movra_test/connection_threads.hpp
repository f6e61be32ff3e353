#pragma once
// Plumbing of the raw test servers: a listener on 127.0.0.1 whose every connection is served on
// a thread of its own, until the listener goes.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace movra_test {

class ConnectionThreads {
 public:
  // Serves one connection: its descriptor and its number (1 for the first accepted). Returns
  // whether the descriptor is still open, to be closed here.
  using Serve = std::function<bool(int fd, std::size_t number)>;

  // Listens on a free port; `who` names the server in the error thrown when it cannot.
  ConnectionThreads(const char* who, int backlog);
  // Stops listening, shuts every open connection down and waits for their threads.
  ~ConnectionThreads();
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // Accepts from now on (called once the owner is ready to serve).
  void start(Serve serve);
  std::uint16_t port() const { return port_; }
  std::size_t accepted() const { return accepted_.load(); }
  // Closes a served connection's descriptor now; its thread goes on and must return false.
  void close_now(int fd);

 private:
  void accept_loop();

  Serve serve_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> accepted_{0};
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace movra_test
