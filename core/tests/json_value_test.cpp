/*
 * Exercises the JSON reader through json::parse: what it accepts and how it types each value,
 * which positions it records, and how it words a refusal. Later tests hold two results against
 * each other: parse_one_pass against parse_with_events, field by field through difference(), and
 * json::dump of a Value against json::dump of the nlohmann tree made from it. Hand-written texts
 * and the shared json_edge_texts() corpus feed both comparisons, and counters make sure the loops
 * did not skip everything. The tests share no state; those about refusals look at the returned
 * error themselves instead of using parse_ok().
 */
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json_edge_texts.hpp"
#include "movra_hub_core/json/value.hpp"
#include "movra_hub_core/json/writer.hpp"

namespace {

namespace json = movra_hub_core::json;
using json::Kind;
using json::Position;

// A refusal is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
// value. The test then goes on with a default-constructed Value, so later checks may fail as well;
// the first failure, which shows the text and the error, is the one to read.
json::Value parse_ok(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error());
  return v ? std::move(*v) : json::Value{};
}

// Both "b" members must survive in their places, because members() is a sequence and not a map.
// Merging repeated keys is left to to_nlohmann and dump, where the last one wins.
TEST(JsonParse, KeepsMembersInDocumentOrderWithRepeatedKeys) {
  const json::Value v = parse_ok(R"({"b":1,"a":2,"b":3})");
  ASSERT_EQ(v.kind(), Kind::object);
  // ASSERT ends the test here on a wrong count, before members() is indexed.
  ASSERT_EQ(v.members().size(), 3u);
  EXPECT_EQ(v.members()[0].key, "b");
  EXPECT_EQ(v.members()[1].key, "a");
  EXPECT_EQ(v.members()[2].key, "b");
  EXPECT_EQ(v.members()[2].value.as_unsigned(), 3u);
}

// The kind follows from spelling and range. An integer without a minus sign is unsigned_integer up
// to UINT64_MAX, one with it is negative down to INT64_MIN, and a number with a fraction, an
// exponent or a larger magnitude is floating. So -0 is negative, while 1.0 and 1e2 are floating.
TEST(JsonParse, TellsIntegersFromOtherNumbersAndKeepsTheirSource) {
  struct Case {
    const char* text;
    Kind kind;
    std::string source;  // for floating numbers
  };
  // 18446744073709551616 is UINT64_MAX plus one and -9223372036854775809 is INT64_MIN minus one,
  // the first values past each range. The nearest double to the second is -9223372036854775808, so
  // only text() still has the digits as read. The same goes for 1.50, whose trailing zero a double
  // cannot hold.
  const Case cases[] = {
      {"0", Kind::unsigned_integer, ""},
      {"18446744073709551615", Kind::unsigned_integer, ""},
      {"-1", Kind::negative, ""},
      {"-0", Kind::negative, ""},
      {"-9223372036854775808", Kind::negative, ""},
      {"18446744073709551616", Kind::floating, "18446744073709551616"},
      {"-9223372036854775809", Kind::floating, "-9223372036854775809"},
      {"1.0", Kind::floating, "1.0"},
      {"1.50", Kind::floating, "1.50"},
      {"1e2", Kind::floating, "1e2"},
      {"-2.5E-3", Kind::floating, "-2.5E-3"},
  };
  for (const auto& c : cases) {
    const json::Value v = parse_ok(c.text);
    EXPECT_EQ(v.kind(), c.kind) << c.text;
    // The empty source of the integer cases is a filler, not an expectation about text().
    if (c.kind == Kind::floating) {
      EXPECT_EQ(v.text(), c.source);
    }
  }
  // The extremes must come back exact, which rules out a detour through double: UINT64_MAX would
  // round up to 2^64.
  EXPECT_EQ(parse_ok("18446744073709551615").as_unsigned(), UINT64_MAX);
  EXPECT_EQ(parse_ok("-9223372036854775808").as_negative(), INT64_MIN);
  EXPECT_EQ(parse_ok("-2.5E-3").as_double(), -2.5e-3);
}

