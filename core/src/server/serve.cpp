#include "movra_hub_core/server/serve.hpp"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <kel_kvdb/db/kv.hpp>
#include <kel_utils/task_counter.hpp>
#include <kel_utils/uuid.hpp>

#include "movra_hub_core/log.hpp"
#include "movra_hub_core/server/http_server.hpp"
#include "movra_hub_core/server/mgmt/handlers.hpp"
#include "movra_hub_core/server/mgmt/router.hpp"
#include "movra_hub_core/server/routes/routes.hpp"

namespace movra_hub_core::server::serve {

constexpr std::string_view kLogTarget = "movra_hub_core::server::serve";

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using entity::Config;
using entity::ProxyState;
using mgmt::LiveConfig;
using mgmt::MgmtApiState;
using routes::gate::TaskQueue;
using routes::gate::TaskScanner;
using routes::gate::TaskSecrets;

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// ---- The stores open in this process ------------------------------------------------------

// A store folder stays locked while any handle of its service lives; a new service in the same
// process waits here for the earlier one to let go instead of falling back to a temporary store.
struct StoreRegistry {
  std::mutex mu;
  std::condition_variable released;
  std::set<std::string> open;
};

StoreRegistry& store_registry() {
  static StoreRegistry registry;
  return registry;
}

std::string registry_key(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  const fs::path canonical = fs::weakly_canonical(absolute, ec);
  return (ec ? absolute : canonical).lexically_normal().string();
}

// Opens the store at `path`, after waiting up to `wait` for a service of this process that still
// holds it. The handle tells the registry when the last copy goes; a `temporary` store's folder
// goes with it, since no later launch reads it.
Result<std::shared_ptr<const kel_kvdb::KvStore>> open_store(const fs::path& path,
                                                            std::chrono::milliseconds wait,
                                                            bool temporary = false) {
  StoreRegistry& registry = store_registry();
  std::string key = registry_key(path);
  {
    std::unique_lock lock(registry.mu);
    registry.released.wait_for(lock, wait, [&] { return !registry.open.contains(key); });
  }
  kel_kvdb::KvResult<kel_kvdb::KvStore> opened = kel_kvdb::KvStore::open_local(path);
  if (!opened) return fail(opened.error());
  {
    std::lock_guard lock(registry.mu);
    registry.open.insert(key);
  }
  return std::shared_ptr<const kel_kvdb::KvStore>(
      new kel_kvdb::KvStore(std::move(*opened)),
      [key = std::move(key), path, temporary](const kel_kvdb::KvStore* store) {
        delete store;  // closes the database
        if (temporary) {
          std::error_code ec;
          fs::remove_all(path, ec);
        }
        StoreRegistry& r = store_registry();
        {
          std::lock_guard lock(r.mu);
          r.open.erase(key);
        }
        r.released.notify_all();
      });
}

// ---- Small waits ---------------------------------------------------------------------------

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(kUse);
}

// ---- Binding -------------------------------------------------------------------------------

struct BindError {
  std::string text;
  bool in_use = false;
};

// Binds an address text: "host:port" or "[v6]:port", the host resolved and its addresses tried
// in order; the error of the last attempt counts.
asio::awaitable<std::expected<std::shared_ptr<HttpServer>, BindError>> bind_address(
    asio::any_io_executor executor, const std::string& text, Handler handler,
    ServerOptions options) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos)
    co_return std::unexpected(BindError{"invalid socket address syntax"});
  std::string host = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535) {
    co_return std::unexpected(BindError{"invalid port value"});
  }
  asio::ip::tcp::resolver resolver(executor);
  auto [ec, results] =
      co_await resolver.async_resolve(host, port, asio::ip::resolver_base::numeric_service, kUse);
  if (ec) co_return std::unexpected(BindError{ec.message()});
  static const std::string kInUse = std::error_code(EADDRINUSE, std::system_category()).message();
  BindError last{"could not resolve to any address"};
  for (const auto& entry : results) {
    const asio::ip::address address = entry.endpoint().address();
    const std::string literal =
        address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    Result<std::shared_ptr<HttpServer>> server =
        HttpServer::start(executor, literal + ":" + port, handler, options);
    if (server) co_return std::move(*server);
    last = BindError{server.error(), server.error() == kInUse};
  }
  co_return std::unexpected(std::move(last));
}

