#pragma once
// The desktop shell's state and the service lifecycle, free of any window toolkit. The desktop
// program builds one Shell at start-up, hands its Dispatcher every command of the page, starts
// the service in the background after its set-up, and on an exit request blocks its window
// thread on report_usage_at_exit before the process ends.
//
// The shell holds at most one running gateway service. Its service lock is a FIFO async mutex: a
// start holds it for the whole start (so a second start waits and finds the first one's
// service), a stop and every usage report for the report, and the commands that read or change
// the held service for their work. Nothing that holds it waits for the window's thread.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <kel_utils/async_mutex.hpp>
#include <kel_utils/task_counter.hpp>
#include <movra_hub_core/entity/api_client.hpp>
#include <movra_hub_core/entity/config.hpp>
#include <movra_hub_core/result.hpp>
#include <movra_hub_core/server/mgmt/state.hpp>
#include <movra_hub_core/server/serve.hpp>

#include "movra_hub_gui_lib/commands.hpp"
#include "movra_hub_gui_lib/settings_store.hpp"
#include "movra_hub_gui_lib/tray.hpp"

namespace movra_hub_gui_lib {

using movra_hub_core::Result;

// One address of a network interface.
struct InterfaceAddress {
  enum class Family { ipv4, ipv6, other };
  Family family = Family::other;
  std::array<std::uint8_t, 4> ipv4{};  // for Family::ipv4, in network order
};

// The addresses of the machine's interfaces, or nothing when they cannot be read.
using InterfaceLister = std::function<std::optional<std::vector<InterfaceAddress>>()>;

// The machine's own list (getifaddrs).
std::optional<std::vector<InterfaceAddress>> list_machine_interfaces();

struct ShellOptions {
  // The application data folder, home of the settings store "config.json" and of the store
  // folder "kvdb". Absent when it could not be resolved: the settings store cannot be opened.
  std::optional<std::filesystem::path> data_dir;
  // Bounds and pass phrase of the services the shell starts; tests set them.
  movra_hub_core::server::ServiceOptions service;
  // Limit of each platform request the commands make.
  std::chrono::milliseconds platform_timeout = movra_hub_core::entity::api_client::kRequestTimeout;
  std::chrono::milliseconds save_delay = kSaveDelay;
  // Empty: list_machine_interfaces.
  InterfaceLister interfaces;
};

// The shell's state, alive as long as the process.
struct AppState {
  // True while the shell holds a started service; written only with the service lock held, read
  // without it as a hint.
  std::atomic<bool> running{false};
  // The service lock (FIFO) and the handle it guards: touch `service` only while holding it.
  kel_utils::AsyncMutex service_lock;
  std::optional<movra_hub_core::server::mgmt::MgmtApiState> service;
  // The tray items once the tray is built; held only to store or relabel them, never together
  // with the service lock.
  std::mutex tray_mutex;
  std::optional<TrayMenuItems> tray;
};

class Shell : public std::enable_shared_from_this<Shell> {
 public:
  static std::shared_ptr<Shell> create(boost::asio::any_io_executor executor,
                                       std::shared_ptr<ShellHost> host, ShellOptions options);
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  const boost::asio::any_io_executor& executor() const { return executor_; }
  ShellHost& host() const { return *host_; }
  AppState& state() { return state_; }
  const ShellOptions& options() const { return options_; }

  // The one settings store, read from the data folder on first use; the same instance for every
  // caller. Fails when the data folder is unknown.
  Result<std::shared_ptr<SettingsStore>> open_store() const;

  // load_config_from_store over this shell's data folder and store.
  movra_hub_core::entity::Config load_config() const;

  // The held service's handle, or a new service started from the settings store now, under the
  // service lock. A failure is logged ("Service::start failed: {}") and its text answered; the
  // slot and the flag stay as they were.
  boost::asio::awaitable<Result<movra_hub_core::server::mgmt::MgmtApiState>>
  ensure_service_started();

  // Starts the service in a task of its own (the end of the desktop set-up); a failure is logged
  // ("Failed to start movra-hub service: {}").
  void start_service_in_background();

  // The exit-time report: waits for the service lock (behind a start or stop in progress) and
  // runs one forced usage report of a held service. Blocks the calling thread until that is done;
  // never call it from a thread of the executor.
  void report_usage_at_exit();

  // Keeps the tray items for update_tray_menu.
  void set_tray(TrayMenuItems items);

  // Work the commands leave running after they answer (the start after a sign-in or a session
  // restore, the refresh after a sign-in) holds a token of this counter; wait_idle tells when
  // none is left, for a caller that must not end the executor under it.
  kel_utils::TaskCounter& background() { return background_; }

 private:
  Shell(boost::asio::any_io_executor executor, std::shared_ptr<ShellHost> host,
        ShellOptions options);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<ShellHost> host_;
  ShellOptions options_;
  AppState state_;
  kel_utils::TaskCounter background_;
  mutable std::once_flag store_once_;
  mutable std::shared_ptr<SettingsStore> store_;
};

}  // namespace movra_hub_gui_lib
