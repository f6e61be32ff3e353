// What the files of the standard library share. Each file holds one area of the library
// (general, conversion, math, bits, string, array, map, range) and ends with its table of
// functions; registry.cpp joins the tables into the lookup by name that the parser resolves calls
// with.
#pragma once

#include "builtins.hpp"
#include "eval.hpp"
#include "slice.hpp"

#include <span>

namespace rhai::detail {

// Every library function has this signature (see BuiltinFn): the arguments, already checked
// against the table's types, and where the result goes.
#define FN(name) bool name([[maybe_unused]] Ctx& c, [[maybe_unused]] Dynamic* a, Dynamic& out)

inline Dynamic unit() { return Dynamic(); }
inline INT to_i(std::size_t n) { return static_cast<INT>(n); }

// The part of `len` items that the arguments after the first select, for the functions that
// take a part of a string or an array in three forms: (start), (start, length) or (range).
inline Span from_start(const Dynamic* a, std::size_t len) {
  return slice_span(a[1].as_int(), INT64_MAX, len);
}
inline Span start_length(const Dynamic* a, std::size_t len) {
  return slice_span(a[1].as_int(), a[2].as_int(), len);
}
inline Span in_range(const Dynamic* a, std::size_t len) { return range_span(a[1], len); }
using SliceArgs = Span (*)(const Dynamic* a, std::size_t len);

std::span<const Builtin> general_library();
std::span<const Builtin> conversion_library();
std::span<const Builtin> math_library();
std::span<const Builtin> string_library();
std::span<const Builtin> array_library();
std::span<const Builtin> map_library();
std::span<const Builtin> range_library();
std::span<const Builtin> bits_library();

}  // namespace rhai::detail
