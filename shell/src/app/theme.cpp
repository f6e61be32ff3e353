/*
 * Turns the stored theme value into the window's start theme, decides whether dark or light
 * applies, and builds the script that marks the document root with a theme name.
 */
#include "movra_hub_gui_lib/app/theme.hpp"

#include <nlohmann/json.hpp>

namespace movra_hub_gui_lib::app {

StartTheme start_theme(const nlohmann::json& stored) {
  if (!stored.is_string()) return {};
  const std::string& name = stored.get_ref<const std::string&>();
  if (name == "dark") return {WindowTheme::kDark, "dark"};
  if (name == "system") return {};
  // Any other string, even an empty one, goes to the page unchanged over a light window.
  return {WindowTheme::kLight, name};
}

std::string effective_theme(const StartTheme& theme, std::optional<bool> window_dark) {
  // A theme set for the page wins over the window; an unknown window state counts as light.
  if (theme.page) return *theme.page;
  return window_dark.value_or(false) ? "dark" : "light";
}

std::string theme_script(std::string_view name) {
  // ensure_ascii: no raw line separators or other odd characters reach the script's text.
  const std::string literal = nlohmann::json(std::string(name))
                                  .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  return "(function(){var e=document.documentElement,n=" + literal +
         ";if(!e)return;e.classList.add(n);e.setAttribute('data-theme',n);})();";
}

}  // namespace movra_hub_gui_lib::app
