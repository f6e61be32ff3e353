// The tree-walking evaluator behind Ctx: one Evaluator per entry into the tree, holding only the
// run's context. Its work is split by job:
//   expressions.cpp  the dispatch over node kinds, variables, literals and operators
//   calls.cpp        calls of script, native and library functions, and method calls
//   access.cpp       properties, indexing, and the places that assignment writes to
//   statements.cpp   blocks' control flow: if, switch, loops, throw and try
//   context.cpp      Ctx itself: limits, text forms, equality and the entry points
// The error protocol is the one at the top of eval.hpp.
#pragma once

#include "eval.hpp"
#include "ops.hpp"

#include <memory>

namespace rhai::detail {

// Argument storage for a call: small argument lists stay on the native stack.
template <int N>
class Buf {
 public:
  explicit Buf(std::size_t n) {
    if (n <= N) {
      p_ = inline_;
    } else {
      heap_ = std::make_unique<Dynamic[]>(n);
      p_ = heap_.get();
    }
  }
  Dynamic* data() noexcept { return p_; }
  Dynamic& operator[](std::size_t i) noexcept { return p_[i]; }

 private:
  Dynamic inline_[N];
  std::unique_ptr<Dynamic[]> heap_;
  Dynamic* p_;
};

// A value's type as signatures and indexing errors name it: strings by the names the language
// gives its string parameter types.
std::string_view arg_type_name(const Dynamic& v);

// An error of a kind that needs no more than a text and a position.
EvalError make_error(ErrorKind kind, Position pos, std::string text = {});

class Evaluator {
 public:
  explicit Evaluator(Ctx& c) : c_(c) {}

  // expressions.cpp
  Flow eval(const Node& n, Dynamic& out);

  // statements.cpp
  Flow block(const Node& n, Dynamic& out);

  // calls.cpp
  bool call_script(const FnDef& fn, Dynamic* args, std::size_t n, Dynamic* this_ptr, Dynamic& out,
                   Position pos, bool scope_visible);
  // A call by name at run time (function pointers): script, then native, then library
  // functions. With `not_found`, a missing function sets it instead of failing. A script
  // function gets `this_ptr` as `this`.
  bool dispatch_by_name(std::string_view name, Dynamic* args, std::size_t nargs, Dynamic& out,
                        Position pos, bool* not_found, Dynamic* this_ptr = nullptr);
  // A standard-library function alone; sets `not_found` when none takes the arguments.
  bool call_library(std::string_view name, Dynamic* args, std::size_t nargs, Dynamic& out,
                    Position pos, bool& not_found);

 private:
  Flow error(EvalError e) {
    c_.err = std::move(e);
    return Flow::Error;
  }
  // Passes on the error a helper set, giving it this position if it has none.
  Flow error_at(Position pos) {
    if (c_.err.pos.is_none()) c_.err.pos = pos;
    return Flow::Error;
  }

  // The value of a node that is only read: a local or a constant is lent where it stands,
  // taking no reference; anything else is evaluated into `tmp`. The lent value must be read
  // before any further evaluation, which could assign to the local.
  Flow lend(const Node& n, Dynamic& tmp, const Dynamic*& v) {
    if (n.kind == NK::Local) {
      const Dynamic& slot = c_.frame->slots[n.slot];
      if (!slot.is_shared()) {
        v = &slot;
        return Flow::Normal;
      }
    } else if (n.kind == NK::Const) {
      v = &n.value;
      return Flow::Normal;
    }
    v = &tmp;
    return eval(n, tmp);
  }

  // expressions.cpp
  Flow scope_var(const Node& n, Dynamic& out);
  Flow global_var(const Node& n, Dynamic& out);
  Flow this_value(const Node& n, Dynamic& out);
  Flow interp(const Node& n, Dynamic& out);
  Flow array_lit(const Node& n, Dynamic& out);
  Flow map_lit(const Node& n, Dynamic& out);
  Flow unary(const Node& n, Dynamic& out);
  Flow binary(const Node& n, Dynamic& out);
  Flow type_is(const Node& n, Dynamic& out);
  Flow unit_is(const Node& n, Dynamic& out);
  Flow operator_result(OpResult r, const Node& n, Dynamic* args, std::size_t nargs, Dynamic& out);
  Flow logic(const Node& n, Dynamic& out);
  Flow in_op(const Node& n, Dynamic& out);
  Flow range(const Node& n, Dynamic& out);
  [[gnu::noinline]] Flow captured(const Node& n, const Dynamic& cell, Dynamic& out);
  Flow closure(const Node& n, Dynamic& out);
  Flow is_shared(const Node& n, Dynamic& out);

  // calls.cpp
  Flow call(const Node& n, Dynamic& out);
  Flow method_call(const Node& n, Dynamic& out);
  Flow has_key(const Node& n, Dynamic& out);
  Flow special_call(const Node& n, Dynamic* args, std::size_t nargs, bool method, Dynamic& out);
  Flow special_method_call(const Node& n, Dynamic* args, std::size_t nargs, Dynamic& out);
  Flow property_method_call(const Node& n, Dynamic* args, std::size_t nargs, Dynamic& out);
  bool dispatch(const Node& n, Dynamic* args, std::size_t nargs, bool method, Dynamic& out);
  [[gnu::cold]] bool no_function(const Node& n, Dynamic* args, std::size_t nargs, bool method,
                                 Dynamic& out);
  bool operator_call(const Node& n, Dynamic* args, std::size_t nargs, Dynamic& out);
  bool call_native(const NativeEntry& e, Dynamic* args, std::size_t nargs, Dynamic& out,
                   Position pos);
  bool call_builtin(const Builtin& b, Dynamic* args, Dynamic& out, Position pos);
  bool writable_scope_var(const Node& n) const;
  Flow call_in_place(const Node& n, const Node& target, Dynamic* args, std::size_t nargs,
                     bool method, Dynamic& out);

  // access.cpp
  Flow prop(const Node& n, Dynamic& out);
  Flow index(const Node& n, Dynamic& out);
  Flow is_def_var(const Node& n, Dynamic& out);
  Flow let(const Node& n, Dynamic& out);
  Flow assign(const Node& n, Dynamic& out);
  bool prop_get(const Dynamic& obj, const std::string& name, Dynamic& out, Position pos);
  bool index_get(const Dynamic& obj, const Dynamic& idx, Dynamic& out, Position pos);
  // The place a target expression names, for writing; map entries are created on the way.
  bool resolve_mut(const Node& n, Dynamic*& out);
  bool index_mut(Dynamic* parent, const Dynamic& idx, Dynamic*& out, Position pos);
  bool map_entry(Dynamic& map, const std::string& key, Dynamic*& out);
  bool compound(const Node& n, Op op, Dynamic& target, Dynamic& v);
  bool assign_chars(Dynamic& target, const Dynamic& range, const Node& n, Dynamic v);
  bool assign_bits(Dynamic& target, const Dynamic& idx, const Node& n, const Dynamic& v,
                   Position pos);

  // statements.cpp
  Flow condition(const Node& n, bool& result);
  Flow if_stmt(const Node& n, Dynamic& out);
  Flow loop_stmt(const Node& n, Dynamic& out);
  Flow for_stmt(const Node& n, Dynamic& out);
  bool loop_body(const Node& body, Dynamic& out, Flow& exit);
  Flow throw_stmt(const Node& n, Dynamic& out);
  Flow try_stmt(const Node& n, Dynamic& out);
  Flow switch_stmt(const Node& n, Dynamic& out);

  Ctx& c_;
};

}  // namespace rhai::detail
