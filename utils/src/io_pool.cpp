#include "kel_utils/io_pool.hpp"

#include <algorithm>
#include <cassert>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace kel_utils {

struct IoPool::State {
  boost::asio::io_context context;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::vector<std::thread> workers;
};

IoPool::IoPool(std::size_t threads) : state_(std::make_unique<State>()) {
  if (threads == 0) threads = std::thread::hardware_concurrency();
  threads = std::max<std::size_t>(threads, 2);
  state_->guard.emplace(state_->context.get_executor());
  state_->workers.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    state_->workers.emplace_back([ctx = &state_->context] {
      // A handler that throws must not end the worker: keep serving.
      for (;;) {
        try {
          ctx->run();
          return;
        } catch (...) {}
      }
    });
  }
}

IoPool::~IoPool() { stop(); }

boost::asio::io_context& IoPool::context() { return state_->context; }

boost::asio::any_io_executor IoPool::executor() { return state_->context.get_executor(); }

std::size_t IoPool::size() const { return state_->workers.size(); }

void IoPool::stop() {
  state_->guard.reset();
  state_->context.stop();
  for (auto& w : state_->workers) {
    assert(w.get_id() != std::this_thread::get_id());
    if (w.joinable()) w.join();
  }
}

}  // namespace kel_utils