// The loopback and resolved addresses a management address text may be reached by.
asio::awaitable<std::vector<std::string>> hosts_of(asio::any_io_executor executor,
                                                   const std::string& text) {
  std::vector<std::string> hosts{mgmt::host_of(text)};
  const auto colon = text.rfind(':');
  asio::ip::tcp::resolver resolver(executor);
  auto [ec, results] = co_await resolver.async_resolve(
      hosts.front(), text.substr(colon == std::string::npos ? text.size() : colon + 1),
      asio::ip::resolver_base::numeric_service, kUse);
  if (!ec) {
    for (const auto& entry : results) hosts.push_back(entry.endpoint().address().to_string());
  }
  co_return hosts;
}

// ---- Running and stopping ------------------------------------------------------------------

// What a started service's stop needs.
struct Running {
  Running(MgmtApiState s, ServiceOptions o) : state(std::move(s)), options(o) {
    loops.second = o.second;
  }

  MgmtApiState state;
  TaskScanner scanner;
  LoopContext loops;
  kel_utils::TaskCounter loops_running;
  std::shared_ptr<HttpServer> proxy_server;
  std::shared_ptr<HttpServer> mgmt_server;
  ServiceOptions options;
};

void spawn_loop(const asio::any_io_executor& executor, kel_utils::TaskCounter& running,
                asio::awaitable<void> loop) {
  auto counted = [](kel_utils::TaskCounter::Token,
                    asio::awaitable<void> body) -> asio::awaitable<void> {
    co_await std::move(body);
  };
  asio::co_spawn(executor, counted(running.enter(), std::move(loop)), asio::detached);
}

asio::awaitable<void> stop_service(Running run) {
  using namespace asio::experimental::awaitable_operators;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + run.options.stop_deadline;
  // What is left of the stop's deadline, at most `bound`.
  auto within = [deadline](std::chrono::milliseconds bound) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return std::clamp(left, std::chrono::milliseconds(0), bound);
  };
  // The loops first: no report or refresh starts from here on, nor a tick missed meanwhile; and
  // no poll starts either, so what the polls under way charge can be reported early.
  run.loops.stop.request_stop();
  run.scanner.stop();
  const routes::gate::TaskQueue& queue = *run.state.proxy.task_queue;
  const std::uint64_t charges_at_stop = queue.charges_begun();
  // Stop accepting on both listeners at once; open requests finish within the grace.
  const auto grace = within(run.options.stop_grace);
  auto listeners = [&run, grace]() -> asio::awaitable<void> {
    if (run.proxy_server && run.mgmt_server) {
      co_await (run.proxy_server->shutdown(grace) && run.mgmt_server->shutdown(grace));
    } else if (run.proxy_server) {
      co_await run.proxy_server->shutdown(grace);
    }
  };
  // Meanwhile the polls under way end, and what they charged is reported at once rather than
  // after the open requests: a kill that follows the stop's signal closely loses less.
  auto polls = [&run, &queue, &within, charges_at_stop]() -> asio::awaitable<void> {
    if (const auto bound = within(run.options.stop_grace);
        !co_await run.scanner.wait_stopped(bound)) {
      MOVRA_WARN(
          "{} billing-task poll(s) still running after {} ms; they are abandoned and their tasks "
          "stay stored for the next start",
          run.scanner.running(), bound.count());
    }
    // From here a poll charges nothing: the final report must hold every charge made.
    if (!co_await queue.close_charges(within(run.options.stop_grace))) {
      MOVRA_WARN("A billing-task charge is still being recorded; the report goes without it");
    }
    if (queue.pending_removals() != 0) {
      if (const std::size_t left = co_await queue.retry_removals(); left != 0) {
        MOVRA_WARN(
            "{} finished billing task(s) could not be removed from the store; the next start "
            "polls them again",
            left);
      }
    }
    if (queue.charges_begun() != charges_at_stop) {
      co_await run.state.sync_fee_within(true, within(run.options.report_timeout));
    }
  };
  co_await (listeners() && polls());
  run.proxy_server.reset();
  run.mgmt_server.reset();
  // Streams still charging and billing tasks still being stored, which outlive their requests.
  if (const auto bound = within(run.options.stop_grace);
      !co_await run.state.proxy.background->wait_idle(bound)) {
    MOVRA_WARN(
        "{} stream charge(s) or task write(s) still running after {} ms; stopping without them",
        run.state.proxy.background->running(), bound.count());
  }
  // A report the timer started is let finish (bounded), so the final one has the lock.
  co_await run.loops_running.wait_idle(within(run.options.report_timeout));
  co_await run.state.sync_fee_within(true, within(run.options.report_timeout));
  run.state.warn_unreported("at the stop");
  MOVRA_INFO("Service stopped");
  run.state.control->stopped.request_stop();
}

}  // namespace

