/*
 * Looks a header up by name, ignoring ASCII case; the first match wins, and the view points into
 * `headers`.
 */
#include "movra_hub_core/http/types.hpp"

#include "kel_utils/ascii.hpp"

namespace movra_hub_core::http {

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (kel_utils::ascii_iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

}  // namespace movra_hub_core::http
