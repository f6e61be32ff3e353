/*
 * Reads and writes the parts of values a script can name: variables, map entries, array items,
 * characters and bits. Reads go from prop and index, which get hold of the object, to prop_get and
 * index_get, which copy the part out. Writes start in assign: resolve_mut walks the target down to
 * a pointer into live storage, and the value is then stored there or merged by compound.
 * Characters and bits have no Dynamic of their own to point at, so assign rewrites the string or
 * integer that holds them. Code that grows a value in place also updates the run's memory count,
 * through the Ctx in c_.
 */
#include "evaluator.hpp"

#include "builtins.hpp"
#include "slice.hpp"
#include "utf8.hpp"

#include <algorithm>

namespace rhai::detail {

namespace {

EvalError indexing_error(const Dynamic& obj, const Dynamic& idx, Position pos) {
  return make_error(ErrorKind::IndexingType, pos,
                    std::string(obj.type_name()) + " [" + std::string(arg_type_name(idx)) + "]");
}

// The error carries both numbers, and the index is the one the script gave, not the position
// normalize_index would make of it.
EvalError bounds_error(ErrorKind kind, std::size_t length, INT index, Position pos) {
  EvalError e = make_error(kind, pos);
  e.length = static_cast<INT>(length);
  e.index = index;
  return e;
}

}  // namespace

// Properties: map entries (unit when missing); on other values, the library's getters.
bool Evaluator::prop_get(const Dynamic& obj, const std::string& name, Dynamic& out, Position pos) {
  if (obj.is_map()) {
    const Map& m = obj.as_map();
    auto it = m.find(name);
    out = it == m.end() ? Dynamic() : it->second;
    return true;
  }
  if (is_property_getter(name)) {
    // The library call takes a pointer to modifiable arguments, so it gets a copy and the const
    // object stays out of its reach.
    Dynamic arg = obj;
    bool not_found = false;
    if (call_library(name, &arg, 1, out, pos, not_found)) return true;
    // A getter that ran and failed has already set the error. Only when no getter matched does the
    // code go on to report an unknown property.
    if (!not_found) return false;
  }
  return c_.fail(make_error(ErrorKind::DotExpr, pos,
                            "Unknown property '" + name +
                                "' - a getter is not registered for type '" +
                                std::string(obj.type_name()) + "'"));
}

Flow Evaluator::prop(const Node& n, Dynamic& out) {
  // tmp must live as long as obj, which may point at it when the node's value is not borrowed from
  // a variable.
  Dynamic tmp;
  const Dynamic* obj = nullptr;
  Flow f = lend(*n.kids[0], tmp, obj);
  if (f != Flow::Normal) return f;
  // With the flag set, a unit object gives unit instead of an error, so a chain of accesses can
  // stop quietly at a missing value.
  if (n.flag && obj->is_unit()) {
    out = Dynamic();
    return Flow::Normal;
  }
  return prop_get(*obj, n.name, out, n.pos) ? Flow::Normal : Flow::Error;
}

// Arrays and strings by position, maps by key (unit when missing), integers by bit.
bool Evaluator::index_get(const Dynamic& obj, const Dynamic& idx, Dynamic& out, Position pos) {
  std::size_t i = 0;
  switch (obj.type()) {
    case Type::Array:
      if (idx.is_int()) {
        const Array& a = obj.as_array();
        if (!normalize_index(idx.as_int(), a.size(), i))
          return c_.fail(bounds_error(ErrorKind::ArrayBounds, a.size(), idx.as_int(), pos));
        out = a[i];
        return true;
      }
      break;
    case Type::Map:
      if (idx.is_string()) {
        const Map& m = obj.as_map();
        auto it = m.find(idx.as_string());
        out = it == m.end() ? Dynamic() : it->second;
        return true;
      }
      break;
    case Type::String:
      if (idx.is_int()) {
        const std::string& s = obj.as_string();
        // Positions count characters, not bytes: "né" has length 2 here although it takes 3 bytes.
        std::size_t len = utf8_length(s);
        if (!normalize_index(idx.as_int(), len, i))
          return c_.fail(bounds_error(ErrorKind::StringBounds, len, idx.as_int(), pos));
        out = Dynamic(utf8_char_at(s, i));
        return true;
      }
      if (idx.is_range()) {
        const std::string& s = obj.as_string();
        Span span = index_range_span(idx, utf8_length(s));
        out = Dynamic(utf8_sub(s, span.begin, span.end));
        return true;
      }
      break;
    case Type::Int:
      if (idx.is_int()) {
        if (!normalize_index(idx.as_int(), 64, i))
          return c_.fail(bounds_error(ErrorKind::ArrayBounds, 64, idx.as_int(), pos));
        // One bit is read as a range of length one: index 5 becomes {5, 6}, and a nonzero result
        // is true.
        out = Dynamic(get_bits(obj.as_int(), {i, i + 1}) != 0);
        return true;
      }
      if (idx.is_range()) {
        out = Dynamic(get_bits(obj.as_int(), range_span(idx, kBits)));
        return true;
      }
      break;
    default: break;
  }
  return c_.fail(indexing_error(obj, idx, pos));
}

Flow Evaluator::index(const Node& n, Dynamic& out) {
  const Node& key = *n.kids[1];
  // The object is lent only when reading the key runs no code that could assign to it.
  bool plain_key = key.kind == NK::Const || key.kind == NK::Local;
  Dynamic obj_tmp, idx_tmp;
  // Preset for the path that uses eval, which fills obj_tmp but never touches obj. lend sets the
  // pointer itself.
  const Dynamic* obj = &obj_tmp;
  Flow f = plain_key ? lend(*n.kids[0], obj_tmp, obj) : eval(*n.kids[0], obj_tmp);
  if (f != Flow::Normal) return f;
  // This comes before the key is evaluated, so a unit object also skips the side effects of the
  // key.
  if (n.flag && obj->is_unit()) {
    out = Dynamic();
    return Flow::Normal;
  }
  const Dynamic* idx = nullptr;
  f = lend(key, idx_tmp, idx);
  if (f != Flow::Normal) return f;
  return index_get(*obj, *idx, out, n.pos) ? Flow::Normal : Flow::Error;
}

// is_def_var(name): the locals visible where it was called (the parser listed them), then the
// scope when this frame sees it.
Flow Evaluator::is_def_var(const Node& n, Dynamic& out) {
  Dynamic name;
  Flow f = eval(*n.kids[0], name);
  if (f != Flow::Normal) return f;
  if (!name.is_string()) {
    Dynamic* a = &name;
    // An argument that is not a string is reported as a call to a function that does not exist,
    // with a signature built from that argument.
    return error(EvalError::function_not_found(signature("is_def_var", a, 1), n.pos));
  }
  bool found = std::find(n.names.begin(), n.names.end(), name.as_string()) != n.names.end();
  if (!found && c_.frame->scope_visible && c_.scope) found = c_.scope->contains(name.as_string());
  out = Dynamic(found);
  return Flow::Normal;
}

// The entry of a map being written, added as unit when missing (under the map size limit).
bool Evaluator::map_entry(Dynamic& map, const std::string& key, Dynamic*& out) {
  Map& m = map.map_mut();
  auto it = m.find(key);
  if (it == m.end()) {
    // Checked before the insertion, so a map at its limit is left as it was.
    if (!c_.check_map_size(m.size() + 1)) return false;
    it = m.emplace(key, Dynamic()).first;
    // The key's bytes must be added to the map's count before recount charges the run for the map.
    count_map_keys(map, static_cast<std::ptrdiff_t>(key.size()));
    c_.recount(map);
  }
  out = &it->second;
  return true;
}

// Finds the storage a target names by recursing to its root variable and coming back down through
// properties and indexes. On success out points into live data, so no script code may run between
// this call and the write. On failure it returns false.
bool Evaluator::resolve_mut(const Node& n, Dynamic*& out) {
  switch (n.kind) {
    case NK::Local: {
      Dynamic* slot = &c_.frame->slots[n.slot];
      if (!slot->is_shared()) {
        out = slot;
        return true;
      }
      // A shared cell without a value yet counts as a variable that does not exist.
      if (slot->shared_unbound())
        return c_.fail(make_error(ErrorKind::VariableNotFound, n.pos, n.name));
      out = &slot->shared_value();  // the cell outlives the write: the slot holds it
      return true;
    }
    case NK::ScopeVar: {
      Dynamic* p = nullptr;
      if (c_.frame->scope_visible && c_.scope) p = c_.scope->get_mut(n.name);
      if (!p) return c_.fail(make_error(ErrorKind::VariableNotFound, n.pos, n.name));
      // The root of a longer path passes here too, so for a constant map c in the scope, c.x = 1
      // is refused just like c = 1.
      if (c_.scope->is_constant(n.name))
        return c_.fail(make_error(ErrorKind::AssignmentToConstant, n.pos, n.name));
      // Writing into the cell rather than over the slot lets closures that share the variable see
      // the change.
      out = p->is_shared() ? &p->shared_value() : p;
      return true;
    }
    case NK::This:
      if (!c_.frame->this_ptr) return c_.fail(make_error(ErrorKind::UnboundThis, n.pos));
      out = c_.frame->this_ptr;
      return true;
    case NK::Prop: {
      Dynamic* parent = nullptr;
      if (!resolve_mut(*n.kids[0], parent)) return false;
      if (!parent->is_map())
        return c_.fail(make_error(ErrorKind::DotExpr, n.pos,
                                  "No writable property '" + n.name +
                                      "' - a setter is not registered for type '" +
                                      std::string(parent->type_name()) + "'"));
      return map_entry(*parent, n.name, out);
    }
    case NK::Index: {
      // The key comes before the parent because evaluating it can run code that changes or moves
      // the parent's storage. In a[i][j] = v, j is evaluated first, then i, and only then is a
      // pointer into a taken.
      Dynamic idx;
      if (eval(*n.kids[1], idx) != Flow::Normal) return false;
      Dynamic* parent = nullptr;
      if (!resolve_mut(*n.kids[0], parent)) return false;
      return index_mut(parent, idx, out, n.pos);
    }
    default: break;
  }
  return c_.fail(make_error(ErrorKind::DotExpr, n.pos,
                            "Assignment to an unsupported left-hand side expression"));
}

// Arrays never grow here: an index outside the array is an error, while a missing map key is
// added. Strings and integers end in the indexing error, so assign has to handle them before
// calling this.
bool Evaluator::index_mut(Dynamic* parent, const Dynamic& idx, Dynamic*& out, Position pos) {
  if (parent->is_array() && idx.is_int()) {
    std::size_t i = 0;
    std::size_t len = parent->as_array().size();
    if (!normalize_index(idx.as_int(), len, i))
      return c_.fail(bounds_error(ErrorKind::ArrayBounds, len, idx.as_int(), pos));
    out = &parent->array_mut()[i];
    return true;
  }
  if (parent->is_map() && idx.is_string()) return map_entry(*parent, idx.as_string(), out);
  return c_.fail(indexing_error(*parent, idx, pos));
}

// `target op= v`. Joining strings, arrays and maps grows the target in place; everything else
// is `target = target op v`, through a host operator function when no built-in one applies.
bool Evaluator::compound(const Node& n, Op op, Dynamic& target, Dynamic& v) {
  if (op == Op::Add) {
    if (target.is_string()) {
      // text_of appends to the string it is given, so the target grows without building a joined
      // copy. The size is checked afterwards, when the final length is known.
      std::string& s = target.string_mut();
      if (!c_.text_of(v, s)) return false;
      c_.recount(target);
      return c_.check_string_size(s.size());
    }
    if (target.is_array()) {
      Array& a = target.array_mut();
      if (v.is_array()) {
        const Array& b = v.as_array();
        // Checked before anything is copied: 3 items plus 2 are tested as 5, and a refusal leaves
        // the array unchanged.
        if (!c_.check_array_size(a.size() + b.size())) return false;
        a.insert(a.end(), b.begin(), b.end());
      } else {
        if (!c_.check_array_size(a.size() + 1)) return false;
        // A value that is not an array is added as a single item.
        a.push_back(std::move(v));
      }
      c_.recount(target);
      return c_.check_memory();
    }
    if (target.is_map() && v.is_map()) {
      Map& m = target.map_mut();
      std::ptrdiff_t added = 0;
      // Entries from the right side win. Only keys that were new add to the count: merging keys
      // "bb" and "ccc" into a map that has "bb" adds 3 bytes.
      for (auto& [k, e] : v.as_map())
        if (m.insert_or_assign(k, e).second) added += static_cast<std::ptrdiff_t>(k.size());
      count_map_keys(target, added);
      c_.recount(target);
      return c_.check_map_size(m.size());
    }
  }
  Dynamic args[2] = {std::move(target), std::move(v)};
  Dynamic r;
  OpResult res = binary_op(c_, op, args[0], args[1], r);
  if (res == OpResult::Failed) return false;
  if (res == OpResult::NoBuiltin) {
    // operator_call works from a node, so a temporary Binary one stands in for `target op v`. Its
    // natives stay null when the host has no function under the operator's name.
    Node tmp(NK::Binary, n.pos);
    tmp.name = op_name(op);
    tmp.natives = nullptr;
    if (auto it = c_.script.natives->by_name.find(tmp.name); it != c_.script.natives->by_name.end())
      tmp.natives = &it->second;
    bool ok = operator_call(tmp, args, 2, r);
    // Put the value back before reporting.
    target = std::move(args[0]);
    if (!ok) return false;
  }
  target = std::move(r);
  return true;
}

// Constants of the top level become visible to functions as global::name.
Flow Evaluator::let(const Node& n, Dynamic& out) {
  Dynamic& slot = c_.frame->slots[n.slot];
  if (n.kids.empty()) {
    slot = Dynamic();
  } else {
    // The initializer is finished before the slot is touched, so a failure in it leaves the slot's
    // old value in place.
    Dynamic v;
    Flow f = eval(*n.kids[0], v);
    if (f != Flow::Normal) return f;
    slot = std::move(v);
  }
  if (n.flag && c_.frame->top_level) {
    c_.globals.emplace_back(n.name, slot);
    // The globals list lives outside any script value, so its entry and name are charged
    // separately, once for each time the declaration runs.
    c_.charge(sizeof(c_.globals.back()) + n.name.size());
  }
  out = Dynamic();
  return Flow::Normal;
}

// `s[range] = text` replaces the characters the range selects with a string or a character;
// `s[range] op= v` replaces them with `s[range] op v`.
bool Evaluator::assign_chars(Dynamic& target, const Dynamic& range, const Node& n, Dynamic v) {
  Span span = index_range_span(range, utf8_length(target.as_string()));
  std::string_view part = utf8_sub(target.as_string(), span.begin, span.end);
  // The span counts characters but replace() needs bytes, so the offset is taken from where the
  // view starts. For "aéb" and characters 1 to 2, the offset is 1 and the old size is 2.
  std::size_t at = static_cast<std::size_t>(part.data() - target.as_string().data());
  std::size_t old_size = part.size();
  if (n.op != Op::None) {
    // The operator works on a copy of the selected part, and its result then goes in as the
    // replacement. With "abc", adding "x" to characters 1 to 2 turns "b" into "bx" and the string
    // into "abxc".
    Dynamic now(part);
    if (!compound(n, n.op, now, v)) return false;
    v = std::move(now);
  }
  // Tested after the operator has run, because what counts is the type of the result to be
  // inserted.
  if (!(v.is_string() || v.is_char()))
    return c_.fail(EvalError::mismatch("string", std::string(v.type_name()), n.pos));
  std::string with;
  if (!c_.text_of(v, with)) return false;
  target.string_mut().replace(at, old_size, with);
  c_.recount(target);
  return c_.check_string_size(target.as_string().size());
}

// An integer's bits are places too: `n[bit] = true`, `n[range] = bits`.
bool Evaluator::assign_bits(Dynamic& target, const Dynamic& idx, const Node& n, const Dynamic& v,
                            Position pos) {
  const char* want = idx.is_int() ? "bool" : "i64";
  // Compound operators are refused on bits. The type is tested before the position, so a wrong
  // value at an index out of range reports the mismatch.
  if (n.op != Op::None || (idx.is_int() ? !v.is_bool() : !v.is_int()))
    return c_.fail(EvalError::mismatch(want, std::string(v.type_name()), n.pos));
  if (idx.is_range()) {
    target = Dynamic(set_bits(target.as_int(), range_span(idx, kBits), v.as_int()));
    return true;
  }
  std::size_t i = 0;
  if (!normalize_index(idx.as_int(), kBits, i))
    return c_.fail(bounds_error(ErrorKind::ArrayBounds, kBits, idx.as_int(), pos));
  target = Dynamic(set_bits(target.as_int(), {i, i + 1}, v.as_bool() ? 1 : 0));
  return true;
}

// The value is evaluated before the target. A character of a string is a place too, written
// with a character only, and so is a range of characters, written with a text, and a bit or a
// range of bits of an integer.
Flow Evaluator::assign(const Node& n, Dynamic& out) {
  Dynamic v;
  Flow f = eval(*n.kids[1], v);
  if (f != Flow::Normal) return f;
  out = Dynamic();
  const Node& t = *n.kids[0];
  Dynamic* p = nullptr;
  // An indexed target is taken apart here instead of in resolve_mut, because the type of the
  // parent decides whether there is a Dynamic to point at or a string or integer to rewrite.
  if (t.kind == NK::Index) {
    Dynamic idx;
    f = eval(*t.kids[1], idx);
    if (f != Flow::Normal) return f;
    Dynamic* parent = nullptr;
    if (!resolve_mut(*t.kids[0], parent)) return error_at(n.pos);
    if (parent->is_string() && idx.is_range()) {
      if (!assign_chars(*parent, idx, n, v)) return error_at(n.pos);
      return Flow::Normal;
    }
    if (parent->is_string() && idx.is_int()) {
      std::string& s = parent->string_mut();
      std::size_t len = utf8_length(s), i = 0;
      if (!normalize_index(idx.as_int(), len, i))
        return error(bounds_error(ErrorKind::StringBounds, len, idx.as_int(), t.pos));
      if (n.op != Op::None || !v.is_char())
        return error(EvalError::mismatch("char", std::string(v.type_name()), n.pos));
      utf8_set_char(s, i, v.as_char());
      // The new character may take more or fewer bytes than the old one, so the string's charge
      // can change even though its length in characters does not.
      c_.recount(*parent);
      return Flow::Normal;
    }
    if (parent->is_int() && (idx.is_int() || idx.is_range())) {
      if (!assign_bits(*parent, idx, n, v, t.pos)) return error_at(n.pos);
      return Flow::Normal;
    }
    // Index errors carry the position of the target, and error_at(n.pos) only fills in a position
    // for errors that have none.
    if (!index_mut(parent, idx, p, t.pos)) return error_at(n.pos);
  } else if (!resolve_mut(t, p)) {
    return error_at(n.pos);
  }
  if (n.op == Op::None) {
    // The size is checked before the move, so an oversized value never replaces the old one.
    // Compound assignment needs no check here because compound makes its own where it grows the
    // target.
    if (!c_.check_size(v)) return error_at(n.pos);
    *p = std::move(v);
    return Flow::Normal;
  }
  if (!compound(n, n.op, *p, v)) return error_at(n.pos);
  return Flow::Normal;
}

}  // namespace rhai::detail
