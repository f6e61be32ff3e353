// The host-facing API: compile, call_fn with a scope, native functions, hooks.
#include "mini_json.hpp"

#include <rhai/rhai.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using rhai::Dynamic;
using rhai::ErrorKind;

// Runs scripts through the engine the way a host program does and checks what comes back: results,
// errors, scope contents and hook output. Text is either compiled to an AST for call_fn, which
// needs a scope and a function name, or handed straight to eval. A scope outlives the run, so what
// a run leaves in it is checked as well. Native functions receive their arguments as a span and
// answer with a value or an error. Results are tested for success before they are read.
rhai::Engine quiet_engine() {
  rhai::Engine e;
  e.on_print([](std::string_view) {});
  e.on_debug([](std::string_view) {});
  return e;
}

// EXPECT is used here because gtest's ASSERT macros need a function returning void. After a failed
// compile the caller gets an empty AST and carries on, with the failure already recorded. The
// streamed error() is evaluated only when the check fails.
rhai::AST compile(const rhai::Engine& e, const char* text) {
  auto ast = e.compile(text);
  EXPECT_TRUE(ast) << ast.error().to_string();
  return ast ? *ast : rhai::AST();
}

TEST(CallFn, RunsTopLevelFirstOnEveryCallAndRewindsTheScope) {
  std::vector<std::string> printed;
  rhai::Engine e = quiet_engine();
  // This replaces the silent hook from quiet_engine. The string_view is copied into a string, and
  // `printed` is declared before the engine so that it outlives the hook's reference to it.
  e.on_print([&](std::string_view s) { printed.emplace_back(s); });
  auto ast = compile(e, R"(
        let base = 40;
        print("top " + greeting);
        fn main(a) { a + 1 }
        fn with_scope() { base + extra }
    )");
  rhai::Scope scope;
  scope.push("greeting", Dynamic("hi")).push("extra", Dynamic(2));
  // The second round would show anything the first left behind, such as a second `base` or a stale
  // parameter.
  for (int i = 0; i < 2; ++i) {
    auto r = e.call_fn(scope, ast, "main", {Dynamic(41)});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->as_int(), 42);
    // The two entries are `greeting` and `extra`; `base` and the parameter `a` are gone again.
    EXPECT_EQ(scope.size(), 2u);
  }
  EXPECT_EQ(printed, (std::vector<std::string>{"top hi", "top hi"}));

  // The called function sees the scope and the top-level variables, as call_fn gives them.
  auto r = e.call_fn(scope, ast, "with_scope", {});
  // 40 from the top-level `base` plus 2 from the host's `extra` gives 42.
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->as_int(), 42);
  EXPECT_EQ(scope.size(), 2u);
  EXPECT_FALSE(scope.contains("base"));
}

TEST(CallFn, MissingFunctionIsReportedByNameWhateverTheArity) {
  rhai::Engine e = quiet_engine();
  auto ast = compile(e, "fn main(a, b, c, d, e) { a }");
  rhai::Scope scope;
  // Six arguments for five parameters, so the name exists but the argument count does not match.
  std::vector<Dynamic> six(6, Dynamic("x"));
  auto r = e.call_fn(scope, ast, "main", six);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::FunctionNotFound);
  EXPECT_TRUE(r.error().text.starts_with("main"));
  // A call made by the host has no place in the script, so the message ends without a position,
  // and the argument types are not listed.
  EXPECT_EQ(r.error().to_string(), "Function not found: main");

  // With the right count, the same AST and scope work after the failed call, and main returns its
  // first argument.
  std::vector<Dynamic> five(5, Dynamic("x"));
  auto ok = e.call_fn(scope, ast, "main", five);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->as_string(), "x");
}

