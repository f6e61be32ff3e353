#include "movra_hub_gui_lib/commands.hpp"

#include <array>
#include <exception>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "commands_impl.hpp"
#include "movra_hub_gui_lib/args.hpp"

namespace movra_hub_gui_lib {

namespace {

namespace asio = boost::asio;
using commands::Task;

// Reads the command's arguments, then runs it; a refused argument answers before any step runs.
Task run(std::shared_ptr<Shell> shell, std::string name, std::string args_json) {
  const CommandArgs args(name, args_json);
  if (name == "sign_in") {
    auto a = args.sign_in_args();
    if (!a) co_return commands::error_answer(std::move(a.error()));
    co_return co_await commands::sign_in(std::move(shell), std::move(*a));
  }
  if (name == "update_settings") {
    auto a = args.update_settings_args();
    if (!a) co_return commands::error_answer(std::move(a.error()));
    co_return co_await commands::update_settings(std::move(shell), std::move(*a));
  }
  if (name == "ai_key_secret") {
    auto id = args.id();
    if (!id) co_return commands::error_answer(std::move(id.error()));
    co_return co_await commands::ai_key_secret(std::move(shell), *id);
  }
  if (name == "update_tray_menu") {
    auto lang = args.lang();
    if (!lang) co_return commands::error_answer(std::move(lang.error()));
    co_return co_await commands::update_tray_menu(std::move(shell), std::move(*lang));
  }
  if (name == "restore_session") co_return co_await commands::restore_session(std::move(shell));
  if (name == "start_server") co_return co_await commands::start_server(std::move(shell));
  if (name == "stop_server") co_return co_await commands::stop_server(std::move(shell));
  if (name == "refresh_server") co_return co_await commands::refresh_server(std::move(shell));
  if (name == "get_status") co_return co_await commands::get_status(std::move(shell));
  if (name == "get_config") co_return co_await commands::get_config(std::move(shell));
  if (name == "fetch_agents") co_return co_await commands::fetch_agents(std::move(shell));
  if (name == "reset_stats") co_return co_await commands::reset_stats(std::move(shell));
  if (name == "sync_fee") co_return co_await commands::sync_fee(std::move(shell));
  if (name == "exit_app") co_return co_await commands::exit_app(std::move(shell));
  co_return commands::error_answer(fmt::format("Command {} not found", name));
}

constexpr std::array<std::string_view, 15> kCommands = {
    "sign_in",     "restore_session", "start_server",     "stop_server",   "refresh_server",
    "get_status",  "get_config",      "update_settings",  "ai_key_secret", "fetch_agents",
    "reset_stats", "sync_fee",        "update_tray_menu", "exit_app",      "get_network_ips",
};

}  // namespace

Dispatcher::Dispatcher(std::shared_ptr<Shell> shell) : shell_(std::move(shell)) {}

bool Dispatcher::handles(std::string_view name) {
  return std::find(kCommands.begin(), kCommands.end(), name) != kCommands.end();
}

void Dispatcher::dispatch(std::string_view name, std::string args_json,
                          std::function<void(CommandResult)> done) const {
  if (!handles(name)) {
    done(std::unexpected(fmt::format("Command {} not found", name)));
    return;
  }
  if (name == "get_network_ips") {
    done(commands::get_network_ips(*shell_));
    return;
  }
  // The callback is shared between the task and its completion, so exactly one of them answers.
  auto answer = std::make_shared<std::function<void(CommandResult)>>(std::move(done));
  auto task = [shell = shell_, name = std::string(name), args_json = std::move(args_json),
               answer]() mutable -> asio::awaitable<void> {
    CommandResult result = co_await run(std::move(shell), std::move(name), std::move(args_json));
    auto callback = std::move(*answer);
    *answer = nullptr;
    callback(std::move(result));
  };
  asio::co_spawn(shell_->executor(), std::move(task), [answer](std::exception_ptr e) {
    if (!e || !*answer) return;
    // A command that throws still answers, with the cause as its error.
    auto callback = std::move(*answer);
    *answer = nullptr;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      callback(std::unexpected(std::string(x.what())));
    } catch (...) {
      callback(std::unexpected(std::string("command failed")));
    }
  });
}

}  // namespace movra_hub_gui_lib
