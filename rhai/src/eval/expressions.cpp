#include "evaluator.hpp"

namespace rhai::detail {

// One switch over every node kind: the evaluator's hot path, kept as a single dispatch so that
// each node costs one indirect jump; each case hands its node to the function for that kind.
Flow Evaluator::eval(const Node& n, Dynamic& out) {
  switch (n.kind) {
    case NK::Const: out = n.value; return Flow::Normal;
    case NK::Local: {
      const Dynamic& v = c_.frame->slots[n.slot];
      if (v.is_shared()) [[unlikely]]
        return captured(n, v, out);
      out = v;
      return Flow::Normal;
    }
    case NK::ScopeVar: return scope_var(n, out);
    case NK::GlobalVar: return global_var(n, out);
    case NK::This: return this_value(n, out);
    case NK::Interp: return interp(n, out);
    case NK::ArrayLit: return array_lit(n, out);
    case NK::MapLit: return map_lit(n, out);
    case NK::Unary: return unary(n, out);
    case NK::Binary: return binary(n, out);
    case NK::TypeIs: return type_is(n, out);
    case NK::UnitIs: return unit_is(n, out);
    case NK::And:
    case NK::Or: return logic(n, out);
    case NK::Coalesce: {
      Flow f = eval(*n.kids[0], out);
      if (f != Flow::Normal || !out.is_unit()) return f;
      return eval(*n.kids[1], out);
    }
    case NK::In: return in_op(n, out);
    case NK::Range: return range(n, out);
    case NK::Call: return call(n, out);
    case NK::MethodCall: return method_call(n, out);
    case NK::HasKey: return has_key(n, out);
    case NK::Prop: return prop(n, out);
    case NK::Index: return index(n, out);
    case NK::IsDefVar: return is_def_var(n, out);
    case NK::IsShared: return is_shared(n, out);
    case NK::Closure: return closure(n, out);
    case NK::Block: return block(n, out);
    case NK::Let: return let(n, out);
    case NK::Assign: return assign(n, out);
    case NK::If: return if_stmt(n, out);
    case NK::Switch: return switch_stmt(n, out);
    case NK::While:
    case NK::Loop:
    case NK::Do: return loop_stmt(n, out);
    case NK::For: return for_stmt(n, out);
    case NK::Break:
    case NK::Return: {
      if (!n.kids.empty()) {
        Flow f = eval(*n.kids[0], c_.flow_value);
        if (f != Flow::Normal) return f;
      } else {
        c_.flow_value = Dynamic();
      }
      return n.kind == NK::Break ? Flow::Break : Flow::Return;
    }
    case NK::Continue: return Flow::Continue;
    case NK::Throw: return throw_stmt(n, out);
    case NK::Try: return try_stmt(n, out);
    case NK::Nop: out = Dynamic(); return Flow::Normal;
  }
  return Flow::Normal;
}

// A variable a closure captured holds a shared cell: reading it gives the value inside.
Flow Evaluator::captured(const Node& n, const Dynamic& cell, Dynamic& out) {
  if (cell.shared_unbound()) return error(make_error(ErrorKind::VariableNotFound, n.pos, n.name));
  out = cell.shared_value();
  return Flow::Normal;
}

// Making a closure captures the variables it names: each becomes a shared cell (once), and the
// closure's pointer carries the cells as its first arguments. Variables of the caller's scope are
// shared too, until the run ends (Ctx::~Ctx); a constant of the scope is captured as a copy, so
// the closure cannot change it, the name of a script function as a pointer to it, and a name the
// scope lacks (yet) as an unbound cell. Cells are made here, per run, never in the compiled script.
Flow Evaluator::closure(const Node& n, Dynamic& out) {
  Array cells;
  cells.reserve(n.kids.size());
  for (const NodePtr& k : n.kids) {
    if (k->kind == NK::Local) {
      Dynamic& slot = c_.frame->slots[k->slot];
      if (!slot.is_shared()) {
        slot = Dynamic::shared(std::move(slot));
        track_cell(c_.cells, slot);
      }
      cells.push_back(slot);
      continue;
    }
    Dynamic* v = nullptr;
    if (c_.frame->scope_visible && c_.scope) v = c_.scope->get_mut(k->name);
    if (v && !c_.scope->is_constant(k->name)) {
      if (!v->is_shared()) {
        *v = Dynamic::shared(std::move(*v));
        track_cell(c_.cells, *v);
      }
      cells.push_back(*v);
      continue;
    }
    if (v)
      cells.push_back(Dynamic::shared(*v));
    else if (c_.script.fn_index.contains(k->name))
      cells.push_back(Dynamic::shared(Dynamic::fn_ptr(k->name)));
    else
      cells.push_back(unbound_cell());
    track_cell(c_.cells, cells.back());
  }
  out = Dynamic::fn_ptr(n.name, std::move(cells));
  return Flow::Normal;
}

// is_shared(x) answers whether the variable x is captured by a closure; any other value is not.
Flow Evaluator::is_shared(const Node& n, Dynamic& out) {
  const Node& v = *n.kids[0];
  if (v.kind == NK::Local) {
    out = Dynamic(c_.frame->slots[v.slot].is_shared());
    return Flow::Normal;
  }
  if (v.kind == NK::ScopeVar && c_.frame->scope_visible && c_.scope) {
    if (const Dynamic* d = c_.scope->get(v.name)) {
      out = Dynamic(d->is_shared());
      return Flow::Normal;
    }
  }
  Flow f = eval(v, out);
  if (f != Flow::Normal) return f;
  out = Dynamic(false);
  return Flow::Normal;
}

// Names the parser could not bind to a local: the caller's scope, where the frame may see it,
// then the script's functions, whose bare name is a pointer to them (`let f = foo;`).
Flow Evaluator::scope_var(const Node& n, Dynamic& out) {
  if (c_.frame->scope_visible && c_.scope) {
    if (const Dynamic* v = c_.scope->get(n.name)) {
      out = v->is_shared() ? v->shared_value() : *v;
      return Flow::Normal;
    }
  }
  if (c_.script.fn_index.contains(n.name)) {
    out = Dynamic::fn_ptr(n.name);
    return Flow::Normal;
  }
  return error(make_error(ErrorKind::VariableNotFound, n.pos, n.name));
}

// global::name: the constants of the script's top level, then the scope's constants.
Flow Evaluator::global_var(const Node& n, Dynamic& out) {
  for (std::size_t i = c_.globals.size(); i-- > 0;) {
    if (c_.globals[i].first == n.name) {
      out = c_.globals[i].second;
      return Flow::Normal;
    }
  }
  if (c_.scope) {
    auto& entries = c_.scope->entries();
    for (std::size_t i = entries.size(); i-- > 0;) {
      if (entries[i].constant && entries[i].name == n.name) {
        out = entries[i].value;
        return Flow::Normal;
      }
    }
  }
  return error(make_error(ErrorKind::VariableNotFound, n.pos, "global::" + n.name));
}

Flow Evaluator::this_value(const Node& n, Dynamic& out) {
  if (!c_.frame->this_ptr) return error(make_error(ErrorKind::UnboundThis, n.pos));
  out = *c_.frame->this_ptr;
  return Flow::Normal;
}

Flow Evaluator::interp(const Node& n, Dynamic& out) {
  std::string s;
  Dynamic part;
  for (const NodePtr& k : n.kids) {
    Flow f = eval(*k, part);
    if (f != Flow::Normal) return f;
    if (!c_.text_of(part, s) || !c_.check_string_size(s.size())) return error_at(k->pos);
  }
  out = Dynamic(std::move(s));
  return Flow::Normal;
}

Flow Evaluator::array_lit(const Node& n, Dynamic& out) {
  Array a;
  a.reserve(n.kids.size());
  for (const NodePtr& k : n.kids) {
    Dynamic v;
    Flow f = eval(*k, v);
    if (f != Flow::Normal) return f;
    a.push_back(std::move(v));
  }
  if (!c_.check_array_size(a.size())) return error_at(n.pos);
  out = Dynamic(std::move(a));
  return Flow::Normal;
}

Flow Evaluator::map_lit(const Node& n, Dynamic& out) {
  Map m;
  for (std::size_t i = 0; i < n.kids.size(); ++i) {
    Dynamic v;
    Flow f = eval(*n.kids[i], v);
    if (f != Flow::Normal) return f;
    m.emplace(n.names[i], std::move(v));
  }
  if (!c_.check_map_size(m.size())) return error_at(n.pos);
  out = Dynamic(std::move(m));
  return Flow::Normal;
}

// Where no built-in operator takes the operands, an operator function of the host may.
Flow Evaluator::operator_result(OpResult r, const Node& n, Dynamic* args, std::size_t nargs,
                                Dynamic& out) {
  switch (r) {
    case OpResult::Done: return Flow::Normal;
    case OpResult::Failed: return error_at(n.pos);
    case OpResult::NoBuiltin: break;
  }
  return operator_call(n, args, nargs, out) ? Flow::Normal : Flow::Error;
}

Flow Evaluator::unary(const Node& n, Dynamic& out) {
  Dynamic v;
  Flow f = eval(*n.kids[0], v);
  if (f != Flow::Normal) return f;
  return operator_result(unary_op(c_, n.op, v, out), n, &v, 1, out);
}

Flow Evaluator::binary(const Node& n, Dynamic& out) {
  Dynamic args[2];
  const Node& right = *n.kids[1];
  // The left operand is lent only when reading the right one runs no code that could assign
  // to it.
  bool plain_right = right.kind == NK::Const || right.kind == NK::Local;
  const Dynamic* a = &args[0];
  Flow f = plain_right ? lend(*n.kids[0], args[0], a) : eval(*n.kids[0], args[0]);
  if (f != Flow::Normal) return f;
  const Dynamic* b = nullptr;
  f = lend(right, args[1], b);
  if (f != Flow::Normal) return f;
  OpResult r = binary_op(c_, n.op, *a, *b, out);
  if (r == OpResult::NoBuiltin) {
    // The host's operator functions take their arguments as their own.
    if (a != &args[0]) args[0] = *a;
    if (b != &args[1]) args[1] = *b;
  }
  return operator_result(r, n, args, 2, out);
}

// Values of other types never equal a text or unit, so the answer is a comparison of types.
Flow Evaluator::type_is(const Node& n, Dynamic& out) {
  const Node& call = *n.kids[0];
  Dynamic tmp;
  const Dynamic* v = nullptr;
  Flow f = lend(*call.kids[0], tmp, v);
  if (f != Flow::Normal) return f;
  std::string_view name = v->type_name();
  // Where making the type name's string could go over the memory budget, it is made and
  // checked as type_of does (an upper bound of that string's charge).
  if (c_.mem.limit != 0 && c_.mem.used + sizeof(StrObj) + name.size() + 16 > c_.mem.limit) {
    Dynamic args[2];
    Dynamic arg = *v;
    if (!dispatch(call, &arg, 1, false, args[0])) return Flow::Error;
    args[1] = n.kids[1]->value;
    return operator_result(binary_op(c_, n.op, args[0], args[1], out), n, args, 2, out);
  }
  out = Dynamic((name == n.kids[1]->value.as_string()) == (n.op == Op::Eq));
  return Flow::Normal;
}

Flow Evaluator::unit_is(const Node& n, Dynamic& out) {
  Dynamic tmp;
  const Dynamic* v = nullptr;
  Flow f = lend(*n.kids[0], tmp, v);
  if (f != Flow::Normal) return f;
  out = Dynamic(v->is_unit() == (n.op == Op::Eq));
  return Flow::Normal;
}

// && and || take booleans only and skip the right side when the left decides.
Flow Evaluator::logic(const Node& n, Dynamic& out) {
  Dynamic v;
  Flow f = eval(*n.kids[0], v);
  if (f != Flow::Normal) return f;
  if (!v.is_bool())
    return error(EvalError::mismatch("bool", std::string(v.type_name()), n.kids[0]->pos));
  bool is_and = n.kind == NK::And;
  if (v.as_bool() != is_and) {
    out = Dynamic(v.as_bool());
    return Flow::Normal;
  }
  f = eval(*n.kids[1], v);
  if (f != Flow::Normal) return f;
  if (!v.is_bool())
    return error(EvalError::mismatch("bool", std::string(v.type_name()), n.kids[1]->pos));
  out = Dynamic(v.as_bool());
  return Flow::Normal;
}

// `x in c` calls contains(c, x); `!in` negates its answer.
Flow Evaluator::in_op(const Node& n, Dynamic& out) {
  Dynamic args[2];
  Flow f = eval(*n.kids[1], args[0]);
  if (f != Flow::Normal) return f;
  f = eval(*n.kids[0], args[1]);
  if (f != Flow::Normal) return f;
  if (!dispatch(n, args, 2, false, out)) return Flow::Error;
  if (n.flag) {
    if (!out.is_bool())
      return error(EvalError::mismatch("bool", std::string(out.type_name()), n.pos));
    out = Dynamic(!out.as_bool());
  }
  return Flow::Normal;
}

Flow Evaluator::range(const Node& n, Dynamic& out) {
  Dynamic a, b;
  Flow f = eval(*n.kids[0], a);
  if (f != Flow::Normal) return f;
  f = eval(*n.kids[1], b);
  if (f != Flow::Normal) return f;
  if (!a.is_int() || !b.is_int()) {
    Dynamic args[2] = {a, b};
    return error(EvalError::function_not_found(signature(n.flag ? "..=" : "..", args, 2), n.pos));
  }
  out = Dynamic::range(a.as_int(), b.as_int(), n.flag);
  return Flow::Normal;
}

}  // namespace rhai::detail
