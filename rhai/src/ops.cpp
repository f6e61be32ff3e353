#include "ops.hpp"

#include "eval.hpp"
#include "utf8.hpp"

#include <cmath>

namespace rhai::detail {

namespace {

std::string num(INT v) { return std::to_string(v); }

int arith_error(Ctx& c, std::string msg) {
    c.fail_arith(std::move(msg));
    return -1;
}

int int_op(Ctx& c, Op op, INT x, INT y, Dynamic& out) {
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
            if (x == INT64_MIN && y == -1)
                return arith_error(c, "Division overflow: " + num(x) + " / " + num(y));
            r = x / y;
            break;
        case Op::Mod:
            if (y == 0)
                return arith_error(c, "Modulo division by zero: " + num(x) + " % " + num(y));
            if (x == INT64_MIN && y == -1)
                return arith_error(c, "Modulo division overflow: " + num(x) + " % " + num(y));
            r = x % y;
            break;
        case Op::Pow: {
            if (y < 0)
                return arith_error(c, "Integer raised to a negative index: " + num(x) + " ** " +
                                          num(y));
            r = 1;
            INT base = x;
            INT e = y;
            while (e > 0) {
                if (e & 1) {
                    if (__builtin_mul_overflow(r, base, &r))
                        return arith_error(c, "Exponential overflow: " + num(x) + " ** " + num(y));
                }
                e >>= 1;
                if (e > 0 && __builtin_mul_overflow(base, base, &base))
                    return arith_error(c, "Exponential overflow: " + num(x) + " ** " + num(y));
            }
            break;
        }
        case Op::Shl:
        case Op::Shr: {
            bool left = op == Op::Shl;
            INT by = y;
            if (by < 0) {
                left = !left;
                by = by == INT64_MIN ? INT64_MAX : -by;
            }
            if (by >= 64)
                return arith_error(c, std::string(left ? "Left" : "Right") +
                                          "-shift by too many bits: " + num(x) +
                                          (op == Op::Shl ? " << " : " >> ") + num(y));
            r = left ? static_cast<INT>(static_cast<std::uint64_t>(x) << by) : x >> by;
            break;
        }
        case Op::BitAnd: r = x & y; break;
        case Op::BitOr: r = x | y; break;
        case Op::BitXor: r = x ^ y; break;
        case Op::Eq: out = Dynamic(x == y); return 1;
        case Op::Ne: out = Dynamic(x != y); return 1;
        case Op::Lt: out = Dynamic(x < y); return 1;
        case Op::Le: out = Dynamic(x <= y); return 1;
        case Op::Gt: out = Dynamic(x > y); return 1;
        case Op::Ge: out = Dynamic(x >= y); return 1;
        default: return 0;
    }
    out = Dynamic(r);
    return 1;
}

int float_op(Op op, double x, double y, Dynamic& out, bool y_is_int, INT yi) {
    switch (op) {
        case Op::Add: out = Dynamic(x + y); return 1;
        case Op::Sub: out = Dynamic(x - y); return 1;
        case Op::Mul: out = Dynamic(x * y); return 1;
        case Op::Div: out = Dynamic(x / y); return 1;
        case Op::Mod: out = Dynamic(std::fmod(x, y)); return 1;
        case Op::Pow:
            if (y_is_int && yi >= INT32_MIN && yi <= INT32_MAX)
                out = Dynamic(std::pow(x, static_cast<int>(yi)));
            else
                out = Dynamic(std::pow(x, y));
            return 1;
        case Op::Eq: out = Dynamic(x == y); return 1;
        case Op::Ne: out = Dynamic(x != y); return 1;
        case Op::Lt: out = Dynamic(x < y); return 1;
        case Op::Le: out = Dynamic(x <= y); return 1;
        case Op::Gt: out = Dynamic(x > y); return 1;
        case Op::Ge: out = Dynamic(x >= y); return 1;
        default: return 0;
    }
}

template <typename T>
int compare(Op op, const T& x, const T& y, Dynamic& out) {
    switch (op) {
        case Op::Eq: out = Dynamic(x == y); return 1;
        case Op::Ne: out = Dynamic(x != y); return 1;
        case Op::Lt: out = Dynamic(x < y); return 1;
        case Op::Le: out = Dynamic(x <= y); return 1;
        case Op::Gt: out = Dynamic(x > y); return 1;
        case Op::Ge: out = Dynamic(x >= y); return 1;
        default: return 0;
    }
}

bool is_compare(Op op) { return op >= Op::Eq && op <= Op::Ge; }

void remove_all(std::string& s, std::string_view what) {
    if (what.empty()) return;
    std::string r;
    r.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        if (s.compare(i, what.size(), what) == 0) {
            i += what.size();
        } else {
            r += s[i++];
        }
    }
    s = std::move(r);
}

}  // namespace

