#pragma once
// One io_context served by a fixed set of worker threads.
#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace boost::asio {
class io_context;
}

namespace kel_utils {

class IoPool {
 public:
  // `threads` == 0 means the hardware concurrency; at least two workers run either way, so
  // code that waits on the pool from inside it cannot starve a single thread.
  explicit IoPool(std::size_t threads = 0);
  ~IoPool();  // stop() and join
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  boost::asio::io_context& context();
  boost::asio::any_io_executor executor();
  std::size_t size() const;

  // Stops the context (pending handlers are not run) and joins the workers. Idempotent; must not
  // be called from a worker of this pool.
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kel_utils