// ---- Loops ---------------------------------------------------------------------------------

asio::awaitable<void> initial_catalog_fetch(ProxyState proxy, std::shared_ptr<LiveConfig> config,
                                            LoopContext context) {
  constexpr int kAttempts = 5;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    Result<void> done = co_await proxy.refresh(config->copy());
    if (done) {
      MOVRA_INFO("Initial cache fetch complete");
      co_return;
    }
    if (attempt == kAttempts) {
      MOVRA_WARN("Initial cache fetch failed after {} attempts: {}", attempt, done.error());
      co_return;
    }
    MOVRA_WARN("Initial cache fetch failed (attempt {}/5): {}; retrying in {}s", attempt,
               done.error(), 2 * attempt);
    if (!co_await context.stop.sleep_for(2 * attempt * context.second)) co_return;
  }
}

asio::awaitable<void> refresh_loop(ProxyState proxy, std::shared_ptr<LiveConfig> config,
                                   LoopContext context) {
  for (;;) {
    std::uint64_t interval = 0;
    {
      std::shared_lock lock(config->mutex);
      interval = config->value.refresh_interval_secs;
    }
    if (interval == 0) {
      if (!co_await context.stop.sleep_for(60 * context.second)) co_return;
      continue;
    }
    if (!co_await context.stop.sleep_for(loop_period(interval, context.second))) co_return;
    Result<void> done = co_await proxy.refresh(config->copy());
    if (done) {
      MOVRA_INFO("Caches refreshed");
    } else {
      MOVRA_WARN("Periodic refresh failed: {}", done.error());
    }
  }
}

asio::awaitable<void> fee_scan_loop(MgmtApiState state, std::uint64_t period_secs,
                                    LoopContext context) {
  const auto period = loop_period(period_secs, context.second);
  // A fixed schedule: checks that fell due during a long report come at once, one after another.
  auto next = kel_utils::StopSignal::Clock::now() + period;
  while (co_await context.stop.sleep_until(next)) {
    co_await state.sync_fee(false);
    next += period;
  }
}

std::chrono::milliseconds loop_period(std::uint64_t seconds, std::chrono::milliseconds second) {
  const auto one = static_cast<std::uint64_t>(std::max<std::int64_t>(second.count(), 1));
  const std::uint64_t most = static_cast<std::uint64_t>(kLongestPeriod.count()) / one;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(seconds, most) * one));
}

// ---- Service -------------------------------------------------------------------------------

Result<Service> Service::create(Config config, asio::any_io_executor executor,
                                ServiceOptions options) {
  auto live = std::make_shared<LiveConfig>(std::move(config));
  const Config snapshot = live->copy();
  const fs::path path = snapshot.kv_db_path.value_or(std::string(entity::config::kDefaultKvDbPath));

  fs::path store_path = path;
  Result<std::shared_ptr<const kel_kvdb::KvStore>> store = open_store(path, options.store_wait);
  std::optional<TaskSecrets> secrets;
  if (store) {
    secrets = TaskQueue::open_secrets(**store, TaskSecrets::key_file_for(path));
  } else if (kel_kvdb::holder_of(path)) {
    // Another gateway on the same store: tasks acknowledged in a temporary store would be read
    // by no later start, so this one does not start at all.
    return fail(std::move(store.error()));
  } else {
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    if (ec) return fail("failed to open fallback temp kel-kvdb: " + ec.message());
    store_path = temp / fmt::format("movra-hub-kvdb-{}-{}", ::getpid(), kel_utils::new_uuid_v4());
    MOVRA_WARN(
        "Failed to open kel-kvdb at {}: {}, falling back to temp dir {}: billing tasks stored in "
        "this run do not survive it (the folder is removed at the stop)",
        path.string(), store.error(), store_path.string());
    store = open_store(store_path, std::chrono::milliseconds(0), true);
    if (!store) return fail("failed to open fallback temp kel-kvdb: " + store.error());
  }
  // A temporary store is not reloaded by a later launch, so its tasks need no lasting key.
  if (!secrets) secrets = TaskSecrets::ephemeral().value();

  TaskQueue queue(*store, snapshot.task_max_concurrency, std::move(*secrets), store_path.string());
  ProxyState proxy = ProxyState::create(snapshot, http::Client(executor), *store, std::move(queue),
                                        options.pass_phrase);
  return Service(std::move(live), std::move(proxy), std::move(store_path), std::move(executor),
                 options);
}

