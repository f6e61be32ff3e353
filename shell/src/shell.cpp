/*
 * Holds the long-lived state behind the GUI: the settings store, the running service and the tray
 * labels. A start request takes the service lock, builds a config from the store, creates and
 * starts the service, and keeps the resulting state for later callers. The same lock guards the
 * last usage report at exit, so a report and a start cannot overlap. Background starts hold both
 * the shell and a background token until they finish.
 */
#include "movra_hub_gui_lib/shell.hpp"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "movra_hub_core/log.hpp"
#include "movra_hub_gui_lib/gateway_config.hpp"
#include "service.hpp"

namespace movra_hub_gui_lib {

namespace {

constexpr std::string_view kLogTarget = "movra_hub_gui_lib";

namespace asio = boost::asio;
using movra_hub_core::server::Service;
using movra_hub_core::server::mgmt::MgmtApiState;

}  // namespace

Shell::Shell(asio::any_io_executor executor, std::shared_ptr<ShellHost> host, ShellOptions options)
    : executor_(std::move(executor)), host_(std::move(host)), options_(std::move(options)) {
  if (!options_.interfaces) options_.interfaces = list_machine_interfaces;
}

std::shared_ptr<Shell> Shell::create(asio::any_io_executor executor,
                                     std::shared_ptr<ShellHost> host, ShellOptions options) {
  return std::shared_ptr<Shell>(
      new Shell(std::move(executor), std::move(host), std::move(options)));
}

Result<std::shared_ptr<SettingsStore>> Shell::open_store() const {
  if (!options_.data_dir) {
    return movra_hub_core::fail("failed to resolve the application data folder");
  }
  // The first outcome is kept, an error included, so every later call gets the same store or the
  // same failure without opening the file again.
  std::call_once(store_once_, [&] {
    store_ =
        SettingsStore::open(*options_.data_dir / kSettingsFile, executor_, options_.save_delay);
  });
  return store_;
}

movra_hub_core::entity::Config Shell::load_config() const {
  Result<std::shared_ptr<SettingsStore>> store = open_store();
  // A store that could not be opened is passed on as a null pointer, so loading a config does not
  // fail here.
  return load_config_from_store(options_.data_dir, store ? store->get() : nullptr);
}

asio::awaitable<Result<MgmtApiState>> Shell::ensure_service_started() {
  kel_utils::AsyncMutex::Guard guard = co_await state_.service_lock.lock();
  // Checked under the lock: a second caller that waited for a start in progress finds its service
  // here and does not start another.
  if (state_.running.load() && state_.service) co_return *state_.service;

  Result<Service> service = Service::create(load_config(), executor_, options_.service);
  // No co_await inside a conditional expression: g++ 12 destroys its temporaries twice.
  Result<MgmtApiState> started = movra_hub_core::fail("");
  if (service) {
    started = co_await Service::start(std::move(*service));
  } else {
    started = movra_hub_core::fail(std::move(service.error()));
  }
  if (!started) {
    MOVRA_ERROR("Service::start failed: {}", started.error());
    co_return started;
  }
  state_.service = *started;
  state_.running.store(true);
  MOVRA_INFO("movra-hub service started");
  co_return started;
}

void spawn_service_start(const std::shared_ptr<Shell>& shell,
                         std::function<void(const std::string&)> on_failure) {
  // The token is taken before the coroutine is spawned, so the start counts as background work
  // even while it is still queued.
  auto task = [shell, on_failure = std::move(on_failure),
               token = shell->background().enter()]() -> asio::awaitable<void> {
    Result<MgmtApiState> started = co_await shell->ensure_service_started();
    if (!started) on_failure(started.error());
  };
  asio::co_spawn(shell->executor(), std::move(task), asio::detached);
}

void Shell::start_service_in_background() {
  spawn_service_start(shared_from_this(), [](const std::string& error) {
    MOVRA_ERROR("Failed to start movra-hub service: {}", error);
  });
}

void Shell::report_usage_at_exit() {
  // Blocks the calling thread until the coroutine ends, so the executor needs another thread to
  // run it. The wait also keeps the captured reference to this local promise valid.
  std::promise<void> done;
  auto task = [this, &done]() -> asio::awaitable<void> {
    {
      kel_utils::AsyncMutex::Guard guard = co_await state_.service_lock.lock();
      if (state_.service) co_await state_.service->sync_fee(true);
    }
    done.set_value();
  };
  asio::co_spawn(executor_, std::move(task), [&done](std::exception_ptr e) {
    if (e) done.set_exception(e);
  });
  try {
    done.get_future().get();
  } catch (const std::exception& e) {
    MOVRA_ERROR("Usage report at exit failed: {}", e.what());
  }
}

void Shell::set_tray(TrayMenuItems items) {
  std::lock_guard lock(state_.tray_mutex);
  state_.tray = std::move(items);
}

}  // namespace movra_hub_gui_lib
