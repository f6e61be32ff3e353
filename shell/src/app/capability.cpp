/*
 * Decides what the page may do: which commands it may call, which files and web addresses those
 * commands may reach, which document counts as the page and which links may be opened. A command
 * name leads through a sorted table to a grant, whose scope says which further check applies; the
 * table itself checks no path or address. Paths are compared after being made absolute and
 * resolved, addresses after being reduced to a full origin. Apart from the constant table and one
 * compiled pattern no state is kept, and input that cannot be interpreted is refused.
 */
#include "movra_hub_gui_lib/app/capability.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>
#include <re2/re2.h>
#include <kel_utils/ascii.hpp>

namespace movra_hub_gui_lib::app {
namespace {

namespace fs = std::filesystem;

// Short names that keep each grant below on one line.
constexpr auto N = Scope::kNone;
constexpr auto R = Scope::kResourceFolder;
constexpr auto D = Scope::kDownloadFolder;
constexpr auto W = Scope::kWebAddress;
constexpr auto S = Scope::kSidecar;

// Sorted by name (checked by a test); the entries naming no command stay out.
constexpr std::array kGrants = std::to_array<Grant>({
    {"plugin:app|bundle_type", N},
    {"plugin:app|framework_version", N},
    {"plugin:app|identifier", N},
    {"plugin:app|name", N},
    {"plugin:app|register_listener", N},
    {"plugin:app|remove_listener", N},
    {"plugin:app|supports_multiple_windows", N},
    {"plugin:app|version", N},
    {"plugin:dialog|message", N},
    {"plugin:dialog|open", N},
    {"plugin:dialog|save", N},
    {"plugin:event|emit", N},
    {"plugin:event|emit_to", N},
    {"plugin:event|listen", N},
    {"plugin:event|unlisten", N},
    {"plugin:fs|exists", R},
    {"plugin:fs|mkdir", R},
    {"plugin:fs|read_dir", R},
    {"plugin:fs|read_file", R},
    {"plugin:fs|read_text_file", R},
    {"plugin:fs|read_text_file_lines", R},
    {"plugin:fs|read_text_file_lines_next", R},
    {"plugin:fs|write_text_file", D},
    {"plugin:http|fetch", W},
    {"plugin:http|fetch_cancel", W},
    {"plugin:http|fetch_cancel_body", W},
    {"plugin:http|fetch_read_body", W},
    {"plugin:http|fetch_send", W},
    {"plugin:image|from_bytes", N},
    {"plugin:image|from_path", N},
    {"plugin:image|new", N},
    {"plugin:image|rgba", N},
    {"plugin:image|size", N},
    {"plugin:locale|get_locale", N},
    {"plugin:menu|append", N},
    {"plugin:menu|create_default", N},
    {"plugin:menu|get", N},
    {"plugin:menu|insert", N},
    {"plugin:menu|is_checked", N},
    {"plugin:menu|is_enabled", N},
    {"plugin:menu|items", N},
    {"plugin:menu|new", N},
    {"plugin:menu|popup", N},
    {"plugin:menu|prepend", N},
    {"plugin:menu|remove", N},
    {"plugin:menu|remove_at", N},
    {"plugin:menu|set_accelerator", N},
    {"plugin:menu|set_as_app_menu", N},
    {"plugin:menu|set_as_help_menu_for_nsapp", N},
    {"plugin:menu|set_as_window_menu", N},
    {"plugin:menu|set_as_windows_menu_for_nsapp", N},
    {"plugin:menu|set_checked", N},
    {"plugin:menu|set_enabled", N},
    {"plugin:menu|set_icon", N},
    {"plugin:menu|set_text", N},
    {"plugin:menu|text", N},
    {"plugin:path|basename", N},
    {"plugin:path|dirname", N},
    {"plugin:path|extname", N},
    {"plugin:path|is_absolute", N},
    {"plugin:path|join", N},
    {"plugin:path|normalize", N},
    {"plugin:path|resolve", N},
    {"plugin:path|resolve_directory", N},
    {"plugin:resources|close", N},
    {"plugin:shell|execute", N},
    {"plugin:shell|open", N},
    {"plugin:shell|spawn", S},
    {"plugin:shell|stdin_write", N},
    {"plugin:store|clear", N},
    {"plugin:store|delete", N},
    {"plugin:store|entries", N},
    {"plugin:store|get", N},
    {"plugin:store|get_store", N},
    {"plugin:store|has", N},
    {"plugin:store|keys", N},
    {"plugin:store|length", N},
    {"plugin:store|load", N},
    {"plugin:store|reload", N},
    {"plugin:store|reset", N},
    {"plugin:store|save", N},
    {"plugin:store|set", N},
    {"plugin:store|values", N},
    {"plugin:tray|get_by_id", N},
    {"plugin:tray|new", N},
    {"plugin:tray|remove_by_id", N},
    {"plugin:tray|set_icon", N},
    {"plugin:tray|set_icon_as_template", N},
    {"plugin:tray|set_icon_with_as_template", N},
    {"plugin:tray|set_menu", N},
    {"plugin:tray|set_show_menu_on_left_click", N},
    {"plugin:tray|set_temp_dir_path", N},
    {"plugin:tray|set_title", N},
    {"plugin:tray|set_tooltip", N},
    {"plugin:tray|set_visible", N},
    {"plugin:webview|get_all_webviews", N},
    {"plugin:webview|internal_toggle_devtools", N},
    {"plugin:webview|webview_position", N},
    {"plugin:webview|webview_size", N},
    {"plugin:window|activity_name", N},
    {"plugin:window|available_monitors", N},
    {"plugin:window|current_monitor", N},
    {"plugin:window|cursor_position", N},
    {"plugin:window|get_all_windows", N},
    {"plugin:window|inner_position", N},
    {"plugin:window|inner_size", N},
    {"plugin:window|internal_toggle_maximize", N},
    {"plugin:window|is_always_on_top", N},
    {"plugin:window|is_closable", N},
    {"plugin:window|is_decorated", N},
    {"plugin:window|is_enabled", N},
    {"plugin:window|is_focused", N},
    {"plugin:window|is_fullscreen", N},
    {"plugin:window|is_maximizable", N},
    {"plugin:window|is_maximized", N},
    {"plugin:window|is_minimizable", N},
    {"plugin:window|is_minimized", N},
    {"plugin:window|is_resizable", N},
    {"plugin:window|is_visible", N},
    {"plugin:window|monitor_from_point", N},
    {"plugin:window|outer_position", N},
    {"plugin:window|outer_size", N},
    {"plugin:window|primary_monitor", N},
    {"plugin:window|scale_factor", N},
    {"plugin:window|scene_identifier", N},
    {"plugin:window|set_theme", N},
    {"plugin:window|set_title", N},
    {"plugin:window|theme", N},
    {"plugin:window|title", N},
});

// Absolute, with "." and ".." folded and the existing part's links resolved.
fs::path settled(const fs::path& p) {
  // Returns an empty path when no absolute one can be formed, which path_in_scope treats as
  // outside for the target and skips for a root.
  std::error_code ec;
  fs::path absolute = fs::absolute(p, ec);
  if (ec) return {};
  // weakly_canonical rather than canonical, because the target may not exist yet, such as a file
  // about to be written or a folder about to be made.
  fs::path canonical = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : canonical;
}

// Called only after origin_of has accepted the scheme, so whatever is not "https" is "http" here.
std::string_view default_port(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

// Changes ASCII letters only; other bytes stay as they are, whatever the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = kel_utils::ascii_lower(c);
  return out;
}

}  // namespace

std::span<const Grant> granted_commands() { return kGrants; }

// Gives null for a name that is not granted. The pointer refers to the constant table and stays
// valid for the life of the process. Names must match exactly, including case.
const Grant* find_grant(std::string_view name) {
  const auto it = std::lower_bound(kGrants.begin(), kGrants.end(), name,
                                   [](const Grant& g, std::string_view n) { return g.name < n; });
  return it != kGrants.end() && it->name == name ? &*it : nullptr;
}

std::string not_allowed_error(std::string_view name) {
  return fmt::format("Command {} not allowed by ACL", name);
}
std::string not_found_error(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

// True when the path is one of the roots or lies below one. Both sides go through settled first,
// so "/data/../etc/x" is judged as "/etc/x", and a link inside a root that leads out of it is
// judged by where it leads. With no usable root nothing is in scope.
bool path_in_scope(const fs::path& path, std::span<const fs::path> roots) {
  if (path.empty()) return false;
  const fs::path target = settled(path);
  if (target.empty()) return false;
  for (const fs::path& root : roots) {
    // An empty root stands for no folder; it must not reach settled, where it could be taken for
    // the current directory.
    if (root.empty()) continue;
    fs::path base = settled(root);
    // "/data/" has an empty last part, which would count as one more level in the comparison; its
    // parent path is "/data".
    if (!base.has_filename()) base = base.parent_path();  // a trailing separator
    if (base.empty()) continue;
    // Compares whole path parts, not characters: from "/data", "/data/a" gives "a" and "/data"
    // itself gives ".", both inside, while "/data2/a" gives "../data2/a" and is outside. An empty
    // result means the two have no relative path, as with different drives on Windows.
    const fs::path inside = target.lexically_relative(base);
    if (!inside.empty() && *inside.begin() != "..") return true;
  }
  return false;
}

std::optional<std::string> origin_of(std::string_view url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string scheme = lower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(colon + 3);
  // The authority ends at the first of these. When there is none, `end` is npos and substr takes
  // the whole rest.
  const std::size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  // Some URL parsers read a backslash as a slash or drop tabs and line breaks, and would then see
  // a different host than this code does.
  if (authority.find_first_of(" \t\r\n\\") != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 host contains colons itself, so its port is sought only after the bracket:
  // "[::1]:8080" splits into "[::1]" and "8080". Anything but a colon after the bracket is
  // refused.
  if (host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return std::nullopt;
      port = host.substr(close + 2);
    }
    host = host.substr(0, close + 1);
  } else if (const std::size_t c = host.rfind(':'); c != std::string_view::npos) {
    port = host.substr(c + 1);
    host = host.substr(0, c);
  }
  if (host.empty()) return std::nullopt;
  if (port.empty()) port = default_port(scheme);
  // Only digits, and at most five, counted before leading zeros are dropped: "00080" becomes "80"
  // but "000080" is refused. The loop below leaves one digit, so "0" stays "0".
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      port.size() > 5)
    return std::nullopt;
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  return fmt::format("{}://{}:{}", scheme, lower(host), port);
}

// The origin at which the page reaches the local proxy, or an empty text when the address cannot
// be parsed. An empty text in a scope list matches no URL, because origin_of never yields one.
std::string proxy_origin(std::string_view proxy_addr) {
  std::string addr(proxy_addr.empty() ? "127.0.0.1:8309" : proxy_addr);
  if (addr.starts_with("0.0.0.0")) addr.replace(0, 7, "127.0.0.1");
  return origin_of("http://" + addr).value_or(std::string());
}

bool url_in_scope(std::string_view url, const WebScope& scope) {
  const auto origin = origin_of(url);
  if (!origin) return false;
  return std::find(scope.origins.begin(), scope.origins.end(), *origin) != scope.origins.end();
}

std::string url_not_allowed_error(std::string_view url) {
  return fmt::format("url not allowed on the configured scope: {}", url);
}

bool own_page_uri(std::string_view uri) {
  // The page routes in the fragment; any other document under the scheme (an asset, a bad
  // escape) is not the page and gets no bridge.
  const std::string_view document = uri.substr(0, uri.find('#'));
  return document == "app://main/" || document == "app://main/index.html";
}

bool link_may_open(std::string_view url) {
  // Compiled once, on the first call; a const RE2 can be used by several threads at the same time.
  static const RE2 pattern(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  return RE2::PartialMatch(url, pattern);
}

}  // namespace movra_hub_gui_lib::app