TEST(CallFn, ErrorsInsideTheFunctionAreWrappedAndTopLevelErrorsStopTheCall) {
  rhai::Engine e = quiet_engine();
  rhai::Scope scope;
  auto ast = compile(e, "fn main(x) {\n  helper(x)\n}\nfn helper(x) { throw x }");
  auto r = e.call_fn(scope, ast, "main", {Dynamic("boom")});
  ASSERT_FALSE(r);
  // Errors nest by call: the outer one names main, the next names helper, and innermost() reaches
  // the thrown error, which still carries the thrown value.
  EXPECT_EQ(r.error().kind, ErrorKind::InFunctionCall);
  EXPECT_EQ(r.error().text, "main");
  EXPECT_EQ(r.error().innermost().kind, ErrorKind::Runtime);
  EXPECT_EQ(r.error().innermost().value.as_string(), "boom");
  // The text runs from the inside out. The last line has no position because main was called from
  // the host.
  EXPECT_EQ(r.error().to_string(),
            "Runtime error: boom (line 4, position 16)\n"
            "in call to function 'helper' (line 2, position 3)\n"
            "in call to function 'main'");

  auto bad_top = compile(e, "let x = 1 / 0; fn main() { 1 }");
  auto r2 = e.call_fn(scope, bad_top, "main", {});
  ASSERT_FALSE(r2);
  // The division fails before main is entered, so the error arrives bare and not as
  // InFunctionCall.
  EXPECT_EQ(r2.error().kind, ErrorKind::Arithmetic);
  EXPECT_EQ(scope.size(), 0u);
}

TEST(Ast, KnowsItsFunctionsAndWhetherAnythingRunsAtTheTopLevel) {
  rhai::Engine e = quiet_engine();
  // The flag is true when something stands outside the function definitions, before or after them.
  // A bare expression counts; a comment does not.
  const std::pair<const char*, bool> cases[] = {
      {"", false},
      {"// nothing but a comment\n", false},
      {"fn main(a, b, c, d, e) { a }\nfn other() { 1 }", false},
      {"let x = 1;\nfn main(a, b, c, d, e) { a }", true},
      {"fn main(a, b, c, d, e) { a }\nprint(\"top\");", true},
      {"1", true},
  };
  for (const auto& [text, statements] : cases) {
    auto ast = compile(e, text);
    EXPECT_EQ(ast.has_statements(), statements) << text;
  }
  auto ast = compile(e, "fn main(a, b, c, d, e) { a }");
  // Lookup goes by name and parameter count together, so the same name with 6 parameters is not
  // found.
  EXPECT_TRUE(ast.has_fn("main", 5));
  EXPECT_FALSE(ast.has_fn("main", 6));
  EXPECT_FALSE(ast.has_fn("other", 0));
}

TEST(Eval, TopLevelVariablesStayInTheScope) {
  rhai::Engine e = quiet_engine();
  rhai::Scope scope;
  scope.push("x", Dynamic(1));
  // Unlike call_fn, this keeps new top-level variables. `y` is computed as 1 + 1 before `x`
  // becomes 10, so it stays 2, while `hidden` goes with its block.
  auto r = e.eval_with_scope(scope, "let y = x + 1; { let hidden = 5; } x = 10; y");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->as_int(), 2);
  ASSERT_TRUE(scope.get("y"));
  EXPECT_EQ(scope.get("y")->as_int(), 2);
  EXPECT_EQ(scope.get("x")->as_int(), 10);
  EXPECT_FALSE(scope.contains("hidden"));

  // The scope is reused from the run above; a constant pushed by the host is protected from the
  // script just like one it declares.
  scope.push_constant("LIMIT", Dynamic(3));
  auto c = e.eval_with_scope(scope, "LIMIT = 4;");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, ErrorKind::AssignmentToConstant);
}

// A closure shares the scope's variables with the script while the run lasts; the scope gets
// plain values back, and its constants are captured as copies the closure cannot change.
TEST(Eval, ClosuresCaptureTheScopesVariables) {
  rhai::Engine e = quiet_engine();
  rhai::Scope scope;
  scope.push("rate", Dynamic(3)).push_constant("LIMIT", Dynamic(10));
  // `f` sees later changes to `rate`: it is set to 10, `h` makes it 11, and f.call(2) gives 22.
  // `g` has its own copy of LIMIT that lasts between calls, so it returns 11 and then 12 while
  // LIMIT itself reads 10.
  auto r = e.eval_with_scope(scope, R"(
        let f = |x| x * rate;
        let g = || { LIMIT += 1; LIMIT };
        rate = 10;
        let h = || rate += 1;
        h.call();
        let kept = f;
        [f.call(2), g.call(), g.call(), LIMIT, rate, rate.is_shared()]
    )");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->to_debug(), "[22, 11, 12, 10, 11, true]");
  ASSERT_TRUE(scope.get("rate"));
  // The script saw `rate` as shared; the type check makes sure the host finds a plain integer and
  // not the shared wrapper.
  EXPECT_EQ(scope.get("rate")->type(), rhai::Type::Int);
  EXPECT_EQ(scope.get("rate")->as_int(), 11);
  EXPECT_EQ(scope.get("LIMIT")->as_int(), 10);
  EXPECT_EQ(scope.get("kept")->type(), rhai::Type::FnPtr);

  // A name the scope lacks when the closure is made fails when the closure reads it.
  auto missing = e.eval_with_scope(scope, "let f = || later; f.call()");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().innermost().kind, ErrorKind::VariableNotFound);
}

