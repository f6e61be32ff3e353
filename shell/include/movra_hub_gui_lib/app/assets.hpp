#pragma once
// The page's files, built into the program brotli-compressed and served to the window by the
// application's URL scheme. A table is a sorted list of (key, compressed bytes); keys are absolute
// paths ("/index.html"). The program's own table is generated at build time from the front-end's
// built files (shell/tools/embed_assets.cpp).
//
// Every read decompresses afresh: the page loads each file once, so a cache would only hold
// memory for the life of the program.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace movra_hub_gui_lib::app {

struct Asset {
  std::string_view key;
  std::span<const std::uint8_t> compressed;
};

class AssetTable {
 public:
  // `assets` sorted by key, outliving the table (the generated arrays are static).
  explicit AssetTable(std::span<const Asset> assets) : assets_(assets) {}

  // The decompressed bytes of `key`, or nothing when no file has that key or its bytes do not
  // decompress.
  std::optional<std::string> read(std::string_view key) const;

  std::span<const Asset> list() const { return assets_; }

 private:
  std::span<const Asset> assets_;
};

// What the scheme answers for one request path.
struct ServedAsset {
  std::string key;        // the key that was served, "/index.html" after the last fallback
  std::string bytes;      // decompressed
  std::string_view mime;  // from the key's extension
};

// Serves a request path: one trailing "/" dropped, percent-decoded (a sequence that does not
// decode stays as it is, bytes that are not UTF-8 become U+FFFD), one leading "/" dropped, the
// empty path read as "index.html"; then the path, the path + ".html", the path + "/index.html" and
// at last "index.html" are tried in turn, each miss logged at debug level. Nothing only when
// "index.html" is missing too.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path);

// The MIME type of a key by its extension ("text/javascript" for ".js", so module scripts run);
// "application/octet-stream" when the extension is unknown.
std::string_view mime_type(std::string_view key);

}  // namespace movra_hub_gui_lib::app
