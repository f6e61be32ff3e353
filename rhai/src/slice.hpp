// Positions in strings (counted in characters) and arrays, as scripts give them: an index may
// count from the end when negative, a slice is a start and a length, a range selects a slice
// (with the library's rule for its start, or the rule of brackets, where both ends may count
// from the end).
// Indexing, the string library and the array library all read positions through these helpers,
// so `s[-1]`, `s.get(-1)` and `a.extract(-2)` agree on what a position means.
#pragma once

#include <rhai/rhai.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace rhai::detail {

// The element at `idx` of `len` (a negative index counts from the end); false when outside.
inline bool normalize_index(INT idx, std::size_t len, std::size_t& out) {
  if (idx < 0) {
    INT from_end = static_cast<INT>(len) + idx;
    if (from_end < 0) return false;
    out = static_cast<std::size_t>(from_end);
    return true;
  }
  if (static_cast<std::uint64_t>(idx) >= len) return false;
  out = static_cast<std::size_t>(idx);
  return true;
}

// A position for inserting or starting a slice: negative counts from the end, and a position
// outside is moved to the nearer end.
inline std::size_t clamp_position(INT i, std::size_t len) {
  if (i < 0) {
    INT k = static_cast<INT>(len) + i;
    return k < 0 ? 0 : static_cast<std::size_t>(k);
  }
  return static_cast<std::uint64_t>(i) > len ? len : static_cast<std::size_t>(i);
}

// The items [begin, end) that `length` items from `start` select out of `len`.
struct Span {
  std::size_t begin;
  std::size_t end;
};
inline Span slice_span(INT start, INT length, std::size_t len) {
  std::size_t b = clamp_position(start, len);
  if (length <= 0 || b >= len) return {b, b};
  std::size_t n =
      static_cast<std::uint64_t>(length) > len - b ? len - b : static_cast<std::size_t>(length);
  return {b, b + n};
}

// The number of items a range holds; an inclusive range takes its end too. A range wider than
// the largest integer has that length.
inline INT range_length(const Dynamic& range) {
  INT s = range.range_start(), e = range.range_end();
  if (range.type() == Type::RangeInclusive && e < INT64_MAX) ++e;
  INT length = 0;
  if (__builtin_sub_overflow(e, s, &length)) length = e > s ? INT64_MAX : 0;
  return std::max<INT>(length, 0);
}

// The end, past the last item, that a range's end gives out of `len`: an inclusive end takes its
// item too. Ends at or past the length are the length.
inline std::size_t range_end_of(const Dynamic& range, std::size_t end, std::size_t len) {
  if (range.type() == Type::RangeInclusive && end < len) ++end;
  return end;
}

// The items a range given to a library function selects (sub_string, extract, splice, ...): a
// start at or below 0 is the beginning, an end at or past the length is the end.
inline Span range_span(const Dynamic& range, std::size_t len) {
  INT s = range.range_start(), e = range.range_end();
  std::size_t b = s <= 0 ? 0 : clamp_position(s, len);
  std::size_t end = 0;
  if (e >= 0) end = range_end_of(range, clamp_position(e, len), len);
  return {b, std::max(b, end)};
}

// The items a range in brackets selects (`s[1..3]`): either end may count from the end when
// negative; ends outside are moved to the nearer end.
inline Span index_range_span(const Dynamic& range, std::size_t len) {
  std::size_t b = clamp_position(range.range_start(), len);
  INT e = range.range_end();
  std::size_t end = 0;
  if (e >= 0 || static_cast<INT>(len) + e >= 0)
    end = range_end_of(range, clamp_position(e, len), len);
  return {b, std::max(b, end)};
}

// An integer as a bit-field: 64 bits, bit 0 the least significant. A part of it is a Span of bit
// numbers, as the helpers above select them out of 64.
constexpr std::size_t kBits = 64;

// The bits [begin, end) of v, shifted down to bit 0.
inline INT get_bits(INT v, Span bits) {
  std::size_t n = bits.end - bits.begin;
  if (n == 0) return 0;
  std::uint64_t u = static_cast<std::uint64_t>(v) >> bits.begin;
  return static_cast<INT>(n == kBits ? u : u & ((std::uint64_t{1} << n) - 1));
}

// v with its bits [begin, end) taken from the low bits of `from`.
inline INT set_bits(INT v, Span bits, INT from) {
  std::size_t n = bits.end - bits.begin;
  if (n == 0) return v;
  std::uint64_t mask = n == kBits ? ~std::uint64_t{0} : ((std::uint64_t{1} << n) - 1);
  auto u = static_cast<std::uint64_t>(v) & ~(mask << bits.begin);
  return static_cast<INT>(u | ((static_cast<std::uint64_t>(from) & mask) << bits.begin));
}

}  // namespace rhai::detail
