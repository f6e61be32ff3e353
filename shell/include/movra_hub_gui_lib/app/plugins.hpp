#pragma once
// The plugin commands the page may call ("plugin:<module>|<command>"), behind the main window's
// allow-list (capability.hpp): the settings store, paths, files under the resource and download
// folders, the page's HTTP requests, the locale, link opening, the window's theme and title, the
// save dialog, and the application's name and version.
//
// Arguments are JSON objects of the page's bridge module (app/bridge); answers are JSON texts.
// What only the window toolkit can do goes through WindowPort. Calls answer exactly once, from
// the calling thread or later from a worker thread.
//
// HTTP requests run in three steps, as a page's fetch does: "fetch" checks the request and gives
// a request id, "fetch_send" sends it and answers status, headers and a body id, and
// "fetch_read_body" gives the body chunk by chunk (base64, then {"done": true}). The request's
// address must be in the web scope: the built-in platform origin, the stored "api_url"'s origin
// and the gateway's proxy address, read afresh for each request; redirects stay on one origin.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "movra_hub_gui_lib/app/capability.hpp"
#include "movra_hub_gui_lib/commands.hpp"

namespace movra_hub_gui_lib {
class Shell;
}

namespace movra_hub_gui_lib::app {

using Reply = std::function<void(CommandResult)>;

// What the window's getters report, read at one moment. Sizes and positions are in device
// pixels (logical pixels times `scale`), positions relative to the screen's origin.
struct WindowState {
  bool visible = false;
  bool focused = false;
  bool maximized = false;
  bool minimized = false;
  bool fullscreen = false;
  bool decorated = true;
  bool resizable = true;
  std::string title;
  int inner_width = 0, inner_height = 0, outer_width = 0, outer_height = 0;
  int inner_x = 0, inner_y = 0, outer_x = 0, outer_y = 0;
  double scale = 1;
};

// The window's side. Implementations run the work on the window's thread and call `done` there;
// they never wait for a worker thread.
class WindowPort {
 public:
  virtual ~WindowPort() = default;
  virtual void state(std::function<void(WindowState)> done) = 0;
  // The window's effective theme: "light" or "dark".
  virtual void theme(std::function<void(std::string)> done) = 0;
  // No theme: follow the system.
  virtual void set_theme(std::optional<std::string> theme,
                         std::function<void(std::expected<void, std::string>)> done) = 0;
  virtual void set_title(std::string title,
                         std::function<void(std::expected<void, std::string>)> done) = 0;
  // Asks the user for a file to save to; nothing when the dialog was cancelled. `options` are the
  // page's ({"defaultPath", "title"}).
  virtual void save_dialog(nlohmann::json options,
                           std::function<void(std::optional<std::filesystem::path>)> done) = 0;
  // Hands `uri` to the system's default handler (never through a shell).
  virtual std::expected<void, std::string> open_uri(const std::string& uri) = 0;
};

struct PluginOptions {
  std::filesystem::path resource_dir;  // $RESOURCE: the installed share folder
  std::filesystem::path download_dir;  // $DOWNLOAD
  std::filesystem::path app_data_dir;  // $APPDATA
  std::string locale;                  // BCP 47, empty when unknown
  std::string identifier;              // the application identifier
};

class Plugins {
 public:
  Plugins(std::shared_ptr<Shell> shell, std::shared_ptr<WindowPort> window, PluginOptions options);
  ~Plugins();
  Plugins(const Plugins&) = delete;
  Plugins& operator=(const Plugins&) = delete;

  // Runs plugin command `name`; refuses with "Command {} not allowed by ACL" what the allow-list
  // does not cover or this program does not build.
  void call(std::string_view name, const nlohmann::json& args, Reply done);

  // The web scope of the page's HTTP requests now.
  WebScope web_scope() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace movra_hub_gui_lib::app
