// The state of one run (Ctx) and the evaluator's entry points; the evaluator itself is in eval/.
//
// How a failure travels (every part of the evaluator and the library keeps to this):
// - Nodes return a Flow. Normal leaves the node's value in `out`. Break, Continue and Return
//   carry their value in ctx.flow_value up to the loop or call that takes it. Error means
//   ctx.err holds the error; every caller passes Error on, untouched.
// - Helpers that do not run nodes (calls, library functions, operators, limit checks) report
//   failure as false (OpResult::Failed for operators) after ctx.fail() set ctx.err; the node
//   that called them returns Flow::Error.
// - An error keeps the position of the innermost place that knew one: outer nodes only fill a
//   missing position (Evaluator::error_at), never replace it.
// - A catchable error leaving a script function is wrapped in an InFunctionCall error naming the
//   function, at the call's position, so the host sees the chain of calls. A native function's
//   error takes the call's position when it has none.
// - Limit errors (operations, time, stack, sizes: EvalError::is_catchable() is false) are never
//   wrapped and never caught by `try`: they always reach the host.
// - Nothing is thrown. An exception from the outside (out of memory, a native function that
//   throws) is caught where the engine starts the run and becomes the run's error.
#pragma once

#include "ast.hpp"
#include "value.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace rhai::detail {

// What a node's evaluation leads to next (see above).
enum class Flow : std::uint8_t { Normal, Break, Continue, Return, Error };

struct Frame {
  Dynamic* slots = nullptr;
  Dynamic* this_ptr = nullptr;
  // The caller's scope is visible to top-level code and to the function called by call_fn.
  bool scope_visible = false;
  bool top_level = false;
};

// The state of one run: one thread, one script, one scope.
struct Ctx {
  Ctx(const EngineState& e, const CompiledScript& s, Scope* sc);
  ~Ctx();
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;

  const EngineState& eng;
  const CompiledScript& script;
  Scope* scope;
  Frame* frame = nullptr;
  EvalError err;
  Dynamic flow_value;
  std::uint64_t ops = 0;
  std::uint64_t next_check = 0;
  std::chrono::steady_clock::time_point deadline;
  bool has_deadline = false;
  std::size_t call_level = 0;
  std::uintptr_t stack_base = 0;  // frame address where the run started
  const EvalError* caught = nullptr;
  std::vector<std::pair<std::string, Dynamic>> globals;
  // The shared cells this run made for closures and that are still alive (value.hpp).
  CellList cells;
  // The bytes the run's values hold (value.hpp), active on this thread while the run lasts.
  MemoryBudget mem;
  ActiveBudget active_budget;

  bool fail(EvalError e) {
    err = std::move(e);
    return false;
  }
  bool fail_arith(std::string msg) { return fail(EvalError::arithmetic(std::move(msg))); }
  // A size limit error: "<what> too large".
  bool fail_too_large(const char* what);
  // Counts one operation and enforces the operation and time limits.
  bool tick(Position pos) {
    if (++ops < next_check) return true;
    return slow_check(pos);
  }
  bool slow_check(Position pos);
  bool check_stack(Position pos);
  bool check_size(const Dynamic& v);
  bool check_string_size(std::size_t bytes);
  bool check_array_size(std::size_t n);
  bool check_map_size(std::size_t n);
  // Fails with "Memory use too large" when the run's values hold more than its budget. The
  // size checks above include it, since values are checked where they grow.
  bool check_memory();
  // Charges the run again for a value changed in place.
  void recount(Dynamic& v) {
    if (mem.limit != 0) recharge(v);
  }
  // Bytes the run holds outside any value until it ends.
  void charge(std::size_t bytes);

  // Runs a block or expression node.
  Flow eval(const Node& n, Dynamic& out);
  // Calls a function pointer (script, native or standard library) with its curried arguments
  // and exactly these; a script function gets `this_ptr` as `this`.
  bool call_fn_ptr(const Dynamic& fp, Dynamic* args, std::size_t n, Dynamic& out, Position pos,
                   Dynamic* this_ptr = nullptr);
  // As call_fn_ptr, but drops trailing arguments the function does not take. When it takes
  // fewer than `bind_below` of them, `this_value` is its `this` (an array's item for `|| this`).
  bool call_fn_ptr_flex(const Dynamic& fp, Dynamic* args, std::size_t n, Dynamic& out, Position pos,
                        Dynamic* this_value = nullptr, std::size_t bind_below = 0);
  bool call_script(const FnDef& fn, Dynamic* args, std::size_t n, Dynamic* this_ptr, Dynamic& out,
                   Position pos, bool scope_visible);
  // Runs the top level of the script with this frame.
  Flow run_top(Dynamic* slots, Dynamic& out);

  bool equals(const Dynamic& a, const Dynamic& b, bool& result, int depth = 0);
  bool text_of(const Dynamic& v, std::string& out);
  bool debug_of(const Dynamic& v, std::string& out);
};

std::string signature(std::string_view name, const Dynamic* args, std::size_t n);

}  // namespace rhai::detail
