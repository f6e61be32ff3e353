/*
 * Keeps the state of one script run and enforces its limits on operations, time, memory, native
 * stack and value sizes. The constructor sets the first checkpoint, slow_check tests the limits
 * and sets the next one, and the destructor hands captured scope variables their values back.
 * Failures are stored through fail and reported as false. Text conversion, equality and function
 * pointer calls build on this, and evaluation goes to short-lived Evaluator objects that share the
 * context. run_top installs the outermost frame and runs the script's top block in it.
 */
#include "evaluator.hpp"

#include "value.hpp"

namespace rhai::detail {

namespace {

// Native stack a run may use for nested calls before it fails with a stack overflow, whatever
// the call-level limit says.
constexpr std::ptrdiff_t kStackBudget = 3 * 1024 * 1024;

// Turns a formatter status into a run error; any status but the two failures counts as success.
bool formatted(Ctx& c, FormatStatus st) {
  if (st == FormatStatus::TooDeep) return c.fail_too_large("Nesting of value");
  if (st == FormatStatus::TooLong) return c.fail_too_large("Length of string");
  return true;
}
// A max_string_size of 0 means no limit, which the formatter is given as SIZE_MAX.
std::size_t text_limit(const EngineState& eng) {
  return eng.max_string_size != 0 ? eng.max_string_size : SIZE_MAX;
}

}  // namespace

std::string_view arg_type_name(const Dynamic& v) {
  return v.is_string() ? std::string_view("&str | ImmutableString | String") : v.type_name();
}

EvalError make_error(ErrorKind kind, Position pos, std::string text) {
  EvalError e;
  e.kind = kind;
  e.text = std::move(text);
  e.pos = pos;
  return e;
}

// Builds the call text for "function not found" errors, with a space before the parenthesis: f
// with no arguments gives "f ()".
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

Ctx::Ctx(const EngineState& e, const CompiledScript& s, Scope* sc)
    : eng(e),
      script(s),
      scope(sc),
      mem{next_run_tag(), 0, e.max_memory, &next_check},
      active_budget(e.max_memory != 0 ? &mem : nullptr) {
  // The first checkpoint is at 1024 operations, or sooner under a small limit: with max_operations
  // 100 it is 101, the first count slow_check rejects.
  std::uint64_t step = 1024;
  next_check = step;
  if (eng.max_operations != 0 && eng.max_operations < next_check)
    next_check = eng.max_operations + 1;
  if (eng.max_run_time.count() > 0) {
    has_deadline = true;
    deadline = std::chrono::steady_clock::now() + eng.max_run_time;
  }
  // check_stack measures from this frame, so the context has to be built on the thread that runs
  // the script, near where the run starts.
  stack_base = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
}

// The scope's variables that closures captured get their values back out of the cells, then
// every cell still alive is emptied: nothing the run made outlives it through a cycle.
Ctx::~Ctx() {
  // A scope variable a closure captured holds its cell, so no cell left means none captured.
  if (!cells.first) return;
  if (scope)
    for (Scope::Entry& e : scope->entries())
      if (e.value.is_shared()) e.value = Dynamic(e.value.shared_value());
  // Has to follow the loop above: emptied first, the cells would have no values left to give back
  // to the scope.
  empty_cells(cells);
}

// A failing test returns before next_check moves, so the checkpoint stays due. Otherwise the next
// is 1024 operations on, or one past the limit if that is nearer: at 1024 operations with a limit
// of 1500 it is 1501, not 2048. The clock is read only here, so a deadline is noticed at a
// checkpoint, not at the moment it passes.
bool Ctx::slow_check(Position pos) {
  if (eng.max_operations != 0 && ops > eng.max_operations)
    return fail(make_error(ErrorKind::TooManyOperations, pos));
  if (has_deadline && std::chrono::steady_clock::now() >= deadline)
    return fail(make_error(ErrorKind::Terminated, pos));
  if (mem.over()) return fail(make_error(ErrorKind::DataTooLarge, pos, "Memory use"));
  next_check = ops + 1024;
  if (eng.max_operations != 0 && eng.max_operations < next_check)
    next_check = eng.max_operations + 1;
  return true;
}

bool Ctx::check_stack(Position pos) {
  // Compared as integers: the two frames are different objects.
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  // The absolute distance serves whichever way the stack grows.
  const std::uintptr_t used = here > stack_base ? here - stack_base : stack_base - here;
  if (used > static_cast<std::uintptr_t>(kStackBudget))
    return fail(make_error(ErrorKind::StackOverflow, pos));
  return true;
}

// Leaves the position empty, for a caller that knows it to fill in, as call_builtin does.
bool Ctx::fail_too_large(const char* what) {
  return fail(make_error(ErrorKind::DataTooLarge, Position{}, what));
}

// A size equal to the limit still passes, and 0 turns the limit off; the array and map checks
// below follow the same rule. Each ends with the memory check, so a value within its own limit can
// still fail on the run's total.
bool Ctx::check_string_size(std::size_t bytes) {
  if (eng.max_string_size != 0 && bytes > eng.max_string_size)
    return fail_too_large("Length of string");
  return check_memory();
}

bool Ctx::check_array_size(std::size_t n) {
  if (eng.max_array_size != 0 && n > eng.max_array_size) return fail_too_large("Size of array");
  return check_memory();
}

bool Ctx::check_map_size(std::size_t n) {
  if (eng.max_map_size != 0 && n > eng.max_map_size) return fail_too_large("Size of object map");
  return check_memory();
}

bool Ctx::check_memory() {
  if (!mem.over()) return true;
  return fail_too_large("Memory use");
}

// Cannot fail itself: going over the budget sets next_check to 0, which makes slow_check due at
// once, and that reports the error. Without a memory limit nothing is counted.
void Ctx::charge(std::size_t bytes) {
  if (mem.limit == 0) return;
  mem.used += bytes;
  if (mem.over()) next_check = 0;
}

bool Ctx::check_size(const Dynamic& v) {
  switch (v.type()) {
    case Type::String: return check_string_size(v.as_string().size());
    case Type::Array: return check_array_size(v.as_array().size());
    case Type::Map: return check_map_size(v.as_map().size());
    default: return true;
  }
}

// Appends to out, keeping what it already holds. A string goes in as it is; other values go
// through the formatter and can fail on depth or length.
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

// The return value tells whether the comparison could be made, and result holds the answer; after
// false, an error is set and result means nothing. Each step into a shared cell, element or
// curried argument adds to depth, which also stops values that contain themselves.
bool Ctx::equals(const Dynamic& a, const Dynamic& b, bool& result, int depth) {
  if (depth > kMaxValueDepth) return fail_too_large("Nesting of value");
  if (a.is_shared()) return equals(a.shared_value(), b, result, depth + 1);
  if (b.is_shared()) return equals(a, b.shared_value(), result, depth + 1);
  Type ta = a.type(), tb = b.type();
  if (ta != tb) {
    // Mixed numbers are compared as doubles, so 1 equals 1.0.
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
    case Type::FnPtr: {
      const Array& x = a.fn_curried();
      const Array& y = b.fn_curried();
      result = a.fn_name() == b.fn_name() && x.size() == y.size();
      // result is both the loop condition and the output of the nested call, so the loop ends at
      // the first difference and does not start when names or counts differ.
      for (std::size_t i = 0; result && i < x.size(); ++i)
        if (!equals(x[i], y[i], result, depth + 1)) return false;
      return true;
    }
    // Only ranges of the same kind get here: 0..5 and 0..=4 are unequal because their types
    // differ.
    case Type::Range:
    case Type::RangeInclusive:
      result = a.range_start() == b.range_start() && a.range_end() == b.range_end();
      return true;
    case Type::Shared: break;  // looked inside above
    case Type::Array: {
      const Array& x = a.as_array();
      const Array& y = b.as_array();
      // Set first, so that the early exits below report "unequal" without an error.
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
      // Walking both maps in step relies on equal key sets iterating in the same order; the size
      // test above keeps j from running past the end.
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

Flow Ctx::eval(const Node& n, Dynamic& out) { return Evaluator(*this).eval(n, out); }

bool Ctx::call_script(const FnDef& fn, Dynamic* args, std::size_t n, Dynamic* this_ptr,
                      Dynamic& out, Position pos, bool scope_visible) {
  return Evaluator(*this).call_script(fn, args, n, this_ptr, out, pos, scope_visible);
}

namespace {

// The arguments of a call through a function pointer: its curried ones, then the call's.
class PtrArgs {
 public:
  // Without curried arguments the caller's array is passed on directly, so the callee may move
  // values out of it. Otherwise everything is copied into one buffer: with 2 curried and 3 given,
  // slots 0 and 1 hold the curried ones and 2 to 4 the caller's.
  PtrArgs(const Dynamic& fp, Dynamic* args, std::size_t n)
      : curried_(fp.fn_curried()), buf_(curried_.empty() ? 0 : curried_.size() + n) {
    if (curried_.empty()) {
      data_ = args;
      return;
    }
    data_ = buf_.data();
    for (std::size_t i = 0; i < curried_.size(); ++i) data_[i] = curried_[i];
    for (std::size_t i = 0; i < n; ++i) data_[curried_.size() + i] = args[i];
  }
  Dynamic* data() { return data_; }
  // How many arguments a call with `n` of the caller's passes.
  std::size_t count(std::size_t n) const { return curried_.size() + n; }

 private:
  // Refers into the function pointer given to the constructor, which must outlive this object; the
  // callers pass a local copy.
  const Array& curried_;
  Buf<6> buf_;
  Dynamic* data_;
};

}  // namespace

bool Ctx::call_fn_ptr(const Dynamic& fp, Dynamic* args, std::size_t n, Dynamic& out, Position pos,
                      Dynamic* this_ptr) {
  Dynamic keep = fp;  // the call may overwrite the variable that held it
  PtrArgs all(keep, args, n);
  return Evaluator(*this).dispatch_by_name(keep.fn_name(), all.data(), all.count(n), out, pos,
                                           nullptr, this_ptr);
}

// Tries the call with n arguments, then with one fewer each time, down to 1, or to 0 when there is
// a this_value. `this` is bound only in tries with fewer than bind_below arguments: with n and
// bind_below both 2, the try with 2 goes unbound and those with 1 and 0 are bound.
bool Ctx::call_fn_ptr_flex(const Dynamic& fp, Dynamic* args, std::size_t n, Dynamic& out,
                           Position pos, Dynamic* this_value, std::size_t bind_below) {
  Dynamic keep = fp;
  const std::string& name = keep.fn_name();
  Evaluator ev(*this);
  std::size_t lowest = this_value ? 0 : 1;
  for (std::size_t k = n; k + 1 > lowest; --k) {
    // A call that finds no function leaves the arguments as they were for the next try.
    PtrArgs all(keep, args, k);
    bool not_found = false;
    Dynamic* this_ptr = k < bind_below ? this_value : nullptr;
    if (ev.dispatch_by_name(name, all.data(), all.count(k), out, pos, &not_found, this_ptr))
      return true;
    // A function was found and failed, so its error stands; another try could run the script's
    // code twice.
    if (!not_found) return false;
    if (k == 0) break;
  }
  // Named by the fullest call, as the types of the items show there.
  PtrArgs all(keep, args, n);
  return fail(EvalError::function_not_found(signature(name, all.data(), all.count(n)), pos));
}

Flow Ctx::run_top(Dynamic* slots, Dynamic& out) {
  Frame f;
  f.slots = slots;
  f.scope_visible = true;
  f.top_level = true;
  frame = &f;
  Flow r = Evaluator(*this).block(*script.top, out);
  // The frame is a local of this function, so the pointer must not outlast it.
  frame = nullptr;
  // A `return` at the top level ends the script normally with its value; other outcomes, errors
  // included, go to the caller unchanged.
  if (r == Flow::Return) {
    out = std::move(flow_value);
    r = Flow::Normal;
  }
  return r;
}

}  // namespace rhai::detail
