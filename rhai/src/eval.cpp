/*
 * Walks the tree of a parsed script and computes its value. Ctx holds the state of one run, such
 * as the current frame, call depth, limits and error; Evaluator works on it through a reference.
 * Evaluator::eval picks a handler by node kind, and the handlers recurse into eval. Values come
 * back through an out parameter, while the returned Flow says whether to go on or leave; for
 * Flow::Error the details are in Ctx::err. Places to be changed are found by resolve_mut, and
 * calls go through dispatch to script, host or library functions.
 */
#include "eval.hpp"

#include "builtins.hpp"
#include "ops.hpp"
#include "slice.hpp"
#include "utf8.hpp"
#include "value.hpp"

#include <algorithm>
#include <cmath>

namespace rhai::detail {

namespace {

// Native stack a run may use for nested calls before it fails with a stack overflow, whatever
// the call-level limit says.
constexpr std::ptrdiff_t kStackBudget = 3 * 1024 * 1024;

// Working space for n values: up to N live inside the object, more go to the heap. With Buf<6>,
// six arguments stay inline and seven do not. p_ may point into the object itself, so a Buf has to
// stay where it was built.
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

std::string_view arg_type_name(const Dynamic& v) {
    return v.is_string() ? std::string_view("&str | ImmutableString | String") : v.type_name();
}

// Types must match exactly; an Int is not widened for a Float parameter. A host function taking a
// Float refuses the argument 1 and accepts 1.0, and ArgType::Any skips the test.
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

// A parameter has a bit mask of types, and a value fits if its own bit is set: a T_NUM parameter
// takes an Int or a Float. The masks sit in an array of four, so arity must not exceed 4.
bool builtin_matches(const Builtin& b, const Dynamic* args, std::size_t n) {
    if (b.arity != n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (!(b.types[i] & bit(args[i].type()))) return false;
    return true;
}

// Tells whether resolve_mut can be asked for this place. Walks down through properties and indexes
// to the root, which must be an unflagged local, a scope variable or `this`. A flagged step, the
// form that gives unit for a unit object, rules out the whole chain.
bool is_lvalue(const Node& n) {
    const Node* p = &n;
    while (p->kind == NK::Prop || p->kind == NK::Index) {
        if (p->flag) return false;
        p = p->kids[0].get();
    }
    return (p->kind == NK::Local && !p->flag) || p->kind == NK::ScopeVar || p->kind == NK::This;
}

EvalError with_pos(EvalError e, Position pos) {
    if (e.pos.is_none()) e.pos = pos;
    return e;
}

}  // namespace

std::string signature(std::string_view name, const Dynamic* args, std::size_t n) {
    std::string s(name);
    s += " (";
    for (std::size_t i = 0; i < n; ++i) {
        if (i) s += ", ";
        s += arg_type_name(args[i]);
    }
    s += ')';
    return s;
}

Ctx::Ctx(const EngineState& e, const CompiledScript& s, Scope* sc) : eng(e), script(s), scope(sc) {
    // next_check is the operation count at which slow_check is next due. A limit below the step
    // pulls it forward: with max_operations 100 the first check is due at 101, the first count
    // that is over the limit.
    std::uint64_t step = 1024;
    next_check = step;
    if (eng.max_operations != 0 && eng.max_operations < next_check)
        next_check = eng.max_operations + 1;
    if (eng.max_run_time.count() > 0) {
        has_deadline = true;
        deadline = std::chrono::steady_clock::now() + eng.max_run_time;
    }
    // The constructor's own frame marks the zero point for check_stack, so a Ctx has to be built
    // on the stack that will run the script.
    stack_base = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
}

// Exactly max_operations operations are allowed, as it takes a count above that to fail. The clock
// is read here and not at each operation, so a passed deadline is noticed at the next check.
bool Ctx::slow_check(Position pos) {
    if (eng.max_operations != 0 && ops > eng.max_operations) {
        EvalError e;
        e.kind = ErrorKind::TooManyOperations;
        e.pos = pos;
        return fail(std::move(e));
    }
    if (has_deadline && std::chrono::steady_clock::now() >= deadline) {
        EvalError e;
        e.kind = ErrorKind::Terminated;
        e.pos = pos;
        return fail(std::move(e));
    }
    // The next check comes 1024 counts on, or right after the limit if that is nearer. With a
    // limit of 5,000,000 and ops at 4,999,168 the sum 5,000,192 is too far, so next_check becomes
    // 5,000,001.
    next_check = ops + 1024;
    if (eng.max_operations != 0 && eng.max_operations < next_check)
        next_check = eng.max_operations + 1;
    return true;
}

// Measures how far the native stack has moved since the Ctx was built. Taking the distance in
// either direction makes it independent of which way the stack grows. It backs up the call-level
// limit, which counts calls but not how much stack they use.
bool Ctx::check_stack(Position pos) {
    // Compared as integers: the two frames are different objects.
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const std::uintptr_t used = here > stack_base ? here - stack_base : stack_base - here;
    if (used > static_cast<std::uintptr_t>(kStackBudget)) {
        EvalError e;
        e.kind = ErrorKind::StackOverflow;
        e.pos = pos;
        return fail(std::move(e));
    }
    return true;
}

bool Ctx::fail_too_large(const char* what) {
    EvalError e;
    e.kind = ErrorKind::DataTooLarge;
    e.text = what;
    return fail(std::move(e));
}

// A limit of 0 means none, here and in the two checks below; a size equal to the limit passes.
bool Ctx::check_string_size(std::size_t bytes) {
    if (eng.max_string_size != 0 && bytes > eng.max_string_size)
        return fail_too_large("Length of string");
    return true;
}
bool Ctx::check_array_size(std::size_t n) {
    if (eng.max_array_size != 0 && n > eng.max_array_size) return fail_too_large("Size of array");
    return true;
}
bool Ctx::check_map_size(std::size_t n) {
    if (eng.max_map_size != 0 && n > eng.max_map_size)
        return fail_too_large("Size of object map");
    return true;
}
// Looks at the outermost value only: an array of three long strings counts as 3 elements, whatever
// the strings hold.
bool Ctx::check_size(const Dynamic& v) {
    switch (v.type()) {
        case Type::String: return check_string_size(v.as_string().size());
        case Type::Array: return check_array_size(v.as_array().size());
        case Type::Map: return check_map_size(v.as_map().size());
        default: return true;
    }
}

namespace {
bool formatted(Ctx& c, FormatStatus st) {
    if (st == FormatStatus::TooDeep) return c.fail_too_large("Nesting of value");
    if (st == FormatStatus::TooLong) return c.fail_too_large("Length of string");
    return true;
}
std::size_t text_limit(const EngineState& eng) {
    return eng.max_string_size != 0 ? eng.max_string_size : SIZE_MAX;
}
}  // namespace

// Appends to out rather than replacing it, which interp and compound rely on to build up a string.
// A string goes in as it is; other values are formatted with the string size limit, or SIZE_MAX
// when there is none.
bool Ctx::text_of(const Dynamic& v, std::string& out) {
    if (v.is_string()) {
        out += v.as_string();
        return true;
    }
    return formatted(*this, format_value(out, v, false, 0, text_limit(eng)));
}

bool Ctx::debug_of(const Dynamic& v, std::string& out) {
    return formatted(*this, format_value(out, v, true, 0, text_limit(eng)));
}

// The return value says whether the comparison could be finished; the answer itself is in result.
// False means the error is set, because the nesting is over kMaxValueDepth or a limit ran out on
// the way.
bool Ctx::equals(const Dynamic& a, const Dynamic& b, bool& result, int depth) {
    if (depth > kMaxValueDepth) return fail_too_large("Nesting of value");
    Type ta = a.type(), tb = b.type();
    if (ta != tb) {
        // Numbers of different type are compared as doubles, so 1 equals 1.0.
        if ((ta == Type::Int || ta == Type::Float) && (tb == Type::Int || tb == Type::Float)) {
            double x = ta == Type::Int ? static_cast<double>(a.as_int()) : a.as_float();
            double y = tb == Type::Int ? static_cast<double>(b.as_int()) : b.as_float();
            result = x == y;
            return true;
        }
        if ((ta == Type::String && tb == Type::Char) || (ta == Type::Char && tb == Type::String)) {
            std::string ca, cb;
            text_of(a, ca);
            text_of(b, cb);
            result = ca == cb;
            return true;
        }
        result = false;
        return true;
    }
    switch (ta) {
        case Type::Unit: result = true; return true;
        case Type::Bool: result = a.as_bool() == b.as_bool(); return true;
        case Type::Int: result = a.as_int() == b.as_int(); return true;
        case Type::Float: result = a.as_float() == b.as_float(); return true;
        case Type::Char: result = a.as_char() == b.as_char(); return true;
        case Type::String: result = a.as_string() == b.as_string(); return true;
        case Type::FnPtr: result = a.fn_name() == b.fn_name(); return true;
        case Type::Range:
        case Type::RangeInclusive:
            result = a.range_start() == b.range_start() && a.range_end() == b.range_end();
            return true;
        case Type::Array: {
            const Array& x = a.as_array();
            const Array& y = b.as_array();
            result = false;
            if (x.size() != y.size()) return true;
            // Shared values can make a small value stand for a huge one; comparing costs time.
            if (!tick(Position{})) return false;
            for (std::size_t i = 0; i < x.size(); ++i) {
                bool r = false;
                if (!equals(x[i], y[i], r, depth + 1)) return false;
                if (!r) return true;
            }
            result = true;
            return true;
        }
        case Type::Map: {
            const Map& x = a.as_map();
            const Map& y = b.as_map();
            result = false;
            if (x.size() != y.size()) return true;
            if (!tick(Position{})) return false;
            // The maps are walked side by side, and testing x alone is enough because the sizes
            // are equal. This counts on equal maps giving their keys in the same order.
            for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
                if (i->first != j->first) return true;
                bool r = false;
                if (!equals(i->second, j->second, r, depth + 1)) return false;
                if (!r) return true;
            }
            result = true;
            return true;
        }
    }
    result = false;
    return true;
}

namespace {

// Created on the spot for each entry from Ctx, at the bottom of this file, so nothing may be kept
// in it between calls. A handler that returns false reports failure like one that returns
// Flow::Error, with c_.err set; dispatch_by_name given a not_found pointer is the exception.
class Evaluator {
public:
    explicit Evaluator(Ctx& c) : c_(c) {}

