/*
 * Checks that one table of fields per struct drives reading, writing and error reporting for JSON
 * records. kCounts and kSample are the tables, and each struct's from_json hands a parsed value to
 * its table. read_ok and read_error take JSON text through json::read<Sample> and give the record
 * or the error text; other tests call json::parse and json::convert for a single value. The tables
 * are constant, so tests share no changing state. Expected columns count from 1: a wrong scalar is
 * reported at its last character, a list or object of the wrong kind at its opening bracket.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "movra_hub_core/decimal.hpp"
#include "movra_hub_core/json/record.hpp"
#include "movra_hub_core/json/writer.hpp"

namespace {

using movra_hub_core::Decimal;
using movra_hub_core::Result;
namespace json = movra_hub_core::json;

// A record with one field of each kind the readers meet, one with several spellings per
// field, and a list of them.
struct Counts {
  std::optional<std::uint64_t> prompt;
  std::optional<std::uint64_t> completion;

  // Declared here but defined after the table: the table takes member pointers, which need the
  // complete struct, and the function body needs the table.
  static Result<Counts> from_json(const json::Value& v);
};

// The spellings in one string are split at "|". Reading accepts each of them; writing and error
// texts use the first, so "input" is read into prompt and written as "prompt_tokens".
constexpr auto kCounts =
    json::record<Counts>("Counts", json::optional("prompt_tokens|prompt|input", &Counts::prompt),
                         json::optional("completion_tokens|output", &Counts::completion));

Result<Counts> Counts::from_json(const json::Value& v) { return kCounts.read(v); }
// No test calls write or to_json by name. They are found through the argument type when kSample
// writes its nested counts, as text or as a tree.
void write(json::Writer& w, const Counts& c) { kCounts.write(w, c); }
void to_json(nlohmann::json& out, const Counts& c) { out = kCounts.to_value(c); }

// The initial values matter: a defaulted field whose key is missing keeps the one given here. With
// region at -1, a missing key can be told from a given 0.
struct Sample {
  std::uint64_t id = 0;
  std::optional<std::string> name;
  std::int8_t region = -1;
  std::optional<Decimal> price;
  Decimal amount;
  std::optional<nlohmann::json> extra;
  std::optional<std::vector<std::uint64_t>> models;
  std::optional<Counts> counts;
  bool flag = false;

  static Result<Sample> from_json(const json::Value& v);
};

// The order here is the order of the array form and of the written text, so moving a field changes
// both. A missing required field is an error. An optional field is empty when missing or null. A
// defaulted field may be missing but not null. min_items(8) lets an array leave off only the ninth
// element, flag.
constexpr auto kSample = json::record<Sample>(
    "Sample", json::min_items(8), json::required("id", &Sample::id),
    json::optional("name", &Sample::name), json::defaulted("region", &Sample::region),
    json::optional("price", &Sample::price),
    json::defaulted("amount", &Sample::amount, json::decimal_from_string),
    json::optional("extra", &Sample::extra), json::optional("models", &Sample::models),
    json::optional("counts", &Sample::counts), json::defaulted("flag", &Sample::flag));

Result<Sample> Sample::from_json(const json::Value& v) { return kSample.read(v); }

// A failed read marks the test as failed and yields a default Sample, so the caller still goes on
// to its own checks.
Sample read_ok(std::string_view text) {
  auto s = json::read<Sample>(text);
  EXPECT_TRUE(s.has_value()) << text << ": " << (s ? "" : s.error());
  return s ? std::move(*s) : Sample{};
}

// An unexpected success gives an empty string, so the comparison with the expected text fails as
// well.
std::string read_error(std::string_view text) {
  auto s = json::read<Sample>(text);
  EXPECT_FALSE(s.has_value()) << text;
  return s ? std::string() : s.error();
}

TEST(JsonRecord, ReadsEveryFieldFromObject) {
  const Sample s = read_ok(R"({"flag":true,"id":7,"name":"n","region":-128,"price":0.1,)"
                           R"("amount":"12.50","extra":{"b":1,"a":[null]},"models":[3,1],)"
                           R"("counts":{"input":5,"output":6}})");
  EXPECT_EQ(s.id, 7u);
  EXPECT_EQ(s.name, "n");
  EXPECT_EQ(s.region, -128);
  ASSERT_TRUE(s.price.has_value());
  EXPECT_EQ(s.price->to_string(), "0.1");
  EXPECT_EQ(s.amount.to_string(), "12.50");
  ASSERT_TRUE(s.extra.has_value());
  // nlohmann::json keeps object keys sorted, so "b" before "a" in the input comes out with "a"
  // first. Arrays keep their order, as models shows.
  EXPECT_EQ(json::dump(*s.extra), R"({"a":[null],"b":1})");
  EXPECT_EQ(s.models, (std::vector<std::uint64_t>{3, 1}));
  ASSERT_TRUE(s.counts.has_value());
  EXPECT_EQ(s.counts->prompt, 5u);
  EXPECT_EQ(s.counts->completion, 6u);
  EXPECT_TRUE(s.flag);
}

TEST(JsonRecord, MissingOptionalAndDefaultedFieldsAndNulls) {
  const Sample bare = read_ok(R"({"id":1})");
  EXPECT_FALSE(bare.name || bare.price || bare.extra || bare.models || bare.counts);
  EXPECT_EQ(bare.region, -1);
  EXPECT_TRUE(bare.amount.is_zero());
  EXPECT_FALSE(bare.flag);

  // Null is accepted for the std::optional fields of Sample and leaves them empty, just like a
  // missing key.
  const Sample nulls =
      read_ok(R"({"id":1,"name":null,"price":null,"extra":null,"models":null,"counts":null})");
  EXPECT_FALSE(nulls.name || nulls.price || nulls.extra || nulls.models || nulls.counts);

  // Null where the field is not optional is a type fault.
  EXPECT_EQ(read_error(R"({"id":null})"), "invalid type: null, expected u64 at line 1 column 10");
  EXPECT_EQ(read_error(R"({"id":1,"region":null})"),
            "invalid type: null, expected i8 at line 1 column 21");
  EXPECT_EQ(read_error(R"({"id":1,"amount":null})"),
            "invalid type: null, expected a decimal number in a string at line 1 column 21");
}

TEST(JsonRecord, ArrayFormHoldsFieldsByPosition) {
  // Element 0 is id, element 1 is name, and so on up to flag at 8. Price is a string here and a
  // number in the object test above; the field takes both.
  const Sample full = read_ok(R"([7,"n",3,"0.1","2",[1],[4],[5,null],true])");
  EXPECT_EQ(full.id, 7u);
  EXPECT_EQ(full.name, "n");
  EXPECT_EQ(full.region, 3);
  EXPECT_EQ(full.price->to_string(), "0.1");
  EXPECT_EQ(full.amount.to_string(), "2");
  EXPECT_EQ(json::dump(*full.extra), "[1]");
  EXPECT_EQ(full.models, (std::vector<std::uint64_t>{4}));
  EXPECT_EQ(full.counts->prompt, 5u);  // a nested record in its array form
  EXPECT_FALSE(full.counts->completion);
  EXPECT_TRUE(full.flag);

  // Eight elements is the least that min_items allows. Null fills the places in between, since
  // position alone tells the fields apart.
  const Sample short_form = read_ok(R"([7,null,3,null,"2",null,null,null])");
  EXPECT_FALSE(short_form.flag);  // trailing field left off keeps its default
  EXPECT_FALSE(short_form.name);

  struct Case {
    const char* text;
    const char* error;
  };
  // A length fault is placed at the closing bracket. With too few elements the text names all 9
  // fields, although 8 would do; too many elements have a text of their own.
  const Case cases[] = {
      {R"([7,null,3,null,"2",null,null])",
       "invalid length 7, expected struct Sample with 9 elements at line 1 column 29"},
      {"[]", "invalid length 0, expected struct Sample with 9 elements at line 1 column 2"},
      {R"([7,null,3,null,"2",null,null,null,true,1])",
       "invalid length 10, expected fewer elements in array at line 1 column 41"},
      // An element's own fault comes before the length fault.
      {R"(["x"])", "invalid type: string \"x\", expected u64 at line 1 column 4"},
      // A list where a nested record is expected is read as that record's array form.
      {R"([7,null,3,null,"2",null,null,[[1]]])",
       "invalid type: sequence, expected u64 at line 1 column 31"},
      // And a record where a list is expected is refused.
      {R"([7,null,3,null,"2",null,{"a":1},null])",
       "invalid type: map, expected a sequence at line 1 column 25"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error(c.text), c.error) << c.text;
  }
}

TEST(JsonRecord, StructuralFaults) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A missing field is known only at the closing brace, so "{}" reports column 2. A repeated key
  // is reported at the closing quote of its second use: in {"id":1,"id":2} that is column 12. Two
  // spellings of one field also count as a repeat, and the error names the first listed spelling,
  // not the one used.
  const Case cases[] = {
      {"{}", "missing field `id` at line 1 column 2"},
      {R"({"name":"x"})", "missing field `id` at line 1 column 12"},
      {R"({"id":1,"id":2})", "duplicate field `id` at line 1 column 12"},
      {R"({"id":1,"name":"a","name":"a"})", "duplicate field `name` at line 1 column 25"},
      // A value fault before the repeated key wins; what follows the repeat is not read.
      {R"({"name":1,"id":1,"id":2})",
       "invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"({"id":1,"id":2,"name":1})", "duplicate field `id` at line 1 column 12"},
      // Faults come in document order, whatever the field order; missing fields last.
      {R"({"name":5,"id":"x"})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"region":1000})", "invalid value: integer `1000`, expected i8 at line 1 column 14"},
      {"\"str\"", "invalid type: string \"str\", expected struct Sample at line 1 column 5"},
      {"12", "invalid type: integer `12`, expected struct Sample at line 1 column 2"},
      {"null", "invalid type: null, expected struct Sample at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected struct Sample at line 1 column 4"},
      // A fault inside a nested record keeps its own position.
      {"{\"id\":1,\n\"counts\":{\"input\":-1}}",
       "invalid value: integer `-1`, expected u64 at line 2 column 20"},
      {R"({"id":1,"counts":{"input":1,"prompt_tokens":2}})",
       "duplicate field `prompt_tokens` at line 1 column 43"},
      {R"({"id":1,"counts":{"prompt":1,"prompt":2}})",
       "duplicate field `prompt_tokens` at line 1 column 37"},
      {R"({"id":1} [])",
       "syntax error while parsing value - unexpected '['; expected end of input at line 1 column 10"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error(c.text), c.error) << c.text;
  }
}

TEST(JsonRecord, SkipsUnknownKeysWhateverTheyHold) {
  // "ID" differs in case, the inner "id" belongs to an unknown key, and "other" comes twice. None
  // of these sets id or counts as a repeat, as repeats matter only for known fields.
  const Sample s = read_ok(
      R"({"ID":"x","other":[1,{"id":"no"}],"id":4,"deep":{"a":{"b":[]}},"nul":null,"other":2})");
  EXPECT_EQ(s.id, 4u);
  const Sample aliased = read_ok(R"({"id":1,"counts":{"completion_tokens":3,"input_tokens":9}})");
  EXPECT_FALSE(aliased.counts->prompt);  // only listed spellings count
  EXPECT_EQ(aliased.counts->completion, 3u);
}

TEST(JsonRecord, IntegersMustBeJsonIntegersWithinTheExactRange) {
  struct Case {
    const char* text;
    // One flag per integer width. The rows walk along the borders: 127 fits i8 and 128 does not,
    // 255 fits u8 and 256 does not. "-0" equals zero, so the unsigned types take it too. An
    // integer beyond 64 bits is treated as a floating-point number, so all eight refuse it.
    bool u8, u16, u32, u64, i8, i16, i32, i64;
  };
  // Which widths accept the number.
  const Case cases[] = {
      {"0", true, true, true, true, true, true, true, true},
      {"-0", true, true, true, true, true, true, true, true},
      {"127", true, true, true, true, true, true, true, true},
      {"128", true, true, true, true, false, true, true, true},
      {"255", true, true, true, true, false, true, true, true},
      {"256", false, true, true, true, false, true, true, true},
      {"-1", false, false, false, false, true, true, true, true},
      {"-128", false, false, false, false, true, true, true, true},
      {"-129", false, false, false, false, false, true, true, true},
      {"32767", false, true, true, true, false, true, true, true},
      {"32768", false, true, true, true, false, false, true, true},
      {"65535", false, true, true, true, false, false, true, true},
      {"65536", false, false, true, true, false, false, true, true},
      {"-32768", false, false, false, false, false, true, true, true},
      {"-32769", false, false, false, false, false, false, true, true},
      {"2147483647", false, false, true, true, false, false, true, true},
      {"2147483648", false, false, true, true, false, false, false, true},
      {"-2147483648", false, false, false, false, false, false, true, true},
      {"-2147483649", false, false, false, false, false, false, false, true},
      {"4294967295", false, false, true, true, false, false, false, true},
      {"4294967296", false, false, false, true, false, false, false, true},
      {"9223372036854775807", false, false, false, true, false, false, false, true},
      {"9223372036854775808", false, false, false, true, false, false, false, false},
      {"18446744073709551615", false, false, false, true, false, false, false, false},
      {"-9223372036854775808", false, false, false, false, false, false, false, true},
      // Not integers at all.
      {"18446744073709551616", false, false, false, false, false, false, false, false},
      {"-9223372036854775809", false, false, false, false, false, false, false, false},
      {"1.0", false, false, false, false, false, false, false, false},
      {"1.5", false, false, false, false, false, false, false, false},
      {"1e2", false, false, false, false, false, false, false, false},
      {"\"1\"", false, false, false, false, false, false, false, false},
      {"true", false, false, false, false, false, false, false, false},
      {"null", false, false, false, false, false, false, false, false},
      {"[1]", false, false, false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    const json::Value v = json::parse(c.text).value();
    // The argument serves only to pick T. convert returns an optional error, so an empty result
    // means the value was accepted.
    const auto accepts = [&]<class T>(T) {
      T out{};
      return !json::convert(v, out).has_value();
    };
    EXPECT_EQ(accepts(std::uint8_t{}), c.u8) << c.text << " u8";
    EXPECT_EQ(accepts(std::uint16_t{}), c.u16) << c.text << " u16";
    EXPECT_EQ(accepts(std::uint32_t{}), c.u32) << c.text << " u32";
    EXPECT_EQ(accepts(std::uint64_t{}), c.u64) << c.text << " u64";
    EXPECT_EQ(accepts(std::int8_t{}), c.i8) << c.text << " i8";
    EXPECT_EQ(accepts(std::int16_t{}), c.i16) << c.text << " i16";
    EXPECT_EQ(accepts(std::int32_t{}), c.i32) << c.text << " i32";
    EXPECT_EQ(accepts(std::int64_t{}), c.i64) << c.text << " i64";
  }
  // Accepted values arrive unchanged at the extremes.
  std::int64_t i64 = 0;
  // ASSERT_FALSE on the returned error means success. The variable starts at 0, so a convert that
  // reported success without storing the number would be noticed.
  ASSERT_FALSE(json::convert(json::parse("-9223372036854775808").value(), i64));
  EXPECT_EQ(i64, INT64_MIN);
  std::uint64_t u64 = 0;
  ASSERT_FALSE(json::convert(json::parse("18446744073709551615").value(), u64));
  EXPECT_EQ(u64, UINT64_MAX);
  std::int8_t i8 = 0;
  ASSERT_FALSE(json::convert(json::parse("-128").value(), i8));
  EXPECT_EQ(i8, -128);
}

TEST(JsonRecord, ValueRuleErrorTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Here "invalid value" is a JSON integer outside the field's range, and "invalid type" is
  // another kind of JSON value. Kinds are not converted: 1.0 is no integer, and neither 1 nor
  // "true" is a boolean. A floating-point number is shown from its double, so 1e2 appears as
  // 100.0.
  const Case cases[] = {
      {R"({"id":"abc"})", "invalid type: string \"abc\", expected u64 at line 1 column 11"},
      {R"({"id":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 8"},
      {R"({"id":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 9"},
      {R"({"id":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 9"},
      {R"({"id":1e2})", "invalid type: floating point `100.0`, expected u64 at line 1 column 9"},
      {R"({"id":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 26"},
      {R"({"id":1,"name":7})", "invalid type: integer `7`, expected a string at line 1 column 16"},
      {R"({"id":1,"name":true})",
       "invalid type: boolean `true`, expected a string at line 1 column 19"},
      {R"({"id":1,"flag":1})", "invalid type: integer `1`, expected a boolean at line 1 column 16"},
      {R"({"id":1,"flag":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 21"},
      {R"({"id":1,"models":[1,-2]})",
       "invalid value: integer `-2`, expected u64 at line 1 column 22"},
      {R"({"id":1,"models":{}})", "invalid type: map, expected a sequence at line 1 column 18"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error(c.text), c.error) << c.text;
  }
}

TEST(JsonRecord, DecimalsFromNumbersOrStrings) {
  // The limit is 2^96 - 1 and goes by value, not by digit count: the largest number and its
  // negative have 29 digits and pass, other rows with 29 digits fail. With a fraction or an
  // exponent the value goes through a double, whose shortest form in the big rows has 17 digits,
  // and the rest become zeros.
  struct Case {
    const char* json;
    const char* decimal;  // nullptr: refused
  };
  // Fields taking a number or a string.
  const Case either[] = {
      {"12", "12"},
      {"-3", "-3"},
      {"18446744073709551615", "18446744073709551615"},
      // Integers beyond 64 bits convert from their digits, exactly.
      {"18446744073709551616", "18446744073709551616"},
      {"-9223372036854775809", "-9223372036854775809"},
      {"123456789012345678901234567", "123456789012345678901234567"},
      {"99999999999999999999999999999", nullptr},  // 29 digits, above the largest
      {"79228162514264337593543950335", "79228162514264337593543950335"},  // the largest
      {"-79228162514264337593543950335", "-79228162514264337593543950335"},
      {"79228162514264337593543950336", nullptr},
      {"-79228162514264337593543950336", nullptr},
      {"100000000000000000000000000000", nullptr},
      // With a fraction or an exponent the double rule holds, big or not.
      {"123456789012345678901234567.0", "123456789012345680000000000"},
      {"1.23456789012345678901234567e26", "123456789012345680000000000"},
      {"0.1", "0.1"},
      {"12.5", "12.5"},
      {"1.50", "1.5"},  // a number goes through the double: the trailing zero is gone
      {"1e2", "100"},
      {"2.5e-3", "0.0025"},
      {"\"0.1\"", "0.1"},
      {"\"1.50\"", "1.50"},  // a string keeps its scale
      {"\"-3\"", "-3"},
      {"\"2.5e-6\"", "0.0000025"},
      {"\"1E+2\"", "100"},
      {"\"abc\"", nullptr},
      {"\"\"", nullptr},
      {"true", nullptr},
      {"[1]", nullptr},
      {"1e300", nullptr},
  };
  for (const auto& c : either) {
    Decimal d;
    // The parsed value has to keep the digits of a big integer, since a double could not give them
    // back.
    const auto e = json::convert(json::parse(c.json).value(), d);
    if (c.decimal == nullptr) {
      EXPECT_TRUE(e.has_value()) << c.json;
    } else {
      ASSERT_FALSE(e.has_value()) << c.json << ": " << e->text;
      // Compared as text, so the scale counts too: "1.5" and "1.50" would not match.
      EXPECT_EQ(d.to_string(), c.decimal) << c.json;
    }
  }
  // The JSON number and the JSON string of 0.1 are the same decimal.
  const Sample a = read_ok(R"({"id":1,"price":0.1})");
  const Sample b = read_ok(R"({"id":1,"price":"0.1"})");
  EXPECT_EQ(a.price->to_string(), b.price->to_string());

  // The same through a record, with the error text of one out of range.
  EXPECT_EQ(read_ok(R"({"id":1,"price":123456789012345678901234567})").price->to_string(),
            "123456789012345678901234567");
  // This number and the one before it are beyond 64 bits but within the decimal limit, so they
  // stay exact. A double would round them after about 17 digits.
  EXPECT_EQ(read_ok(R"({"id":1,"price":-12345678901234567890123456789})").price->to_string(),
            "-12345678901234567890123456789");
  // The largest decimal and this number, one above it, round to the same double, so only the
  // digits can tell them apart. The error text still shows the double.
  EXPECT_EQ(read_error(R"({"id":1,"price":79228162514264337593543950336})"),
            "invalid value: floating point `7.922816251426434e28`, expected a decimal number at "
            "line 1 column 45");

  // String-only fields refuse numbers.
  EXPECT_EQ(
      read_error(R"({"id":1,"amount":100})"),
      "invalid type: integer `100`, expected a decimal number in a string at line 1 column 20");
  // The amount field is read by decimal_from_string: a number is the wrong type, while "1x" has
  // the right type but is no decimal.
  EXPECT_EQ(read_error(R"({"id":1,"amount":"1x"})"),
            "invalid value: string \"1x\", expected a decimal number at line 1 column 21");
  EXPECT_EQ(read_ok(R"({"id":1,"amount":"100.00"})").amount.to_string(), "100.00");
}

TEST(JsonRecord, RawFieldsKeepAnyValue) {
  // Null is not in this list: in the optional extra it reads as empty, not as a null value.
  const char* raws[] = {"0",    "-1", "2.5", "\"s\"",
                        "true", "[]", "{}",  R"({"z":1,"a":[1,{"c":null}]})"};
  for (const char* raw : raws) {
    const Sample s = read_ok(std::string(R"({"id":1,"extra":)") + raw + "}");
    ASSERT_TRUE(s.extra.has_value()) << raw;
    EXPECT_EQ(*s.extra, nlohmann::json::parse(raw)) << raw;
  }
  // A required raw field keeps null as a value.
  nlohmann::json raw = 5;
  // The variable starts as 5, so the check below also shows that convert stored something.
  ASSERT_FALSE(json::convert(json::parse("null").value(), raw));
  EXPECT_TRUE(raw.is_null());
}

TEST(JsonRecord, ListsAreAllOrNothing) {
  // One list can mix the forms of a record: an object, an array by position, where [2,3] gives
  // prompt 2 and completion 3, and an empty object, whose fields stay empty.
  const auto good = json::read_list<Counts>(json::parse(R"([{"input":1},[2,3],{}])").value());
  ASSERT_TRUE(good.has_value()) << good.error();
  ASSERT_EQ(good->size(), 3u);
  EXPECT_EQ((*good)[1].completion, 3u);
  EXPECT_FALSE((*good)[2].prompt);

  // The second element fails, so the first one, already good, is not returned either. The column
  // is that of "x" in the whole text, not within its element.
  const auto bad =
      json::read_list<Counts>(json::parse(R"([{"input":1},{"input":"x"},{}])").value());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "invalid type: string \"x\", expected u64 at line 1 column 25");

  // A single record is not taken as a list of one.
  const auto not_list = json::read_list<Counts>(json::parse(R"({"input":1})").value());
  ASSERT_FALSE(not_list.has_value());
  EXPECT_EQ(not_list.error(), "invalid type: map, expected a sequence at line 1 column 1");
}

TEST(JsonRecord, TableWritesEveryFieldInDeclaredOrderUnderItsFirstSpelling) {
  // The input has another key order, the spelling "input", a number for price, and no name or
  // region. The output has table order, "prompt_tokens", price as a string, null for name and the
  // default -1 for region.
  const Sample s = read_ok(R"({"counts":{"input":5},"flag":true,"id":7,"models":[3,1],)"
                           R"("amount":"12.50","extra":{"b":1,"a":null},"price":0.1})");
  const std::string text = kSample.to_text(s);
  EXPECT_EQ(text, R"({"id":7,"name":null,"region":-1,"price":"0.1","amount":"12.50",)"
                  R"("extra":{"a":null,"b":1},"models":[3,1],)"
                  R"("counts":{"prompt_tokens":5,"completion_tokens":null},"flag":true})");
  // The written text reads back to the same record.
  EXPECT_EQ(kSample.to_text(read_ok(text)), text);
  // The tree holds the same names and values.
  EXPECT_EQ(kSample.to_value(s), nlohmann::json::parse(text));
  // A default Sample also writes each field: id as 0, though reading demands the key, and amount
  // as the string "0".
  EXPECT_EQ(kSample.to_value(Sample{}),
            nlohmann::json::parse(R"({"id":0,"name":null,"region":-1,"price":null,"amount":"0",)"
                                  R"("extra":null,"models":null,"counts":null,"flag":false})"));
}

TEST(JsonRecord, TablePositionsFollowTheDeclaredOrder) {
  // The array form and the spec come from the same table.
  EXPECT_EQ(kSample.spec().size(), 9u);
  EXPECT_EQ(kSample.spec().min_items(), 8u);
  // Positions count from 0: id, name, region, price, amount.
  EXPECT_EQ(kSample.spec().field_name(4), "amount");
  EXPECT_EQ(kCounts.spec().find("output"), 1u);
  EXPECT_EQ(kCounts.spec().find("input"), 0u);
  // An unknown spelling gives the number of fields, here 2, which is one past the last valid
  // position. A caller has to compare the result with size() before using it as an index.
  EXPECT_EQ(kCounts.spec().find("input_tokens"), 2u);
}

}  // namespace
