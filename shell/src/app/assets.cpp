/*
 * Serves the page's files from a sorted table of Brotli-compressed entries. A request path is
 * cleaned and percent-decoded, then tried under several keys until one is found and unpacked, and
 * the MIME type is chosen from the key that matched, not from the path requested. Nothing is
 * cached here: each read unpacks the entry again. A missing entry and one that does not unpack
 * look the same to the lookup, which moves on to the next key.
 */
#include "movra_hub_gui_lib/app/assets.hpp"

#include <algorithm>
#include <array>

#include <brotli/decode.h>
#include <spdlog/spdlog.h>
#include <kel_utils/ascii.hpp>
#include <kel_utils/utf8.hpp>

namespace movra_hub_gui_lib::app {
namespace {

constexpr std::size_t kChunk = 4096;

// All input is handed over at once, so the loop only has to empty the output buffer, one chunk per
// turn. The decoder advances next_in and avail_in itself; the output pointers are reset each turn.
std::optional<std::string> decompress(std::span<const std::uint8_t> in) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  out.reserve(in.size());
  std::array<std::uint8_t, kChunk> buffer;
  const std::uint8_t* next_in = in.data();
  std::size_t avail_in = in.size();
  // Starts with this value only to enter the loop. Success, an error or a wish for more input ends
  // it.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = buffer.data();
    std::size_t avail_out = buffer.size();
    result =
        BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - avail_out);
  }
  // Released before the result is judged, so both returns below leave no decoder behind.
  BrotliDecoderDestroyInstance(state);
  // Input that ends early or holds bytes past the end does not count as the file.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie within the text. "%41" becomes 4 * 16 + 1 = 65, "A"; an incomplete or
    // non-hex escape such as "%4" or "%zz" is kept as it is.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  // Converted only once all escapes are bytes, since one character may span several: "%E2%82%AC"
  // is a single euro sign.
  return kel_utils::utf8_lossy(out);
}

}  // namespace

std::optional<std::string> AssetTable::read(std::string_view key) const {
  // The binary search needs the table sorted by key in byte order; an entry out of place could be
  // missed.
  const auto it = std::lower_bound(assets_.begin(), assets_.end(), key,
                                   [](const Asset& a, std::string_view k) { return a.key < k; });
  if (it == assets_.end() || it->key != key) return std::nullopt;
  return decompress(it->compressed);
}

// "/docs/" becomes "docs" and is tried as "/docs", "/docs.html", "/docs/index.html" and finally
// "/index.html", so an unknown route still gets the main page. Nothing is returned only when that
// last key fails too.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path) {
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";

  auto attempt = [&](std::string key) -> std::optional<ServedAsset> {
    key.insert(0, "/");
    auto bytes = table.read(key);
    if (!bytes) return std::nullopt;
    // Taken before the key is moved into the result. The view points at static text, not into the
    // key.
    const std::string_view mime = mime_type(key);
    return ServedAsset{std::move(key), std::move(*bytes), mime};
  };
  if (auto found = attempt(path)) return found;
  spdlog::debug("Asset `{}` not found; fallback to {}.html", path, path);
  if (auto found = attempt(path + ".html")) return found;
  spdlog::debug("Asset `{}` not found; fallback to {}/index.html", path, path);
  if (auto found = attempt(path + "/index.html")) return found;
  spdlog::debug("Asset `{}` not found; fallback to index.html", path);
  return attempt("index.html");
}

std::string_view mime_type(std::string_view key) {
  struct Entry {
    std::string_view extension, mime;
  };
  static constexpr std::array kTypes{
      Entry{".html", "text/html"},        Entry{".js", "text/javascript"},
      Entry{".mjs", "text/javascript"},   Entry{".css", "text/css"},
      Entry{".json", "application/json"}, Entry{".svg", "image/svg+xml"},
      Entry{".png", "image/png"},         Entry{".jpg", "image/jpeg"},
      Entry{".jpeg", "image/jpeg"},       Entry{".gif", "image/gif"},
      Entry{".webp", "image/webp"},       Entry{".ico", "image/x-icon"},
      Entry{".woff", "font/woff"},        Entry{".woff2", "font/woff2"},
      Entry{".ttf", "font/ttf"},          Entry{".txt", "text/plain"},
      Entry{".wasm", "application/wasm"}, Entry{".map", "application/json"},
  };
  const std::size_t slash = key.rfind('/');
  // A dot counts only after the last slash, so "/v1.2/app" has no extension. The last dot decides:
  // "/app.js.map" is matched as ".map".
  const std::size_t dot = key.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const std::string_view extension = key.substr(dot);
    for (const Entry& e : kTypes)
      if (kel_utils::ascii_iequals(extension, e.extension)) return e.mime;
  }
  return "application/octet-stream";
}

}  // namespace movra_hub_gui_lib::app
