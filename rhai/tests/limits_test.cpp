// Sandbox limits: every run that hits one fails with an error that `try` cannot catch.
#include <rhai/rhai.hpp>

#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace {

using rhai::ErrorKind;
using rhai::INT;

// Pushes scripts past the engine's limits and checks that they end with the right error instead of
// hanging, overflowing the stack or filling memory. Nesting depth is refused at compile time;
// operations, run time, call depth, value sizes and total memory are enforced while running. A
// typical test sets a limit, feeds in text built to exceed it and compares the error's kind or
// message. Where a limit has a boundary, a similar script that stays inside it must still succeed.
struct LimitCase {
  const char* name;
  const char* script;
  ErrorKind kind;
};

rhai::Engine limited_engine() {
  rhai::Engine e;
  e.on_print([](std::string_view) {});
  // This has to be high enough for the growth scripts to reach their size limits first: it leaves
  // about 20 operations for each of 10,000 pushes.
  e.set_max_operations(200'000);
  // Zero turns the time limit off, so a slow machine cannot turn an expected TooManyOperations
  // into Terminated.
  e.set_max_run_time(std::chrono::milliseconds(0));
  e.set_max_string_size(1 << 20);
  e.set_max_array_size(10'000);
  e.set_max_map_size(10'000);
  return e;
}

TEST(Limits, EndWithAnUncatchableError) {
  // The doubling rows finish quickly: "x" reaches the string limit of 2^20 after 20 rounds and
  // passes it on the next, and the array goes from 8,192 to 16,384 elements on its 14th. The pad
  // row asks for ten million characters in one call, so the size must be checked inside the
  // library function too.
  const LimitCase cases[] = {
      {"endless_loop", "loop {}", ErrorKind::TooManyOperations},
      {"endless_loop_in_try", "try { loop {} } catch { 1 }", ErrorKind::TooManyOperations},
      {"endless_while_in_function", "fn f() { while true {} } try { f() } catch { 1 }",
       ErrorKind::TooManyOperations},
      {"endless_recursion", "fn r(n) { r(n + 1) } r(0)", ErrorKind::StackOverflow},
      {"recursion_in_try", "fn r(n) { try { r(n + 1) } catch { 0 } } r(0)",
       ErrorKind::StackOverflow},
      {"string_growth", "let s = \"x\"; loop { s += s; }", ErrorKind::DataTooLarge},
      {"string_growth_by_plus", "let s = \"x\"; loop { s = s + s; }", ErrorKind::DataTooLarge},
      {"interpolation_growth", "let s = \"x\"; loop { s = `${s}${s}`; }", ErrorKind::DataTooLarge},
      {"array_growth", "let a = []; loop { a.push(1); }", ErrorKind::DataTooLarge},
      {"array_doubling", "let a = [1]; loop { a += a; }", ErrorKind::DataTooLarge},
      {"map_growth", "let m = #{}; let i = 0; loop { m[`${i}`] = i; i += 1; }",
       ErrorKind::DataTooLarge},
      {"pad_growth", "let s = \"\"; s.pad(10000000, 'x'); s", ErrorKind::DataTooLarge},
      {"growth_caught_in_try", "let a = []; try { loop { a.push(1); } } catch { 0 }",
       ErrorKind::DataTooLarge},
  };
  // One engine serves all rows, so a run that hit a limit must not use up the allowance of the
  // next.
  rhai::Engine e = limited_engine();
  for (const auto& c : cases) {
    auto r = e.eval(c.script);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().to_string();
    EXPECT_FALSE(r.error().is_catchable()) << c.name;
  }
}

TEST(Limits, CallDepthCountsScriptCalls) {
  rhai::Engine e;
  e.set_max_call_levels(64);
  const char* script = "fn r(n) { if n == 0 { 0 } else { 1 + r(n - 1) } } r(DEPTH)";
  auto with_depth = [&](int d) {
    std::string s = script;
    // The 5 is the length of the word DEPTH, which is replaced by the number.
    s.replace(s.find("DEPTH"), 5, std::to_string(d));
    return e.eval(s);
  };
  auto ok = with_depth(63);  // 64 nested calls
  ASSERT_TRUE(ok) << ok.error().to_string();
  // Each level but the last adds 1, so the result confirms that the recursion went all the way
  // down.
  EXPECT_EQ(ok->as_int(), 63);
  // r(64) needs calls for 64 down to 0, which is 65 and one more than allowed.
  auto too_deep = with_depth(64);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().kind, ErrorKind::StackOverflow);
  EXPECT_EQ(too_deep.error().message(), "Stack overflow");
}

TEST(Limits, WallTimeEndsALongRun) {
  rhai::Engine e;
  // Zero lifts the operation limit, leaving the clock as what ends this loop.
  e.set_max_operations(0);
  e.set_max_run_time(std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  auto r = e.eval("let i = 0; loop { i += 1; }");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Terminated);
  EXPECT_EQ(r.error().message(), "Script terminated");
  // The bound is far above the 100 ms limit so that a loaded machine still passes; it only tells a
  // stopped run from a stuck one.
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST(Limits, DefaultEngineBoundsEveryRun) {
  rhai::Engine e;
  auto r = e.eval("loop {}");
  ASSERT_FALSE(r);
  // Which default limit is reached first depends on the speed of the machine, so both kinds are
  // accepted.
  EXPECT_TRUE(r.error().kind == ErrorKind::TooManyOperations ||
              r.error().kind == ErrorKind::Terminated);
}

// Repeats `open` and `close` around `inner`: "(", "1", ")" with depth 2 gives ((1)). Either side
// may be empty, which yields prefix or suffix chains.
std::string nested(const char* open, const char* inner, const char* close, int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(Limits, ExpressionDepthIsSeparateForTopLevelAndFunctions) {
  rhai::Engine e;
  e.set_max_expr_depths(128, 32);
  // The deepest parenthesised expression accepted at the top level.
  int top = 0;
  while (e.compile(nested("(", "1", ")", top + 1))) ++top;
  // The same search inside a function body. Both loops end only because the compiler starts
  // refusing at some depth.
  int in_fn = 0;
  while (e.compile("fn f() { " + nested("(", "1", ")", in_fn + 1) + " }")) ++in_fn;
  // The exact counts depend on how much depth one parenthesis uses, so the checks are on rough
  // size and order: functions have the smaller limit.
  EXPECT_GT(top, 10);
  EXPECT_GT(in_fn, 3);
  EXPECT_LT(in_fn, top);
  auto err = e.compile(nested("(", "1", ")", top + 1));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message, "Expression exceeds maximum complexity");

  // A wider setting accepts the text just refused, which shows that the setting decides and not a
  // fixed bound in the parser.
  rhai::Engine wide;
  wide.set_max_expr_depths(256, 64);
  EXPECT_TRUE(wide.compile(nested("(", "1", ")", top + 1)));
}

TEST(Limits, DeepLiteralsAndUnlimitedDepthStillFailCleanly) {
  rhai::Engine e;
  e.set_max_expr_depths(128, 32);
  std::string deep_map = nested("#{a:", "1", "}", 10'000);
  auto r = e.compile(deep_map);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Expression exceeds maximum complexity");

  rhai::Engine unlimited;
  // Zero removes the configured limit, yet 10,000 levels must still come back as an error and not
  // exhaust the native stack. The lines below take different routes into the parser: arrays,
  // blocks, prefix and infix operators, interpolation and closures.
  unlimited.set_max_expr_depths(0, 0);
  EXPECT_FALSE(unlimited.compile(nested("[", "1", "]", 10'000)));
  EXPECT_FALSE(unlimited.compile(nested("{", "1", "}", 10'000)));
  EXPECT_FALSE(unlimited.compile(nested("-", "1", "", 10'000)));
  EXPECT_FALSE(unlimited.compile(nested("", "1", " ** 2", 10'000)));
  EXPECT_FALSE(unlimited.compile(nested("`${", "1", "}`", 10'000)));
  // Anonymous functions start their own depth count, but not their own native stack.
  EXPECT_FALSE(e.compile(nested("||", "1", "", 10'000)));
  EXPECT_FALSE(unlimited.compile(nested("|x| ", "x", "", 10'000)));
}

TEST(Limits, DeeplyNestedValuesAreFreedAndRefusedWhenPrinted) {
  rhai::Engine e;
  e.set_max_operations(0);
  // Built in a loop, so no expression is deep; the value is 100,000 levels deep.
  auto r = e.eval("let a = []; for i in 0..100000 { a = [a]; } a.len()");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->as_int(), 1);

  auto printed = e.eval("let a = []; for i in 0..100000 { a = [a]; } `${a}`");
  ASSERT_FALSE(printed);
  EXPECT_EQ(printed.error().kind, ErrorKind::DataTooLarge);

  // Two separate chains are built so that the comparison has to descend through both.
  auto compared = e.eval("let a = []; let b = []; for i in 0..100000 { a = [a]; b = [b]; } a == b");
  ASSERT_FALSE(compared);
  EXPECT_EQ(compared.error().kind, ErrorKind::DataTooLarge);

  auto kept = e.eval("let m = #{}; for i in 0..100000 { m = #{inner: m}; } m");
  ASSERT_TRUE(kept);
  // On the host side to_debug returns text and not an error, so the start of it is enough; the
  // expected piece is exactly 12 characters long.
  EXPECT_EQ(kept->to_debug().substr(0, 12), "#{\"inner\": #");
  // `kept` is destroyed here without recursion.
}

TEST(Limits, SharedValuesThatStandForHugeOnesAreRefused) {
  // Forty doublings share storage, but stand for 2^40 elements when printed or compared.
  rhai::Engine e;
  e.set_max_string_size(1 << 20);
  // Enough for the 40 building rounds, but far too little to visit 2^40 elements.
  e.set_max_operations(100'000);
  const char* build = "let b = [1]; for i in 0..40 { b = [b, b]; } ";
  struct Probe {
    std::string tail;
    ErrorKind kind;
  };
  // Producing text runs into the string size, while comparing produces nothing and is stopped by
  // the operation count. Comparisons therefore have to count their steps as they walk.
  const Probe probes[] = {
      {"`${b}`", ErrorKind::DataTooLarge},
      {"to_debug(b)", ErrorKind::DataTooLarge},
      {"#{b: b}.to_json()", ErrorKind::DataTooLarge},
      {"let m = #{}; for i in 0..40 { m = #{a: m, b: m}; } m.to_json()", ErrorKind::DataTooLarge},
      {"b == b", ErrorKind::TooManyOperations},
      {"[b].contains(b)", ErrorKind::TooManyOperations},
  };
  for (const auto& p : probes) {
    auto r = e.eval(std::string(build) + p.tail);
    ASSERT_FALSE(r) << p.tail;
    EXPECT_EQ(r.error().kind, p.kind) << p.tail << ": " << r.error().to_string();
  }
  // Returned to the host, the value's text form is cut short instead of filling memory.
  auto v = e.eval(std::string(build) + "b");
  ASSERT_TRUE(v);
  std::string text = v->to_debug();
  EXPECT_LT(text.size(), 32u * 1024 * 1024);
  // The trailing dots are how the host can tell that the text was cut.
  EXPECT_TRUE(text.ends_with("..."));
}

constexpr std::size_t kMiB = 1024 * 1024;

// Builds `s`, a string of 256 KiB, well within the string limit.
const std::string kQuarterMiB = "let s = \"x\"; for i in 0..18 { s += s; } ";

// The string prefix is one character doubled 18 times, 2^18 = 262,144. Adding a different number
// to each copy makes the elements distinct, so they need their own storage, and all are alive
// before the array is complete. The comma after the last element is accepted by the script syntax.
std::string many_in_one_expression(int n) {
  std::string s = kQuarterMiB + "[";
  for (int i = 0; i < n; ++i) s += "s + " + std::to_string(i) + ", ";
  return s + "].len()";
}

TEST(Limits, MemoryBudgetBoundsWhatAllValuesHoldTogether) {
  rhai::Engine e;
  // Room for about 64 strings of 256 KiB: holding 100 must fail, and holding 40, about 10 MiB,
  // must pass.
  e.set_max_memory(16 * kMiB);
  struct Over {
    const char* name;
    std::string script;
  };
  // Each row holds its memory in a different place: array elements, function locals, map keys, a
  // half-built expression, many tiny strings, or captured variables. A place that went uncounted
  // would let its row succeed.
  const Over over[] = {
      {"distinct_strings_kept",
       kQuarterMiB + "let a = []; for i in 0..100 { a.push(s + i); } a.len()"},
      {"caught_by_try",
       kQuarterMiB + "let a = []; try { for i in 0..100 { a.push(s + i); } } catch { 0 } a.len()"},
      {"in_a_function",
       kQuarterMiB + "fn keep(s) { let a = []; for i in 0..100 { a += s + i; } a } keep(s).len()"},
      {"grown_in_place",
       kQuarterMiB +
           "let p = s.sub_string(0, 4096); let a = []; for i in 0..100 { let t = \"y\"; t.pad(262144, p); a.push(t); } a.len()"},
      {"map_keys", kQuarterMiB + "let m = #{}; for i in 0..100 { m[s + i] = i; } m.len()"},
      {"in_one_expression", many_in_one_expression(100)},
      {"split_into_many",
       kQuarterMiB + "let a = []; for i in 0..4 { a.push((s + i).split(\"\")); } 0"},
      {"captured_by_closures_kept",
       kQuarterMiB + "let fs = []; for i in 0..100 { let t = s + i; fs.push(|| t); } fs.len()"},
      // A closure held by the variable it captures is a cycle, freed only as the run ends.
      {"closure_cycles_dropped",
       kQuarterMiB +
           "let n = 0; for i in 0..300 { let t = s + i; let f = (); f = || [f, t]; n += 1; } n"},
  };
  for (const auto& c : over) {
    // The engine is reused, so the memory of a failed run must be returned to the budget before
    // the next row.
    auto r = e.eval(c.script);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, ErrorKind::DataTooLarge) << c.name << ": " << r.error().to_string();
    // DataTooLarge also covers the size of a single value; the message is what shows that the
    // total budget was hit.
    EXPECT_EQ(r.error().message(), "Memory use too large") << c.name;
    EXPECT_FALSE(r.error().is_catchable()) << c.name;
  }

  struct Under {
    const char* name;
    std::string script;
    INT result;
  };
  // What counts is what the values hold at once, not what the run made in all.
  const Under under[] = {
      {"fewer_strings_kept", kQuarterMiB + "let a = []; for i in 0..40 { a.push(s + i); } a.len()",
       40},
      {"strings_made_and_dropped",
       kQuarterMiB + "let n = 0; for i in 0..300 { let t = s + i; n += 1; } n", 300},
      {"one_string_grown_and_cleared",
       kQuarterMiB + "let t = \"\"; for i in 0..300 { t += s; t.clear(); } t.len()", 0},
      {"map_keys_added_and_removed",
       kQuarterMiB +
           "let m = #{}; for i in 0..300 { let k = s + i; m[k] = i; m.remove(k); } m.len()",
       0},
      {"fewer_in_one_expression", many_in_one_expression(40), 40},
      {"closures_made_and_dropped",
       kQuarterMiB +
           "let n = 0; for i in 0..300 { let t = s + i; let f = || t; n += f.call().len() / 262145; } n",
       300},
  };
  for (const auto& c : under) {
    auto r = e.eval(c.script);
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(r->as_int(), c.result) << c.name;
  }
}

// Resident memory of this process, from /proc.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  // The first field is the total size and is read just to get to the second, the resident part.
  // Both are counted in pages, hence the multiplication. If the file cannot be opened they stay
  // zero.
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

TEST(Limits, ProcessMemoryStaysBoundedWhenAScriptAllocatesPastTheBudget) {
  rhai::Engine e;
  e.set_max_memory(64 * kMiB);
  // 128 strings of 8 MiB: a gigabyte if nothing stopped it.
  const char* script =
      "let s = \"x\"; for i in 0..23 { s += s; } let a = []; for i in 0..128 { a.push(s + i); } a.len()";
  const std::size_t before = resident_bytes();
  std::atomic<bool> done{false};
  std::size_t peak = before;
  // The sampler watches from a second thread because the peak occurs while eval is running. `peak`
  // needs no lock: this thread writes it until the join, and the test reads it afterwards.
  std::thread sampler([&] {
    while (!done.load()) {
      peak = std::max(peak, resident_bytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto r = e.eval(script);
  done = true;
  // The join comes before the assertions because a failing ASSERT returns from the test, and
  // destroying a thread that is still joinable terminates the process.
  sampler.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::DataTooLarge) << r.error().to_string();
  // The budget, one value past it, and room for the allocator's own keeping.
  EXPECT_LT(peak - std::min(peak, before), 384 * kMiB);
}

TEST(Limits, DefaultEngineHasAMemoryBudget) {
  rhai::Engine e;
  e.set_max_operations(0);
  // 1200 distinct strings of 256 KiB: each value is small, together they pass 256 MiB.
  auto r = e.eval(kQuarterMiB + "let a = []; for i in 0..1200 { a.push(s + i); } a.len()");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Memory use too large");
}

TEST(Limits, LargeValuesPassedInStayWithinTheLimits) {
  rhai::Engine e;  // default limits
  std::string body(10 * 1024 * 1024, 'x');
  // This adds 14 characters. trim removes the final newline, leaving 13, and the one at the front
  // splits the text into two lines.
  body += "\ndata: [DONE]\n";
  auto ast = e.compile(R"(
        fn main(body) {
            let s = body;
            s.trim();
            let lines = s.split("\n");
            let last = lines[-1];
            `${lines.len()}:${s.len()}:${last}`
        }
    )");
  ASSERT_TRUE(ast);
  rhai::Scope scope;
  auto r = e.call_fn(scope, *ast, "main", {rhai::Dynamic(body)});
  ASSERT_TRUE(r) << r.error().to_string();
  // The script reports line count, trimmed length and last line, so the expected length is 10 MiB
  // plus 13.
  EXPECT_EQ(r->as_string(), "2:" + std::to_string(10 * 1024 * 1024 + 13) + ":data: [DONE]");
}

}  // namespace
