// The standard library as the parser and evaluator see it: a function's parameter type masks
// and its C++ implementation, looked up by name (the tables are in stdlib/).
#pragma once

#include "ast.hpp"

#include <string_view>
#include <vector>

namespace rhai::detail {

struct Ctx;

// Parameter type masks of standard-library functions.
using TypeMask = std::uint16_t;
constexpr TypeMask bit(Type t) { return static_cast<TypeMask>(1u << static_cast<unsigned>(t)); }
constexpr TypeMask T_ANY = 0xFFFF;
constexpr TypeMask T_UNIT = bit(Type::Unit);
constexpr TypeMask T_BOOL = bit(Type::Bool);
constexpr TypeMask T_INT = bit(Type::Int);
constexpr TypeMask T_FLOAT = bit(Type::Float);
constexpr TypeMask T_NUM = T_INT | T_FLOAT;
constexpr TypeMask T_CHAR = bit(Type::Char);
constexpr TypeMask T_STR = bit(Type::String);
constexpr TypeMask T_TEXT = T_STR | T_CHAR;
constexpr TypeMask T_ARRAY = bit(Type::Array);
constexpr TypeMask T_MAP = bit(Type::Map);
constexpr TypeMask T_FN = bit(Type::FnPtr);
constexpr TypeMask T_FNLIKE = T_FN | T_STR;
constexpr TypeMask T_RANGE = bit(Type::Range) | bit(Type::RangeInclusive);

// A standard-library function: returns false with ctx.err set on failure.
using BuiltinFn = bool (*)(Ctx& ctx, Dynamic* args, Dynamic& out);

struct Builtin {
  const char* name;
  std::uint8_t arity;
  TypeMask types[4];
  bool mutates;  // changes its first argument in place
  BuiltinFn fn;
};

// The standard-library functions of that name, or null.
const std::vector<const Builtin*>* find_builtins(std::string_view name);
// Library functions that are properties too (`s.len`, `x.is_odd`): on any value but a map, whose
// properties are its entries, `v.name` calls `name(v)`.
bool is_property_getter(std::string_view name);
Special special_function(std::string_view name);

}  // namespace rhai::detail
