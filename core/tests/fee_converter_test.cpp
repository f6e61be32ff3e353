/*
 * Runs small scripts through the shared fee engine to pin down its native functions, its limits
 * and the way converters are read from JSON, then tests the registry that maps converter ids to
 * compiled scripts. Script results are compared as debug text, so value and type are checked
 * together. The registry is state of the whole process: update_registry replaces its content,
 * get_executor looks an id up and falls back to the base script, and the tests that fill it empty
 * it again at the end.
 */
#include "movra_hub_core/entity/platform/fee_converter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fee_test_support.hpp"
#include "json_edge_texts.hpp"
#include "movra_hub_core/json/record.hpp"

namespace {

using movra_hub_core::entity::platform::FeeConverter;
using movra_hub_core::entity::platform::FeeExecutor;
namespace fc = movra_hub_core::entity::platform::fee_converter;
namespace json = movra_hub_core::json;

// The script's value as its debug text: strings quoted, floats with a point, unit "()".
std::string eval(const std::string& script) {
  auto r = fc::engine().eval(script);
  if (!r) return "error: " + r.error().to_string();
  return r->to_debug();
}

// Bad input gives a neutral value instead of an error: parse_json returns unit and parse_float
// 0.0. JSON integers outside the int64 range become floats, as 18446744073709551615 does.
// sub_string counts characters, not bytes, takes a negative start as 0 and returns an empty text
// for a start past the end. The offset of hour_of_day is in seconds, so 28800 shifts by 8 hours;
// day_of_week counts from Monday as 0, which makes the epoch, a Thursday, 3.
TEST(FeeEngine, NativeFunctions) {
  struct Case {
    const char* script;
    const char* value;
  } cases[] = {
      {R"(parse_json("{\"a\":1} x"))", "()"},
      {R"(parse_json("null"))", "()"},
      {R"(parse_json("18446744073709551615"))", "1.8446744073709552e19"},
      {R"(parse_json("9223372036854775807"))", "9223372036854775807"},
      {R"(parse_json("-9223372036854775808"))", "-9223372036854775808"},
      {R"(parse_json("[1, 2.5, true, \"x\", null]"))", R"([1, 2.5, true, "x", ()])"},
      {R"(parse_json("{\"b\":1,\"a\":{\"c\":[]}}").keys())", R"(["a", "b"])"},
      {R"(parse_json(" 1e2 "))", "100.0"},
      {R"(parse_json("nope"))", "()"},
      // Every byte is read: a NUL does not end the text, and JSON text has no byte order mark.
      {R"(parse_json("{}\x00junk"))", "()"},
      {R"(parse_json("1\x00"))", "()"},
      {R"(parse_json("\ufeff{}"))", "()"},
      {R"(parse_json("{} \r\n\t"))", "#{}"},
      {"trim(\"\\r\\n\\t x y \\u00a0\\u3000\")", R"("x y")"},
      {R"(let s = " a "; let t = s.trim(); s + "|" + t)", R"(" a |a")"},
      // A text with nothing to trim comes back as itself; changing one leaves the other.
      {R"(let s = "ab"; let t = trim(s); t += "c"; s.pop(); s + "|" + t)", R"("a|abc")"},
      {R"(starts_with("data: x", "data:"))", "true"},
      {R"(starts_with("da", "data:"))", "false"},
      {R"(starts_with("abc", ""))", "true"},
      {R"(sub_string("aéxyz", 1, 3))", R"("éxy")"},
      {R"(sub_string("aéxyz", -2))", R"("aéxyz")"},
      {R"(sub_string("aéxyz", 9))", R"("")"},
      {R"(sub_string("aéxyz", 4))", R"("z")"},
      {R"(sub_string("abc", -1, 2))", R"("ab")"},
      {R"(sub_string("abc", 1, -5))", R"("")"},
      {R"(join([1, "a", 2.5, true], ","))", R"("1,a,2.5,true")"},
      {R"(join([], ","))", R"("")"},
      {R"(parse_float(" 2.5 "))", "2.5"},
      {R"(parse_float("x"))", "0.0"},
      {R"(parse_float("-1e3"))", "-1000.0"},
      {R"(parse_float("+.5"))", "0.5"},
      {R"(parse_float("inf") > 1e300)", "true"},
      {R"(parse_float("1e400") > 1e300)", "true"},
      {R"(parse_float("0x10"))", "0.0"},
      {R"(parse_float("--1"))", "0.0"},
      {R"(parse_float("1.5abc"))", "0.0"},
      {R"(to_float(3))", "3.0"},
      {R"(to_float(2.5))", "2.5"},
      {R"(to_float("7"))", "7.0"},
      {R"(now() > 1700000000)", "true"},
      {R"(hour_of_day(0, 28800))", "8"},
      {R"(hour_of_day(-1, 0))", "0"},
      {R"(hour_of_day(-3601, 0))", "23"},
      {R"(day_of_week(0, 0))", "3"},
      {R"(day_of_week(4 * 86400, 0))", "0"},
      {R"(day_of_week(-86400, 0))", "2"},
      {R"(day_of_week(-86400 * 3, 0))", "0"},
      {R"(hour_of_day(9223372036854775807, 1) >= 0)", "true"},  // no overflow trap
      // A script's own function of the same name and arity wins.
      {R"(fn trim(s) { "mine" } trim(" x "))", R"("mine")"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.script), c.value) << c.script;

  // Nesting is bounded as in the JSON layer, so deep values cannot strain recursive walks.
  auto nested = [](int depth) {
    // The script compares with unit itself, so "false" means the text was parsed and "true" means
    // it was refused. The pair 128 and 129 fixes the exact limit.
    return "parse_json(\"" + std::string(depth, '[') + std::string(depth, ']') + "\") == ()";
  };
  EXPECT_EQ(eval(nested(128)), "false");
  EXPECT_EQ(eval(nested(129)), "true");
  // For a repeated key the last value wins here, whereas reading a FeeConverter refuses a repeated
  // id.
  EXPECT_EQ(eval(R"(parse_json("{\"a\":1,\"a\":2}").a)"), "2");
  EXPECT_EQ(eval(R"(parse_json("{\"a\":}"))"), "()");

  // Other argument types have no matching function.
  for (const char* script : {"parse_json(1)", "to_float(true)", "hour_of_day(1.0, 0)",
                             "sub_string(\"a\", 1.0)", "join(\"a\", \",\")"}) {
    // Native functions are registered by argument type, so a wrong type is an error of the script
    // and does not give the neutral value that bad text gives.
    auto r = fc::engine().eval(script);
    ASSERT_FALSE(r.has_value()) << script;
    EXPECT_EQ(r.error().kind, rhai::ErrorKind::FunctionNotFound) << script;
  }
}

// parse_json takes exactly the texts that a strict JSON parser takes, whatever bytes they hold,
// and reads the same values from them.
TEST(FeeEngine, ParseJsonAcceptsWhatStrictJsonAccepts) {
  // The text is handed over as a call argument and not pasted into a script literal, so quotes,
  // backslashes and NUL bytes reach parse_json unchanged.
  auto ast = fc::engine().compile("fn read(s) { parse_json(s) }");
  ASSERT_TRUE(ast.has_value());
  auto read = [&](const std::string& text) {
    rhai::Scope scope;
    auto r = fc::engine().call_fn(scope, *ast, "read", {rhai::Dynamic(text)});
    return r ? r->to_debug() : "error: " + r.error().to_string();
  };
  for (const std::string& text : movra_test::json_edge_texts()) {
    // The strict parser decides for each text whether it is valid; no list of expected verdicts
    // has to be kept beside the texts.
    const bool strict = nlohmann::json::accept(text);
    const std::string got = read(text);
    if (!strict) {
      EXPECT_EQ(got, "()") << text;
      continue;
    }
    // Compared through the script's own text of the value the JSON parser reads.
    const nlohmann::json doc = nlohmann::json::parse(text);
    std::string expected;
    if (doc.is_null()) {
      expected = "()";
    } else {
      // The dump goes through the same script function, so both sides share one debug format, and
      // differences of spacing or escapes in the source text drop out.
      expected = read(doc.dump());  // a canonical text of the same value
    }
    EXPECT_NE(got, "()") << text;
    EXPECT_EQ(got, expected) << text;
  }
  EXPECT_EQ(read("\"\\ud83d\\ude00\\u00e9\""), "\"\xF0\x9F\x98\x80\xC3\xA9\"");
  // Number edges: -0 is the integer 0, 1e-400 is too small for a double and becomes 0.0, and one
  // below the smallest int64 turns into a float.
  EXPECT_EQ(read("[-0, 1e-400, -9223372036854775809]"), "[0, 0.0, -9.223372036854776e18]");
  EXPECT_EQ(read("{\"k\":1,\"k\":\"last\"}"), "#{\"k\": \"last\"}");
}

TEST(FeeEngine, LimitsStopRunawayScripts) {
  EXPECT_EQ(fc::engine().max_expr_depth(), 128u);
  EXPECT_EQ(fc::engine().max_function_expr_depth(), 32u);
  EXPECT_EQ(fc::engine().max_call_levels(), 64u);
  // This loop has no exit of its own, so the test ends just because the engine counts operations
  // and stops it.
  auto loop = fc::engine().eval("let i = 0; loop { i += 1; }");
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().kind, rhai::ErrorKind::TooManyOperations);
  // Endless recursion must end in an error and not exhaust the native stack. The kind is left open
  // here, unlike for the loop.
  auto deep = fc::engine().eval("fn f(n) { f(n + 1) } f(0)");
  ASSERT_FALSE(deep.has_value());
}

// A converter is read from an object by name or from an array by position, id first. An absent id
// is 0 and an absent or null fee_spec stays empty; unknown object members are ignored, but a third
// array element is an error. A negative id or one given as text is refused.
TEST(FeeConverterJson, ObjectAndArrayForms) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t id;
    const char* spec;  // nullptr: absent
  } cases[] = {
      {R"({"id":5,"fee_spec":"fn main(){}","x":1})", true, 5, "fn main(){}"},
      {R"({"fee_spec":null})", true, 0, nullptr},
      {R"({})", true, 0, nullptr},
      {R"([5])", true, 5, nullptr},
      {R"([])", true, 0, nullptr},
      {R"([7,"s"])", true, 7, "s"},
      {R"([1,"x",2])", false, 0, nullptr},
      {R"({"id":1,"id":2})", false, 0, nullptr},
      {R"({"id":"1"})", false, 0, nullptr},
      {R"({"id":-1})", false, 0, nullptr},
      {R"({"fee_spec":3})", false, 0, nullptr},
      {R"("x")", false, 0, nullptr},
  };
  for (const auto& c : cases) {
    auto r = json::read<FeeConverter>(c.text);
    // Fatal, because after a mismatch the lines below could read a value that is not there.
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (!r) continue;
    EXPECT_EQ(r->id, c.id) << c.text;
    EXPECT_EQ(r->fee_spec.has_value(), c.spec != nullptr) << c.text;
    if (c.spec) {
      EXPECT_EQ(*r->fee_spec, c.spec);
    }
  }
  auto bad = json::read<FeeConverter>("[1,\"x\",2]");
  EXPECT_NE(bad.error().find("fewer elements in array"), std::string::npos) << bad.error();
  auto other = json::read<FeeConverter>("true");
  EXPECT_NE(other.error().find("struct FeeConverter"), std::string::npos) << other.error();
}

