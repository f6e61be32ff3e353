// Integers as bit-fields: single bits, parts of bits as integers, and the bits as booleans. Bit
// numbers count from the least significant bit, or from the most significant when negative; a
// range of bits counts from the least significant only.
#include "library.hpp"

namespace rhai::detail {

namespace {

// The bit a number names, or an error as for indexing.
bool bit_number(Ctx& c, INT n, std::size_t& bit) {
  if (normalize_index(n, kBits, bit)) return true;
  EvalError e;
  e.kind = ErrorKind::ArrayBounds;
  e.length = static_cast<INT>(kBits);
  e.index = n;
  return c.fail(std::move(e));
}

FN(f_get_bit) {
  std::size_t bit = 0;
  if (!bit_number(c, a[1].as_int(), bit)) return false;
  out = Dynamic(get_bits(a[0].as_int(), {bit, bit + 1}) != 0);
  return true;
}
FN(f_set_bit) {
  std::size_t bit = 0;
  if (!bit_number(c, a[1].as_int(), bit)) return false;
  a[0] = Dynamic(set_bits(a[0].as_int(), {bit, bit + 1}, a[2].as_bool() ? 1 : 0));
  out = unit();
  return true;
}

// The bits the arguments after the first select: (start, count) or (range).
Span start_count(const Dynamic* a) { return slice_span(a[1].as_int(), a[2].as_int(), kBits); }
Span bit_range(const Dynamic* a) { return range_span(a[1], kBits); }
Span all_bits(const Dynamic*) { return {0, kBits}; }
Span from_bit(const Dynamic* a) { return slice_span(a[1].as_int(), INT64_MAX, kBits); }
using BitArgs = Span (*)(const Dynamic* a);

template <BitArgs Bits>
FN(f_get_bits) {
  out = Dynamic(get_bits(a[0].as_int(), Bits(a)));
  return true;
}
template <BitArgs Bits, int Value>
FN(f_set_bits) {
  a[0] = Dynamic(set_bits(a[0].as_int(), Bits(a), a[Value].as_int()));
  out = unit();
  return true;
}
// The bits as booleans, the lowest first.
template <BitArgs Bits>
FN(f_bits) {
  Span span = Bits(a);
  Array r;
  for (std::size_t i = span.begin; i < span.end; ++i)
    r.push_back(Dynamic(get_bits(a[0].as_int(), {i, i + 1}) != 0));
  out = Dynamic(std::move(r));
  return true;
}

const Builtin kBitsLibrary[] = {
    {"get_bit", 2, {T_INT, T_INT}, false, f_get_bit},
    {"set_bit", 3, {T_INT, T_INT, T_BOOL}, true, f_set_bit},
    {"get_bits", 2, {T_INT, T_INT}, false, f_get_bits<from_bit>},
    {"get_bits", 3, {T_INT, T_INT, T_INT}, false, f_get_bits<start_count>},
    {"get_bits", 2, {T_INT, T_RANGE}, false, f_get_bits<bit_range>},
    {"set_bits", 4, {T_INT, T_INT, T_INT, T_INT}, true, f_set_bits<start_count, 3>},
    {"set_bits", 3, {T_INT, T_RANGE, T_INT}, true, f_set_bits<bit_range, 2>},
    {"bits", 1, {T_INT}, false, f_bits<all_bits>},
    {"bits", 2, {T_INT, T_INT}, false, f_bits<from_bit>},
    {"bits", 3, {T_INT, T_INT, T_INT}, false, f_bits<start_count>},
    {"bits", 2, {T_INT, T_RANGE}, false, f_bits<bit_range>},
};

}  // namespace

std::span<const Builtin> bits_library() { return kBitsLibrary; }

}  // namespace rhai::detail
