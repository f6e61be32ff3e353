/*
 * Runs small fee scripts through run_fee_script and judges them by the FeeOutput, the debug
 * records and the printed text. The prints matter because a script's top level runs again when
 * main cannot take six arguments and is tried with five, so counting them tells how many attempts
 * were made. The run helper compiles a script and captures log and stdout around one call. Tests
 * that watch the body's own buffer or use the base script call run_fee_script directly, and the
 * last one also folds a stream of events into one total.
 */
#include <gtest/gtest.h>

#include <string>

#include "fee_test_support.hpp"
#include "movra_hub_core/entity/platform/fee_converter.hpp"
#include "movra_hub_core/server/routes/gate/output.hpp"

namespace {

namespace fc = movra_hub_core::entity::platform::fee_converter;
using movra_hub_core::entity::platform::FeeExecutor;
using movra_hub_core::server::routes::gate::FeeFormat;
using movra_hub_core::server::routes::gate::FeeOutput;
using movra_hub_core::server::routes::gate::run_fee_script;

// LogCapture's pattern is level, %! and message, so this text is expected between "debug" and the
// message of a record.
constexpr std::string_view kTarget = "movra_hub_core::server::routes::gate::output";

// A script that does not compile fails the test but does not stop it: the caller gets an executor
// over an empty AST, so no empty result is dereferenced.
FeeExecutor compile(const std::string& script) {
  auto ast = fc::engine().compile(script);
  EXPECT_TRUE(ast.has_value()) << script;
  return FeeExecutor{ast ? *ast : rhai::AST{}};
}

struct ScriptRun {
  FeeOutput out;
  std::string log;      // debug records
  std::string stdout_;  // what the script printed
};

ScriptRun run(const std::string& script, std::string_view body = "{}",
              FeeFormat format = FeeFormat::json,
              std::optional<std::string_view> pre_usage = std::nullopt) {
  // Compiling comes before both captures, so they hold what the call alone produced.
  FeeExecutor ex = compile(script);
  fee_test::LogCapture log;
  // GoogleTest allows one stdout capture at a time, so this must be paired with GetCapturedStdout
  // before another run begins.
  testing::internal::CaptureStdout();
  FeeOutput out =
      run_fee_script(ex, R"({"id":1})", R"({"id":2})", body, format, "/v1/p", pre_usage);
  std::string printed = testing::internal::GetCapturedStdout();
  return {std::move(out), log.text(), std::move(printed)};
}

// The search moves on by one character after a hit, so overlapping matches count: "aa" is found
// twice in "aaa".
std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(FeeInvocation, CallsMainWithSixThenFiveArguments) {
  // Six parameters: one call, the pre-usage text as the last argument.
  const std::string six =
      "print(`top ${format} ${pre_usage} ${pre_usage_json} ${path} ${model_json} "
      "${provider_json}`);\n"
      "fn main(p, m, b, f, t, u) { `{\"extra_token\":${u},\"task\":{\"path\":\"${f}${t}\"}}` }";
  // With no pre-usage given, u arrives as the text {}, which the script places into its JSON as
  // extra_token.
  ScriptRun plain = run(six);
  EXPECT_EQ(count(plain.stdout_, "top "), 1u) << plain.stdout_;
  // The top level sees the values as named variables, with pre_usage and pre_usage_json holding
  // the same text; the model (id 2) is printed before the provider (id 1).
  EXPECT_NE(plain.stdout_.find(R"(top json {} {} /v1/p {"id":2} {"id":1})"), std::string::npos)
      << plain.stdout_;
  EXPECT_EQ(plain.out.extra_token->dump(), "{}");
  EXPECT_EQ(plain.out.task->path, "json/v1/p");
  EXPECT_EQ(plain.log, "");

  ScriptRun stream = run(six, "data: x", FeeFormat::sse, R"({"cache":0,"input":3})");
  EXPECT_EQ(stream.out.extra_token->dump(), R"({"cache":0,"input":3})");
  EXPECT_EQ(stream.out.task->path, "sse/v1/p");

  // Five parameters: the first call misses main, the second runs the top level again.
  ScriptRun five = run(
      "print(\"top\");\nfn main(p, m, b, f, t) { `{\"usage\":{\"input\":${b.len()}}}` }", "12345");
  EXPECT_EQ(count(five.stdout_, "top"), 2u) << five.stdout_;
  EXPECT_EQ(five.out.usage->prompt_tokens, 5u);
  // The missed six-argument call is an expected step and leaves no record.
  EXPECT_EQ(five.log, "");

  for (FeeFormat f : {FeeFormat::sse, FeeFormat::json, FeeFormat::raw, FeeFormat::socket}) {
    ScriptRun r = run("fn main(p, m, b, f, t) { `{\"task\":{\"path\":\"${f}\"}}` }", "x", f);
    EXPECT_EQ(r.out.task->path, movra_hub_core::server::routes::gate::output::to_string(f));
  }
}

// Each row must give an output equal to an empty FeeOutput. A fault at the top level or inside a
// six-parameter main ends the matter after one run. When main itself cannot take six arguments,
// the five-argument attempt follows, so a top-level print appears twice and the record says
// (5-arg). The main_helper row shows that a missing function called from main is not mistaken for
// a missing main. The last two rows are valid results with nothing to charge, and log nothing.
TEST(FeeInvocation, FailuresChargeNothing) {
  struct Case {
    const char* name;
    const char* script;
    // A prefix: whatever follows it in the log is not compared.
    const char* record;    // the one debug record expected, "" for none
    std::size_t top_runs;  // how often the top level ran
  } cases[] = {
      {"no main", "print(\"top\"); fn other(a) { 1 }", "Fee script failed (5-arg): ", 2},
      // Nothing at the top level: one failing call, one record.
      {"no main and no top level", "fn other(a) { print(\"top\"); 1 }",
       "Fee script failed (5-arg): ", 0},
      {"four-parameter main", "print(\"top\"); fn main(a, b, c, d) { \"{}\" }",
       "Fee script failed (5-arg): ", 2},
      {"run-time error in a six-parameter main",
       "print(\"top\"); fn main(p, m, b, f, t, u) { throw \"boom\"; }", "Fee script failed: ", 1},
      {"missing function inside a six-parameter main",
       "print(\"top\"); fn main(p, m, b, f, t, u) { main_helper(1) }", "Fee script failed: ", 1},
      {"missing function inside a five-parameter main",
       "print(\"top\"); fn main(p, m, b, f, t) { helper(1) }", "Fee script failed (5-arg): ", 2},
      {"failing top level", "print(\"top\"); let x = 1 / 0; fn main(p, m, b, f, t, u) { () }",
       "Fee script failed: ", 1},
      {"limit hit", "print(\"top\"); fn f(n) { f(n + 1) } fn main(p, m, b, f, t, u) { f(0) }",
       "Fee script failed: ", 1},
      {"returns a number", "print(\"top\"); fn main(p, m, b, f, t, u) { 42 }",
       "[FeeScript] returned non-string: 42", 1},
      {"returns a map", "print(\"top\"); fn main(p, m, b, f, t, u) { #{usage: 1} }",
       "[FeeScript] returned non-string: #{", 1},
      {"returns the text null", "print(\"top\"); fn main(p, m, b, f, t, u) { \"null\" }",
       "[FeeScript] JSON parse error: ", 1},
      {"returns a usage that is a number",
       "print(\"top\"); fn main(p, m, b, f, t, u) { `{\"usage\":5}` }",
       "[FeeScript] JSON parse error: ", 1},
      {"returns {}", "print(\"top\"); fn main(p, m, b, f, t, u) { \"{}\" }", "", 1},
      {"returns unit", "print(\"top\"); fn main(p, m, b, f, t, u) { () }", "", 1},
  };
  for (const auto& c : cases) {
    ScriptRun r = run(c.script);
    EXPECT_EQ(r.out, FeeOutput{}) << c.name;
    EXPECT_FALSE(r.out.has_usage()) << c.name;
    EXPECT_EQ(count(r.stdout_, "top"), c.top_runs) << c.name << ": " << r.stdout_;
    if (*c.record == '\0') {
      EXPECT_EQ(r.log, "") << c.name;
      continue;
    }
    // One record in total, even after two attempts, so the first miss must stay silent.
    EXPECT_EQ(count(r.log, kTarget), 1u) << c.name << ": " << r.log;
    EXPECT_NE(r.log.find("debug " + std::string(kTarget) + " " + c.record), std::string::npos)
        << c.name << ": " << r.log;
  }
  ScriptRun bad_json = run("fn main(p, m, b, f, t, u) { \"null\" }");
  EXPECT_NE(bad_json.log.find(" json=null"), std::string::npos) << bad_json.log;
}

TEST(FeeInvocation, BodyThatIsNotUtf8ArrivesEmpty) {
  const std::string script = "fn main(p, m, b, f, t) { `{\"usage\":{\"input\":${b.len()}}}` }";
  // Length counts characters: c3 a9 is one, so four bytes give 3. A bad byte empties the whole
  // body, so the next line gives 0 and not 2.
  EXPECT_EQ(run(script, "ok\xc3\xa9").out.usage->prompt_tokens, 3u);
  EXPECT_EQ(run(script, "ok\xff\xfe").out.usage->prompt_tokens, 0u);
  EXPECT_EQ(run(script, "\xed\xa0\x80").out.usage->prompt_tokens, 0u);  // a surrogate

  // The base script then charges nothing.
  EXPECT_EQ(run_fee_script(fc::base_executor(), "{}", "null", "\xff{\"usage\":{\"input\":1}}",
                           FeeFormat::json, "/v1", std::nullopt),
            FeeOutput{});
}

// A body lent to the script (not copied) comes back as it was, whatever the script did with it:
// read it, changed its own copy, or returned it.
TEST(FeeInvocation, ALentBodyComesBackWhole) {
  // Too long for the small buffer inside std::string in the usual libraries, so the bytes are on
  // the heap and data() tells a returned buffer from a fresh copy.
  const std::string body = R"({"usage":{"prompt_tokens":7,"completion_tokens":2}})";
  for (const char* script : {
           "fn main(p, m, b, f, t) { `{\"usage\":{\"input\":${b.len()}}}` }",
           "fn main(p, m, b, f, t) { b += \"x\"; b.clear(); () }",
           "fn main(p, m, b, f, t) { b }",
           "fn main(p, m, b, f, t) { throw b; }",
       }) {
    std::string lent = body;
    const char* before = lent.data();
    run_fee_script(compile(script), "{}", "null", lent, FeeFormat::json, "/v1", std::nullopt);
    EXPECT_EQ(lent, body) << script;
    EXPECT_EQ(lent.data(), before) << "the same bytes, not a copy: " << script;
  }
  std::string lent = body;
  EXPECT_EQ(
      run_fee_script(fc::base_executor(), "{}", "null", lent, FeeFormat::json, "/v1", std::nullopt)
          .usage->prompt_tokens,
      7u);
  std::string bad = "ok\xff";
  run_fee_script(compile("fn main(p, m, b, f, t) { () }"), "{}", "null", bad, FeeFormat::json,
                 "/v1", std::nullopt);
  EXPECT_EQ(bad, "ok\xff") << "a body the script never saw is left as it is";
}

TEST(FeeInvocation, BaseScriptThroughTheRegistry) {
  const FeeExecutor base = movra_hub_core::entity::platform::FeeConverter::get_executor(12345);
  FeeOutput out =
      run_fee_script(base, "{}", R"({"id":1,"input_price":"0.001","output_price":"0.002"})",
                     R"({"usage":{"prompt_tokens":1000,"completion_tokens":10}})", FeeFormat::json,
                     "/v1", std::nullopt);
  movra_hub_core::entity::platform::Model model;
  model.input_price = *movra_hub_core::Decimal::parse("0.001");
  model.output_price = *movra_hub_core::Decimal::parse("0.002");
  ASSERT_TRUE(out.has_usage());
  // 1000 × 0.001 + 10 × 0.002 = 1.000 + 0.020.
  EXPECT_EQ(out.calculate_token(&model).to_string(), "1.020");

  // A stream folded event by event.
  const char* events[] = {
      R"(data: {"choices":[{"delta":{"content":"a"}}]})",
      R"(data: {"choices":[],"usage":{"prompt_tokens":1000,"completion_tokens":10,"total_tokens":1010}})",
      "data: [DONE]",
  };
  FeeOutput total;
  for (const char* e : events) {
    // The pre-usage text is built from the total before this event is merged. Only the second
    // event carries counts, so the stream must cost the same as the single body above.
    total.merge(
        run_fee_script(base, "{}", "null", e, FeeFormat::sse, "/v1", total.to_pre_usage_json()));
  }
  EXPECT_EQ(total.calculate_token(&model).to_string(), "1.020");
}

}  // namespace
