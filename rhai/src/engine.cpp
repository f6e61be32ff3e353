// The public Engine: its settings, compiling, and starting runs. A run is evaluated in a Ctx
// (eval.hpp); whatever escapes it as an exception becomes the run's error here.
#include "ast.hpp"
#include "eval.hpp"

#include <cstdio>
#include <new>

namespace rhai {

using detail::CompiledScript;
using detail::Ctx;
using detail::EngineState;
using detail::Flow;

// An AST without a script has no functions. The count must match as well: a name defined with two
// parameters is not found when asked for with one.
bool AST::has_fn(std::string_view name, std::size_t arity) const noexcept {
  return script_ && script_->find_fn(name, arity) != nullptr;
}

bool AST::has_statements() const noexcept {
  return script_ && script_->top && !script_->top->kids.empty();
}

Engine::Engine() : state_(std::make_shared<EngineState>()) {
  // Sandbox defaults: every run is bounded even when the host sets nothing. The bound is
  // counted in operations, not wall time, so a loaded machine gives the same outcome.
  state_->max_operations = 5'000'000;
  // Zero switches this limit off, and likewise the two below it; the checks in eval.cpp skip a
  // limit of 0. Strings are measured in bytes, arrays in elements, maps in entries.
  state_->max_string_size = 256u * 1024 * 1024;
  state_->max_array_size = 16u * 1024 * 1024;
  state_->max_map_size = 16u * 1024 * 1024;
  // Each value is bounded above, but many of them could still hold gigabytes.
  state_->max_memory = 256u * 1024 * 1024;
  state_->print_hook = [](std::string_view s) {
    // Written by length, since a string_view need not end in a zero byte and may hold one in the
    // middle.
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fputc('\n', stdout);
  };
  state_->debug_hook = [](std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fputc('\n', stderr);
  };
}

// The settings are cloned, since a copied pointer would let a setter on one engine change the
// other. The function registry behind them stays shared, which works because register_fn replaces
// it rather than editing it.
Engine::Engine(const Engine& o) : state_(std::make_shared<EngineState>(*o.state_)) {}
Engine& Engine::operator=(const Engine& o) {
  if (this != &o) state_ = std::make_shared<EngineState>(*o.state_);
  return *this;
}
Engine::~Engine() = default;

Engine& Engine::set_max_expr_depths(std::size_t top_level, std::size_t in_functions) {
  state_->max_expr_depth = top_level;
  state_->max_fn_expr_depth = in_functions;
  return *this;
}
// Zero does not mean unlimited here: call_script compares the current level plus one with this
// number, so with 0 the first script call already fails.
Engine& Engine::set_max_call_levels(std::size_t levels) {
  state_->max_call_levels = levels;
  return *this;
}
Engine& Engine::set_max_operations(std::uint64_t ops) {
  state_->max_operations = ops;
  return *this;
}
// Zero or less means no deadline. The clock starts when run builds its Ctx, so compiling does not
// count, while in call_fn the top level and the called function share one allowance.
Engine& Engine::set_max_run_time(std::chrono::milliseconds limit) {
  state_->max_run_time = limit;
  return *this;
}
Engine& Engine::set_max_string_size(std::size_t bytes) {
  state_->max_string_size = bytes;
  return *this;
}
Engine& Engine::set_max_array_size(std::size_t elements) {
  state_->max_array_size = elements;
  return *this;
}
Engine& Engine::set_max_map_size(std::size_t entries) {
  state_->max_map_size = entries;
  return *this;
}
Engine& Engine::set_max_memory(std::size_t bytes) {
  state_->max_memory = bytes;
  return *this;
}
Engine& Engine::on_print(std::function<void(std::string_view)> hook) {
  state_->print_hook = std::move(hook);
  return *this;
}
Engine& Engine::on_debug(std::function<void(std::string_view)> hook) {
  state_->debug_hook = std::move(hook);
  return *this;
}

Engine& Engine::register_fn(std::string name, std::vector<ArgType> params, NativeFn fn,
                            bool mutates_first) {
  // Compiled scripts keep the registry they were compiled with, so change a copy.
  auto reg = std::make_shared<detail::NativeRegistry>(*state_->natives);
  // A name holds a list of overloads, and a call takes the first that fits. One registered with
  // ArgType::Any therefore goes before a later one for Int; registering the same parameter list
  // again replaces the function and keeps its place.
  auto& list = reg->by_name[name];
  for (auto& e : list) {
    if (e.params == params) {
      e.fn = std::move(fn);
      e.mutates = mutates_first;
      state_->natives = std::move(reg);
      return *this;
    }
  }
  list.push_back({std::move(params), std::move(fn), mutates_first});
  // Published last, so an exception while copying or adding leaves the engine with its old
  // registry.
  state_->natives = std::move(reg);
  return *this;
}

std::size_t Engine::max_expr_depth() const noexcept { return state_->max_expr_depth; }
std::size_t Engine::max_function_expr_depth() const noexcept { return state_->max_fn_expr_depth; }
std::size_t Engine::max_call_levels() const noexcept { return state_->max_call_levels; }
std::uint64_t Engine::max_operations() const noexcept { return state_->max_operations; }

std::expected<AST, ParseError> Engine::compile(std::string_view script) const {
  auto r = detail::parse_script(*state_, script);
  if (!r) return std::unexpected(r.error());
  return AST(std::move(*r));
}

namespace {

EvalError parse_failure(const ParseError& p) {
  EvalError e;
  e.kind = ErrorKind::Parsing;
  e.text = p.message;
  e.pos = p.pos;
  return e;
}

EvalError internal_failure(const char* what) {
  EvalError e;
  e.kind = ErrorKind::DataTooLarge;
  e.text = what;
  return e;
}

// Runs the top level; on success the outermost top-level variables are pushed onto the scope.
template <typename Then>
EvalResult run(const EngineState& st, Scope& scope, const CompiledScript& script, Then then) {
  try {
    Ctx ctx(st, script, &scope);
    std::vector<Dynamic> slots(static_cast<std::size_t>(script.top_slots));
    Dynamic out;
    Flow f = ctx.run_top(slots.data(), out);
    if (f == Flow::Error) return std::unexpected(std::move(ctx.err));
    // A failed top level returns before this, so it leaves no new names in the scope; changes it
    // made to variables already there remain.
    for (const detail::TopVar& v : script.top_vars) {
      // A variable a closure captured hands over the value in its cell.
      const Dynamic& slot = slots[static_cast<std::size_t>(v.slot)];
      const Dynamic& value = slot.is_shared() ? slot.shared_value() : slot;
      if (v.constant)
        scope.push_constant(v.name, value);
      else
        scope.push(v.name, value);
    }
    return then(ctx, out);
  } catch (const std::bad_alloc&) {
    // This handler and the next come first because bad_alloc and length_error derive from
    // std::exception and would otherwise end up as its runtime error.
    return std::unexpected(internal_failure("Memory use"));
  } catch (const std::length_error&) {
    return std::unexpected(internal_failure("Memory use"));
  } catch (const std::exception& ex) {
    return std::unexpected(EvalError::runtime(Dynamic(std::string(ex.what()))));
  } catch (...) {
    return std::unexpected(EvalError::runtime(Dynamic(std::string("native function failed"))));
  }
}

}  // namespace

EvalResult Engine::eval(std::string_view script) const {
  Scope scope;
  return eval_with_scope(scope, script);
}

EvalResult Engine::eval_with_scope(Scope& scope, std::string_view script) const {
  auto ast = compile(script);
  if (!ast) return std::unexpected(parse_failure(ast.error()));
  return eval_ast_with_scope(scope, *ast);
}

EvalResult Engine::eval_ast(const AST& ast) const {
  Scope scope;
  return eval_ast_with_scope(scope, ast);
}

EvalResult Engine::eval_ast_with_scope(Scope& scope, const AST& ast) const {
  if (!ast.get()) return Dynamic();
  return run(*state_, scope, *ast.get(),
             [](Ctx&, Dynamic& out) -> EvalResult { return std::move(out); });
}

// Runs the whole top level first and then the function, in the same Ctx and against the same
// limits. The function is called with the scope visible, so unlike a call from script code it can
// see the variables the top level has just pushed. A missing function is reported after the top
// level has had its effects.
EvalResult Engine::call_fn(Scope& scope, const AST& ast, std::string_view name,
                           std::vector<Dynamic> args) const {
  std::size_t rewind_to = scope.size();
  EvalResult r;
  if (!ast.get()) {
    r = std::unexpected(EvalError::function_not_found(std::string(name)));
  } else {
    r = run(*state_, scope, *ast.get(), [&](Ctx& ctx, Dynamic&) -> EvalResult {
      const detail::FnDef* fn = ctx.script.find_fn(name, args.size());
      if (!fn) return std::unexpected(EvalError::function_not_found(std::string(name)));
      Dynamic out;
      if (!ctx.call_script(*fn, args.data(), args.size(), nullptr, out, Position{}, true))
        return std::unexpected(std::move(ctx.err));
      return out;
    });
  }
  // Removes what the top level pushed, on failure as well. Variables the caller had before stay,
  // with whatever values the run gave them.
  scope.rewind(rewind_to);
  return r;
}

}  // namespace rhai