TEST(JsonParse, ScalarsStringsAndNesting) {
  const json::Value v = parse_ok(" [null, true, false, \"a\\u00e9\\n\", [], {}, [[1]]] \r\n\t");
  ASSERT_EQ(v.kind(), Kind::array);
  const auto items = v.items();
  ASSERT_EQ(items.size(), 7u);
  EXPECT_TRUE(items[0].is_null());
  EXPECT_EQ(items[1].kind(), Kind::boolean);
  EXPECT_TRUE(items[1].as_bool());
  EXPECT_FALSE(items[2].as_bool());
  EXPECT_EQ(items[3].text(), "a\xC3\xA9\n");
  EXPECT_TRUE(items[4].items().empty());
  EXPECT_EQ(items[5].kind(), Kind::object);
  EXPECT_EQ(items[6].items()[0].items()[0].as_unsigned(), 1u);
}

TEST(JsonParse, RecordsWhereEachValueWasRead) {
  // Scalars: their last character; containers: both brackets; keys: the closing quote.
  const json::Value v =
      parse_ok("{\n  \"id\": 12,\n  \"name\": \"ab\",\n  \"list\": [true, 3.5]\n}");
  EXPECT_EQ(v.position(), (Position{1, 1}));
  EXPECT_EQ(v.end_position(), (Position{5, 1}));
  const auto m = v.members();
  EXPECT_EQ(m[0].key_position, (Position{2, 6}));
  EXPECT_EQ(m[0].value.position(), (Position{2, 10}));
  EXPECT_EQ(m[1].value.position(), (Position{3, 14}));
  EXPECT_EQ(m[2].value.position(), (Position{4, 11}));
  EXPECT_EQ(m[2].value.end_position(), (Position{4, 21}));
  EXPECT_EQ(m[2].value.items()[0].position(), (Position{4, 15}));
  EXPECT_EQ(m[2].value.items()[1].position(), (Position{4, 20}));
  // A number at the very end of the text.
  EXPECT_EQ(parse_ok("  42").position(), (Position{1, 4}));
}