TEST(Natives, TakePrecedenceOverTheLibraryButNotOverScriptFunctions) {
  rhai::Engine e = quiet_engine();
  // The library's trim changes its argument in place and returns (); this one returns the text.
  e.register_fn("trim", {rhai::ArgType::String}, [](std::span<Dynamic> a) -> rhai::EvalResult {
    // Working on a copy leaves a[0] alone, which is why the second array element below still has
    // its spaces.
    std::string s = a[0].as_string();
    while (!s.empty() && s.back() == ' ') s.pop_back();
    while (!s.empty() && s.front() == ' ') s.erase(0, 1);
    return Dynamic(s);
  });
  auto r = e.eval(R"(let s = " a "; [s.trim(), s])");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->to_debug(), R"(["a", " a "])");

  // The native trim is still registered on this engine, so the script's own definition has to win
  // over it.
  auto s = e.eval(R"(fn trim(x) { "script" } trim(" a "))");
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->as_string(), "script");
}

TEST(Natives, AHostTypeOfIsCalledInTypeTests) {
  rhai::Engine e = quiet_engine();
  e.register_fn("type_of", {rhai::ArgType::Any}, [](std::span<Dynamic>) -> rhai::EvalResult {
    return Dynamic(std::string("host"));
  });
  // Had the library's type_of answered, the second comparison would be true and the other two
  // would swap as well.
  auto r = e.eval(R"([type_of(1) == "host", type_of(1) == "i64", type_of(1) != "host"])");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->to_debug(), "[true, false, false]");
}

TEST(Natives, OperatorFunctionsGetTheOperandsOfLocals) {
  rhai::Engine e = quiet_engine();
  e.register_fn("+", {rhai::ArgType::Map, rhai::ArgType::Int},
                [](std::span<Dynamic> a) -> rhai::EvalResult {
                  // The map has one entry, so `m + i` is 1 + 2 = 3 and `m + 5` is 6. The script
                  // lists `m` and `i` again at the end to show that passing them as operands left
                  // them intact.
                  return Dynamic(static_cast<rhai::INT>(a[0].as_map().size()) + a[1].as_int());
                });
  auto r = e.eval("let m = #{a: 1}; let i = 2; [m + i, m + 5, m, i]");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->to_debug(), R"([3, 6, #{"a": 1}, 2])");
}

TEST(Natives, MatchOnParameterTypesAndFallBackToTheLibrary) {
  rhai::Engine e = quiet_engine();
  e.register_fn("to_float", {rhai::ArgType::String},
                [](std::span<Dynamic>) -> rhai::EvalResult { return Dynamic(0.5); });
  // The string picks the native version, which ignores its text; the integer does not match that
  // signature and reaches the library.
  auto r = e.eval(R"([to_float("zz"), to_float(2)])");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->to_debug(), "[0.5, 2.0]");

  auto bad = e.eval("to_float(true)");
  ASSERT_FALSE(bad);
  // No version takes a bool. For a call inside the script, the message lists the argument types
  // and the position.
  EXPECT_EQ(bad.error().to_string(), "Function not found: to_float (bool) (line 1, position 1)");
}

TEST(Natives, ErrorsKeepTheirKindAndGetTheCallPosition) {
  rhai::Engine e = quiet_engine();
  e.register_fn("fail_always", {}, [](std::span<Dynamic>) -> rhai::EvalResult {
    return std::unexpected(rhai::EvalError::runtime(Dynamic("nope")));
  });
  auto r = e.eval("let x = 1;\nfail_always()");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Runtime error: nope (line 2, position 1)");
  auto caught = e.eval("try { fail_always() } catch (e) { e }");
  ASSERT_TRUE(caught);
  // The catch variable holds the thrown value itself, not the formatted message.
  EXPECT_EQ(caught->as_string(), "nope");
}

