/*
 * Checks, repairs, writes and trims UTF-8 held in byte strings. utf8_sequence_length holds the
 * rules for one well-formed sequence; the error search and the lossy copy step through text by its
 * result and take 0 as an error. The trimming code decodes without such checks, so it needs valid
 * input. No state is kept between calls, and offsets and lengths count bytes, not characters.
 */
#include "kel_utils/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace kel_utils {

// Returns the byte length of the well-formed sequence at i, or 0 if it is ill-formed or cut off by
// the end of s. Needs i < s.size(), because the first byte is read before any length check.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b0 = byte(i);
  if (b0 < 0x80) return 1;
  const std::size_t left = s.size() - i;
  const auto cont = [&](std::size_t k) { return (byte(i + k) & 0xC0) == 0x80; };
  // C0 and C1 fall through to 0: they could only spell values below 0x80 in two bytes, as C1 BF
  // would for 0x7F.
  if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return 0;
    const std::uint8_t b1 = byte(i + 1);
    // E0 needs A0..BF (no overlong forms), ED needs 80..9F (no surrogates).
    const std::uint8_t lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const std::uint8_t hi = b0 == 0xED ? 0x9F : 0xBF;
    return b1 >= lo && b1 <= hi && cont(2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return 0;
    const std::uint8_t b1 = byte(i + 1);
    // F0 needs 90..BF (no overlong forms), F4 needs 80..8F (nothing above U+10FFFF).
    const std::uint8_t lo = b0 == 0xF0 ? 0x90 : 0x80;
    const std::uint8_t hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return b1 >= lo && b1 <= hi && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

std::optional<std::size_t> utf8_error_offset(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Answers are mostly ASCII: skip it eight bytes at a time.
    while (s.size() - i >= 8) {
      std::uint64_t x;
      // memcpy reads the word at any alignment. The mask tests the top bit of each byte, so byte
      // order does not matter; on a hit the outer loop walks up to the exact byte.
      std::memcpy(&x, s.data() + i, sizeof x);
      if ((x & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i == s.size()) break;
    if (static_cast<std::uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) return i;
    i += n;
  }
  return std::nullopt;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+20AC gives E2 82 AC: the top 4 bits are 2, the middle six 0x02, the low six 0x2C.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Each maximal ill-formed subsequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  std::size_t i = 0;
  while (i < s.size()) {
    if (const std::size_t n = utf8_sequence_length(s, i); n != 0) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    // Measure how much of a possible sequence is intact. F0 9F 98 41 has three fitting bytes, so
    // it becomes one U+FFFD followed by 'A'; E0 80 becomes two, since 80 is below A0 and then
    // fails again as a lead byte.
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    }
    std::size_t len = 1;
    for (std::size_t k = 0; k < need && i + len < s.size(); ++k) {
      const auto b = static_cast<unsigned char>(s[i + len]);
      if (b < lo || b > hi) break;
      ++len;
      // Only the second byte has a narrowed range; later ones may be any continuation byte.
      lo = 0x80;
      hi = 0xBF;
    }
    out.append(kReplacementCharacter);
    i += len;
  }
  return out;
}

namespace {

// The scalar value starting at s[i] of valid UTF-8; sets len to its byte length.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  // Keeps the reads below and the reported length inside s.
  if (i + n > s.size()) n = s.size() - i;
  char32_t c = b & (n == 4 ? 0x07 : n == 3 ? 0x0F : 0x1F);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  len = n;
  return c;
}

// Start of the scalar value that ends just before s[end].
std::size_t start_before(std::string_view s, std::size_t end) {
  // end must be above 0 or this wraps; the caller's e > b ensures it.
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The result is a view into s, so it lives no longer than that text; all-space input gives an
// empty view.
std::string_view trim_unicode_space(std::string_view s) {
  std::size_t b = 0, e = s.size(), len = 0;
  while (b < e && is_unicode_white_space(decode_at(s, b, len))) b += len;
  while (e > b) {
    const std::size_t st = start_before(s, e);
    if (!is_unicode_white_space(decode_at(s, st, len))) break;
    e = st;
  }
  return s.substr(b, e - b);
}

}  // namespace kel_utils