// A refusal points at the character that broke the text: in "[tru]" that is the ] in column 5.
// Input that stops too early is reported one past its last character, so three spaces give column
// 4. An overflowing number is reported at its last digit, column 6 in "[1e999]".
TEST(JsonParse, RefusesMalformedTextWithLineAndColumn) {
  struct Case {
    std::string text;
    std::string error_part;  // the position suffix must be there too
    const char* where;
  };
  // Comments, single quotes, NaN and a leading byte order mark are refused too. nlohmann's own
  // lexer skips such a mark, so that refusal does not come for free.
  const Case cases[] = {
      {"", "unexpected end of input", " at line 1 column 1"},
      {"   ", "unexpected end of input", " at line 1 column 4"},
      {"{\"a\":1} x", "expected end of input", " at line 1 column 9"},
      {"{\"a\":1}{}", "expected end of input", " at line 1 column 8"},
      {"[1,\n2,]", "unexpected ']'", " at line 2 column 3"},
      {"{\"a\" 1}", "expected ':'", " at line 1 column 6"},
      {"{'a':1}", "invalid literal", " at line 1 column 2"},
      {"[tru]", "invalid literal", " at line 1 column 5"},
      {"[01]", "unexpected number literal", " at line 1 column 3"},
      {"[1e999]", "number overflow", " at line 1 column 6"},
      {"\"a\nb\"", "control character", " at line 1 column 3"},
      {"\"\xFF\"", "ill-formed UTF-8", " at line 1 column 2"},
      {"// c\n1", "invalid literal", " at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value", " at line 1 column 1"},
      {"NaN", "invalid literal", " at line 1 column 1"},
  };
  for (const auto& c : cases) {
    const auto v = json::parse(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_THAT(v.error(), testing::HasSubstr(c.error_part)) << c.text;
    // The position has to be the very end of the text. A plain substring match would let "column
    // 12" pass for "column 1".
    EXPECT_THAT(v.error(), testing::EndsWith(c.where)) << c.text;
    // Messages of nlohmann exceptions start with an identifier in brackets that contains this
    // name; it must not show through.
    EXPECT_THAT(v.error(), testing::Not(testing::HasSubstr("json.exception"))) << v.error();
    // The "last read" part of nlohmann's messages quotes the input, which could carry document
    // content into logs.
    EXPECT_THAT(v.error(), testing::Not(testing::HasSubstr("last read"))) << v.error();
  }
  // Error texts quote no document content.
  const auto secret = json::parse("{\"auth_token\": \"sess-1234\n\"}");
  ASSERT_FALSE(secret.has_value());
  // The opening quote of the value is column 16, its nine characters are columns 17 to 25, and the
  // raw line feed is column 26. Comparing the whole text shows that no part of the value is in it.
  EXPECT_EQ(secret.error(),
            "syntax error while parsing value - invalid string: control character U+000A (LF) "
            "must be escaped to \\u000A or \\n at line 1 column 26");
}

// nlohmann's lexer takes a NUL byte as the end of input, so on its own it would accept {} followed
// by a NUL and further bytes. These cases need the reader to report the byte itself.
TEST(JsonParse, RefusesANulByteAnywhereWithItsPosition) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    const char* error;
  };
  // The s suffix keeps the full length of each literal; built from a plain const char*, a string
  // would end at its first NUL. The space in "[1,\0 2]" matters as well, since \02 would be a
  // single octal escape.
  const Case cases[] = {
      // After a whole document: not an end of input.
      {"{\"sync_max_sec\":700}\0anything"s, "unexpected NUL byte at line 1 column 21"},
      {"{}\0"s, "unexpected NUL byte at line 1 column 3"},
      {"{} \n \0 "s, "unexpected NUL byte at line 2 column 2"},
      {"1\0"s, "unexpected NUL byte at line 1 column 2"},
      {"\0"s, "unexpected NUL byte at line 1 column 1"},
      {" \0{}"s, "unexpected NUL byte at line 1 column 2"},
      // Inside a document: between tokens, after a number, in a string or a key.
      {"[1,\0 2]"s, "unexpected NUL byte at line 1 column 4"},
      {"[1\0]"s, "unexpected NUL byte at line 1 column 3"},
      {"[1.\0]"s, "unexpected NUL byte at line 1 column 4"},
      {"{\"a\":\"x\0y\"}"s, "unexpected NUL byte at line 1 column 8"},
      {"{\"a\0\":1}"s, "unexpected NUL byte at line 1 column 4"},
      {"[tr\0ue]"s, "unexpected NUL byte at line 1 column 4"},
      // A fault before the NUL is the one reported.
      {"[x\0]"s, "invalid literal"},
      {"{} x\0"s, "expected end of input at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const auto v = json::parse(c.text);
    ASSERT_FALSE(v.has_value());
    // Only a part is compared, as the message can carry a prefix such as the one spelled out in
    // the next check.
    EXPECT_THAT(v.error(), testing::HasSubstr(c.error));
  }
  EXPECT_EQ(json::parse("{\"a\":1}\0{\"a\":2}"s).error(),
            "syntax error while parsing value - unexpected NUL byte at line 1 column 8");
  // The escaped form is a string like any other.
  const auto escaped = json::parse(R"({"a":"x\u0000y"})");
  ASSERT_TRUE(escaped.has_value()) << escaped.error();
  // The decoded value has three characters with a NUL in the middle, so text() has to carry its
  // length and not rely on a terminator.
  EXPECT_EQ(escaped->members()[0].value.text(), "x\0y"s);
}

