#pragma once
// What the page in the main window may call of the desktop program besides the shell's own
// commands: the fixed allow-list of plugin commands ("plugin:<module>|<command>") with the scope
// each one carries, and the scope checks of the file-system, HTTP and link-opening plugins.
//
// The allow-list is the one capability of the main window. Commands it grants that this program
// does not build answer like commands it refuses: "Command {} not allowed by ACL".
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace movra_hub_gui_lib::app {

enum class Scope {
  kNone,
  kResourceFolder,  // paths under the resource folder
  kDownloadFolder,  // paths under the downloads folder, or handed out by the save dialog
  kWebAddress,      // http and https addresses the program's own scope allows
  kSidecar,         // the sidecar program only
};

struct Grant {
  std::string_view name;  // "plugin:store|get"
  Scope scope;
};

// The allow-list, sorted by name.
std::span<const Grant> granted_commands();

// The grant of a full command name, or nothing when the capability does not cover it.
const Grant* find_grant(std::string_view name);

std::string not_allowed_error(std::string_view name);  // "Command {} not allowed by ACL"
std::string not_found_error(std::string_view name);    // "Command {} not found"

// A path inside one of `roots`, compared after both are made absolute and canonical as far as
// they exist (".." and symbolic links resolved), so "res/../../etc/passwd" or a link out of the
// folder does not pass. `roots` are folders; a root matches itself and everything below it.
bool path_in_scope(const std::filesystem::path& path, std::span<const std::filesystem::path> roots);

// The web-address scope of the page's HTTP requests: the origins of the built-in platform URL and
// of the stored "api_url", and the gateway's proxy address as the status reports it.
struct WebScope {
  std::vector<std::string> origins;  // "https://api.example:443"-style, see origin_of
};

// The origin of an http or https URL as "scheme://host:port" (scheme and host lower-cased, the
// default port written out), or nothing when the URL is not absolute http(s) or has user
// information (which could make an allowed-looking host name another one).
std::optional<std::string> origin_of(std::string_view url);

// The origin allowed by a proxy address as the status reports it: a first "0.0.0.0" is read as
// 127.0.0.1 and an empty one as "127.0.0.1:8309".
std::string proxy_origin(std::string_view proxy_addr);

bool url_in_scope(std::string_view url, const WebScope& scope);
std::string url_not_allowed_error(
    std::string_view url);  // "url not allowed on the configured scope: {}"

// Whether `uri` is the application's own page: "app://main/" or "app://main/index.html", with
// any fragment (the page's routes).
bool own_page_uri(std::string_view uri);

// Whether the link-opening plugin may hand `url` to the system's default handler: it must match
// "^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+".
bool link_may_open(std::string_view url);

}  // namespace movra_hub_gui_lib::app