    Flow eval(const Node& n, Dynamic& out);
    Flow block(const Node& n, Dynamic& out);
    bool call_script(const FnDef& fn, Dynamic* args, std::size_t n, Dynamic* this_ptr,
                     Dynamic& out, Position pos, bool scope_visible);
    bool dispatch(const Node& n, Dynamic* args, std::size_t nargs, bool method, Dynamic& out);
    bool dispatch_by_name(std::string_view name, Dynamic* args, std::size_t nargs,
                          Dynamic& out, Position pos, bool* not_found);

private:
    Flow error(EvalError e) {
        c_.err = std::move(e);
        return Flow::Error;
    }
    Flow error_at(Position pos) {
        if (c_.err.pos.is_none()) c_.err.pos = pos;
        return Flow::Error;
    }

    Flow scope_var(const Node& n, Dynamic& out);
    Flow global_var(const Node& n, Dynamic& out);
    Flow interp(const Node& n, Dynamic& out);
    Flow array_lit(const Node& n, Dynamic& out);
    Flow map_lit(const Node& n, Dynamic& out);
    Flow unary(const Node& n, Dynamic& out);
    Flow binary(const Node& n, Dynamic& out);
    Flow logic(const Node& n, Dynamic& out);
    Flow in_op(const Node& n, Dynamic& out);
    Flow range(const Node& n, Dynamic& out);
    Flow call(const Node& n, Dynamic& out);
    Flow method_call(const Node& n, Dynamic& out);
    Flow special_call(const Node& n, Dynamic* args, std::size_t nargs, Dynamic& out);
    Flow prop(const Node& n, Dynamic& out);
    Flow index(const Node& n, Dynamic& out);
    Flow is_def_var(const Node& n, Dynamic& out);
    Flow let(const Node& n, Dynamic& out);
    Flow assign(const Node& n, Dynamic& out);
    Flow if_stmt(const Node& n, Dynamic& out);
    Flow while_stmt(const Node& n, Dynamic& out);
    Flow loop_stmt(const Node& n, Dynamic& out);
    Flow do_stmt(const Node& n, Dynamic& out);
    Flow for_stmt(const Node& n, Dynamic& out);
    Flow throw_stmt(const Node& n, Dynamic& out);
    Flow try_stmt(const Node& n, Dynamic& out);
    Flow switch_stmt(const Node& n, Dynamic& out);

