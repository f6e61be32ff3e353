#pragma once
// The front-end's fifteen commands behind one entry, and what the shell asks of the desktop
// program around it.
//
// A call is a command name and its arguments as one JSON object; it is answered exactly once
// through a completion callback. get_network_ips answers inside dispatch; every other command
// runs as its own task on the shell's executor and answers when it has finished, so answers come
// in any order and the calling (window) thread never waits for one.
//
// Errors the page receives besides each command's own:
//   "Command {name} not found"                          a name outside the table (exact case)
//   "invalid args `{arg}` for command `{name}`: {why}"  an argument missing or of the wrong type:
//       why is "command {name} missing required key {arg}" or the JSON reader's account of the
//       value; the command does not run
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace movra_hub_gui_lib {

class Shell;

// A command's answer: its compact JSON text on success, else the error text for the page.
using CommandResult = std::expected<std::string, std::string>;

// A command name as a log record shows it: the page chooses the name, so a control byte or a byte
// outside ASCII is written as \xNN (no forged line, no terminal escape) and past 64 bytes it is
// cut, with its length said.
std::string name_for_log(std::string_view name);

// A menu item of the tray whose label the shell changes (update_tray_menu).
class TrayItem {
 public:
  virtual ~TrayItem() = default;
  // Sets the visible label; an error text when it cannot. Called from a worker thread: it hands
  // the change to the window's thread and must not wait for that thread.
  virtual std::expected<void, std::string> set_text(std::string_view text) = 0;
};

// The desktop program's side: the window, the tray and the application's exit. The shell calls
// these from worker threads, never while it holds the service lock; implementations post the
// work to the window's thread and return without waiting for it (the exit-time report blocks that
// thread while it waits for the service lock).
class ShellHost {
 public:
  virtual ~ShellHost() = default;
  // Asks the application to exit with status 0 (exit_app, the tray's "quit"). The program then
  // calls Shell::report_usage_at_exit on its window thread before it ends.
  virtual void request_exit() = 0;
  // Brings the application to the front with its Dock icon and shows and focuses the main window
  // (the tray's "show").
  virtual void show_main_window() = 0;
};

class Dispatcher {
 public:
  explicit Dispatcher(std::shared_ptr<Shell> shell);

  // Runs command `name` with `args_json`, a JSON object whose keys the command does not name are
  // ignored (an empty text counts as {}). `done` is called exactly once: inside this call for
  // get_network_ips and for a name outside the table, otherwise later from a worker thread.
  void dispatch(std::string_view name, std::string args_json,
                std::function<void(CommandResult)> done) const;

  // Whether `name` is one of the fifteen commands.
  static bool handles(std::string_view name);

 private:
  std::shared_ptr<Shell> shell_;
};

}  // namespace movra_hub_gui_lib
