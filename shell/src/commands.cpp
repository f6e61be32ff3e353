/*
 * Maps command names to coroutines and runs them on the shell's executor, reporting the outcome
 * through a callback. An unknown name and get_network_ips are answered inside dispatch, before it
 * returns. Other commands are spawned: run looks the name up again, reads the arguments and awaits
 * the step. The callback sits in a shared slot that is emptied before the call, so a result and a
 * later exception cannot both answer.
 */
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

// A front-end command: its name and how it runs. The arguments are read first; a refused
// argument answers before any step runs.
struct Command {
  std::string_view name;
  Task (*run)(std::shared_ptr<Shell> shell, const CommandArgs& args);  // null: answered at once
};

// Adapts a step that takes only the shell to the table's signature. The arguments are not looked
// at, so malformed argument text does not stop such a command.
template <auto step>
Task without_args(std::shared_ptr<Shell> shell, const CommandArgs&) {
  co_return co_await step(std::move(shell));
}

constexpr Command kCommands[] = {
    {"sign_in",
     [](std::shared_ptr<Shell> shell, const CommandArgs& args) -> Task {
       auto a = args.sign_in_args();
       if (!a) co_return commands::error_answer(std::move(a.error()));
       co_return co_await commands::sign_in(std::move(shell), std::move(*a));
     }},
    {"restore_session", without_args<commands::restore_session>},
    {"start_server", without_args<commands::start_server>},
    {"stop_server", without_args<commands::stop_server>},
    {"refresh_server", without_args<commands::refresh_server>},
    {"get_status", without_args<commands::get_status>},
    {"get_config", without_args<commands::get_config>},
    {"update_settings",
     [](std::shared_ptr<Shell> shell, const CommandArgs& args) -> Task {
       auto a = args.update_settings_args();
       if (!a) co_return commands::error_answer(std::move(a.error()));
       co_return co_await commands::update_settings(std::move(shell), std::move(*a));
     }},
    {"ai_key_secret",
     [](std::shared_ptr<Shell> shell, const CommandArgs& args) -> Task {
       auto id = args.id();
       if (!id) co_return commands::error_answer(std::move(id.error()));
       co_return co_await commands::ai_key_secret(std::move(shell), *id);
     }},
    {"fetch_agents", without_args<commands::fetch_agents>},
    {"reset_stats", without_args<commands::reset_stats>},
    {"sync_fee", without_args<commands::sync_fee>},
    {"update_tray_menu",
     [](std::shared_ptr<Shell> shell, const CommandArgs& args) -> Task {
       auto lang = args.lang();
       if (!lang) co_return commands::error_answer(std::move(lang.error()));
       co_return co_await commands::update_tray_menu(std::move(shell), std::move(*lang));
     }},
    {"exit_app", without_args<commands::exit_app>},
    {"get_network_ips", nullptr},
};

const Command* find_command(std::string_view name) {
  for (const Command& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

Task run(std::shared_ptr<Shell> shell, std::string name, std::string args_json) {
  const Command* command = find_command(name);
  // An entry without a function must be refused here, since calling the null pointer would crash.
  if (!command || !command->run)
    co_return commands::error_answer(fmt::format("Command {} not found", name));
  // Stays in this coroutine's frame until the awaited command ends, so the reference passed on
  // remains valid across suspensions.
  const CommandArgs args(name, args_json);
  co_return co_await command->run(std::move(shell), args);
}

}  // namespace

Dispatcher::Dispatcher(std::shared_ptr<Shell> shell) : shell_(std::move(shell)) {}

// True for get_network_ips as well, although its entry has no function.
bool Dispatcher::handles(std::string_view name) { return find_command(name) != nullptr; }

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
  // The name is copied because the caller's view may end before the spawned task reads it.
  auto task = [shell = shell_, name = std::string(name), args_json = std::move(args_json),
               answer]() mutable -> asio::awaitable<void> {
    CommandResult result = co_await run(std::move(shell), std::move(name), std::move(args_json));
    // Moved out and cleared before the call: if the callback itself throws, the completion handler
    // finds an empty slot and does not call it a second time.
    auto callback = std::move(*answer);
    *answer = nullptr;
    callback(std::move(result));
  };
  asio::co_spawn(shell_->executor(), std::move(task), [answer](std::exception_ptr e) {
    // Nothing is left to do after a normal end, or when the callback has already been taken.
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

std::string name_for_log(std::string_view name) {
  constexpr std::size_t kShown = 64;
  std::string out;
  out.reserve(std::min(name.size(), kShown) + 16);
  for (const char c : name.substr(0, kShown)) {
    // Where char is signed, bytes from 0x80 up are negative and would give a wrong index into the
    // digit table.
    const auto byte = static_cast<unsigned char>(c);
    // The backslash is escaped too, so an escape in the output cannot be confused with the same
    // characters in the name. A newline, byte 10, becomes \x0a: 10 >> 4 is 0 and 10 & 15 is 10,
    // the digit a.
    if (byte < 0x20 || byte >= 0x7f || c == '\\') {
      constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  // The count is that of the whole name: one of 70 bytes shows its first 64, then "... (70
  // bytes)".
  if (name.size() > kShown) out += "... (" + std::to_string(name.size()) + " bytes)";
  return out;
}

}  // namespace movra_hub_gui_lib
