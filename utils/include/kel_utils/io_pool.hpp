#pragma once
// One io_context served by a fixed set of worker threads, and beside it as many event loops:
// io_contexts of one thread each. Work that may block or wait on the pool goes to the shared
// context; a connection and everything it starts can live on one loop, where its handlers run
// one after another on one thread and hand nothing to another thread.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/any_io_executor.hpp>

namespace boost::asio {
class io_context;
}

namespace kel_utils {

class IoPool {
 public:
  // `threads` == 0 means the hardware concurrency; at least two workers run either way, so
  // code that waits on the pool from inside it cannot starve a single thread. There are as many
  // loops as workers.
  explicit IoPool(std::size_t threads = 0);
  ~IoPool();  // stop() and join
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  boost::asio::io_context& context();
  boost::asio::any_io_executor executor();
  std::size_t size() const;

  // Stops the context and the loops (pending handlers are not run) and joins the workers.
  // Idempotent; must not be called from a worker of this pool.
  void stop();

  // The loops of the pool that `executor` belongs to (its shared context, a loop, or a strand of
  // either); empty when it belongs to no pool.
  static std::span<const boost::asio::any_io_executor> loops_of(
      const boost::asio::any_io_executor& executor);
  // The index among loops_of(executor) of the loop running on this thread; nullopt on any other
  // thread.
  static std::optional<std::size_t> current_loop(const boost::asio::any_io_executor& executor);

  struct Loops;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kel_utils
