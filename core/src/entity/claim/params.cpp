/*
 * Splits a proxied request path into an optional filter and the path to pass on. split_proxy_path
 * cuts the path at slashes and offers its first segment to FilterParams::parse, which accepts it
 * only if every item in it is valid; otherwise the segment stays part of the path. Category and
 * format values are checked against lists the caller supplies, so the same path can be a filter
 * under one catalog and plain path under another.
 */
#include "movra_hub_core/entity/claim/params.hpp"

#include <vector>

#include "kel_utils/ascii.hpp"
#include "movra_hub_core/text/case.hpp"

namespace movra_hub_core::entity::claim::params {

namespace {

// The catalog's own spelling of `value`, ASCII letters compared without case.
std::optional<std::string> catalog_entry(std::string_view value,
                                         std::span<const std::string> list) {
  // Returns the list's entry and not the caller's text, so "CHAT" in the path yields "Chat" if the
  // catalog spells it so. If two entries differ only in case, the first one wins.
  for (const std::string& entry : list) {
    if (kel_utils::ascii_iequals(entry, value)) return entry;
  }
  return std::nullopt;
}

// A provider id: an unsigned decimal other than 0.
std::optional<std::uint64_t> provider_id(std::string_view value) {
  const auto n = kel_utils::parse_unsigned_decimal(value);
  if (!n || *n == 0) return std::nullopt;
  return n;
}

// Compares exact lower-case text, so the caller must lower the value first, as parse does.
bool is_level(std::string_view s) {
  return s == "lite" || s == "deep" || s == "basic" || s == "balance" || s == "ultimate";
}

}  // namespace

// Reads items of the form key_value joined by "-". With "Chat" in the catalog,
// "c_chat-l_Deep-p_12" gives category "Chat", level "deep" and provider 12. One bad item refuses
// the whole segment. A repeated key is allowed and its last value stands: "l_lite-l_deep" gives
// "deep". As "-" always ends an item, a value cannot contain one.
std::optional<FilterParams> FilterParams::parse(std::string_view segment,
                                                std::span<const std::string> categories,
                                                std::span<const std::string> data_formats) {
  if (segment.empty()) return std::nullopt;
  FilterParams out;
  // Empty items count (a doubled or trailing "-" makes the segment no filter).
  for (;;) {
    const std::size_t dash = segment.find('-');
    // Without a dash, find gives npos and substr takes all that is left, which is the last item.
    const std::string_view item = segment.substr(0, dash);
    const std::size_t underscore = item.find('_');
    if (underscore != 1) return std::nullopt;  // none, or a key that is not one byte
    // Only the first underscore separates, so the value may hold more of them: "c_a_b" has the
    // value "a_b".
    const std::string_view value = item.substr(2);
    if (value.empty()) return std::nullopt;
    switch (item[0]) {
      case 'c':
        // The assignment is also the test: an empty optional means no match. The overwritten field
        // does not matter then, because out is discarded.
        if (!(out.category = catalog_entry(value, categories))) return std::nullopt;
        break;
      case 'f':
        if (!(out.format = catalog_entry(value, data_formats))) return std::nullopt;
        break;
      case 'l': {
        std::string level = text::to_lower(value);
        if (!is_level(level)) return std::nullopt;
        out.level = std::move(level);
        break;
      }
      case 'p':
        if (!(out.provider = provider_id(value))) return std::nullopt;
        break;
      default: return std::nullopt;
    }
    // Tested after the item is handled, so the last item is not skipped. After a trailing "-" the
    // loop runs once more on empty text, which the underscore test refuses.
    if (dash == std::string_view::npos) break;
    segment.remove_prefix(dash + 1);
  }
  return out;
}

// For "/l_deep/v1//chat/" this gives level "deep" and "/v1/chat"; for "/v1/chat" it gives an empty
// filter and the same path. Empty segments vanish, so doubled and trailing slashes are not passed
// on.
std::pair<FilterParams, std::string> split_proxy_path(std::string_view path,
                                                      std::span<const std::string> categories,
                                                      std::span<const std::string> data_formats) {
  // The views point into the caller's path. That holds because only the local view is shortened,
  // and the text is copied into sub_path before returning.
  std::vector<std::string_view> segments;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    if (slash != 0) segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  FilterParams filter;
  std::size_t first = 0;
  if (!segments.empty()) {
    // Only the first segment can be a filter; one of the same shape further along is ordinary
    // path.
    if (auto parsed = FilterParams::parse(segments[0], categories, data_formats)) {
      filter = std::move(*parsed);
      first = 1;
    }
  }
  std::string sub_path;
  for (std::size_t i = first; i < segments.size(); ++i) {
    sub_path += '/';
    sub_path += segments[i];
  }
  // Reached when the path is empty, only slashes or only a filter; the result thus always starts
  // with "/".
  if (sub_path.empty()) sub_path = "/";
  return {std::move(filter), std::move(sub_path)};
}

}  // namespace movra_hub_core::entity::claim::params
