// One compiled script evaluated from many threads at once gives what one thread gives.
#include "mini_json.hpp"

#include <rhai/rhai.hpp>

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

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

    constexpr int kThreads = 16;
    constexpr int kRounds = 40;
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

    std::vector<std::vector<std::string>> expected(kThreads, std::vector<std::string>(kRounds));
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kRounds; ++i) expected[t][i] = run(t, i);

    std::vector<std::vector<std::string>> got(kThreads, std::vector<std::string>(kRounds));
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < kRounds; ++i) got[t][i] = run(t, i);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(got, expected);
    EXPECT_EQ(expected[3][5],
              R"("{\"usage\":{\"input\":305,\"output\":5,\"cache\":4,\"total\":310}}")"
              R"("[3005, 2, 3, 3005]")");
}

}  // namespace
