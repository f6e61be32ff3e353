#pragma once

#include <rhai/rhai.hpp>

#include <string>

namespace rhai::detail {

// Values nested deeper than this are refused by printing, comparison and conversion, which
// recurse over the value.
constexpr int kMaxValueDepth = 256;

// Appends the display (debug = false) or debug form; false when the value is nested too deep.
bool format_value(std::string& out, const Dynamic& v, bool debug, int depth);
std::string format_float_impl(FLOAT v, bool debug);

}  // namespace rhai::detail