// Exactly kMaxDepth open containers pass and one more is refused, at the bracket that goes over
// the limit. Column 129 below is written out for a limit of 128, so it has to change together with
// kMaxDepth.
TEST(JsonParse, LimitsNesting) {
  const std::string ok = std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']');
  EXPECT_TRUE(json::parse(ok).has_value());
  const std::string deep =
      std::string(json::kMaxDepth + 1, '[') + std::string(json::kMaxDepth + 1, ']');
  const auto v = json::parse(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(), "recursion limit exceeded at line 1 column 129");
  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_FALSE(json::parse(std::string(100000, '{')).has_value());
}

// The first field in which two parsed values differ (kind, scalar, text, position, member key
// or key position, count, order), or "" when they are the same.
std::string difference(const json::Value& a, const json::Value& b, const std::string& at = "$") {
  // Equal kinds are needed first: the switch looks at the kind of a alone and then calls the
  // matching accessor on both values.
  if (a.kind() != b.kind()) return at + ": kind";
  if (a.position() != b.position() || a.end_position() != b.end_position()) {
    return at + ": position";
  }
  switch (a.kind()) {
    case Kind::null: return "";
    case Kind::boolean: return a.as_bool() == b.as_bool() ? "" : at + ": boolean";
    case Kind::negative: return a.as_negative() == b.as_negative() ? "" : at + ": integer";
    case Kind::unsigned_integer: return a.as_unsigned() == b.as_unsigned() ? "" : at + ": integer";
    case Kind::floating:
      // Comparing the bits tells -0.0 from 0.0, which == treats as equal.
      if (std::bit_cast<std::uint64_t>(a.as_double()) !=
          std::bit_cast<std::uint64_t>(b.as_double()))
        return at + ": float";
      // 1.50 and 1.5 have the same bits, so the spelling is compared separately.
      return a.text() == b.text() ? "" : at + ": float source";
    case Kind::string: return a.text() == b.text() ? "" : at + ": text";
    case Kind::array:
      // The counts must match before the loop, which indexes b by the size of a.
      if (a.items().size() != b.items().size()) return at + ": item count";
      for (std::size_t i = 0; i < a.items().size(); ++i) {
        // The path grows with each level: a mismatch in the second item of member "n" can read
        // "$.n[1]: integer". The first difference found ends the walk.
        auto d = difference(a.items()[i], b.items()[i], at + "[" + std::to_string(i) + "]");
        if (!d.empty()) return d;
      }
      return "";
    case Kind::object:
      if (a.members().size() != b.members().size()) return at + ": member count";
      // Members are compared by index and not looked up by key, so repeated keys are matched one
      // to one and a changed order counts as a difference.
      for (std::size_t i = 0; i < a.members().size(); ++i) {
        const auto& ma = a.members()[i];
        const auto& mb = b.members()[i];
        const std::string here = at + "." + ma.key;
        if (ma.key != mb.key || ma.key_position != mb.key_position) return here + ": key";
        auto d = difference(ma.value, mb.value, here);
        if (!d.empty()) return d;
      }
      return "";
  }
  // Reached only for a kind that has no case above. Returning "" here would pass such values off
  // as equal.
  return at + ": unknown kind";
}