int unary_op(Ctx& c, Op op, const Dynamic& v, Dynamic& out) {
    switch (op) {
        case Op::Neg:
            if (v.is_int()) {
                if (v.as_int() == INT64_MIN)
                    return arith_error(c, "Negation overflow: -" + num(v.as_int()));
                out = Dynamic(-v.as_int());
                return 1;
            }
            if (v.is_float()) {
                out = Dynamic(-v.as_float());
                return 1;
            }
            return 0;
        case Op::Plus:
            if (v.is_int() || v.is_float()) {
                out = v;
                return 1;
            }
            return 0;
        case Op::Not:
            if (v.is_bool()) {
                out = Dynamic(!v.as_bool());
                return 1;
            }
            return 0;
        default: return 0;
    }
}

int binary_op(Ctx& c, Op op, Dynamic& a, Dynamic& b, Dynamic& out) {
    Type ta = a.type(), tb = b.type();
    if (ta == Type::Int && tb == Type::Int) return int_op(c, op, a.as_int(), b.as_int(), out);
    bool na = ta == Type::Int || ta == Type::Float;
    bool nb = tb == Type::Int || tb == Type::Float;
    if (na && nb) {
        double x = ta == Type::Int ? static_cast<double>(a.as_int()) : a.as_float();
        double y = tb == Type::Int ? static_cast<double>(b.as_int()) : b.as_float();
        return float_op(op, x, y, out, tb == Type::Int, tb == Type::Int ? b.as_int() : 0);
    }
    // Text: strings and characters join and compare as text.
    bool sa = ta == Type::String || ta == Type::Char;
    bool sb = tb == Type::String || tb == Type::Char;
    if (sa && sb) {
        if (op == Op::Add) {
            std::string s;
            if (ta == Type::String && a.as_string().empty() && tb == Type::String) {
                out = b;
                return 1;
            }
            c.text_of(a, s);
            c.text_of(b, s);
            if (!c.check_string_size(s.size())) return -1;
            out = Dynamic(std::move(s));
            return 1;
        }
        if (op == Op::Sub && ta == Type::String) {
            std::string s = a.as_string();
            std::string what;
            c.text_of(b, what);
            remove_all(s, what);
            out = Dynamic(std::move(s));
            return 1;
        }
        if (ta == Type::Char && tb == Type::Char) return compare(op, a.as_char(), b.as_char(), out);
        if (ta == Type::String && tb == Type::String)
            return compare(op, a.as_string(), b.as_string(), out);
        std::string x, y;
        c.text_of(a, x);
        c.text_of(b, y);
        return compare(op, x, y, out);
    }
    if (op == Op::Add && (ta == Type::String || tb == Type::String)) {
        // A string joined with any other value takes that value's text form.
        std::string s;
        if (!c.text_of(a, s) || !c.text_of(b, s)) return -1;
        if (!c.check_string_size(s.size())) return -1;
        out = Dynamic(std::move(s));
        return 1;
    }
    if (ta == tb) {
        switch (ta) {
            case Type::Bool:
                switch (op) {
                    case Op::BitAnd: out = Dynamic(a.as_bool() && b.as_bool()); return 1;
                    case Op::BitOr: out = Dynamic(a.as_bool() || b.as_bool()); return 1;
                    case Op::BitXor: out = Dynamic(a.as_bool() != b.as_bool()); return 1;
                    default: return compare(op, a.as_bool(), b.as_bool(), out);
                }
            case Type::Unit:
                if (op == Op::Eq || op == Op::Ne) {
                    out = Dynamic(op == Op::Eq);
                    return 1;
                }
                return 0;
            case Type::Array:
                if (op == Op::Add) {
                    Array r = a.as_array();
                    const Array& y = b.as_array();
                    if (!c.check_array_size(r.size() + y.size())) return -1;
                    r.insert(r.end(), y.begin(), y.end());
                    out = Dynamic(std::move(r));
                    return 1;
                }
                break;
            case Type::Map:
                if (op == Op::Add) {
                    Map r = a.as_map();
                    for (auto& [k, v] : b.as_map()) r.insert_or_assign(k, v);
                    if (!c.check_map_size(r.size())) return -1;
                    out = Dynamic(std::move(r));
                    return 1;
                }
                break;
            default: break;
        }
        if (op == Op::Eq || op == Op::Ne) {
            bool eq = false;
            if (!c.equals(a, b, eq)) return -1;
            out = Dynamic(op == Op::Eq ? eq : !eq);
            return 1;
        }
        return 0;
    }
    // Values of different types are never equal and never ordered.
    if (is_compare(op)) {
        out = Dynamic(op == Op::Ne);
        return 1;
    }
    return 0;
}

}  // namespace rhai::detail
