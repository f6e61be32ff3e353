#pragma once

#include "ast.hpp"

#include <string>

namespace rhai::detail {

struct Ctx;

// Built-in operators: 1 done, 0 no built-in for these types, -1 failed (ctx.err set).
int unary_op(Ctx& c, Op op, const Dynamic& v, Dynamic& out);
int binary_op(Ctx& c, Op op, Dynamic& a, Dynamic& b, Dynamic& out);

}  // namespace rhai::detail