// Well-formed text goes through a one-pass reader, the rest through the full event parser: the
// two agree on what is JSON and on every field of what they read, over hand-picked texts and
// every one-byte deletion or substitution of a few documents.
TEST(JsonParse, TheOnePassReaderAndTheEventParserAgree) {
  std::vector<std::string> texts = movra_test::json_edge_texts();
  // The explicit lengths 3 and 5 keep the NUL bytes in their strings. The last two texts lie on
  // either side of the nesting limit, so both readers must draw it at the same depth.
  texts.insert(texts.end(),
               {
                   "1.50",
                   "-9223372036854775808",
                   "18446744073709551615",
                   "\xEF\xBB\xBF{}",
                   "{\"a\":1,\"a\":2}",
                   std::string("{}\0", 3),
                   std::string("[1,\0]", 5),
                   "{\"a\": [1, 2.5e3, {\"b\": null}],\r\n \"c\": \"d\\n\"}\n",
                   std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']'),
                   std::string(json::kMaxDepth + 1, '[') + std::string(json::kMaxDepth + 1, ']'),
               });
  // The seeds are short because each byte yields one deletion and twenty substitutions: the second
  // seed has 29 bytes and so gives 609 variants. The line breaks in the first one also put the
  // positions on later lines to the test.
  const std::string seeds[] = {
      "{\n  \"model\": \"m-a\",\n  \"n\": [1, -2, 3.5e-1, true, null],\n  \"s\": \"x\\u00e9\\n\"\n}",
      "[{\"a\":{}},[],\"\xC3\xA9\",0,-0.0,1E2]",
  };
  // Structural characters come with pieces of numbers, literals and escapes. NUL, a lone
  // continuation byte (0x80) and a lead byte without its partner (0xC3) reach the checks on raw
  // bytes.
  const char substitutes[] = {'"', '\\', '{', '}', '[', ']', ',', ':',  ' ',    '\n',
                              '0', '9',  '-', '.', 'e', 'u', 't', '\0', '\x80', '\xC3'};
  for (const std::string& seed : seeds) {
    texts.push_back(seed);
    for (std::size_t i = 0; i < seed.size(); ++i) {
      texts.push_back(seed.substr(0, i) + seed.substr(i + 1));
      for (char c : substitutes) {
        // Starting from a fresh copy keeps each variant at most one byte away from the seed.
        std::string t = seed;
        t[i] = c;
        texts.push_back(t);
      }
    }
  }
  std::size_t accepted = 0;
  for (const std::string& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    const auto one_pass = json::detail::parse_one_pass(text);
    const auto full = json::detail::parse_with_events(text);
    // Both must accept or both refuse, but the two error texts are not compared. After this line,
    // testing full alone is enough to know that one_pass holds a value too.
    ASSERT_EQ(one_pass.has_value(), full.has_value()) << (full ? "" : full.error());
    if (!full) continue;
    ++accepted;
    EXPECT_EQ(difference(*one_pass, *full), "");
  }
  // Both kinds of text were tried.
  EXPECT_GT(accepted, 50u);
  EXPECT_GT(texts.size() - accepted, 500u);
}

// Strings are scanned and written sixteen, eight and one byte at a time: every byte value at
// every offset of a longer run (in the first and second block of sixteen, the block of eight
// and the tail) is still read as the event parser reads it, and written so that it reads back
// (a stray byte of a multi-byte character as U+FFFD).
TEST(JsonParse, EveryByteAtEveryOffsetOfALongString) {
  for (int byte = 0; byte < 256; ++byte) {
    // 43 is 16 + 16 + 8 + 3: offsets 0 to 15 and 16 to 31 fall in the blocks of sixteen, 32 to 39
    // in the block of eight, and 40 to 42 in the tail.
    for (std::size_t at = 0; at < 43; ++at) {
      std::string content(43, 'a');
      content[at] = static_cast<char>(byte);
      SCOPED_TRACE(::testing::Message() << "byte " << byte << " at " << at);
      // The byte goes in raw, so many of these texts are no JSON: control characters below 0x20, a
      // quote that ends the string early, a backslash that starts a bad escape or swallows the
      // closing quote, and lone bytes from 0x80 up. For those only the shared refusal counts.
      const std::string text = "\"" + content + "\"";
      const auto one_pass = json::detail::parse_one_pass(text);
      const auto full = json::detail::parse_with_events(text);
      ASSERT_EQ(one_pass.has_value(), full.has_value());
      if (full) {
        EXPECT_EQ(one_pass->text(), full->text());
      }

      std::string written;
      // The writer gets the unquoted content and must cope with all 256 byte values, including
      // those that are refused in raw form above.
      json::append_string(written, content);
      const auto back = json::parse(written);
      ASSERT_TRUE(back.has_value()) << back.error();
      std::string expected = content;
      // One byte gives way to the three bytes of U+FFFD, so the expected string grows from 43 to
      // 45 bytes.
      if (byte >= 0x80) expected.replace(at, 1, "\xEF\xBF\xBD");
      EXPECT_EQ(back->text(), expected);
    }
  }
}

