// The operators built into the language (arithmetic, comparison, joining text, arrays and maps).
// The evaluator tries them before any operator function the host registered; only when no
// built-in operator takes the operand types does it look for one.
#pragma once

#include "ast.hpp"

#include <cstdint>

namespace rhai::detail {

struct Ctx;

enum class OpResult : std::uint8_t {
  Done,       // `out` holds the result
  NoBuiltin,  // no built-in operator for these operand types
  Failed,     // arithmetic or size error; ctx.err holds it
};

OpResult unary_op(Ctx& c, Op op, const Dynamic& v, Dynamic& out);
OpResult binary_op(Ctx& c, Op op, const Dynamic& a, const Dynamic& b, Dynamic& out);

}  // namespace rhai::detail
