#include "evaluator.hpp"

#include "utf8.hpp"

namespace rhai::detail {

// Each statement of a block counts one operation; a block's value is its last statement's.
Flow Evaluator::block(const Node& n, Dynamic& out) {
  out = Dynamic();
  for (const NodePtr& s : n.kids) {
    if (!c_.tick(s->pos)) return Flow::Error;
    Flow f = eval(*s, out);
    if (f != Flow::Normal) return f;
  }
  return Flow::Normal;
}

// Conditions take booleans only: no truthiness.
Flow Evaluator::condition(const Node& n, bool& result) {
  Dynamic v;
  Flow f = eval(n, v);
  if (f != Flow::Normal) return f;
  if (!v.is_bool()) return error(EvalError::mismatch("bool", std::string(v.type_name()), n.pos));
  result = v.as_bool();
  return Flow::Normal;
}

Flow Evaluator::if_stmt(const Node& n, Dynamic& out) {
  bool c = false;
  if (Flow f = condition(*n.kids[0], c); f != Flow::Normal) return f;
  if (c) return eval(*n.kids[1], out);
  if (n.kids.size() > 2) return eval(*n.kids[2], out);
  out = Dynamic();
  return Flow::Normal;
}

// One round of a loop's body, for every kind of loop. Normal and `continue` go on to the next
// round (true). Otherwise the loop ends with `exit`: Normal with the value of `break` in `out`,
// or a Return or Error passed on.
bool Evaluator::loop_body(const Node& body, Dynamic& out, Flow& exit) {
  Dynamic tmp;
  Flow f = eval(body, tmp);
  if (f == Flow::Normal || f == Flow::Continue) return true;
  if (f == Flow::Break) {
    out = std::move(c_.flow_value);
    exit = Flow::Normal;
  } else {
    exit = f;
  }
  return false;
}

// while, loop and do are one loop whose condition stands before the body (while), after it (do,
// ending when the condition equals the `until` flag) or nowhere. Each round counts one operation.
Flow Evaluator::loop_stmt(const Node& n, Dynamic& out) {
  const Node* before = n.kind == NK::While ? n.kids[0].get() : nullptr;
  const Node* after = n.kind == NK::Do ? n.kids[1].get() : nullptr;
  const Node& body = *n.kids[n.kind == NK::While ? 1 : 0];
  out = Dynamic();
  for (;;) {
    if (!c_.tick(n.pos)) return Flow::Error;
    bool c = false;
    if (before) {
      if (Flow f = condition(*before, c); f != Flow::Normal) return f;
      if (!c) return Flow::Normal;
    }
    Flow exit = Flow::Normal;
    if (!loop_body(body, out, exit)) return exit;
    if (after) {
      if (Flow f = condition(*after, c); f != Flow::Normal) return f;
      if (c == n.flag) return Flow::Normal;
    }
  }
}

namespace {

// A loop's variables are the same variables every round: a closure that captured one sees the
// values of later rounds.
void set_variable(Dynamic& slot, Dynamic v) {
  if (slot.is_shared())
    slot.shared_value() = std::move(v);
  else
    slot = std::move(v);
}

}  // namespace

// for x in array / string (characters) / range, with an optional counter variable.
Flow Evaluator::for_stmt(const Node& n, Dynamic& out) {
  Dynamic iterable;
  Flow f = eval(*n.kids[0], iterable);
  if (f != Flow::Normal) return f;
  out = Dynamic();
  const Node& body = *n.kids[1];
  Dynamic* slots = c_.frame->slots;
  // The loop's variables are new ones: a slot may still hold the cell of an earlier variable
  // that a closure captured.
  slots[n.slot] = Dynamic();
  if (n.slot2 >= 0) slots[n.slot2] = Dynamic();
  Flow exit = Flow::Normal;
  auto round = [&](Dynamic item, INT counter) {
    if (!c_.tick(n.pos)) {
      exit = Flow::Error;
      return false;
    }
    set_variable(slots[n.slot], std::move(item));
    if (n.slot2 >= 0) set_variable(slots[n.slot2], Dynamic(counter));
    return loop_body(body, out, exit);
  };
  switch (iterable.type()) {
    case Type::Array: {
      const Array& a = iterable.as_array();  // shared copy: the body cannot change it
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!round(a[i], static_cast<INT>(i))) return exit;
      return Flow::Normal;
    }
    case Type::String: {
      const std::string& s = iterable.as_string();
      std::size_t pos = 0;
      INT k = 0;
      while (pos < s.size()) {
        char32_t ch = utf8_decode(s, pos);
        if (!round(Dynamic(ch), k++)) return exit;
      }
      return Flow::Normal;
    }
    case Type::Range:
    case Type::RangeInclusive: {
      INT a = iterable.range_start(), b = iterable.range_end();
      bool incl = iterable.type() == Type::RangeInclusive;
      INT k = 0;
      for (INT i = a; incl ? i <= b : i < b; ++i) {
        if (!round(Dynamic(i), k++)) return exit;
        if (i == INT64_MAX) break;
      }
      return Flow::Normal;
    }
    default: return error(make_error(ErrorKind::For, n.kids[0]->pos));
  }
}

