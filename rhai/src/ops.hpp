#pragma once

#include "ast.hpp"

#include <string>

namespace rhai::detail {

struct Ctx;

// Built-in operators: 1 done, 0 no built-in for these types, -1 failed (ctx.err set).
int unary_op(Ctx& c, Op op, const Dynamic& v, Dynamic& out);
int binary_op(Ctx& c, Op op, Dynamic& a, Dynamic& b, Dynamic& out);

// UTF-8 helpers; positions count characters (Unicode scalar values).
std::size_t utf8_length(std::string_view s);
char32_t utf8_decode(std::string_view s, std::size_t& pos);
char32_t utf8_char_at(std::string_view s, std::size_t index);
// Byte offset of character `index`, or s.size() when past the end.
std::size_t utf8_offset(std::string_view s, std::size_t index);
void utf8_set_char(std::string& s, std::size_t index, char32_t c);

}  // namespace rhai::detail
