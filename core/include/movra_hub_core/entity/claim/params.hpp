#pragma once
// Route filters a client writes as the first path segment of a gateway request, such as
// "/p_12-c_chat-f_openai/v1/chat/completions": items "<key>_<value>" joined by "-", with the
// keys p (provider id), c (category), l (level) and f (data format). A segment that is not a
// valid filter stays part of the path and is forwarded upstream.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace movra_hub_core::entity::claim::params {

struct FilterParams {
  std::optional<std::uint64_t> provider;  // never 0
  std::optional<std::string> category;    // the catalog's spelling
  std::optional<std::string> level;       // lower-cased: lite, deep, basic, balance, ultimate
  std::optional<std::string> format;      // the catalog's spelling

  // The filter in one path segment (no "/"), matched against the catalog's categories and data
  // formats; nothing when the segment is empty or any item is invalid. A later item of a key
  // replaces an earlier one.
  static std::optional<FilterParams> parse(std::string_view segment,
                                           std::span<const std::string> categories,
                                           std::span<const std::string> data_formats);

  bool operator==(const FilterParams&) const = default;
};

// The filter of the first segment (empty when it is none) and the sub-path: the remaining
// segments after "/", empty segments dropped, "/" alone when none remain. `path` excludes the
// query string.
std::pair<FilterParams, std::string> split_proxy_path(std::string_view path,
                                                      std::span<const std::string> categories,
                                                      std::span<const std::string> data_formats);

}  // namespace movra_hub_core::entity::claim::params

namespace movra_hub_core::entity::claim {
using params::FilterParams;
using params::split_proxy_path;
}  // namespace movra_hub_core::entity::claim
