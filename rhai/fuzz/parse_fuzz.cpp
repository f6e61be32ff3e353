// libFuzzer target: compiles arbitrary text and, when it compiles, runs it under tight limits.
// Any crash, sanitizer report or hang is a fault; errors returned by the engine are fine.
#include <rhai/rhai.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

// g++ traces floating-point comparisons too; libFuzzer has no hooks for them.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const rhai::Engine engine = [] {
    rhai::Engine e;
    e.set_max_expr_depths(128, 32);
    e.set_max_operations(20'000);
    e.set_max_run_time(std::chrono::milliseconds(200));
    e.set_max_string_size(1 << 16);
    e.set_max_array_size(1 << 12);
    e.set_max_map_size(1 << 12);
    e.on_print([](std::string_view) {});
    e.on_debug([](std::string_view) {});
    return e;
  }();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ast = engine.compile(text);
  if (!ast) {
    (void)ast.error().to_string();
    return 0;
  }
  rhai::Scope scope;
  scope.push("x", rhai::Dynamic(std::string("{\"a\":1}")));
  auto r = engine.eval_ast_with_scope(scope, *ast);
  if (r)
    (void)r->to_debug();
  else
    (void)r.error().to_string();
  return 0;
}