// What a compiled script's main(...) gives for a five-argument call.
std::string run_main(const FeeExecutor& ex) {
  rhai::Scope scope;
  auto r = fc::engine().call_fn(scope, ex.ast, "main",
                                {rhai::Dynamic("{}"), rhai::Dynamic("null"), rhai::Dynamic("x"),
                                 rhai::Dynamic("raw"), rhai::Dynamic("")});
  if (!r) return "error: " + r.error().to_string();
  return r->to_debug();
}

// Compares the identity of the syntax tree, not its content, so it holds just when the registry
// handed out the shared base script itself.
bool is_base(const FeeExecutor& ex) { return ex.ast.get() == fc::base_executor().ast.get(); }

TEST(FeeRegistry, UpdateAndLookup) {
  // Must exist before the registry is filled, since the messages checked below are written during
  // update_registry.
  fee_test::LogCapture log;
  std::unordered_map<std::uint64_t, FeeConverter> converters;
  converters[1] = {1, "fn main(p, m, b, f, t) { \"one\" }"};
  // Ids 2 and 3, blank and absent, mean that the default is wanted, while id 4 is a script that
  // does not compile. All three end at the base script, but just the last one is logged as a
  // warning.
  converters[2] = {2, " \n\t\r\n "};
  converters[3] = {3, std::nullopt};
  converters[4] = {4, "fn main( {"};
  converters[5] = {5, "let x = 1;"};  // no main: compiles and is stored
  converters[6] = {6, "extract_usage(\"{}\", \"null\")"};
  FeeConverter::update_registry(converters);

  EXPECT_EQ(run_main(FeeConverter::get_executor(1)), R"("one")");
  EXPECT_TRUE(is_base(FeeConverter::get_executor(2)));
  EXPECT_TRUE(is_base(FeeConverter::get_executor(3)));
  EXPECT_TRUE(is_base(FeeConverter::get_executor(4)));
  // Compiling is enough to be stored: a script without main does not fall back to the base script.
  EXPECT_FALSE(is_base(FeeConverter::get_executor(5)));
  EXPECT_TRUE(FeeConverter::get_executor(5).ast.has_fn("main", 0) == false);
  EXPECT_TRUE(is_base(FeeConverter::get_executor(99)));
  EXPECT_TRUE(is_base(FeeConverter::get_executor(std::nullopt)));
  // Compiled alone: the base script's functions are not there.
  EXPECT_FALSE(FeeConverter::get_executor(6).ast.has_fn("extract_usage", 2));
  // The blank converter really runs the base script: the raw body "x" counts as 1 input token. The
  // backslashes come from the debug form of the string.
  EXPECT_EQ(run_main(FeeConverter::get_executor(2)),
            R"("{\"usage\":{\"input\":1,\"output\":0,\"cache\":0,\"total\":1}}")");

  const std::string text = log.text();
  EXPECT_NE(text.find("warning movra_hub_core::entity::platform::fee_converter "
                      "FeeConverter 4: compile error \u2013 "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(", using default"), std::string::npos) << text;
  EXPECT_NE(text.find("debug movra_hub_core::entity::platform::fee_converter "
                      "FeeConverter 1: script compiled OK"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("FeeConverter 2"), std::string::npos) << text;
  EXPECT_EQ(text.find("FeeConverter 3"), std::string::npos) << text;

  // A new catalog replaces the map whole; a handle taken before stays usable.
  FeeExecutor held = FeeConverter::get_executor(1);
  FeeConverter::update_registry({{7, {7, "fn main(p, m, b, f, t) { \"seven\" }"}}});
  EXPECT_TRUE(is_base(FeeConverter::get_executor(1)));
  EXPECT_EQ(run_main(FeeConverter::get_executor(7)), R"("seven")");
  EXPECT_EQ(run_main(held), R"("one")");
  // Leaves the registry empty, so scripts from this test cannot reach a later one.
  FeeConverter::update_registry({});
}

// Three threads look up and run converter 1 while the main thread replaces the registry 50 times.
// A reader may see the old or the new script, but never a moment without the entry: that would run
// the base script, whose usage text is neither "a" nor "b" and is counted as bad.
TEST(FeeRegistry, SwapWhileRunning) {
  FeeConverter::update_registry({{1, {1, "fn main(p, m, b, f, t) { \"a\" }"}}});
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::string v = run_main(FeeConverter::get_executor(1));
        if (v != R"("a")" && v != R"("b")") ++bad;
      }
    });
  }
  // The script alternates, "b" for even i and "a" for odd, so each update differs from the one
  // before it.
  for (int i = 0; i < 50; ++i) {
    FeeConverter::update_registry(
        {{1,
          {1, i % 2 ? "fn main(p, m, b, f, t) { \"a\" }" : "fn main(p, m, b, f, t) { \"b\" }"}}});
  }
  // The readers loop until this is set, so it has to come before the joins. They also hold
  // references to locals of this test and must be joined before it returns.
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  FeeConverter::update_registry({});
}

}  // namespace