// A parsed value is written as its nlohmann tree is written: keys in byte order, the last of
// repeated keys winning, numbers and strings alike.
TEST(JsonParse, DumpWritesWhatTheTreeWrites) {
  std::vector<std::string> texts = movra_test::json_edge_texts();
  // In the first text "b" stands on both sides of "a", so the output must start with "a" and give
  // "b" as "last". The long object has 19 members, mostly in descending order and with "q" twice,
  // which tries sorting and the last-wins rule together.
  texts.insert(texts.end(),
               {
                   R"({"b":1,"a":{"z":[1,2.50,-0,1e2],"y":null},"b":"last","\u00e9":0})",
                   R"([{"k":1,"k":{"k":2}},{},[],"x\n\u0001\"\\",-1.5e-7,18446744073709551615])",
                   R"({"B":1,"a":2,"":3,"\u0000":4,"aa":5,"a":6})",
                   // More members than are sorted on the stack.
                   R"({"q":1,"p":2,"o":3,"n":4,"m":5,"l":6,"k":7,"j":8,"i":9,"h":10,"g":11,)"
                   R"("f":12,"e":13,"d":14,"c":15,"b":16,"a":17,"q":"last","aa":{"z":1,"y":2}})",
               });
  std::size_t written = 0;
  for (const std::string& text : texts) {
    const auto v = json::parse(text);
    // Texts that do not parse have nothing to write and are passed over, which is why the number
    // of written ones is checked after the loop.
    if (!v) continue;
    ++written;
    // The tree holds a double and not its spelling, so 2.50 has to come out as 2.5 on both sides;
    // writing text() for a floating value would break the match.
    EXPECT_EQ(json::dump(*v), json::dump(json::to_nlohmann(*v))) << text;
  }
  EXPECT_GT(written, 20u);
}

TEST(JsonParse, ConvertsToNlohmannTree) {
  const json::Value v =
      parse_ok(R"({"z":[1,-2,2.5,"s",true,null,{}],"a":{"k":1,"k":2},"big":18446744073709551615})");
  const nlohmann::json j = json::to_nlohmann(v);
  // Keys in byte order; of repeated keys the last wins.
  EXPECT_EQ(json::dump(j),
            R"({"a":{"k":2},"big":18446744073709551615,"z":[1,-2,2.5,"s",true,null,{}]})");
  EXPECT_TRUE(j["z"][0].is_number_unsigned());
  // is_number_integer also holds for unsigned numbers; that the sign of -2 survives is shown by
  // the dump above.
  EXPECT_TRUE(j["z"][1].is_number_integer());
  EXPECT_TRUE(j["z"][2].is_number_float());
}

// Scalars are described with their value, containers by their kind alone. Numbers are written from
// the value and not the source, so 1e2 reads 100.0, and both integer kinds read as integer.
// Strings are quoted and escaped again, so unlike the parse errors these texts do contain document
// content.
TEST(JsonParse, DescribesValuesForErrorTexts) {
  struct Case {
    const char* text;
    const char* description;
  };
  const Case cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"-7", "integer `-7`"},
      {"7", "integer `7`"},
      {"1e2", "floating point `100.0`"},
      {"1.5", "floating point `1.5`"},
      {R"("a\"b")", R"(string "a\"b")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_ok(c.text).describe_unexpected(), c.description);
  }
}

}  // namespace
