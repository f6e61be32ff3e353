// One compiled script evaluated from many threads at once gives what one thread gives.
#include "mini_json.hpp"

#include <rhai/rhai.hpp>

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 16;
constexpr int kRounds = 40;
using Results = std::vector<std::vector<std::string>>;

// Runs run(thread, round) for every pair on one thread, then on 16 threads at once, and expects
// the same texts; gives the one-thread results.
template <typename Run>
Results same_on_sixteen_threads(Run run) {
  Results expected(kThreads, std::vector<std::string>(kRounds));
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kRounds; ++i) expected[t][i] = run(t, i);

  // All slots exist before the threads start and each thread writes only to its own row, so no
  // lock is needed.
  Results got(kThreads, std::vector<std::string>(kRounds));
  // Holds every thread until all have arrived, so that the runs overlap instead of finishing one
  // by one.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while threads run; the rest can be
    // captured by reference since the threads are joined before the function returns.
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) got[t][i] = run(t, i);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(got, expected);
  return expected;
}

TEST(Concurrency, SixteenThreadsOnOneScriptMatchOneThread) {
  rhai::Engine engine;
  engine.on_print([](std::string_view) {});
  engine.set_max_expr_depths(128, 32);
  rhai_test::register_parse_json(engine);
  auto ast = engine.compile(std::string(rhai_test::kFeeScript) + R"(
        const SHARED = [1, 2, 3];
        fn extra(n) {
            // Writes to copies of shared constants must not reach other threads.
            let a = SHARED;
            a.push(n);
            let m = #{list: a};
            m.list[0] = n;
            `${m.list}`
        }
    )");
  ASSERT_TRUE(ast) << ast.error().to_string();

  // The scope is local to each call, which leaves the engine and the compiled script as the
  // objects the threads share.
  auto run = [&](int t, int i) {
    rhai::Scope scope;
    scope.push("provider_json", rhai::Dynamic("{}"));
    std::string body = rhai_test::chat_answer(t * 100 + i, i);
    auto usage = engine.call_fn(scope, *ast, "main",
                                {rhai::Dynamic("{}"), rhai::Dynamic("null"), rhai::Dynamic(body),
                                 rhai::Dynamic("json"), rhai::Dynamic("/v1")});
    auto extra = engine.call_fn(scope, *ast, "extra", {rhai::Dynamic(t * 1000 + i)});
    std::string out = usage ? usage->to_debug() : usage.error().to_string();
    out += extra ? extra->to_debug() : extra.error().to_string();
    return out;
  };
  Results expected = same_on_sixteen_threads(run);
  // For thread 3, round 5 the answer is built from 305 and 5, which total 310. The call to extra
  // gets 3005, pushes it onto the copy of [1, 2, 3] and then overwrites the first element with it.
  // Both results are strings, hence the quotes of the debug form.
  EXPECT_EQ(expected[3][5],
            R"("{\"usage\":{\"input\":305,\"output\":5,\"cache\":4,\"total\":310}}")"
            R"("[3005, 2, 3, 3005]")");
}

// Closures capture per run: cells made by one thread's run are never seen by another's.
TEST(Concurrency, SixteenThreadsOnOneClosureScriptMatchOneThread) {
  rhai::Engine engine;
  auto ast = engine.compile(R"(
        let base = 100;
        let bump = |x| x + base;
        fn counter(start) { let n = start; || { n += 1; n } }
        fn totals(items, rate) {
            let sum = 0;
            let add = |x| sum += x * rate;
            items.for_each(|| add.call(this));
            let next = counter(sum);
            next.call();
            let later = [];
            for i in 0..3 { later.push(|| i * rate); }
            [sum, items.map(|x| x * rate), next.call(), items.filter(|| this > rate),
             later.map(|f| f.call()), add.curry(1).call()]
        }
        fn bumped(x) { let b = bump; b.call(x) }
    )");
  ASSERT_TRUE(ast) << ast.error().to_string();

  auto run = [&](int t, int i) {
    rhai::Scope scope;
    rhai::Array items;
    for (int k = 0; k < 5; ++k) items.push_back(rhai::Dynamic(t + i + k));
    // The rate runs from 1 to 7 and is never zero.
    auto r = engine.call_fn(scope, *ast, "totals",
                            {rhai::Dynamic(std::move(items)), rhai::Dynamic(i % 7 + 1)});
    std::string out = r ? r->to_debug() : r.error().to_string();
    return out;
  };
  Results expected = same_on_sixteen_threads(run);
  // Thread 2, round 3, rate 4: items [5, 6, 7, 8, 9].
  EXPECT_EQ(expected[2][3], "[140, [20, 24, 28, 32, 36], 142, [5, 6, 7, 8, 9], [8, 8, 8], ()]");
  rhai::Scope scope;
  // The function reaches the closure defined at the top level of the script, which adds its
  // captured 100 to 1.
  auto bumped = engine.call_fn(scope, *ast, "bumped", {rhai::Dynamic(1)});
  ASSERT_TRUE(bumped) << bumped.error().to_string();
  EXPECT_EQ(bumped->as_int(), 101);
}

}  // namespace
