#include "evaluator.hpp"

#include "builtins.hpp"

#include <algorithm>

namespace rhai::detail {

namespace {

bool native_matches(const NativeEntry& e, const Dynamic* args, std::size_t n) {
  if (e.params.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    ArgType t = e.params[i];
    if (t == ArgType::Any) continue;
    Type want;
    switch (t) {
      case ArgType::Unit: want = Type::Unit; break;
      case ArgType::Bool: want = Type::Bool; break;
      case ArgType::Int: want = Type::Int; break;
      case ArgType::Float: want = Type::Float; break;
      case ArgType::Char: want = Type::Char; break;
      case ArgType::String: want = Type::String; break;
      case ArgType::Array: want = Type::Array; break;
      case ArgType::Map: want = Type::Map; break;
      case ArgType::FnPtr: want = Type::FnPtr; break;
      default: want = Type::Unit; break;
    }
    if (args[i].type() != want) return false;
  }
  return true;
}

bool builtin_matches(const Builtin& b, const Dynamic* args, std::size_t n) {
  if (b.arity != n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (!(b.types[i] & bit(args[i].type()))) return false;
  return true;
}

// The first function of a list whose parameter types take the arguments.
const NativeEntry* match_native(const std::vector<NativeEntry>* list, const Dynamic* args,
                                std::size_t n) {
  if (list)
    for (const NativeEntry& e : *list)
      if (native_matches(e, args, n)) return &e;
  return nullptr;
}
const Builtin* match_builtin(const std::vector<const Builtin*>* list, const Dynamic* args,
                             std::size_t n) {
  if (list)
    for (const Builtin* b : *list)
      if (builtin_matches(*b, args, n)) return b;
  return nullptr;
}

// Whether some function of the call's name and arity changes its first argument in place.
bool may_mutate_first(const Node& n, std::size_t nargs) {
  bool mut = false;
  if (n.natives)
    for (auto& e : *n.natives) mut |= e.mutates && e.params.size() == nargs;
  if (n.builtins)
    for (auto* b : *n.builtins) mut |= b->mutates && b->arity == nargs;
  return mut;
}

// A chain of properties and indexes ending in a variable or `this`, without "?." or "?[".
bool is_lvalue(const Node& n) {
  const Node* p = &n;
  while (p->kind == NK::Prop || p->kind == NK::Index) {
    if (p->flag) return false;
    p = p->kids[0].get();
  }
  return (p->kind == NK::Local && !p->flag) || p->kind == NK::ScopeVar || p->kind == NK::This;
}

// The function pointer an object map holds under that name, or null.
const Dynamic* fn_property(const Dynamic& obj, const std::string& name) {
  if (!obj.is_map()) return nullptr;
  auto it = obj.as_map().find(name);
  return it != obj.as_map().end() && it->second.is_fn_ptr() ? &it->second : nullptr;
}

EvalError with_pos(EvalError e, Position pos) {
  if (e.pos.is_none()) e.pos = pos;
  return e;
}

}  // namespace

// What a native or library function built, or grew in its first argument, counts against the
// run's memory from its return.
bool Evaluator::call_native(const NativeEntry& e, Dynamic* args, std::size_t nargs, Dynamic& out,
                            Position pos) {
  EvalResult r = e.fn(std::span<Dynamic>(args, nargs));
  if (!r) return c_.fail(with_pos(std::move(r.error()), pos));
  out = std::move(*r);
  if (e.mutates && nargs > 0) c_.recount(args[0]);
  if (c_.check_memory()) return true;
  if (c_.err.pos.is_none()) c_.err.pos = pos;
  return false;
}

bool Evaluator::call_builtin(const Builtin& b, Dynamic* args, Dynamic& out, Position pos) {
  if (b.fn(c_, args, out)) {
    if (b.mutates) c_.recount(args[0]);
    if (c_.check_memory()) return true;
  }
  if (c_.err.pos.is_none()) c_.err.pos = pos;
  return false;
}

// Script functions first, then native functions, then the library: natives take precedence over
// the library, and yield to a script function of the same name and arity.
bool Evaluator::dispatch_by_name(std::string_view name, Dynamic* args, std::size_t nargs,
                                 Dynamic& out, Position pos, bool* not_found, Dynamic* this_ptr) {
  if (const FnDef* fn = c_.script.find_fn(name, nargs))
    return call_script(*fn, args, nargs, this_ptr, out, pos, false);
  const auto& natives = c_.script.natives->by_name;
  auto it = natives.find(std::string(name));
  if (const NativeEntry* e = match_native(it == natives.end() ? nullptr : &it->second, args, nargs))
    return call_native(*e, args, nargs, out, pos);
  if (const Builtin* b = match_builtin(find_builtins(name), args, nargs))
    return call_builtin(*b, args, out, pos);
  if (not_found) {
    *not_found = true;
    return false;
  }
  return c_.fail(EvalError::function_not_found(signature(name, args, nargs), pos));
}

bool Evaluator::call_library(std::string_view name, Dynamic* args, std::size_t nargs, Dynamic& out,
                             Position pos, bool& not_found) {
  if (const Builtin* b = match_builtin(find_builtins(name), args, nargs))
    return call_builtin(*b, args, out, pos);
  not_found = true;
  return false;
}

// As dispatch_by_name, with the candidates the parser resolved for this call.
bool Evaluator::dispatch(const Node& n, Dynamic* args, std::size_t nargs, bool method,
                         Dynamic& out) {
  if (n.script_fn) {
    if (method) return call_script(*n.script_fn, args + 1, nargs - 1, &args[0], out, n.pos, false);
    return call_script(*n.script_fn, args, nargs, nullptr, out, n.pos, false);
  }
  if (const NativeEntry* e = match_native(n.natives, args, nargs))
    return call_native(*e, args, nargs, out, n.pos);
  if (const Builtin* b = match_builtin(n.builtins, args, nargs))
    return call_builtin(*b, args, out, n.pos);
  return no_function(n, args, nargs, method, out);
}

// No function takes the arguments. In a method call on an object map, a function pointer the
// map holds under the name is called with `this` bound to the map.
bool Evaluator::no_function(const Node& n, Dynamic* args, std::size_t nargs, bool method,
                            Dynamic& out) {
  if (method) {
    if (const Dynamic* fp = fn_property(args[0], n.name)) {
      Dynamic keep = *fp;
      return c_.call_fn_ptr(keep, args + 1, nargs - 1, out, n.pos, &args[0]);
    }
  }
  return c_.fail(EvalError::function_not_found(signature(n.name, args, nargs), n.pos));
}

// An operator no built-in takes: only the host's operator functions remain.
bool Evaluator::operator_call(const Node& n, Dynamic* args, std::size_t nargs, Dynamic& out) {
  if (const NativeEntry* e = match_native(n.natives, args, nargs))
    return call_native(*e, args, nargs, out, n.pos);
  return c_.fail(EvalError::function_not_found(signature(n.name, args, nargs), n.pos));
}

// A script function runs in a frame of its own: its parameters and locals in slots, `this` bound
// for method calls. Errors that leave it are wrapped with its name, except limit errors.
bool Evaluator::call_script(const FnDef& fn, Dynamic* args, std::size_t n, Dynamic* this_ptr,
                            Dynamic& out, Position pos, bool scope_visible) {
  if (c_.call_level + 1 > c_.eng.max_call_levels || !c_.check_stack(pos))
    return c_.fail(make_error(ErrorKind::StackOverflow, pos));
  if (!c_.tick(pos)) return false;
  Buf<8> slots(static_cast<std::size_t>(std::max(fn.num_slots, 1)));
  if (fn.captures == 0) {
    for (std::size_t i = 0; i < n; ++i) slots[i] = std::move(args[i]);
  } else {
    for (std::size_t i = 0; i < n; ++i) slots[fn.slot_of(i)] = std::move(args[i]);
  }
  Frame frame;
  frame.slots = slots.data();
  frame.this_ptr = this_ptr;
  frame.scope_visible = scope_visible;
  Frame* saved = c_.frame;
  const EvalError* saved_caught = c_.caught;
  c_.frame = &frame;
  c_.caught = nullptr;
  ++c_.call_level;
  Flow f = eval(*fn.body, out);
  --c_.call_level;
  c_.frame = saved;
  c_.caught = saved_caught;
  if (f == Flow::Return) {
    out = std::move(c_.flow_value);
    c_.flow_value = Dynamic();
    return true;
  }
  if (f == Flow::Error) {
    if (c_.err.is_catchable()) {
      EvalError wrap = make_error(ErrorKind::InFunctionCall, pos, fn.name);
      wrap.inner = std::make_shared<const EvalError>(std::move(c_.err));
      c_.err = std::move(wrap);
    }
    return false;
  }
  return true;
}

// call(fn_ptr, args...) and fn_ptr.call(args...); obj.call(fn_ptr, args...) calls with `this`
// bound to the object. curry(fn_ptr, args...) and fn_ptr.curry(args...) give a pointer that
// passes those arguments first.
Flow Evaluator::special_call(const Node& n, Dynamic* args, std::size_t nargs, bool method,
                             Dynamic& out) {
  if (nargs > 0 && args[0].is_fn_ptr()) {
    if (n.special == Special::Curry) {
      Array curried = args[0].fn_curried();
      for (std::size_t i = 1; i < nargs; ++i) curried.push_back(std::move(args[i]));
      out = Dynamic::fn_ptr(args[0].fn_name(), std::move(curried));
      return Flow::Normal;
    }
    Dynamic fp = args[0];
    return c_.call_fn_ptr(fp, args + 1, nargs - 1, out, n.pos) ? Flow::Normal : Flow::Error;
  }
  if (method && n.special == Special::Call && nargs > 1 && args[1].is_fn_ptr()) {
    Dynamic fp = args[1];
    return c_.call_fn_ptr(fp, args + 2, nargs - 2, out, n.pos, &args[0]) ? Flow::Normal
                                                                         : Flow::Error;
  }
  return error(EvalError::function_not_found(signature(n.name, args, nargs), n.pos));
}

// obj.call(...) and obj.curry(...): a pointer held in a variable is called from a copy, so that
// the function may read that variable meanwhile; any other object is the place `this` binds to.
Flow Evaluator::special_method_call(const Node& n, Dynamic* args, std::size_t nargs, Dynamic& out) {
  const Node& obj = *n.kids[0];
  if (is_lvalue(obj) && writable_scope_var(obj)) {
    Dynamic* place = nullptr;
    if (!resolve_mut(obj, place)) return Flow::Error;
    if (!place->is_fn_ptr()) return call_in_place(n, obj, args, nargs, true, out);
    args[0] = *place;
  } else {
    Flow f = eval(obj, args[0]);
    if (f != Flow::Normal) return f;
  }
  if (n.flag && args[0].is_unit()) {
    out = Dynamic();
    return Flow::Normal;
  }
  return special_call(n, args, nargs, true, out);
}

// obj.name(args) where no function has that name: an object map's property holding a function
// pointer is called with `this` bound to the map (dispatch does the same where functions of that
// name exist but none takes the arguments).
Flow Evaluator::property_method_call(const Node& n, Dynamic* args, std::size_t nargs,
                                     Dynamic& out) {
  const Node& obj = *n.kids[0];
  Dynamic copy;
  Dynamic* place = &copy;
  if (is_lvalue(obj) && writable_scope_var(obj)) {
    if (!resolve_mut(obj, place)) return Flow::Error;
  } else if (Flow f = eval(obj, copy); f != Flow::Normal) {
    return f;
  }
  if (n.flag && place->is_unit()) {
    out = Dynamic();
    return Flow::Normal;
  }
  if (const Dynamic* fp = fn_property(*place, n.name)) {
    Dynamic keep = *fp;
    return c_.call_fn_ptr(keep, args + 1, nargs - 1, out, n.pos, place) ? Flow::Normal
                                                                        : Flow::Error;
  }
  args[0] = *place;
  return error(EvalError::function_not_found(signature(n.name, args, nargs), n.pos));
}

// A scope variable can be passed in place only when the script may change it.
bool Evaluator::writable_scope_var(const Node& n) const {
  return !(n.kind == NK::ScopeVar && (!c_.scope || c_.scope->is_constant(n.name)));
}

// Calls with the first argument taken out of its place and put back afterwards, so that a
// function changing its first argument changes the variable, property or element itself. The
// callee cannot reach that place meanwhile (functions see no outer variables), so it stays valid.
Flow Evaluator::call_in_place(const Node& n, const Node& target, Dynamic* args, std::size_t nargs,
                              bool method, Dynamic& out) {
  Dynamic* place = nullptr;
  if (!resolve_mut(target, place)) return Flow::Error;
  if (method && n.flag && place->is_unit()) {
    out = Dynamic();
    return Flow::Normal;
  }
  args[0].swap(*place);
  bool ok = n.special != Special::None && !n.script_fn
                ? special_call(n, args, nargs, method, out) == Flow::Normal
                : dispatch(n, args, nargs, method, out);
  args[0].swap(*place);
  return ok ? Flow::Normal : Flow::Error;
}

Flow Evaluator::call(const Node& n, Dynamic& out) {
  std::size_t nargs = n.kids.size();
  Buf<6> args(nargs);
  // A variable given as first argument to a mutating native function is changed in place.
  bool by_ref = false;
  if (!n.script_fn && nargs > 0 && n.special == Special::None) {
    const Node& first = *n.kids[0];
    if ((first.kind == NK::Local && !first.flag) || first.kind == NK::ScopeVar)
      by_ref = may_mutate_first(n, nargs) && writable_scope_var(first);
  }
  for (std::size_t i = by_ref ? 1 : 0; i < nargs; ++i) {
    Flow f = eval(*n.kids[i], args[i]);
    if (f != Flow::Normal) return f;
  }
  if (by_ref) return call_in_place(n, *n.kids[0], args.data(), nargs, false, out);
  if (n.special != Special::None && !n.script_fn)
    return special_call(n, args.data(), nargs, false, out);
  return dispatch(n, args.data(), nargs, false, out) ? Flow::Normal : Flow::Error;
}

// obj.f(args): the object is the first argument. When f may change it (a script function through
// `this`, or a mutating native or library function) and the object is a place, f works on the
// place; otherwise on a copy. "?." ends with unit when the object is unit.
Flow Evaluator::method_call(const Node& n, Dynamic& out) {
  std::size_t nargs = n.kids.size();
  Buf<6> args(nargs);
  for (std::size_t i = 1; i < nargs; ++i) {
    Flow f = eval(*n.kids[i], args[i]);
    if (f != Flow::Normal) return f;
  }
  if (n.special != Special::None && !n.script_fn)
    return special_method_call(n, args.data(), nargs, out);
  if (!n.script_fn && !n.natives && !n.builtins)
    return property_method_call(n, args.data(), nargs, out);
  const Node& obj = *n.kids[0];
  bool mut = n.script_fn != nullptr || may_mutate_first(n, nargs);
  if (mut && is_lvalue(obj) && writable_scope_var(obj))
    return call_in_place(n, obj, args.data(), nargs, true, out);
  Flow f = eval(obj, args[0]);
  if (f != Flow::Normal) return f;
  if (n.flag && args[0].is_unit()) {
    out = Dynamic();
    return Flow::Normal;
  }
  return dispatch(n, args.data(), nargs, true, out) ? Flow::Normal : Flow::Error;
}

// m.contains("key") on a map looks the key up where it stands in the script; any other object
// takes the library call as method_call would make it (with its memory check, hence the budget
// test).
Flow Evaluator::has_key(const Node& n, Dynamic& out) {
  Dynamic args[2];
  const Dynamic* obj = nullptr;
  Flow f = lend(*n.kids[0], args[0], obj);
  if (f != Flow::Normal) return f;
  if (n.flag && obj->is_unit()) {
    out = Dynamic();
    return Flow::Normal;
  }
  const Dynamic& key = n.kids[1]->value;
  if (obj->is_map() && !c_.mem.over()) {
    out = Dynamic(obj->as_map().contains(key.as_string()));
    return Flow::Normal;
  }
  if (obj != &args[0]) args[0] = *obj;
  args[1] = key;
  return dispatch(n, args, 2, true, out) ? Flow::Normal : Flow::Error;
}

}  // namespace rhai::detail
