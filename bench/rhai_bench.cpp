// Interpreter benchmarks: compiling a 200-line script, and one fee-style call on a typical
// 1 KB chat-completion answer (JSON read by a host function, usage read, result text built).
#include "../rhai/tests/mini_json.hpp"

#include <rhai/rhai.hpp>

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Pads the fee script with generated helpers up to at least 200 newlines. Whole helpers are added,
// so the total can pass 200 by up to five: a script with 21 newlines gets 30 helpers and ends at
// 201.
std::string two_hundred_lines() {
  std::string s = rhai_test::kFeeScript;
  int n = 0;
  for (char c : s) n += c == '\n';
  for (int i = 0; n < 200; ++i) {
    // The index keeps function names distinct, since all helpers take the same two parameters.
    s += "fn helper_" + std::to_string(i) +
         "(a, b) {\n"
         "    let m = #{x: a, y: [b, 2, 3], z: `v${a}`};\n"
         "    if m.x > b { m.y.push(a * 2); } else { m.y += b; }\n"
         "    for v in m.y { a += v; }\n"
         "    a\n"
         "}\n";
    // Must equal the number of newlines in the helper text above, or the total drifts from 200.
    n += 6;
  }
  return s;
}

void BM_Compile200Lines(benchmark::State& state) {
  rhai::Engine engine;
  engine.set_max_expr_depths(128, 32);
  rhai_test::register_parse_json(engine);
  // Built before the loop so that only compilation is timed.
  std::string text = two_hundred_lines();
  for (auto _ : state) {
    auto ast = engine.compile(text);
    if (!ast) state.SkipWithError(ast.error().to_string().c_str());
    benchmark::DoNotOptimize(ast);
  }
}
BENCHMARK(BM_Compile200Lines);

void BM_FeeCallOnChatAnswer(benchmark::State& state) {
  rhai::Engine engine;
  engine.set_max_expr_depths(128, 32);
  rhai_test::register_parse_json(engine);
  // Compiled once, outside the timing; each iteration reuses this tree.
  auto ast = engine.compile(rhai_test::kFeeScript);
  if (!ast) {
    state.SkipWithError(ast.error().to_string().c_str());
    return;
  }
  const std::string body = rhai_test::chat_answer();
  for (auto _ : state) {
    // A fresh scope per iteration keeps pushed variables from piling up; building it is part of
    // the measured time.
    rhai::Scope scope;
    scope.push("provider_json", rhai::Dynamic("{}"))
        .push("model_json", rhai::Dynamic("null"))
        .push("body", rhai::Dynamic(body))
        .push("format", rhai::Dynamic("json"))
        .push("path", rhai::Dynamic("/v1"));
    // The five arguments repeat the scope's values in the same order.
    auto r = engine.call_fn(scope, *ast, "main",
                            {rhai::Dynamic("{}"), rhai::Dynamic("null"), rhai::Dynamic(body),
                             rhai::Dynamic("json"), rhai::Dynamic("/v1")});
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_FeeCallOnChatAnswer);

// The same call without the JSON reading, to separate the interpreter's share.
void BM_ParseJsonOnly(benchmark::State& state) {
  // Only the parse is timed here, with no engine or script involved.
  const std::string body = rhai_test::chat_answer();
  for (auto _ : state) {
    auto v = rhai_test::MiniJson::parse(body);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ParseJsonOnly);

}  // namespace

BENCHMARK_MAIN();
