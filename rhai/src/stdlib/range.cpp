// Range functions: range(from, to[, step]) and what a range value answers.
#include "library.hpp"

#include <type_traits>

namespace rhai::detail {

namespace {

FN(f_range2) {
  out = Dynamic::range(a[0].as_int(), a[1].as_int(), false);
  return true;
}
// With a step the result is an array of the values from `from` on, stepping towards `to` (which
// an inclusive range takes too), built under the array size and operation limits. A step the
// wrong way gives none; a zero step is an error.
template <typename T>
bool stepped(Ctx& c, T from, T to, bool inclusive, T step, Dynamic& out) {
  if (step == T{0}) return c.fail_arith("step value cannot be zero");
  auto before_end = [&](T i) {
    if (step > T{0}) return inclusive ? i <= to : i < to;
    return inclusive ? i >= to : i > to;
  };
  Array r;
  for (T i = from; before_end(i);) {
    if (!c.check_array_size(r.size() + 1) || !c.tick(Position{})) return false;
    r.push_back(Dynamic(i));
    if constexpr (std::is_same_v<T, INT>) {
      if (__builtin_add_overflow(i, step, &i)) break;
    } else {
      i += step;
    }
  }
  out = Dynamic(std::move(r));
  return true;
}
FN(f_range3) { return stepped(c, a[0].as_int(), a[1].as_int(), false, a[2].as_int(), out); }
FN(f_range_float) {
  return stepped(c, a[0].as_float(), a[1].as_float(), false, a[2].as_float(), out);
}
FN(f_range_of_range) {
  return stepped(c, a[0].range_start(), a[0].range_end(), a[0].type() == Type::RangeInclusive,
                 a[1].as_int(), out);
}
FN(f_range_contains) {
  INT v = a[1].as_int();
  INT s = a[0].range_start(), e = a[0].range_end();
  out = Dynamic(v >= s && (a[0].type() == Type::RangeInclusive ? v <= e : v < e));
  return true;
}
FN(f_range_len) {
  out = Dynamic(range_length(a[0]));
  return true;
}
FN(f_range_is_empty) {
  INT s = a[0].range_start(), e = a[0].range_end();
  out = Dynamic(a[0].type() == Type::RangeInclusive ? s > e : s >= e);
  return true;
}

FN(f_range_start) {
  out = Dynamic(a[0].range_start());
  return true;
}
FN(f_range_end) {
  out = Dynamic(a[0].range_end());
  return true;
}
template <Type Kind>
FN(f_range_is) {
  out = Dynamic(a[0].type() == Kind);
  return true;
}

const Builtin kRange[] = {
    {"range", 2, {T_INT, T_INT}, false, f_range2},
    {"range", 3, {T_INT, T_INT, T_INT}, false, f_range3},
    {"range", 3, {T_FLOAT, T_FLOAT, T_FLOAT}, false, f_range_float},
    {"range", 2, {T_RANGE, T_INT}, false, f_range_of_range},
    {"contains", 2, {T_RANGE, T_INT}, false, f_range_contains},
    {"len", 1, {T_RANGE}, false, f_range_len},
    {"is_empty", 1, {T_RANGE}, false, f_range_is_empty},
    {"start", 1, {T_RANGE}, false, f_range_start},
    {"end", 1, {T_RANGE}, false, f_range_end},
    {"is_inclusive", 1, {T_RANGE}, false, f_range_is<Type::RangeInclusive>},
    {"is_exclusive", 1, {T_RANGE}, false, f_range_is<Type::Range>},
};

}  // namespace

std::span<const Builtin> range_library() { return kRange; }

}  // namespace rhai::detail