// A bare `throw` inside catch throws the caught error again.
Flow Evaluator::throw_stmt(const Node& n, Dynamic&) {
  if (n.kids.empty()) {
    if (c_.caught) {
      c_.err = *c_.caught;
      return Flow::Error;
    }
    return error(EvalError::runtime(Dynamic(), n.pos));
  }
  Dynamic v;
  Flow f = eval(*n.kids[0], v);
  if (f != Flow::Normal) return f;
  return error(EvalError::runtime(std::move(v), n.pos));
}

// Limit errors pass through. The catch variable gets the thrown value, or the message of any
// other error, from the innermost call it came out of.
Flow Evaluator::try_stmt(const Node& n, Dynamic& out) {
  Flow f = eval(*n.kids[0], out);
  if (f != Flow::Error || !c_.err.is_catchable()) return f;
  EvalError caught = std::move(c_.err);
  c_.err = EvalError();
  if (n.slot >= 0) {
    const EvalError& inner = caught.innermost();
    if (inner.kind == ErrorKind::Runtime)
      c_.frame->slots[n.slot] = inner.value;
    else
      c_.frame->slots[n.slot] = Dynamic(inner.message());
  }
  const EvalError* saved = c_.caught;
  c_.caught = &caught;
  f = eval(*n.kids[1], out);
  c_.caught = saved;
  return f;
}

// The first case whose value (of the same type) or integer range holds, and whose guard passes.
// A range switched on matches a range case equal to it.
Flow Evaluator::switch_stmt(const Node& n, Dynamic& out) {
  Dynamic v;
  Flow f = eval(*n.kids[0], v);
  if (f != Flow::Normal) return f;
  for (const SwitchCase& c : n.sw->cases) {
    bool hit = false;
    for (const Dynamic& k : c.values) {
      if (k.type() != v.type()) continue;
      bool eq = false;
      if (!c_.equals(k, v, eq)) return error_at(n.pos);
      if (eq) {
        hit = true;
        break;
      }
    }
    for (std::size_t i = 0; !hit && i < c.ranges.size(); ++i) {
      const Dynamic& r = c.ranges[i];
      if (v.is_int()) {
        INT x = v.as_int();
        hit = x >= r.range_start() &&
              (r.type() == Type::RangeInclusive ? x <= r.range_end() : x < r.range_end());
      } else if (v.type() == r.type()) {
        hit = v.range_start() == r.range_start() && v.range_end() == r.range_end();
      }
    }
    if (!hit) continue;
    if (c.guard) {
      bool g = false;
      if (Flow gf = condition(*c.guard, g); gf != Flow::Normal) return gf;
      if (!g) continue;
    }
    return eval(*c.body, out);
  }
  if (n.sw->default_body) return eval(*n.sw->default_body, out);
  out = Dynamic();
  return Flow::Normal;
}

}  // namespace rhai::detail
