#include "movra_hub_core/text/case.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>
#include <kel_utils/ascii.hpp>

#include <algorithm>
#include <cstdint>

namespace movra_hub_core::text {

std::string to_lower(std::string_view text) {
  std::string out;
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    out.resize(text.size());
    std::transform(text.begin(), text.end(), out.begin(), kel_utils::ascii_lower);
    return out;
  }
  // ICU measures text in 32-bit lengths; nothing this program lower-cases comes near that.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return std::string(text);
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  // "" is the root locale: no language-specific rules such as Turkish dotless i.
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                            sink, nullptr, status);
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

}  // namespace movra_hub_core::text
