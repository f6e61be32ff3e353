#pragma once
// The commands one by one, as the dispatcher runs them after reading their arguments. Each
// answers compact JSON text or the error text for the page.
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <movra_hub_core/json/value.hpp>
#include <movra_hub_core/json/writer.hpp>

#include "movra_hub_gui_lib/args.hpp"
#include "movra_hub_gui_lib/commands.hpp"
#include "movra_hub_gui_lib/shell.hpp"

namespace movra_hub_gui_lib::commands {

using Task = boost::asio::awaitable<CommandResult>;
using ShellPtr = std::shared_ptr<Shell>;

// A JSON text answer.
inline CommandResult text_answer(std::string_view text) {
  std::string out;
  movra_hub_core::json::append_string(out, text);
  return out;
}
inline CommandResult null_answer() { return std::string("null"); }
inline CommandResult error_answer(std::string text) { return std::unexpected(std::move(text)); }

// A platform value written as it was received: members in the document's order, numbers with
// their own digits (one beyond 64 bits keeps its source text).
void write_as_received(std::string& out, const movra_hub_core::json::Value& value);

inline constexpr std::string_view kServiceNotStarted = "service not started";
inline constexpr std::string_view kNotSignedIn = "not signed in";

// Session.
Task sign_in(ShellPtr shell, SignInArgs args);
Task restore_session(ShellPtr shell);

// Service lifecycle.
Task start_server(ShellPtr shell);
Task stop_server(ShellPtr shell);
Task exit_app(ShellPtr shell);

// Status and usage.
Task get_status(ShellPtr shell);
Task reset_stats(ShellPtr shell);
Task sync_fee(ShellPtr shell);
Task refresh_server(ShellPtr shell);

// Account data.
Task ai_key_secret(ShellPtr shell, std::uint64_t id);
Task fetch_agents(ShellPtr shell);

// Settings.
Task get_config(ShellPtr shell);
Task update_settings(ShellPtr shell, UpdateSettingsArgs args);
// Answers at once; never waits.
CommandResult get_network_ips(const Shell& shell);

// Tray.
Task update_tray_menu(ShellPtr shell, std::string lang);

}  // namespace movra_hub_gui_lib::commands
