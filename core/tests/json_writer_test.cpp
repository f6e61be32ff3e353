/*
 * Checks the writing side of the JSON code by its exact output: append_string and append_double on
 * single values, the streaming Writer on whole records, and json::dump on nlohmann trees. The
 * first three append to a string owned by the caller, while dump returns a new one. Writer keeps
 * the order of the calls, whereas dump puts keys in byte order. Doubles and ill-formed UTF-8 are
 * expected to look alike on these routes, so a change to one layout rule can show up in several
 * tests.
 */
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "movra_hub_core/decimal.hpp"
#include "movra_hub_core/json/writer.hpp"

namespace {

using movra_hub_core::Decimal;
namespace json = movra_hub_core::json;

Decimal dec(const char* text) { return Decimal::parse(text).value(); }

std::string as_json_string(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

std::string as_json_number(double d) {
  std::string out;
  json::append_double(out, d);
  return out;
}

TEST(JsonWriter, EscapesStrings) {
  struct Case {
    // A std::string and not a const char*, so that the case with an embedded NUL keeps all of its
    // 7 bytes.
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"quote \" and backslash \\", R"("quote \" and backslash \\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("nul \0 x", 7), R"("nul \u0000 x")"},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
      {"slash / stays", R"("slash / stays")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      // Bytes outside well-formed UTF-8 become U+FFFD, one per byte.
      {"a\xFFz", "\"a\xEF\xBF\xBDz\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                                  // overlong "/"
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // surrogate
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // > U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(as_json_string(c.in), c.out) << c.out;
  }
}

TEST(JsonWriter, DoublesUseShortestDigitsWithFixedOrExponentLayout) {
  struct Case {
    double in;
    const char* out;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-1.0, "-1.0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123.456, "123.456"},
      {100000.0, "100000.0"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e20, "1e20"},
      {-2.5e300, "-2.5e300"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {0.000001, "1e-6"},
      {1.5e-14, "1.5e-14"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(as_json_number(c.in), c.out) << c.out;
  }
}

TEST(JsonWriter, WrittenDoublesReadBackExactly) {
  // 9007199254740993 is 2^53 + 1, which no double holds, so the value tested is its neighbour
  // 9007199254740992. The last two are the smallest subnormal and the largest finite double.
  const double values[] = {0.1,
                           2.0 / 3.0,
                           1e-7,
                           123456789.125,
                           9007199254740993.0,
                           1e22,
                           4.9406564584124654e-324,
                           1.7976931348623157e308};
  for (double d : values) {
    const std::string text = as_json_number(d);
    // The comparison is exact on purpose: the shortest digits must still name the same double, for
    // two separate readers.
    EXPECT_EQ(nlohmann::json::parse(text).get<double>(), d) << text;
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
  }
}

TEST(JsonWriter, RecordKeepsDeclaredOrderAndEveryValueKind) {
  // The prefix shows that Writer appends and leaves what is already in the string alone.
  std::string out = "prefix:";
  json::Writer w(out);
  const std::optional<std::string> absent;
  const std::optional<std::uint64_t> count = 42;
  // The minimum is spelled as a subtraction because 9223372036854775808 does not fit a signed
  // 64-bit literal. The uint8_t must come out as the number 200 and not as a character, and string
  // literals as strings, although a const char* also converts to bool.
  w.begin_object()
      .field("zeta", "text")
      .field("alpha", std::int64_t{-9223372036854775807 - 1})
      .field("max", std::uint64_t{18446744073709551615u})
      .field("small", std::uint8_t{200})
      .field("neg", -5)
      .field("flag", true)
      .field("off", false)
      .field("half", 0.5)
      .field("price", dec("12.50"))
      .field("minus", dec("-1"))
      .field("absent", absent)
      .field("count", count)
      .field("raw", nlohmann::json::parse(R"({"b":[1,2.5,"x"],"a":null})"));
  // A value after a closed container needs a comma, while the first one inside a new container
  // must not have one; the nested empty object and array try both.
  w.key("list").begin_array().value(1).value("two").null().begin_object().end_object();
  w.begin_array().end_array().end_array();
  w.key("empty").begin_object().end_object();
  w.end_object();
  // "zeta" stays ahead of "alpha", but the keys inside "raw" are sorted, as they come from an
  // nlohmann tree. Decimals are written as strings, which keeps the trailing zero of 12.50, and an
  // empty optional becomes null instead of dropping its key.
  EXPECT_EQ(out, R"(prefix:{"zeta":"text","alpha":-9223372036854775808,"max":18446744073709551615,)"
                 R"("small":200,"neg":-5,"flag":true,"off":false,"half":0.5,"price":"12.50",)"
                 R"("minus":"-1","absent":null,"count":42,"raw":{"a":null,"b":[1,2.5,"x"]},)"
                 R"("list":[1,"two",null,{},[]],"empty":{}})");
}

TEST(JsonWriter, TopLevelArrayAndScalars) {
  std::string out;
  json::Writer w(out);
  w.begin_array().value(dec("0.000")).value(1e20).value(std::string("s")).end_array();
  EXPECT_EQ(out, R"(["0.000",1e20,"s"])");
}

TEST(JsonDump, ComposedValuesHaveSortedKeysCompactFormAndOurDoubles) {
  nlohmann::json v;
  v["b"] = 1.0;
  // Byte order puts "B" (0x42) before "y" and "z", and the accented key, which starts with 0xC3,
  // after them.
  v["a"] = {{"z", 1e-7}, {"y", nullptr}, {"\xC3\xA9", "accent"}, {"B", "upper"}};
  v["c"] = nlohmann::json::array({true, -3, std::uint64_t{18446744073709551615u}, "q\"", 100000.0});
  v["empty_obj"] = nlohmann::json::object();
  v["empty_arr"] = nlohmann::json::array();
  v["nan"] = std::nan("");
  EXPECT_EQ(json::dump(v),
            "{\"a\":{\"B\":\"upper\",\"y\":null,\"z\":1e-7,\"\xC3\xA9\":\"accent\"},\"b\":1.0,"
            "\"c\":[true,-3,18446744073709551615,\"q\\\"\",100000.0],\"empty_arr\":[],"
            "\"empty_obj\":{},\"nan\":null}");
}

// nlohmann's own dump throws on ill-formed UTF-8 by default, so json::dump has to replace the byte
// itself, here FF by EF BF BD.
TEST(JsonDump, InvalidUtf8DoesNotThrowAndStaysValidJson) {
  nlohmann::json v = {{"k", "bad \xFF"}};
  const std::string text = json::dump(v);
  EXPECT_EQ(text, "{\"k\":\"bad \xEF\xBF\xBD\"}");
  EXPECT_TRUE(nlohmann::json::accept(text));
}

}  // namespace
