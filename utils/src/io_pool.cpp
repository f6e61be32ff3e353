/*
 * Runs two sets of threads: one set shares a single context, and each thread of the other serves a
 * loop context of its own. A service registered in each context leads from an executor back to the
 * pool's list of loops, and a thread-local record tells a loop worker which loop it is.
 * Construction registers the services and work guards before any thread starts; stopping drops the
 * guards, stops the contexts and joins the threads before the contexts are torn down.
 */
#include "kel_utils/io_pool.hpp"

#include <algorithm>
#include <cassert>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>

namespace kel_utils {

namespace asio = boost::asio;

namespace {

// An io_context whose services can be shut down before any context of the pool is destroyed:
// handlers pending on one context may own I/O objects of another.
class Context : public asio::io_context {
 public:
  explicit Context(int concurrency_hint) : asio::io_context(concurrency_hint) {}
  using asio::io_context::destroy;
  using asio::io_context::shutdown;
};

}  // namespace

// The pool's loops, registered with each of its contexts so any of their executors finds them.
struct IoPool::Loops : asio::execution_context::service {
  static inline asio::execution_context::id id;

  explicit Loops(asio::execution_context& owner) : asio::execution_context::service(owner) {}
  Loops(asio::execution_context& owner, std::vector<asio::any_io_executor> all)
      : asio::execution_context::service(owner), executors(std::move(all)) {}
  // The base class requires this override; the service has no pending handlers to drop.
  void shutdown() override {}

  std::vector<asio::any_io_executor> executors;  // in the first only
  // Points at itself until the pool's constructor redirects it in the loop contexts.
  const Loops* first = this;                     // the shared context's, for every context
};

namespace {

struct Current {
  const IoPool::Loops* loops = nullptr;
  std::size_t index = 0;
};
// Set by each loop worker before it serves; on other threads loops stays null, which means "not on
// a loop".
thread_local Current current;

// A handler that throws must not end the worker: keep serving.
void serve(asio::io_context& ctx) {
  for (;;) {
    try {
      // A normal return means the context was stopped or ran out of work. After an exception run()
      // can be called again without a restart.
      ctx.run();
      return;
    } catch (...) {}
  }
}

}  // namespace

struct IoPool::State {
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;

  explicit State(std::size_t n) : context(BOOST_ASIO_CONCURRENCY_HINT_DEFAULT) {
    loops.reserve(n);
    // The hint is 1 because a single worker runs each loop.
    for (std::size_t i = 0; i < n; ++i) loops.push_back(std::make_unique<Context>(1));
  }
  ~State() {
    // Two full passes: with one, a context's services could be gone while handlers pending on
    // another still own objects in them. The workers must already be joined, which ~IoPool ensures
    // through stop().
    for (auto* c : all()) c->shutdown();
    for (auto* c : all()) c->destroy();
  }
  std::vector<Context*> all() {
    std::vector<Context*> out{&context};
    for (auto& l : loops) out.push_back(l.get());
    return out;
  }

  Context context;
  std::vector<std::unique_ptr<Context>> loops;
  std::vector<Guard> guards;
  std::vector<std::thread> workers;
  std::size_t size = 0;
};

IoPool::IoPool(std::size_t threads) {
  if (threads == 0) threads = std::thread::hardware_concurrency();
  // Also covers hardware_concurrency() returning 0 when the count is unknown.
  threads = std::max<std::size_t>(threads, 2);
  state_ = std::make_unique<State>(threads);
  state_->size = threads;

  std::vector<asio::any_io_executor> loop_executors;
  for (auto& l : state_->loops) loop_executors.emplace_back(l->get_executor());
  // The shared context's service holds the list; the loops' own refer to it.
  const Loops* first = &asio::make_service<Loops>(state_->context, std::move(loop_executors));
  // Done before the workers start, so they can read the field without a lock.
  for (auto& l : state_->loops) asio::make_service<Loops>(*l).first = first;
  // Without a guard, run() on an idle context would return at once and its worker would end.
  for (Context* c : state_->all()) state_->guards.emplace_back(c->get_executor());

  // Half serve the shared context and half one loop each: 4 gives 8 threads.
  state_->workers.reserve(threads * 2);
  for (std::size_t i = 0; i < threads; ++i) {
    state_->workers.emplace_back([ctx = &state_->context] { serve(*ctx); });
  }
  for (std::size_t i = 0; i < threads; ++i) {
    state_->workers.emplace_back([ctx = state_->loops[i].get(), first, i] {
      current = Current{first, i};
      serve(*ctx);
    });
  }
}

IoPool::~IoPool() { stop(); }

asio::io_context& IoPool::context() { return state_->context; }

asio::any_io_executor IoPool::executor() { return state_->context.get_executor(); }

std::size_t IoPool::size() const { return state_->size; }

// Must not be called from a worker, which would then join itself. A repeated call finds no guards
// and no joinable threads, so the destructor may follow an explicit stop.
void IoPool::stop() {
  state_->guards.clear();
  for (Context* c : state_->all()) c->stop();
  for (auto& w : state_->workers) {
    assert(w.get_id() != std::this_thread::get_id());
    if (w.joinable()) w.join();
  }
}

namespace {

const IoPool::Loops* loops_service(const asio::any_io_executor& executor) {
  if (!executor) return nullptr;
  asio::execution_context& ctx = asio::query(executor, asio::execution::context);
  // Checked first because use_service would add an empty Loops to a context that has none.
  if (!asio::has_service<IoPool::Loops>(ctx)) return nullptr;
  return &asio::use_service<IoPool::Loops>(ctx);
}

}  // namespace

// The span points into the pool's own list and must not outlive the pool. It is empty for an
// executor from elsewhere.
std::span<const asio::any_io_executor> IoPool::loops_of(const asio::any_io_executor& executor) {
  const Loops* loops = loops_service(executor);
  if (!loops) return {};
  return loops->first->executors;
}

std::optional<std::size_t> IoPool::current_loop(const asio::any_io_executor& executor) {
  const Loops* loops = loops_service(executor);
  // Comparing with first rejects a loop worker of another pool. The index matches the position in
  // loops_of().
  if (!loops || current.loops == nullptr || current.loops != loops->first) return std::nullopt;
  return current.index;
}

}  // namespace kel_utils