    Flow condition(const Node& n, bool& result);
    bool resolve_mut(const Node& n, Dynamic*& out);
    bool index_mut(Dynamic* parent, const Dynamic& idx, Dynamic*& out, Position pos);
    bool index_get(const Dynamic& obj, const Dynamic& idx, Dynamic& out, Position pos);
    bool prop_get(const Dynamic& obj, const std::string& name, Dynamic& out, Position pos);
    bool operator_call(const Node& n, Dynamic* args, std::size_t nargs, Dynamic& out);
    Flow operator_result(OpResult r, const Node& n, Dynamic* args, std::size_t nargs,
                         Dynamic& out);
    bool compound(const Node& n, Op op, Dynamic& target, Dynamic& v);

    Ctx& c_;
};

Flow Evaluator::eval(const Node& n, Dynamic& out) {
    switch (n.kind) {
        case NK::Const: out = n.value; return Flow::Normal;
        case NK::Local: out = c_.frame->slots[n.slot]; return Flow::Normal;
        case NK::ScopeVar: return scope_var(n, out);
        case NK::GlobalVar: return global_var(n, out);
        case NK::This:
            if (!c_.frame->this_ptr) {
                EvalError e;
                e.kind = ErrorKind::UnboundThis;
                e.pos = n.pos;
                return error(std::move(e));
            }
            out = *c_.frame->this_ptr;
            return Flow::Normal;
        case NK::Interp: return interp(n, out);
        case NK::ArrayLit: return array_lit(n, out);
        case NK::MapLit: return map_lit(n, out);
        case NK::Unary: return unary(n, out);
        case NK::Binary: return binary(n, out);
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
        case NK::Prop: return prop(n, out);
        case NK::Index: return index(n, out);
        case NK::IsDefVar: return is_def_var(n, out);
        case NK::Block: return block(n, out);
        case NK::Let: return let(n, out);
        case NK::Assign: return assign(n, out);
        case NK::If: return if_stmt(n, out);
        case NK::Switch: return switch_stmt(n, out);
        case NK::While: return while_stmt(n, out);
        case NK::Loop: return loop_stmt(n, out);
        case NK::Do: return do_stmt(n, out);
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

// The value of a block is what its last statement left in out, and unit for an empty block. Each
// statement goes through tick first, so straight-line code is subject to the limits too.
Flow Evaluator::block(const Node& n, Dynamic& out) {
    out = Dynamic();
    for (const NodePtr& s : n.kids) {
        if (!c_.tick(s->pos)) return Flow::Error;
        Flow f = eval(*s, out);
        if (f != Flow::Normal) return f;
    }
    return Flow::Normal;
}

// A function called from script code runs with scope_visible false, so a scope variable that can
// be read at the top level is reported as not found inside it.
Flow Evaluator::scope_var(const Node& n, Dynamic& out) {
    if (c_.frame->scope_visible && c_.scope) {
        if (const Dynamic* v = c_.scope->get(n.name)) {
            out = *v;
            return Flow::Normal;
        }
    }
    EvalError e;
    e.kind = ErrorKind::VariableNotFound;
    e.text = n.name;
    e.pos = n.pos;
    return error(std::move(e));
}

// Serves `global::name`, which works inside functions too because it does not ask for
// scope_visible. Entries recorded by let come first, then constants of the scope. Both are
// searched from the back, so the latest of several entries with one name wins.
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
    EvalError e;
    e.kind = ErrorKind::VariableNotFound;
    e.text = "global::" + n.name;
    e.pos = n.pos;
    return error(std::move(e));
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
        // Value i belongs to name i. emplace leaves an existing key alone, so for a repeated name
        // the first value would stay.
        m.emplace(n.names[i], std::move(v));
    }
    if (!c_.check_map_size(m.size())) return error_at(n.pos);
    out = Dynamic(std::move(m));
    return Flow::Normal;
}

bool Evaluator::operator_call(const Node& n, Dynamic* args, std::size_t nargs, Dynamic& out) {
    if (n.natives) {
        for (const NativeEntry& e : *n.natives) {
            if (!native_matches(e, args, nargs)) continue;
            EvalResult r = e.fn(std::span<Dynamic>(args, nargs));
            if (!r) return c_.fail(with_pos(std::move(r.error()), n.pos));
            out = std::move(*r);
            return true;
        }
    }
    return c_.fail(EvalError::function_not_found(signature(n.name, args, nargs), n.pos));
}

// Where no built-in operator takes the operands, an operator function of the host may.
Flow Evaluator::operator_result(OpResult r, const Node& n, Dynamic* args, std::size_t nargs,
                                Dynamic& out) {
    // The order is the reverse of dispatch, where host functions go before the library: a host
    // operator is not reached for operands that a built-in one accepts. NoBuiltin has to leave the
    // operands as they were, since they are used again below.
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
    Flow f = eval(*n.kids[0], args[0]);
    if (f != Flow::Normal) return f;
    f = eval(*n.kids[1], args[1]);
    if (f != Flow::Normal) return f;
    return operator_result(binary_op(c_, n.op, args[0], args[1], out), n, args, 2, out);
}

// The left value decides alone if it differs from is_and. For && a false left (false != true)
// gives false, for || a true left (true != false) gives true, and the right side is not evaluated.
// Otherwise the right side is the result, and it must be a bool too.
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

// The container, on the right, is evaluated first and becomes argument 0; the value looked for is
// argument 1. The test itself is an ordinary function call through dispatch. The flag marks the
// negated form, which inverts the bool that came back.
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

// Both ends must be Int. Other types are reported as if a function named `..` or `..=` had no
// fitting overload.
Flow Evaluator::range(const Node& n, Dynamic& out) {
    Dynamic a, b;
    Flow f = eval(*n.kids[0], a);
    if (f != Flow::Normal) return f;
    f = eval(*n.kids[1], b);
    if (f != Flow::Normal) return f;
    if (!a.is_int() || !b.is_int()) {
        Dynamic args[2] = {a, b};
        return error(
            EvalError::function_not_found(signature(n.flag ? "..=" : "..", args, 2), n.pos));
    }
    out = Dynamic::range(a.as_int(), b.as_int(), n.flag);
    return Flow::Normal;
}

// Finds the function at run time, for function pointers. Script functions are tried first, then
// host functions, then the library, the same order as in dispatch. With not_found given, a missing
// function sets that flag and leaves c_.err untouched, so the caller can try again; a function
// that was found and failed still sets the error.
bool Evaluator::dispatch_by_name(std::string_view name, Dynamic* args, std::size_t nargs,
                                 Dynamic& out, Position pos, bool* not_found) {
    if (const FnDef* fn = c_.script.find_fn(name, nargs))
        return call_script(*fn, args, nargs, nullptr, out, pos, false);
    if (auto it = c_.script.natives->by_name.find(std::string(name));
        it != c_.script.natives->by_name.end()) {
        for (const NativeEntry& e : it->second) {
            if (!native_matches(e, args, nargs)) continue;
            EvalResult r = e.fn(std::span<Dynamic>(args, nargs));
            if (!r) return c_.fail(with_pos(std::move(r.error()), pos));
            out = std::move(*r);
            return true;
        }
    }
    if (auto* list = find_builtins(name)) {
        for (const Builtin* b : *list) {
            if (!builtin_matches(*b, args, nargs)) continue;
            if (!b->fn(c_, args, out)) {
                if (c_.err.pos.is_none()) c_.err.pos = pos;
                return false;
            }
            return true;
        }
    }
    if (not_found) {
        *not_found = true;
        return false;
    }
    return c_.fail(EvalError::function_not_found(signature(name, args, nargs), pos));
}

// Uses the candidates attached to the node, so no lookup by name is needed. The method flag
// matters to script functions alone: `x.f(1)` calls an f with one parameter and x as `this`. Host
// and library functions get x as args[0] and see two arguments.
bool Evaluator::dispatch(const Node& n, Dynamic* args, std::size_t nargs, bool method,
                         Dynamic& out) {
    if (n.script_fn) {
        if (method)
            return call_script(*n.script_fn, args + 1, nargs - 1, &args[0], out, n.pos, false);
        return call_script(*n.script_fn, args, nargs, nullptr, out, n.pos, false);
    }
    if (n.natives) {
        for (const NativeEntry& e : *n.natives) {
            if (!native_matches(e, args, nargs)) continue;
            EvalResult r = e.fn(std::span<Dynamic>(args, nargs));
            if (!r) return c_.fail(with_pos(std::move(r.error()), n.pos));
            out = std::move(*r);
            return true;
        }
    }
    if (n.builtins) {
        for (const Builtin* b : *n.builtins) {
            if (!builtin_matches(*b, args, nargs)) continue;
            if (!b->fn(c_, args, out)) {
                if (c_.err.pos.is_none()) c_.err.pos = n.pos;
                return false;
            }
            return true;
        }
    }
    return c_.fail(EvalError::function_not_found(signature(n.name, args, nargs), n.pos));
}

// Runs a script function in a frame of its own. The arguments are moved into the first slots, so
// the caller's args are used up afterwards, and n must not exceed the number of slots. this_ptr is
// borrowed and has to stay valid for the whole call.
bool Evaluator::call_script(const FnDef& fn, Dynamic* args, std::size_t n, Dynamic* this_ptr,
                            Dynamic& out, Position pos, bool scope_visible) {
    // Both limits are tested before the frame or level changes, so a refused call has nothing to
    // undo. With max_call_levels 64, a call made at level 63 goes through and one at level 64
    // fails.
    if (c_.call_level + 1 > c_.eng.max_call_levels || !c_.check_stack(pos)) {
        EvalError e;
        e.kind = ErrorKind::StackOverflow;
        e.pos = pos;
        return c_.fail(std::move(e));
    }
    if (!c_.tick(pos)) return false;
    Buf<8> slots(static_cast<std::size_t>(std::max(fn.num_slots, 1)));
    for (std::size_t i = 0; i < n; ++i) slots[i] = std::move(args[i]);
    Frame frame;
    frame.slots = slots.data();
    frame.this_ptr = this_ptr;
    frame.scope_visible = scope_visible;
    // c_.frame will point to a local, so the old pointer must be put back before returning. An
    // exception from a host function skips that, but run in engine.cpp then gives up the whole
    // Ctx.
    Frame* saved = c_.frame;
    const EvalError* saved_caught = c_.caught;
    c_.frame = &frame;
    // A bare throw inside the callee must not raise the error its caller is handling.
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
        // Errors a script can catch get one wrapper per call on the way out, a chain that try_stmt
        // later unwraps with innermost(). The rest pass unchanged.
        if (c_.err.is_catchable()) {
            EvalError wrap;
            wrap.kind = ErrorKind::InFunctionCall;
            wrap.text = fn.name;
            wrap.inner = std::make_shared<const EvalError>(std::move(c_.err));
            wrap.pos = pos;
            c_.err = std::move(wrap);
        }
        return false;
    }
    return true;
}

Flow Evaluator::special_call(const Node& n, Dynamic* args, std::size_t nargs, Dynamic& out) {
    // call(fn_ptr, args...) and fn_ptr.call(args...)
    if (nargs == 0 || !args[0].is_fn_ptr())
        return error(EvalError::function_not_found(signature(n.name, args, nargs), n.pos));
    Dynamic fp = args[0];
    return c_.call_fn_ptr(fp, args + 1, nargs - 1, out, n.pos) ? Flow::Normal : Flow::Error;
}

Flow Evaluator::call(const Node& n, Dynamic& out) {
    std::size_t nargs = n.kids.size();
    Buf<6> args(nargs);
    // A variable given as first argument to a mutating native function is changed in place.
    bool by_ref = false;
    // The argument types are not known yet, so only the count is compared, and by_ref means that a
    // mutating overload might be chosen. Flagged locals and constants of the scope are left out
    // and evaluated like other arguments.
    if (!n.script_fn && nargs > 0 && n.special == Special::None) {
        const Node& first = *n.kids[0];
        if ((first.kind == NK::Local && !first.flag) || first.kind == NK::ScopeVar) {
            bool mut = false;
            if (n.natives)
                for (auto& e : *n.natives) mut |= e.mutates && e.params.size() == nargs;
            if (n.builtins)
                for (auto* b : *n.builtins) mut |= b->mutates && b->arity == nargs;
            by_ref = mut && !(first.kind == NK::ScopeVar &&
                              (!c_.scope || c_.scope->is_constant(first.name)));
        }
    }
    // With by_ref the other arguments are evaluated while the variable still has its value: in
    // `push(a, a.len)` the length is read before a is taken away.
    for (std::size_t i = by_ref ? 1 : 0; i < nargs; ++i) {
        Flow f = eval(*n.kids[i], args[i]);
        if (f != Flow::Normal) return f;
    }
    if (n.special == Special::Call && !n.script_fn) return special_call(n, args.data(), nargs, out);
    if (!by_ref) return dispatch(n, args.data(), nargs, false, out) ? Flow::Normal : Flow::Error;
    Dynamic* target = nullptr;
    if (!resolve_mut(*n.kids[0], target)) return Flow::Error;
    // The value is swapped in, not copied, so the variable holds an empty value during the call
    // and the function works on the original. It goes back whether or not the call succeeded, and
    // the place is looked up again instead of keeping the pointer across the call.
    args[0].swap(*target);
    bool ok = dispatch(n, args.data(), nargs, false, out);
    if (!resolve_mut(*n.kids[0], target)) return Flow::Error;
    args[0].swap(*target);
    return ok ? Flow::Normal : Flow::Error;
}

// Arguments are evaluated before the object, since they may run code that changes the place target
// would point to. A script function may change `this`, so it counts as mutating, like a host or
// library function marked so for this argument count.
Flow Evaluator::method_call(const Node& n, Dynamic& out) {
    std::size_t nargs = n.kids.size();
    Buf<6> args(nargs);
    for (std::size_t i = 1; i < nargs; ++i) {
        Flow f = eval(*n.kids[i], args[i]);
        if (f != Flow::Normal) return f;
    }
    const Node& obj = *n.kids[0];
    bool mut = n.script_fn != nullptr;
    if (!mut) {
        if (n.natives)
            for (auto& e : *n.natives) mut |= e.mutates && e.params.size() == nargs;
        if (n.builtins)
            for (auto* b : *n.builtins) mut |= b->mutates && b->arity == nargs;
    }
    if (mut && is_lvalue(obj) &&
        !(obj.kind == NK::ScopeVar && (!c_.scope || c_.scope->is_constant(obj.name)))) {
        Dynamic* target = nullptr;
        if (!resolve_mut(obj, target)) return Flow::Error;
        // With the flag set, a unit object gives unit and the function is not called.
        if (n.flag && target->is_unit()) {
            out = Dynamic();
            return Flow::Normal;
        }
        args[0].swap(*target);
        bool ok = n.special == Special::Call && !n.script_fn
                      ? special_call(n, args.data(), nargs, out) == Flow::Normal
                      : dispatch(n, args.data(), nargs, true, out);
        // The callee cannot reach this value meanwhile (functions see no outer variables), so
        // the place it came from is still valid.
        args[0].swap(*target);
        return ok ? Flow::Normal : Flow::Error;
    }
    // Here the object is not a place that may be changed, or no candidate would change it, so it
    // is evaluated as a plain value and args[0] is not written back after the call.
    Flow f = eval(obj, args[0]);
    if (f != Flow::Normal) return f;
    if (n.flag && args[0].is_unit()) {
        out = Dynamic();
        return Flow::Normal;
    }
    if (n.special == Special::Call && !n.script_fn) return special_call(n, args.data(), nargs, out);
    return dispatch(n, args.data(), nargs, true, out) ? Flow::Normal : Flow::Error;
}

// Maps are answered first, so their entries cannot be hidden by built-in names: for #{len: 5} the
// property len is 5. An absent entry reads as unit, not as an error. For strings len counts
// characters, not bytes.
bool Evaluator::prop_get(const Dynamic& obj, const std::string& name, Dynamic& out,
                         Position pos) {
    if (obj.is_map()) {
        const Map& m = obj.as_map();
        auto it = m.find(name);
        out = it == m.end() ? Dynamic() : it->second;
        return true;
    }
    if (name == "len") {
        if (obj.is_string()) {
            out = Dynamic(static_cast<INT>(utf8_length(obj.as_string())));
            return true;
        }
        if (obj.is_array()) {
            out = Dynamic(static_cast<INT>(obj.as_array().size()));
            return true;
        }
    }
    if (obj.is_range() && (name == "start" || name == "end")) {
        out = Dynamic(name == "start" ? obj.range_start() : obj.range_end());
        return true;
    }
    EvalError e;
    e.kind = ErrorKind::DotExpr;
    e.text = "Unknown property '" + name + "' - a getter is not registered for type '" +
             std::string(obj.type_name()) + "'";
    e.pos = pos;
    return c_.fail(std::move(e));
}

Flow Evaluator::prop(const Node& n, Dynamic& out) {
    Dynamic obj;
    Flow f = eval(*n.kids[0], obj);
    if (f != Flow::Normal) return f;
    if (n.flag && obj.is_unit()) {
        out = Dynamic();
        return Flow::Normal;
    }
    return prop_get(obj, n.name, out, n.pos) ? Flow::Normal : Flow::Error;
}

namespace {
EvalError indexing_error(const Dynamic& obj, const Dynamic& idx, Position pos) {
    EvalError e;
    e.kind = ErrorKind::IndexingType;
    e.text = std::string(obj.type_name()) + " [" + std::string(arg_type_name(idx)) + "]";
    e.pos = pos;
    return e;
}
}  // namespace

// An index that normalize_index refuses is an error, while an absent map key reads as unit.
// Combinations of types without a meaning fall out of the switch to the indexing error at the end.
bool Evaluator::index_get(const Dynamic& obj, const Dynamic& idx, Dynamic& out, Position pos) {
    switch (obj.type()) {
        case Type::Array:
            if (idx.is_int()) {
                const Array& a = obj.as_array();
                std::size_t i = 0;
                if (!normalize_index(idx.as_int(), a.size(), i)) {
                    EvalError e;
                    e.kind = ErrorKind::ArrayBounds;
                    e.length = static_cast<INT>(a.size());
                    e.index = idx.as_int();
                    e.pos = pos;
                    return c_.fail(std::move(e));
                }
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
                std::size_t len = utf8_length(s);
                std::size_t i = 0;
                if (!normalize_index(idx.as_int(), len, i)) {
                    EvalError e;
                    e.kind = ErrorKind::StringBounds;
                    e.length = static_cast<INT>(len);
                    e.index = idx.as_int();
                    e.pos = pos;
                    return c_.fail(std::move(e));
                }
                out = Dynamic(utf8_char_at(s, i));
                return true;
            }
            break;
        case Type::Int:
            if (idx.is_int()) {
                std::size_t i = 0;
                if (!normalize_index(idx.as_int(), 64, i)) {
                    EvalError e;
                    e.kind = ErrorKind::ArrayBounds;
                    e.length = 64;
                    e.index = idx.as_int();
                    e.pos = pos;
                    return c_.fail(std::move(e));
                }
                // Indexing an integer reads one bit, with bit 0 the lowest: for 5, binary 101,
                // indexes 0, 1 and 2 give true, false, true. The shift is done unsigned so that
                // negative numbers are read by their plain bit pattern.
                out = Dynamic(((static_cast<std::uint64_t>(obj.as_int()) >> i) & 1) != 0);
                return true;
            }
            break;
        default: break;
    }
    return c_.fail(indexing_error(obj, idx, pos));
}

Flow Evaluator::index(const Node& n, Dynamic& out) {
    Dynamic obj, idx;
    Flow f = eval(*n.kids[0], obj);
    if (f != Flow::Normal) return f;
    // A unit object with the flag set ends the work before the index expression is evaluated, so
    // its side effects do not happen.
    if (n.flag && obj.is_unit()) {
        out = Dynamic();
        return Flow::Normal;
    }
    f = eval(*n.kids[1], idx);
    if (f != Flow::Normal) return f;
    return index_get(obj, idx, out, n.pos) ? Flow::Normal : Flow::Error;
}

Flow Evaluator::is_def_var(const Node& n, Dynamic& out) {
    Dynamic name;
    Flow f = eval(*n.kids[0], name);
    if (f != Flow::Normal) return f;
    if (!name.is_string()) {
        Dynamic* a = &name;
        return error(EvalError::function_not_found(signature("is_def_var", a, 1), n.pos));
    }
    bool found = std::find(n.names.begin(), n.names.end(), name.as_string()) != n.names.end();
    if (!found && c_.frame->scope_visible && c_.scope) found = c_.scope->contains(name.as_string());
    out = Dynamic(found);
    return Flow::Normal;
}

// Finds the place an expression stands for, so that the caller can change it. The pointer leads
// into a slot, the scope or a container and is good only until that storage changes, so use it
// without evaluating script code in between. Constants are refused here for scope variables;
// method_call and call sort out flagged locals themselves.
bool Evaluator::resolve_mut(const Node& n, Dynamic*& out) {
    switch (n.kind) {
        case NK::Local: out = &c_.frame->slots[n.slot]; return true;
        case NK::ScopeVar: {
            Dynamic* p = nullptr;
            if (c_.frame->scope_visible && c_.scope) p = c_.scope->get_mut(n.name);
            if (!p) {
                EvalError e;
                e.kind = ErrorKind::VariableNotFound;
                e.text = n.name;
                e.pos = n.pos;
                return c_.fail(std::move(e));
            }
            if (c_.scope->is_constant(n.name)) {
                EvalError e;
                e.kind = ErrorKind::AssignmentToConstant;
                e.text = n.name;
                e.pos = n.pos;
                return c_.fail(std::move(e));
            }
            out = p;
            return true;
        }
        case NK::This:
            if (!c_.frame->this_ptr) {
                EvalError e;
                e.kind = ErrorKind::UnboundThis;
                e.pos = n.pos;
                return c_.fail(std::move(e));
            }
            out = c_.frame->this_ptr;
            return true;
        case NK::Prop: {
            Dynamic* parent = nullptr;
            if (!resolve_mut(*n.kids[0], parent)) return false;
            if (!parent->is_map()) {
                EvalError e;
                e.kind = ErrorKind::DotExpr;
                e.text = "No writable property '" + n.name +
                         "' - a setter is not registered for type '" +
                         std::string(parent->type_name()) + "'";
                e.pos = n.pos;
                return c_.fail(std::move(e));
            }
            Map& m = parent->map_mut();
            // A property that is written to need not exist: `m.x = 1` adds an entry holding unit
            // here, which the caller then fills. The size is tested first, so a full map does not
            // grow.
            auto it = m.find(n.name);
            if (it == m.end()) {
                if (!c_.check_map_size(m.size() + 1)) return false;
                it = m.emplace(n.name, Dynamic()).first;
            }
            out = &it->second;
            return true;
        }
        case NK::Index: {
            // The index is evaluated before the parent is resolved, because it may run code that
            // changes containers and would make the parent pointer stale. In `a[i][j]`, j
            // therefore runs before i.
            Dynamic idx;
            if (eval(*n.kids[1], idx) != Flow::Normal) return false;
            Dynamic* parent = nullptr;
            if (!resolve_mut(*n.kids[0], parent)) return false;
            return index_mut(parent, idx, out, n.pos);
        }
        default: break;
    }
    EvalError e;
    e.kind = ErrorKind::DotExpr;
    e.text = "Assignment to an unsupported left-hand side expression";
    e.pos = n.pos;
    return c_.fail(std::move(e));
}

// Array elements must exist, so writing past the end is an error and does not extend the array,
// whereas an absent map key is added as in resolve_mut.
bool Evaluator::index_mut(Dynamic* parent, const Dynamic& idx, Dynamic*& out, Position pos) {
    if (parent->is_array() && idx.is_int()) {
        std::size_t i = 0;
        if (!normalize_index(idx.as_int(), parent->as_array().size(), i)) {
            EvalError e;
            e.kind = ErrorKind::ArrayBounds;
            e.length = static_cast<INT>(parent->as_array().size());
            e.index = idx.as_int();
            e.pos = pos;
            return c_.fail(std::move(e));
        }
        out = &parent->array_mut()[i];
        return true;
    }
    if (parent->is_map() && idx.is_string()) {
        Map& m = parent->map_mut();
        auto it = m.find(idx.as_string());
        if (it == m.end()) {
            if (!c_.check_map_size(m.size() + 1)) return false;
            it = m.emplace(idx.as_string(), Dynamic()).first;
        }
        out = &it->second;
        return true;
    }
    return c_.fail(indexing_error(*parent, idx, pos));
}

bool Evaluator::compound(const Node& n, Op op, Dynamic& target, Dynamic& v) {
    if (op == Op::Add) {
        if (target.is_string()) {
            std::string& s = target.string_mut();
            // A value of another type is appended as text: adding 1 to "a" gives "a1".
            if (!c_.text_of(v, s)) return false;
            return c_.check_string_size(s.size());
        }
        if (target.is_array()) {
            Array& a = target.array_mut();
            // Adding an array appends its elements, so [1] += [2, 3] gives three elements, while
            // another value is appended as one element.
            if (v.is_array()) {
                const Array& b = v.as_array();
                if (!c_.check_array_size(a.size() + b.size())) return false;
                a.insert(a.end(), b.begin(), b.end());
            } else {
                if (!c_.check_array_size(a.size() + 1)) return false;
                a.push_back(std::move(v));
            }
            return true;
        }
        if (target.is_map() && v.is_map()) {
            Map& m = target.map_mut();
            // On a common key the right side wins: #{a: 1} += #{a: 2, b: 3} gives a = 2 and b = 3.
            for (auto& [k, e] : v.as_map()) m.insert_or_assign(k, e);
            return c_.check_map_size(m.size());
        }
    }
    Dynamic args[2] = {std::move(target), std::move(v)};
    Dynamic r;
    OpResult res = binary_op(c_, op, args[0], args[1], r);
    if (res == OpResult::Failed) return false;
    if (res == OpResult::NoBuiltin) {
        // Put the value back before reporting.
        Node tmp(NK::Binary, n.pos);
        // operator_call reads its candidates from a node, so a temporary one is filled with the
        // host functions registered under this operator's name.
        tmp.name = op_name(op);
        tmp.natives = nullptr;
        if (auto it = c_.script.natives->by_name.find(tmp.name);
            it != c_.script.natives->by_name.end())
            tmp.natives = &it->second;
        bool ok = operator_call(tmp, args, 2, r);
        target = std::move(args[0]);
        if (!ok) return false;
    }
    target = std::move(r);
    return true;
}

// The initialiser is evaluated into a temporary, so the slot keeps its old content if that fails.
// Without an initialiser the slot is set to unit, since it may still hold a value from an earlier
// round of a loop.
Flow Evaluator::let(const Node& n, Dynamic& out) {
    Dynamic& slot = c_.frame->slots[n.slot];
    if (n.kids.empty()) {
        slot = Dynamic();
    } else {
        Dynamic v;
        Flow f = eval(*n.kids[0], v);
        if (f != Flow::Normal) return f;
        slot = std::move(v);
    }
    // Flagged declarations at the top level are also recorded for global_var, which makes them
    // readable inside functions. Running the line again adds another entry, and the search from
    // the back finds the newer one.
    if (n.flag && c_.frame->top_level) c_.globals.emplace_back(n.name, slot);
    out = Dynamic();
    return Flow::Normal;
}

// The order is value, index, place: in `a[f()] = g()` g runs before f, and a is resolved last so
// that neither call can invalidate the pointer into it.
Flow Evaluator::assign(const Node& n, Dynamic& out) {
    Dynamic v;
    Flow f = eval(*n.kids[1], v);
    if (f != Flow::Normal) return f;
    out = Dynamic();
    const Node& t = *n.kids[0];
    Dynamic* p = nullptr;
    if (t.kind == NK::Index) {
        Dynamic idx;
        f = eval(*t.kids[1], idx);
        if (f != Flow::Normal) return f;
        Dynamic* parent = nullptr;
        if (!resolve_mut(*t.kids[0], parent)) return Flow::Error;
        // A character in a string has no Dynamic of its own that a pointer could refer to, so
        // writing one is handled here and not in index_mut. It takes a plain `=` with a character.
        if (parent->is_string() && idx.is_int()) {
            std::string& s = parent->string_mut();
            std::size_t len = utf8_length(s), i = 0;
            if (!normalize_index(idx.as_int(), len, i)) {
                EvalError e;
                e.kind = ErrorKind::StringBounds;
                e.length = static_cast<INT>(len);
                e.index = idx.as_int();
                e.pos = t.pos;
                return error(std::move(e));
            }
            if (n.op != Op::None || !v.is_char())
                return error(EvalError::mismatch("char", std::string(v.type_name()), n.pos));
            utf8_set_char(s, i, v.as_char());
            return Flow::Normal;
        }
        if (!index_mut(parent, idx, p, t.pos)) return Flow::Error;
    } else if (!resolve_mut(t, p)) {
        return Flow::Error;
    }
    if (n.op == Op::None) {
        // Checked before the move, so a value that is too large leaves the old one in place.
        // compound does its own checks.
        if (!c_.check_size(v)) return error_at(n.pos);
        *p = std::move(v);
        return Flow::Normal;
    }
    if (!compound(n, n.op, *p, v)) return error_at(n.pos);
    return Flow::Normal;
}

// Conditions must be real bools: 0, unit or an empty string is a type error, not false.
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

// One tick per round lets the limits stop an endless loop even when the body is empty. Continue
// needs no case of its own, as it falls through to the next round. The value is unit unless a
// break leaves one in flow_value.
Flow Evaluator::while_stmt(const Node& n, Dynamic& out) {
    out = Dynamic();
    for (;;) {
        if (!c_.tick(n.pos)) return Flow::Error;
        bool c = false;
        if (Flow f = condition(*n.kids[0], c); f != Flow::Normal) return f;
        if (!c) return Flow::Normal;
        Dynamic tmp;
        Flow f = eval(*n.kids[1], tmp);
        if (f == Flow::Break) {
            out = std::move(c_.flow_value);
            return Flow::Normal;
        }
        if (f == Flow::Return || f == Flow::Error) return f;
    }
}

Flow Evaluator::loop_stmt(const Node& n, Dynamic& out) {
    out = Dynamic();
    for (;;) {
        if (!c_.tick(n.pos)) return Flow::Error;
        Dynamic tmp;
        Flow f = eval(*n.kids[0], tmp);
        if (f == Flow::Break) {
            out = std::move(c_.flow_value);
            return Flow::Normal;
        }
        if (f == Flow::Return || f == Flow::Error) return f;
    }
}

Flow Evaluator::do_stmt(const Node& n, Dynamic& out) {
    out = Dynamic();
    for (;;) {
        if (!c_.tick(n.pos)) return Flow::Error;
        Dynamic tmp;
        Flow f = eval(*n.kids[0], tmp);
        if (f == Flow::Break) {
            out = std::move(c_.flow_value);
            return Flow::Normal;
        }
        if (f == Flow::Return || f == Flow::Error) return f;
        bool c = false;
        if (Flow cf = condition(*n.kids[1], c); cf != Flow::Normal) return cf;
        // The flag tells `until` from `while`: set, the loop ends once the condition is true;
        // clear, once it is false. A continue in the body still comes through this test.
        if (c == n.flag) return Flow::Normal;
    }
}

// The iterated value is held in a local, so assigning to the variable it came from does not affect
// the rounds to come. round fills the loop variable, and the counter if there is a slot for it,
// and runs the body; finish decides whether to go on.
Flow Evaluator::for_stmt(const Node& n, Dynamic& out) {
    Dynamic iterable;
    Flow f = eval(*n.kids[0], iterable);
    if (f != Flow::Normal) return f;
    out = Dynamic();
    const Node& body = *n.kids[1];
    Dynamic* slots = c_.frame->slots;
    auto round = [&](Dynamic item, INT counter) -> Flow {
        if (!c_.tick(n.pos)) return Flow::Error;
        slots[n.slot] = std::move(item);
        if (n.slot2 >= 0) slots[n.slot2] = Dynamic(counter);
        Dynamic tmp;
        return eval(body, tmp);
    };
    // Normal and Continue clear stop again. Break becomes Normal with the break value, so it does
    // not leave the surrounding loop as well.
    auto finish = [&](Flow r, bool& stop) -> Flow {
        stop = true;
        if (r == Flow::Break) {
            out = std::move(c_.flow_value);
            return Flow::Normal;
        }
        if (r == Flow::Return || r == Flow::Error) return r;
        stop = false;
        return Flow::Normal;
    };
    bool stop = false;
    switch (iterable.type()) {
        case Type::Array: {
            const Array& a = iterable.as_array();  // shared copy: the body cannot change it
            for (std::size_t i = 0; i < a.size(); ++i) {
                Flow r = finish(round(a[i], static_cast<INT>(i)), stop);
                if (stop) return r;
            }
            return Flow::Normal;
        }
        case Type::String: {
            const std::string& s = iterable.as_string();
            std::size_t pos = 0;
            INT k = 0;
            while (pos < s.size()) {
                // utf8_decode moves pos past the character it reads, while k counts characters for
                // the counter variable.
                char32_t ch = utf8_decode(s, pos);
                Flow r = finish(round(Dynamic(ch), k++), stop);
                if (stop) return r;
            }
            return Flow::Normal;
        }
        case Type::Range:
        case Type::RangeInclusive: {
            INT a = iterable.range_start(), b = iterable.range_end();
            bool incl = iterable.type() == Type::RangeInclusive;
            INT k = 0;
            // 1..4 gives 1, 2, 3 and 1..=4 also 4; a start beyond the end gives no rounds.
            for (INT i = a; incl ? i <= b : i < b; ++i) {
                Flow r = finish(round(Dynamic(i), k++), stop);
                if (stop) return r;
                // Stepping past the largest integer would be signed overflow, and for an inclusive
                // range ending there `i <= b` could not become false.
                if (i == INT64_MAX) break;
            }
            return Flow::Normal;
        }
        default: {
            EvalError e;
            e.kind = ErrorKind::For;
            e.pos = n.kids[0]->pos;
            return error(std::move(e));
        }
    }
}

// A bare throw inside a catch block raises the caught error again, with its original position;
// elsewhere it raises unit.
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

// Hands over to the handler for catchable errors only; return, break and continue pass through.
// What the body changed before failing is not rolled back. call_script has restored the frame and
// call level by then, so the handler runs in the frame of the try.
Flow Evaluator::try_stmt(const Node& n, Dynamic& out) {
    Flow f = eval(*n.kids[0], out);
    if (f != Flow::Error || !c_.err.is_catchable()) return f;
    EvalError caught = std::move(c_.err);
    c_.err = EvalError();
    if (n.slot >= 0) {
        // Wrappers from function calls are peeled off: `throw 5` two functions down still gives
        // the handler 5. Errors of another kind are handed over as their message text.
        const EvalError& inner = caught.innermost();
        if (inner.kind == ErrorKind::Runtime)
            c_.frame->slots[n.slot] = inner.value;
        else
            c_.frame->slots[n.slot] = Dynamic(inner.message());
    }
    // caught refers to a local that lives as long as the handler runs. Putting the previous
    // pointer back lets a bare throw in an outer handler raise that handler's own error.
    const EvalError* saved = c_.caught;
    c_.caught = &caught;
    f = eval(*n.kids[1], out);
    c_.caught = saved;
    return f;
}

// Cases are tried in order, and the first hit whose guard holds is taken, without falling into the
// next.
Flow Evaluator::switch_stmt(const Node& n, Dynamic& out) {
    Dynamic v;
    Flow f = eval(*n.kids[0], v);
    if (f != Flow::Normal) return f;
    for (const SwitchCase& c : n.sw->cases) {
        bool hit = false;
        for (const Dynamic& k : c.values) {
            // Stricter than equals: a case needs the same type, so 1 does not match 1.0, nor a
            // character a string.
            if (k.type() != v.type()) continue;
            bool eq = false;
            if (!c_.equals(k, v, eq)) return error_at(n.pos);
            if (eq) {
                hit = true;
                break;
            }
        }
        if (!hit && v.is_int()) {
            // The bounds are half open: the pair (1, 5) matches 1 to 4.
            for (auto [a, b] : c.ranges)
                if (v.as_int() >= a && v.as_int() < b) hit = true;
        }
        if (!hit) continue;
        // The guard is evaluated only after a match, and a false one leads on to the next case,
        // not straight to the default.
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

}  // namespace

Flow Ctx::eval(const Node& n, Dynamic& out) { return Evaluator(*this).eval(n, out); }

bool Ctx::call_script(const FnDef& fn, Dynamic* args, std::size_t n, Dynamic* this_ptr,
                      Dynamic& out, Position pos, bool scope_visible) {
    return Evaluator(*this).call_script(fn, args, n, this_ptr, out, pos, scope_visible);
}

bool Ctx::call_fn_ptr(const Dynamic& fp, Dynamic* args, std::size_t n, Dynamic& out,
                      Position pos) {
    const std::string& name = fp.fn_name();
    return Evaluator(*this).dispatch_by_name(name, args, n, out, pos, nullptr);
}

// Serves callers that offer more arguments than a function may want. With n = 2 it looks for a
// function of two parameters, then of one, passing the leading arguments. Only the last try, k =
// 1, reports a missing function as an error; a failure inside a function that was found ends the
// search.
bool Ctx::call_fn_ptr_flex(const Dynamic& fp, Dynamic* args, std::size_t n, Dynamic& out,
                           Position pos) {
    const std::string& name = fp.fn_name();
    Evaluator ev(*this);
    for (std::size_t k = n; k >= 1; --k) {
        bool not_found = false;
        if (ev.dispatch_by_name(name, args, k, out, pos, k > 1 ? &not_found : nullptr))
            return true;
        if (!not_found) return false;
    }
    return false;
}

// script.top must not be null. top_level makes let record globals in this frame. A return at the
// top level is a normal end whose value becomes the result.
Flow Ctx::run_top(Dynamic* slots, Dynamic& out) {
    Frame f;
    f.slots = slots;
    f.scope_visible = true;
    f.top_level = true;
    frame = &f;
    Flow r = Evaluator(*this).block(*script.top, out);
    frame = nullptr;
    if (r == Flow::Return) {
        out = std::move(flow_value);
        r = Flow::Normal;
    }
    return r;
}

}  // namespace rhai::detail
