#pragma once
// The window's theme at start-up from the stored "theme", and the name the page is given.
//   "dark"                   window dark,      page "dark"
//   "system" or not a text   window unchanged, page the window's own ("light" when unknown)
//   any other text           window light,     page the stored text unchanged
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace movra_hub_gui_lib::app {

enum class WindowTheme { kUnchanged, kDark, kLight };

struct StartTheme {
  WindowTheme window = WindowTheme::kUnchanged;
  std::optional<std::string> page;  // nothing: the window's own theme decides
};

// `stored`: the value of "theme" in the settings store, or null when absent.
StartTheme start_theme(const nlohmann::json& stored);

// The page's theme name once the window's own is known (`window_dark` nothing: it cannot tell).
std::string effective_theme(const StartTheme& theme, std::optional<bool> window_dark);

// A script that marks the document's root element with the theme as a class and as
// "data-theme"; the name is written as a JSON string literal, so any text is safe in it.
std::string theme_script(std::string_view name);

}  // namespace movra_hub_gui_lib::app
