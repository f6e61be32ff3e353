#pragma once
// The desktop program on GTK 3 and WebKitGTK: the main window with the page, the bridge between
// page and shell, the tray, and the exit path. Everything here runs on the GTK main thread except
// where a comment says otherwise.
#include <filesystem>
#include <memory>
#include <string>

#include "movra_hub_gui_lib/app/assets.hpp"

namespace movra_hub_gui {

// What is fixed when the program is built.
struct AppContext {
  movra_hub_gui_lib::app::AssetTable assets;
  std::string identifier;  // names the data folder
};

struct DesktopOptions {
  std::filesystem::path data_dir;
  std::filesystem::path resource_dir;
  // Test hooks (MOVRA_GUI_TEST_HOOKS=1): SIGUSR2 is a close request on the window (there is no
  // window manager to send one); a control socket runs scripts in the page (test_control.hpp); the
  // page's built-in platform API base can be replaced (the tests' fake platform).
  bool test_hooks = false;
  std::string test_control_socket;
  std::string test_api_url;
  // MOVRA_GUI_TEST_OPEN_NAVIGATION=1: the window follows every navigation and keeps any document,
  // so a test can show that the bridge alone refuses a foreign page.
  bool test_open_navigation = false;
  // MOVRA_GUI_TEST_FAIL_PAGE_LOADS=N: the first N requests for the page's document fail, so a
  // test can show what a page that does not load leaves in the window.
  int test_failed_page_loads = 0;
};

// Builds the window, tray and shell, starts the service in the background and runs the GTK main
// loop until the exit path ends it. Answers the process's exit status.
int run_desktop(const AppContext& context, const DesktopOptions& options);

}  // namespace movra_hub_gui
