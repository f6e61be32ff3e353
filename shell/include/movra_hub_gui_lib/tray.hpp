#pragma once
// The tray menu's two items and their labels in the page's language.
#include <memory>
#include <string_view>

#include "movra_hub_gui_lib/commands.hpp"
#include "movra_hub_gui_lib/settings_store.hpp"

namespace movra_hub_gui_lib {

// The items "show" and "quit", kept by the shell once the tray is built.
struct TrayMenuItems {
  std::shared_ptr<TrayItem> show;
  std::shared_ptr<TrayItem> quit;
};

struct TrayLabels {
  std::string_view show;
  std::string_view quit;
};

// Chinese labels when `lang` begins with "zh", English ones otherwise; each word framed by one
// U+3000 IDEOGRAPHIC SPACE on either side.
TrayLabels tray_labels(std::string_view lang);

// The labels for the store's `lang` ("en" when the store is not open or holds no text there).
TrayLabels tray_labels_from_store(const SettingsStore* store);

// What a chosen tray item does: "show" brings the main window back, "quit" asks the application
// to exit; other ids do nothing.
void on_tray_menu_item(std::string_view id, ShellHost& host);

}  // namespace movra_hub_gui_lib
