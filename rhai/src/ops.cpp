/*
 * Applies one operator to operands that are already evaluated and reports through OpResult whether
 * a built-in rule covered them. binary_op chooses a helper from the pair of operand types, and the
 * order of its tests decides which rule wins. Helpers for numbers, booleans and text hand
 * operators they don't compute to compare, which turns down whatever isn't a comparison. The out
 * parameter is written only when the result is Done. Arithmetic errors and exceeded size limits
 * are recorded through Ctx before Failed is returned.
 */
#include "ops.hpp"

#include "eval.hpp"

#include <cmath>

namespace rhai::detail {

namespace {

using enum OpResult;

std::string num(INT v) { return std::to_string(v); }

// Returns Failed so that a caller can record the message and leave in one statement.
OpResult arith_error(Ctx& c, std::string msg) {
  c.fail_arith(std::move(msg));
  return Failed;
}

// Relies on Op listing the six comparisons next to each other, with Eq first and Ge last.
bool is_compare(Op op) { return op >= Op::Eq && op <= Op::Ge; }

// Serves as the fallback of the typed helpers, so an operator that reaches the default here has no
// built-in meaning for that type.
template <typename T>
OpResult compare(Op op, const T& x, const T& y, Dynamic& out) {
  switch (op) {
    case Op::Eq: out = Dynamic(x == y); return Done;
    case Op::Ne: out = Dynamic(x != y); return Done;
    case Op::Lt: out = Dynamic(x < y); return Done;
    case Op::Le: out = Dynamic(x <= y); return Done;
    case Op::Gt: out = Dynamic(x > y); return Done;
    case Op::Ge: out = Dynamic(x >= y); return Done;
    default: return NoBuiltin;
  }
}

// Integer arithmetic is checked: overflow is an error, as the language defines it, never a
// wrapped result.
OpResult int_pow(Ctx& c, INT x, INT y, INT& r) {
  // A negative power is refused because the result would generally be a fraction, which INT can't
  // hold.
  if (y < 0)
    return arith_error(c, "Integer raised to a negative index: " + num(x) + " ** " + num(y));
  r = 1;
  INT base = x;
  INT e = y;
  // Squares the base once per bit of the exponent and multiplies it into r where the bit is set.
  // For 3 ** 5, r becomes 3, the base goes to 9 and then 81, and r ends as 243. With y == 0 the
  // loop is skipped and r stays 1.
  while (e > 0) {
    if ((e & 1) && __builtin_mul_overflow(r, base, &r))
      return arith_error(c, "Exponential overflow: " + num(x) + " ** " + num(y));
    e >>= 1;
    // The base is squared only while exponent bits remain. For 2 ** 62 the last base used is 2^32;
    // squaring it once more would report an overflow although the result fits.
    if (e > 0 && __builtin_mul_overflow(base, base, &base))
      return arith_error(c, "Exponential overflow: " + num(x) + " ** " + num(y));
  }
  return Done;
}

// A negative shift shifts the other way.
OpResult int_shift(Ctx& c, Op op, INT x, INT y, INT& r) {
  bool left = op == Op::Shl;
  INT by = y;
  if (by < 0) {
    // So 8 << -2 becomes 8 >> 2 and gives 2. INT64_MIN has no positive counterpart, so it becomes
    // INT64_MAX, which the range test below rejects.
    left = !left;
    by = by == INT64_MIN ? INT64_MAX : -by;
  }
  // C++ leaves shifts by the full width or more undefined. The message names the direction after
  // the flip but shows the operator as written: 1 << -65 reports a right shift.
  if (by >= 64)
    return arith_error(c, std::string(left ? "Left" : "Right") + "-shift by too many bits: " +
                              num(x) + (op == Op::Shl ? " << " : " >> ") + num(y));
  // The left shift goes through unsigned, so bits pushed off the top are dropped without an error.
  // The right shift keeps the sign: -8 >> 1 is -4.
  r = left ? static_cast<INT>(static_cast<std::uint64_t>(x) << by) : x >> by;
  return Done;
}

OpResult int_op(Ctx& c, Op op, INT x, INT y, Dynamic& out) {
  INT r = 0;
  switch (op) {
    case Op::Add:
      if (__builtin_add_overflow(x, y, &r))
        return arith_error(c, "Addition overflow: " + num(x) + " + " + num(y));
      break;
    case Op::Sub:
      if (__builtin_sub_overflow(x, y, &r))
        return arith_error(c, "Subtraction overflow: " + num(x) + " - " + num(y));
      break;
    case Op::Mul:
      if (__builtin_mul_overflow(x, y, &r))
        return arith_error(c, "Multiplication overflow: " + num(x) + " * " + num(y));
      break;
    case Op::Div:
      if (y == 0) return arith_error(c, "Division by zero: " + num(x) + " / " + num(y));
      // The quotient would be 2^63, one more than INT can hold.
      if (x == INT64_MIN && y == -1)
        return arith_error(c, "Division overflow: " + num(x) + " / " + num(y));
      r = x / y;
      break;
    case Op::Mod:
      if (y == 0) return arith_error(c, "Modulo division by zero: " + num(x) + " % " + num(y));
      // The remainder would be 0, but C++ leaves it undefined when the matching quotient doesn't
      // fit.
      if (x == INT64_MIN && y == -1)
        return arith_error(c, "Modulo division overflow: " + num(x) + " % " + num(y));
      r = x % y;
      break;
    case Op::Pow:
      if (int_pow(c, x, y, r) == Failed) return Failed;
      break;
    case Op::Shl:
    case Op::Shr:
      if (int_shift(c, op, x, y, r) == Failed) return Failed;
      break;
    case Op::BitAnd: r = x & y; break;
    case Op::BitOr: r = x | y; break;
    case Op::BitXor: r = x ^ y; break;
    // Comparisons write a bool to out themselves, so they must return here and not reach the
    // assignment of r below.
    default: return compare(op, x, y, out);
  }
  out = Dynamic(r);
  return Done;
}

// Mixed integer and float operands compute in floating point. An integer exponent keeps the
// exactness of repeated multiplication.
OpResult float_op(Op op, const Dynamic& a, const Dynamic& b, Dynamic& out) {
  // Integers beyond 2^53 may be rounded here, and this affects comparisons too: 9007199254740993
  // == 9007199254740992.0 is true.
  double x = a.is_int() ? static_cast<double>(a.as_int()) : a.as_float();
  double y = b.is_int() ? static_cast<double>(b.as_int()) : b.as_float();
  switch (op) {
    case Op::Add: out = Dynamic(x + y); return Done;
    case Op::Sub: out = Dynamic(x - y); return Done;
    case Op::Mul: out = Dynamic(x * y); return Done;
    case Op::Div: out = Dynamic(x / y); return Done;
    case Op::Mod: out = Dynamic(std::fmod(x, y)); return Done;
    case Op::Pow:
      // The range test ensures that the cast to int can't change the exponent.
      if (b.is_int() && b.as_int() >= INT32_MIN && b.as_int() <= INT32_MAX)
        out = Dynamic(std::pow(x, static_cast<int>(b.as_int())));
      else
        out = Dynamic(std::pow(x, y));
      return Done;
    default: return compare(op, x, y, out);
  }
}

void remove_all(std::string& s, std::string_view what) {
  // An empty pattern would match at every position without advancing i, and the loop would never
  // end.
  if (what.empty()) return;
  std::string r;
  r.reserve(s.size());
  std::size_t i = 0;
  // Scans the original text once from the left, so a match formed by the removal itself stays:
  // "aabb" - "ab" gives "ab".
  while (i < s.size()) {
    if (s.compare(i, what.size(), what) == 0) {
      i += what.size();
    } else {
      r += s[i++];
    }
  }
  s = std::move(r);
}

// Room for a joined text, so that joining allocates once and the result holds no spare half.
std::string joined_text(const Dynamic& a, const Dynamic& b) {
  std::string s;
  // An operand that isn't a string counts as zero, leaving just the fixed extra for its text; a
  // longer text form makes the string grow.
  s.reserve((a.is_string() ? a.as_string().size() : 0) +
            (b.is_string() ? b.as_string().size() : 0) + 24);
  return s;
}

// Strings and characters: `+` joins, `-` removes every occurrence from a string, comparisons
// compare the text.
OpResult text_op(Ctx& c, Op op, const Dynamic& a, const Dynamic& b, Dynamic& out) {
  if (op == Op::Add) {
    // Nothing needs joining, so b is the result as it stands. A character on the right takes the
    // path below, because the result must be a string.
    if (a.is_string() && a.as_string().empty() && b.is_string()) {
      out = b;
      return Done;
    }
    std::string s = joined_text(a, b);
    c.text_of(a, s);
    c.text_of(b, s);
    if (!c.check_string_size(s.size())) return Failed;
    out = Dynamic(std::move(s));
    return Done;
  }
  if (op == Op::Sub && a.is_string()) {
    std::string s = a.as_string();
    std::string what;
    c.text_of(b, what);
    remove_all(s, what);
    out = Dynamic(std::move(s));
    return Done;
  }
  if (a.is_char() && b.is_char()) return compare(op, a.as_char(), b.as_char(), out);
  if (a.is_string() && b.is_string()) return compare(op, a.as_string(), b.as_string(), out);
  // One side is a character and the other a string; comparing their text makes 'a' == "a" true.
  std::string x, y;
  c.text_of(a, x);
  c.text_of(b, y);
  return compare(op, x, y, out);
}

// A string joined with any other value takes that value's text form.
OpResult join_text_form(Ctx& c, const Dynamic& a, const Dynamic& b, Dynamic& out) {
  std::string s = joined_text(a, b);
  if (!c.text_of(a, s) || !c.text_of(b, s)) return Failed;
  if (!c.check_string_size(s.size())) return Failed;
  out = Dynamic(std::move(s));
  return Done;
}

// Operands of one of the other types: logic on booleans, joining arrays and maps, equality.
OpResult same_type_op(Ctx& c, Op op, const Dynamic& a, const Dynamic& b, Dynamic& out) {
  // The caller must ensure that b has the same type as a, since b is read as that type without a
  // test.
  switch (a.type()) {
    case Type::Bool:
      switch (op) {
        case Op::BitAnd: out = Dynamic(a.as_bool() && b.as_bool()); return Done;
        case Op::BitOr: out = Dynamic(a.as_bool() || b.as_bool()); return Done;
        case Op::BitXor: out = Dynamic(a.as_bool() != b.as_bool()); return Done;
        default: return compare(op, a.as_bool(), b.as_bool(), out);
      }
    case Type::Unit:
      if (op == Op::Eq || op == Op::Ne) {
        out = Dynamic(op == Op::Eq);
        return Done;
      }
      return NoBuiltin;
    case Type::Array:
      if (op == Op::Add) {
        Array r = a.as_array();
        const Array& y = b.as_array();
        // Checked before the insert, so an oversized array is never built.
        if (!c.check_array_size(r.size() + y.size())) return Failed;
        r.insert(r.end(), y.begin(), y.end());
        out = Dynamic(std::move(r));
        return Done;
      }
      break;
    case Type::Map:
      if (op == Op::Add) {
        Map r = a.as_map();
        // On a duplicate key the value from b wins. The size is checked after merging because
        // shared keys count once: two maps of 3 keys with 2 in common give 4.
        for (auto& [k, v] : b.as_map()) r.insert_or_assign(k, v);
        if (!c.check_map_size(r.size())) return Failed;
        out = Dynamic(std::move(r));
        return Done;
      }
      break;
    default: break;
  }
  if (op == Op::Eq || op == Op::Ne) {
    bool eq = false;
    if (!c.equals(a, b, eq)) return Failed;
    out = Dynamic(op == Op::Eq ? eq : !eq);
    return Done;
  }
  return NoBuiltin;
}

bool is_number(Type t) { return t == Type::Int || t == Type::Float; }
bool is_text(Type t) { return t == Type::String || t == Type::Char; }

}  // namespace

OpResult unary_op(Ctx& c, Op op, const Dynamic& v, Dynamic& out) {
  switch (op) {
    case Op::Neg:
      if (v.is_int()) {
        // INT has no positive 2^63, so this one value can't be negated.
        if (v.as_int() == INT64_MIN)
          return arith_error(c, "Negation overflow: -" + num(v.as_int()));
        out = Dynamic(-v.as_int());
        return Done;
      }
      if (v.is_float()) {
        out = Dynamic(-v.as_float());
        return Done;
      }
      return NoBuiltin;
    case Op::Plus:
      if (v.is_int() || v.is_float()) {
        out = v;
        return Done;
      }
      return NoBuiltin;
    case Op::Not:
      if (v.is_bool()) {
        out = Dynamic(!v.as_bool());
        return Done;
      }
      return NoBuiltin;
    default: return NoBuiltin;
  }
}

OpResult binary_op(Ctx& c, Op op, const Dynamic& a, const Dynamic& b, Dynamic& out) {
  Type ta = a.type(), tb = b.type();
  // Must precede the is_number test, which also accepts two integers and would send them to
  // floating point, losing exactness and the overflow checks.
  if (ta == Type::Int && tb == Type::Int) return int_op(c, op, a.as_int(), b.as_int(), out);
  if (is_number(ta) && is_number(tb)) return float_op(op, a, b, out);
  if (is_text(ta) && is_text(tb)) return text_op(c, op, a, b, out);
  // Needs a real string on one side: a character plus an integer isn't joined and ends as
  // NoBuiltin.
  if (op == Op::Add && (ta == Type::String || tb == Type::String))
    return join_text_form(c, a, b, out);
  if (ta == tb) return same_type_op(c, op, a, b, out);
  // Values of different types are never equal and never ordered.
  if (is_compare(op)) {
    // Integer and float, or string and character, were handled above, so 1 == 1.0 doesn't get
    // here. For the rest, != is true and the other five are false.
    out = Dynamic(op == Op::Ne);
    return Done;
  }
  return NoBuiltin;
}

}  // namespace rhai::detail