asio::awaitable<Result<MgmtApiState>> Service::start(Service service) {
  const asio::any_io_executor executor = service.executor_;
  const ServiceOptions options = service.options_;
  const std::shared_ptr<LiveConfig> config = service.config_;
  ProxyState proxy = std::move(service.proxy_);

  auto control = std::make_shared<mgmt::ServiceControl>();
  control->report_timeout = options.report_timeout;
  // Built statement by statement: g++ 12 destroys temporaries twice in an aggregate initializer
  // that holds a co_await.
  Running run(MgmtApiState{config, proxy, control}, options);
  run.scanner = co_await proxy.task_queue->recover_and_start(proxy, options.poll_timeout);

  std::uint64_t refresh_interval = 0, report_period = 0;
  {
    std::shared_lock lock(config->mutex);
    refresh_interval = config->value.refresh_interval_secs;
  }
  if (refresh_interval != 0)
    spawn_loop(executor, run.loops_running, refresh_loop(proxy, config, run.loops));
  spawn_loop(executor, run.loops_running, initial_catalog_fetch(proxy, config, run.loops));
  std::string proxy_addr, mgmt_addr;
  {
    std::shared_lock lock(config->mutex);
    proxy_addr = config->value.proxy_addr_or_default();
  }
  {
    std::shared_lock lock(config->mutex);
    mgmt_addr = config->value.mgmt_addr_or_default();
  }
  {
    std::shared_lock lock(config->mutex);
    report_period = config->value.cache_scan_interval;
  }
  if (report_period != 0)
    spawn_loop(executor, run.loops_running, fee_scan_loop(run.state, report_period, run.loops));

  Handler proxy_router = routes::routers(proxy);
  Handler management = mgmt::mgmt_router(run.state, co_await hosts_of(executor, mgmt_addr));

  // A failed start ends what it started, so the store is free for the next one.
  auto give_up = [](Running r, std::string error) -> asio::awaitable<Result<MgmtApiState>> {
    co_await stop_service(std::move(r));
    co_return fail(std::move(error));
  };

  for (int attempt = 1;; ++attempt) {
    auto bound = co_await bind_address(executor, proxy_addr, proxy_router, ServerOptions{});
    if (bound) {
      run.proxy_server = std::move(*bound);
      break;
    }
    if (bound.error().in_use && attempt < 3) {
      MOVRA_WARN("proxy address {} is in use (attempt {}/3), retrying", proxy_addr, attempt);
      co_await pause(2 * options.second);
      continue;
    }
    proxy_router = nullptr;
    management = nullptr;
    co_return co_await give_up(std::move(run), std::move(bound.error().text));
  }
  proxy_router = nullptr;

  const ServerOptions mgmt_options{.body_limit = mgmt::handlers::kBodyLimit};
  auto mgmt_bound = co_await bind_address(executor, mgmt_addr, management, mgmt_options);
  if (!mgmt_bound && mgmt_bound.error().in_use) {
    Result<std::shared_ptr<HttpServer>> fallback =
        HttpServer::start(executor, "127.0.0.1:0", management, mgmt_options);
    if (fallback) {
      const std::string actual = (*fallback)->local_address();
      MOVRA_WARN("mgmt address {} is in use, falling back to {}", mgmt_addr, actual);
      std::unique_lock lock(config->mutex);
      config->value.mgmt_addr = actual;
      mgmt_bound = std::move(*fallback);
    } else {
      mgmt_bound = std::unexpected(BindError{fallback.error()});
    }
  }
  management = nullptr;
  if (!mgmt_bound) co_return co_await give_up(std::move(run), std::move(mgmt_bound.error().text));
  run.mgmt_server = std::move(*mgmt_bound);

  MOVRA_INFO("Proxy server listening on {}", proxy_addr);
  MOVRA_INFO("Management API listening on {}", run.mgmt_server->local_address());

  MgmtApiState state = run.state;
  auto stop_on_signal = [](Running r) -> asio::awaitable<void> {
    co_await r.state.control->shutdown.wait();
    co_await stop_service(std::move(r));
  };
  asio::co_spawn(executor, stop_on_signal(std::move(run)), asio::detached);
  co_return state;
}

}  // namespace movra_hub_core::server::serve