TEST(Natives, MutatingFunctionsChangeTheReceiver) {
  rhai::Engine e = quiet_engine();
  // The final `true` marks the function as one that changes its first argument, so that writes to
  // a[0] reach the caller's variable.
  e.register_fn(
      "bump", {rhai::ArgType::Map},
      [](std::span<Dynamic> a) -> rhai::EvalResult {
        auto& m = a[0].map_mut();
        // The right side of an assignment is evaluated first, so contains() runs before the left
        // side can add the key. The first call stores 1, the second reads it and stores 2.
        m["n"] = Dynamic(m.contains("n") ? m["n"].as_int() + 1 : 1);
        return Dynamic();
      },
      true);
  // The change must arrive through method style, through a plain call on a variable, and through a
  // property of another map.
  auto r = e.eval("let m = #{}; m.bump(); bump(m); let o = #{inner: #{}}; o.inner.bump(); [m, o]");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->to_debug(), R"([#{"n": 2}, #{"inner": #{"n": 1}}])");
}

TEST(Hooks, PrintAndDebugReachTheHooks) {
  std::vector<std::string> out, dbg;
  rhai::Engine e;
  e.on_print([&](std::string_view s) { out.emplace_back(s); });
  e.on_debug([&](std::string_view s) { dbg.emplace_back(s); });
  ASSERT_TRUE(e.eval(R"(print("x"); print(1.0); debug("y"); debug([1, 'c']))"));
  EXPECT_EQ(out, (std::vector<std::string>{"x", "1.0"}));
  // debug passes on the debug form, so strings keep their quotes, whereas print sends the bare
  // text.
  EXPECT_EQ(dbg, (std::vector<std::string>{"\"y\"", "[1, 'c']"}));
}

TEST(Compile, ReportsParseErrorsWithPosition) {
  rhai::Engine e;
  auto r = e.compile("let x = 1;\nlet y = ;");
  ASSERT_FALSE(r);
  // Column 9 of the second line is the semicolon standing where an expression was expected.
  EXPECT_EQ(r.error().pos.line, 2);
  EXPECT_EQ(r.error().pos.column, 9);
  auto ev = e.eval("let x = 1 x");
  ASSERT_FALSE(ev);
  // eval reports a compile failure as a run error of kind Parsing, and its text has no "Runtime
  // error" style prefix.
  EXPECT_EQ(ev.error().kind, ErrorKind::Parsing);
  EXPECT_EQ(ev.error().to_string(),
            "Expecting ';' to terminate this statement (line 1, position 11)");
}

// One row of the table below: `body`, `format` and `path` become the last three arguments of main,
// and `name` labels a failure.
struct FeeCase {
  const char* name;
  std::string body;
  const char* format;
  const char* path;
  const char* expect;  // debug form of the result
};

TEST(FeeStyleScript, GivesTheExpectedCharges) {
  rhai::Engine e = quiet_engine();
  // Depth limits are checked while compiling, so they have to be set before the script is
  // compiled.
  e.set_max_expr_depths(128, 32);
  rhai_test::register_parse_json(e);
  auto ast = compile(e, rhai_test::kFeeScript);
  // In the first row the total is 19 + 10 = 29, so the 4 cached tokens are reported but not added.
  // Rows expecting "()" are those where the script returns no value. The doubled quoting comes
  // from showing a returned string in debug form.
  const FeeCase cases[] = {
      {"chat_answer", rhai_test::chat_answer(), "json", "/v1",
       R"("{\"usage\":{\"input\":19,\"output\":10,\"cache\":4,\"total\":29}}")"},
      {"input_output_tokens", R"({"usage":{"input_tokens":3,"output_tokens":4}})", "json", "",
       R"("{\"usage\":{\"input\":3,\"output\":4,\"cache\":0,\"total\":7}}")"},
      {"queued_task", R"({"id":"r1","status":"queued"})", "json", "/jobs",
       R"("{\"task\":{\"path\":\"/jobs/r1\",\"method\":\"get\",\"interval\":3,\"expires\":1800}}")"},
      {"queued_without_path", R"({"id":"r1","status":"queued"})", "json", "", "()"},
      {"not_json", "hello", "json", "", "()"},
      {"blank", " \n ", "json", "", "()"},
      {"raw", "anything", "raw", "",
       R"("{\"usage\":{\"input\":1,\"output\":0,\"cache\":0,\"total\":1}}")"},
  };
  for (const auto& c : cases) {
    // The AST is shared by the rows, but a fresh scope keeps them independent.
    rhai::Scope scope;
    auto r = e.call_fn(
        scope, ast, "main",
        {Dynamic("{}"), Dynamic("null"), Dynamic(c.body), Dynamic(c.format), Dynamic(c.path)});
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(r->to_debug(), c.expect) << c.name;
  }
}

}  // namespace
