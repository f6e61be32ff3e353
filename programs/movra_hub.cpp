// movra-hub: the headless gateway. Loads the configuration, starts the service (proxy listener,
// management API, billing-task polls, catalog refresh, usage reports) and runs until SIGINT or
// SIGTERM, or until the management API's "/api/shutdown"; then stops it gracefully (the
// service's own bounded stop: listeners first, the final usage report last) and exits 0.
#include <csignal>
#include <future>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kel_utils/allocator.hpp"
#include "kel_utils/crypto.hpp"
#include "kel_utils/io_pool.hpp"
#include "movra_hub_core/entity/config.hpp"
#include "movra_hub_core/log.hpp"
#include "movra_hub_core/server/serve.hpp"

namespace {

constexpr std::string_view kLogTarget = "movra_hub";
// Longer than the service's own stop can take (its deadline is 75 s).
constexpr std::chrono::minutes kStopBound{2};

namespace asio = boost::asio;
using movra_hub_core::Result;
using movra_hub_core::entity::Config;
using movra_hub_core::server::Service;
using movra_hub_core::server::mgmt::MgmtApiState;

// Runs `task` on the pool and waits for its result.
template <class T>
T run(kel_utils::IoPool& pool, asio::awaitable<T> task) {
  std::promise<T> result;
  auto body = [](std::promise<T>& out, asio::awaitable<T> t) -> asio::awaitable<void> {
    out.set_value(co_await std::move(t));
  };
  asio::co_spawn(pool.executor(), body(result, std::move(task)), [&](std::exception_ptr e) {
    if (e) result.set_exception(e);
  });
  return result.get_future().get();
}

// Waits for SIGINT, SIGTERM or the service's shutdown signal, then stops the service; true when
// it stopped within the bound.
asio::awaitable<bool> serve_until_stopped(MgmtApiState state, asio::signal_set& signals) {
  using namespace asio::experimental::awaitable_operators;
  auto woken = co_await (signals.async_wait(asio::use_awaitable) || state.control->shutdown.wait());
  if (woken.index() == 0) {
    MOVRA_INFO("Stopping on {}", std::get<0>(woken) == SIGINT ? "SIGINT" : "SIGTERM");
  } else {
    MOVRA_INFO("Stopping: shutdown requested through the management API");
  }
  // The stop's own final report comes after the listeners have stopped accepting: a report
  // sent first would let the proxy keep serving while the platform is slow to answer.
  state.shutdown("headless stop");
  co_return co_await state.wait_stopped(kStopBound);
}

}  // namespace

int main() {
  kel_utils::tune_malloc_for_requests();
  Config config = Config::load();
  movra_hub_core::log::init({.level = config.log_level_or_default(),
                             .folder = config.log_path,
                             .max_size_mb = config.log_max_size_mb});
  movra_hub_core::log::warn_if_no_pass_phrase(kel_utils::Crypto::default_pass_phrase());

  kel_utils::IoPool pool;
  asio::signal_set signals(pool.context(), SIGINT, SIGTERM);
  Result<Service> service = Service::create(config, pool.executor());
  if (!service) {
    MOVRA_ERROR("The service cannot be built: {}", service.error());
    return 1;
  }
  Result<MgmtApiState> started = run(pool, Service::start(std::move(*service)));
  if (!started) {
    MOVRA_ERROR("The service cannot start: {}", started.error());
    return 1;
  }
  if (config.auth_token) {
    MOVRA_INFO("Signed in; the catalog and account come from {}", config.api_url_or_default());
  } else {
    MOVRA_WARN(
        "Not signed in: the configuration holds no session token (\"auth_token\" in config.json). The gateway "
        "listens, but until a token is configured (or the desktop program signs in) it cannot load the catalog, "
        "route requests or report usage");
  }
  MOVRA_INFO(
      "Running; stop with Ctrl+C (SIGINT), SIGTERM or POST /api/shutdown on the management API");
  const bool stopped = run(pool, serve_until_stopped(std::move(*started), signals));
  if (!stopped)
    MOVRA_WARN("The service did not finish stopping within {} minutes; exiting anyway",
               kStopBound.count());
  return 0;
}
