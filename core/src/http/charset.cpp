// Answer bodies decoded to UTF-8 by their charset. Platform error texts quote answer bodies, so
// they must come out as valid UTF-8 whatever a server sends.
#include <iconv.h>

#include <cerrno>

#include "kel_utils/utf8.hpp"
#include "movra_hub_core/http/text.hpp"

namespace movra_hub_core::http {

namespace {

using kel_utils::append_utf8;
using kel_utils::kReplacementCharacter;
using kel_utils::utf8_lossy;

// Latin-1 and ASCII labels decode as windows-1252, as web clients do; its five unassigned
// bytes stay the C1 controls of the same value.
std::string windows_1252(std::string_view s) {
  static constexpr char16_t kHigh[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    append_utf8(out, b >= 0x80 && b < 0xA0 ? kHigh[b - 0x80] : b);
  }
  return out;
}

std::string utf16(std::string_view s, bool little_endian) {
  std::string out;
  out.reserve(s.size());
  auto unit = [&](std::size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(s[i]);
    const auto b = static_cast<unsigned char>(s[i + 1]);
    return little_endian ? (b << 8 | a) : (a << 8 | b);
  };
  std::size_t i = 0;
  for (; i + 1 < s.size(); i += 2) {
    const char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < s.size()) {
      const char32_t v = unit(i + 2);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        i += 2;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
      out.append(kReplacementCharacter);
    } else {
      append_utf8(out, u);
    }
  }
  if (i < s.size()) out.append(kReplacementCharacter);  // an odd byte at the end
  return out;
}

// Any other charset glibc knows; nullopt when it does not know the name.
std::optional<std::string> through_iconv(std::string_view s, const std::string& label) {
  // Names only: no "//" conversion flags from the answer.
  for (char c : label) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                    c == '.' || c == ':';
    if (!ok) return std::nullopt;
  }
  iconv_t cd = ::iconv_open("UTF-8", label.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  char* in = const_cast<char*>(s.data());  // iconv does not write through it
  std::size_t in_left = s.size();
  char buf[4096];
  while (in_left > 0) {
    char* o = buf;
    std::size_t o_left = sizeof buf;
    const std::size_t r = ::iconv(cd, &in, &in_left, &o, &o_left);
    const int err = errno;
    out.append(buf, static_cast<std::size_t>(o - buf));
    if (r != static_cast<std::size_t>(-1) || err == E2BIG) continue;
    out.append(kReplacementCharacter);
    if (err != EILSEQ) break;  // EINVAL: the input ends inside a sequence
    ++in;
    --in_left;
  }
  // Back to the initial shift state, for encodings that have one.
  char* o = buf;
  std::size_t o_left = sizeof buf;
  if (::iconv(cd, nullptr, nullptr, &o, &o_left) != static_cast<std::size_t>(-1)) {
    out.append(buf, static_cast<std::size_t>(o - buf));
  }
  ::iconv_close(cd);
  return utf8_lossy(out);
}

}  // namespace

std::string decode_body(const Headers& headers, std::string_view body) {
  if (body.starts_with("\xEF\xBB\xBF")) return utf8_lossy(body.substr(3));
  if (body.starts_with("\xFF\xFE")) return utf16(body.substr(2), true);
  if (body.starts_with("\xFE\xFF")) return utf16(body.substr(2), false);

  const auto content_type = find_header(headers, "Content-Type");
  const std::string label = content_type ? charset_of(*content_type) : std::string();
  if (label.empty() || label == "utf-8" || label == "utf8" || label == "unicode-1-1-utf-8") {
    return utf8_lossy(body);
  }
  if (label == "iso-8859-1" || label == "latin1" || label == "l1" || label == "iso8859-1" ||
      label == "iso_8859-1" || label == "cp819" || label == "ibm819" || label == "us-ascii" ||
      label == "ascii" || label == "windows-1252" || label == "cp1252" || label == "x-cp1252") {
    return windows_1252(body);
  }
  if (label == "utf-16le" || label == "utf-16") return utf16(body, true);
  if (label == "utf-16be") return utf16(body, false);
  if (auto text = through_iconv(body, label)) return std::move(*text);
  return utf8_lossy(body);
}

}  // namespace movra_hub_core::http
