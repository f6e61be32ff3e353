// Text forms of values (display and debug, as print and to_debug give them) and the bounds on
// the work any walk over a value may do.
#pragma once

#include <rhai/rhai.hpp>

#include <string>

namespace rhai::detail {

// Values nested deeper than this are refused by printing, comparison and conversion, which
// recurse over the value.
constexpr int kMaxValueDepth = 256;

// Text forms of values printed through the public to_string/to_debug stop at this size: values
// shared many times over can stand for far more text than memory holds.
constexpr std::size_t kPublicTextLimit = 16u * 1024 * 1024;

enum class FormatStatus { Ok, TooDeep, TooLong };

// Appends the display (debug = false) or debug form, stopping when the value is nested too deep
// or the text grows past `limit` bytes.
FormatStatus format_value(std::string& out, const Dynamic& v, bool debug, int depth,
                          std::size_t limit);
std::string format_float_impl(FLOAT v, bool debug);

}  // namespace rhai::detail
