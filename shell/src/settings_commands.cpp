// get_config, update_settings, get_network_ips and update_tray_menu.
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "commands_impl.hpp"

namespace movra_hub_gui_lib {

// Gives nullopt when the system call fails, which differs from an empty list. An interface with
// several addresses gives an entry for each. IPv6 entries carry the family alone, without their
// address.
std::optional<std::vector<InterfaceAddress>> list_machine_interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<InterfaceAddress> out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // The system lists an interface without an address with a null pointer, so reading its family
    // would crash.
    if (i->ifa_addr == nullptr) continue;
    InterfaceAddress a;
    if (i->ifa_addr->sa_family == AF_INET) {
      a.family = InterfaceAddress::Family::ipv4;
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      // s_addr is in network byte order, so a plain copy puts the first octet in ipv4[0], where
      // get_network_ips tests it.
      std::memcpy(a.ipv4.data(), &in->sin_addr.s_addr, 4);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      a.family = InterfaceAddress::Family::ipv6;
    }
    out.push_back(a);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace movra_hub_gui_lib

namespace movra_hub_gui_lib::commands {

namespace {

using movra_hub_core::entity::Config;

// The configuration of the held service (a copy of its live one), else the store's. Called with
// the service lock held.
Config current_config(Shell& shell) {
  AppState& state = shell.state();
  return state.service ? state.service->config->copy() : shell.load_config();
}

// ConfigPayload, keys in this order.
std::string config_payload(const Config& c) {
  std::string out;
  movra_hub_core::json::Writer w(out);
  w.begin_object()
      .field("proxy_addr", c.proxy_addr_or_default())
      .field("refresh_interval_secs", c.refresh_interval_secs)
      .field("sync_max_sec", c.sync_max_sec)
      .field("log_level", c.log_level_or_default())
      .end_object();
  return out;
}

}  // namespace

Task get_config(ShellPtr shell) {
  // current_config looks into the service slot, so the lock must be held until the payload is
  // built.
  kel_utils::AsyncMutex::Guard guard = co_await shell->state().service_lock.lock();
  co_return config_payload(current_config(*shell));
}

// Applies the given fields to the current configuration and to the store, and answers the
// resulting values. A field left out stays unchanged in both. The store is opened first, so a
// failure there changes nothing.
Task update_settings(ShellPtr shell, UpdateSettingsArgs args) {
  Result<std::shared_ptr<SettingsStore>> opened = shell->open_store();
  if (!opened) co_return error_answer(std::move(opened.error()));
  SettingsStore& store = **opened;

  AppState& state = shell->state();
  // Held from reading the configuration to writing it back, so two updates at once cannot undo
  // each other's fields.
  kel_utils::AsyncMutex::Guard guard = co_await state.service_lock.lock();
  Config config = current_config(*shell);
  if (args.proxy_addr) {
    config.proxy_addr = *args.proxy_addr;
    store.set("proxy_addr", *args.proxy_addr);
  }
  if (args.refresh_interval_secs) {
    config.refresh_interval_secs = *args.refresh_interval_secs;
    store.set("refresh_interval_secs", *args.refresh_interval_secs);
  }
  if (args.sync_max_sec) {
    // The raised value goes to the configuration and the store alike, so the page is told what is
    // really in use.
    config.sync_max_sec =
        std::max(*args.sync_max_sec, movra_hub_core::entity::config::kMinSyncMaxSec);
    store.set("sync_max_sec", config.sync_max_sec);
  }
  if (args.log_level) {
    config.log_level = *args.log_level;
    store.set("log_level", *args.log_level);
  }
  if (state.service) {
    std::unique_lock lock(state.service->config->mutex);
    // Replaces the whole value, session fields included. The copy must come from the same hold of
    // the service lock, or a session written by sign_in in between would be lost.
    state.service->config->value = config;
  }
  co_return config_payload(config);
}

CommandResult get_network_ips(const Shell& shell) {
  // Byte order is not numeric order: of two addresses alike up to the last octet, the one ending
  // in .10 comes before the one ending in .2.
  std::set<std::string> addresses;  // sorted by bytes, no duplicates
  // A list that cannot be read gives an empty array, not an error.
  if (auto list = shell.options().interfaces()) {
    for (const InterfaceAddress& a : *list) {
      if (a.family != InterfaceAddress::Family::ipv4) continue;
      // Leaves out loopback, which is the whole block starting with 127, and the unspecified
      // all-zero address; other machines can reach this one by neither.
      if (a.ipv4[0] == 127 || a.ipv4 == std::array<std::uint8_t, 4>{}) continue;
      addresses.insert(fmt::format("{}.{}.{}.{}", a.ipv4[0], a.ipv4[1], a.ipv4[2], a.ipv4[3]));
    }
  }
  std::string out;
  movra_hub_core::json::Writer w(out);
  w.begin_array();
  for (const std::string& a : addresses) w.value(a);
  w.end_array();
  return out;
}

Task update_tray_menu(ShellPtr shell, std::string lang) {
  const TrayLabels labels = tray_labels(lang);
  AppState& state = shell->state();
  // An ordinary mutex, held to the end of the coroutine. No co_await may follow it, or the thread
  // could be blocked or changed while it is held.
  std::lock_guard lock(state.tray_mutex);
  // Without a tray there is nothing to relabel, and the command still succeeds with null.
  if (state.tray) {
    if (auto done = state.tray->show->set_text(labels.show); !done) {
      co_return error_answer(std::move(done.error()));
    }
    if (auto done = state.tray->quit->set_text(labels.quit); !done) {
      co_return error_answer(std::move(done.error()));
    }
  }
  co_return null_answer();
}

}  // namespace movra_hub_gui_lib::commands
