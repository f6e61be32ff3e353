/*
 * Picks the tray menu labels from the stored language and turns menu clicks into host calls. A
 * missing store or language gives English, any language starting with "zh" gives Chinese, and
 * unknown item ids do nothing.
 */
#include "movra_hub_gui_lib/tray.hpp"

namespace movra_hub_gui_lib {

TrayLabels tray_labels(std::string_view lang) {
  // Framed by U+3000 IDEOGRAPHIC SPACE.
  if (lang.starts_with("zh")) return {"\u3000显示\u3000", "\u3000退出\u3000"};
  return {"\u3000Show\u3000", "\u3000Quit\u3000"};
}

TrayLabels tray_labels_from_store(const SettingsStore* store) {
  std::optional<std::string> lang;
  if (store != nullptr) lang = store->get_text("lang");
  return tray_labels(lang.value_or("en"));
}

void on_tray_menu_item(std::string_view id, ShellHost& host) {
  if (id == "show") {
    host.show_main_window();
  } else if (id == "quit") {
    host.request_exit();
  }
}

}  // namespace movra_hub_gui_lib
