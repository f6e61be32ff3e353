#pragma once
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace movra_hub_core::json::detail {

// Whether a byte of a string's content needs no attention in JSON text: not a quote, a
// backslash, a control character or part of a multi-byte character.
constexpr bool is_plain_byte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// The first byte from `p` that is not plain (or `end`). Long runs of text, the bulk of a chat
// request and of its answer, are checked sixteen (or eight) bytes at a time.
inline const char* skip_plain_bytes(const char* p, const char* end) {
#if defined(__SSE2__)
  // As signed bytes, both control characters and bytes from 0x80 are below 0x20.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i special =
        _mm_or_si128(_mm_cmplt_epi8(x, space),
                     _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)));
    if (const int mask = _mm_movemask_epi8(special); mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  // Non-zero when some byte of `v` is zero.
  constexpr auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  while (end - p >= 8) {
    std::uint64_t x;
    std::memcpy(&x, p, sizeof x);
    const std::uint64_t special = (x & kHighs) | ((x - kOnes * 0x20) & ~x & kHighs) |
                                  has_zero(x ^ (kOnes * '"')) | has_zero(x ^ (kOnes * '\\'));
    if (special != 0) break;
    p += 8;
  }
  while (p != end && is_plain_byte(static_cast<unsigned char>(*p))) ++p;
  return p;
}

}  // namespace movra_hub_core::json::detail
