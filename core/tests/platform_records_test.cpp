/*
 * Reads provider and model records from JSON texts, writes them back, and pins the accepted types,
 * the error texts and the exact output. The reading tables go through run_cases, which either
 * looks for a part of the error or hands the record to the case's check. A record may come as an
 * object with named members or as an array with one element per declared field; the writers tested
 * here give the object form. The writing tests read their output back and compare records, so a
 * change to one direction has to be matched in the other.
 */
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "movra_hub_core/decimal.hpp"
#include "movra_hub_core/entity/platform/model.hpp"
#include "movra_hub_core/entity/platform/provider.hpp"
#include "movra_hub_core/json/record.hpp"
#include "record_cases.hpp"

// g++ 12 warns about members left out of designated initializers; the records rely on
// their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using movra_hub_core::Decimal;
using movra_hub_core::entity::platform::Model;
using movra_hub_core::entity::platform::Provider;
using ::testing::HasSubstr;
namespace json = movra_hub_core::json;

// For literals known to parse: value() is called without looking at whether the parse succeeded.
Decimal dec(const char* text) { return Decimal::parse(text).value(); }

using record_cases::Case;
using record_cases::run_cases;

// `n` array elements: `first` then nulls.
std::string array_of(std::size_t n, std::string first) {
  // `first` is pasted in as JSON text, so a string would need its own quotes. It counts as one of
  // the n elements: array_of(3, "7") gives [7,null,null]. An n of 0 would still give one element.
  std::string out = "[" + first;
  for (std::size_t i = 1; i < n; ++i) out += ",null";
  return out + "]";
}

TEST(ProviderRecord, ReadsObjectAndArrayForms) {
  // The type of the second member picks the Case constructor: a text means the read must fail with
  // an error containing it, a lambda means it must succeed. A provider needs id and
  // is_unified_billing; its other fields may be missing or null.
  run_cases<Provider>({
      {R"({"id":7,"is_unified_billing":0})",
       [](const Provider& p) {
         EXPECT_EQ(p.id, 7u);
         EXPECT_EQ(p.is_unified_billing, 0);
         // Comparing whole records also catches an optional field that was filled although the
         // input did not name it.
         EXPECT_EQ(p, (Provider{.id = 7}));  // every optional field empty
       }},
      {R"({"id":7})", "missing field `is_unified_billing`"},
      {R"({"is_unified_billing":2})", "missing field `id`"},
      {R"({"id":"7","is_unified_billing":0})", "invalid type: string \"7\", expected u64"},
      {R"({"id":null,"is_unified_billing":0})", "invalid type: null, expected u64"},
      {R"({"id":7,"is_unified_billing":0,"id":8})", "duplicate field `id`"},
      {R"({"ID":1,"id":7,"extra":{"x":[1]},"is_unified_billing":2,"Name":5})",
       [](const Provider& p) {
         // Member names are matched by exact case. "ID" is therefore no duplicate of "id", and
         // "Name":5 is skipped as an unknown member; taken as the name it would fail, because a
         // number is not a string.
         EXPECT_EQ(p.id, 7u);
         EXPECT_EQ(p.is_unified_billing, 2);
         EXPECT_FALSE(p.name);
       }},
      // Nulls empty optional fields, raw JSON ones included.
      {R"({"id":1,"is_unified_billing":1,"name":null,"headers":null,"region":null})",
       [](const Provider& p) { EXPECT_FALSE(p.name || p.headers || p.region); }},
      // Integer widths.
      {R"({"id":18446744073709551615,"is_unified_billing":255,"region":-128,)"
       R"("updated_at":-9223372036854775808})",
       [](const Provider& p) {
         // These are the outermost values the field types hold. The cases that follow go just past
         // them: 256 for u8, 128 and -129 for i8, and 9223372036854775808 for i64, each refused
         // instead of wrapped around.
         EXPECT_EQ(p.id, UINT64_MAX);
         EXPECT_EQ(p.is_unified_billing, 255);
         EXPECT_EQ(p.region, -128);
         EXPECT_EQ(p.updated_at, INT64_MIN);
       }},
      {R"({"id":1,"is_unified_billing":256})", "invalid value: integer `256`, expected u8"},
      {R"({"id":1,"is_unified_billing":-1})", "invalid value: integer `-1`, expected u8"},
      {R"({"id":1,"is_unified_billing":1.0})", "invalid type: floating point `1.0`, expected u8"},
      {R"({"id":1,"is_unified_billing":"2"})", "expected u8"},
      {R"({"id":1,"is_unified_billing":0,"region":128})",
       "invalid value: integer `128`, expected i8"},
      {R"({"id":1,"is_unified_billing":0,"region":-129})", "expected i8"},
      {R"({"id":1e0,"is_unified_billing":0})", "expected u64"},
      {R"({"id":-1,"is_unified_billing":0})", "invalid value: integer `-1`, expected u64"},
      {R"({"id":1,"is_unified_billing":0,"updated_at":9223372036854775808})", "expected i64"},
      {R"({"id":1,"is_unified_billing":0,"developer_id":2.5})", "expected u64"},
      // Text fields take JSON strings only.
      {R"({"id":1,"is_unified_billing":0,"name":5})",
       "invalid type: integer `5`, expected a string"},
      {R"({"id":1,"is_unified_billing":0,"format":true})", "expected a string"},
      // Raw JSON fields take any value.
      {R"({"id":1,"is_unified_billing":0,"headers":"x","extra_fields":3,"abilities":["chat"]})",
       [](const Provider& p) {
         // Raw fields hold a parsed JSON value, whatever its type, so they compare directly with a
         // string or a number, and dump() gives their compact text.
         EXPECT_EQ(*p.headers, "x");
         EXPECT_EQ(*p.extra_fields, 3);
         EXPECT_EQ(p.abilities->dump(), R"(["chat"])");
       }},
      // Array form: all 17 positions.
      {R"([9,1,"n","nz",-3,"d","l","h","doc","claude","https://b","wss://w",{"k":"v"},[1],)"
       R"(["chat"],2,100])",
       [](const Provider& p) {
         // Position alone decides the field: region is the fifth element, format the tenth and
         // is_unified_billing the sixteenth. Moving a field in the record's declared order changes
         // what every later element means. The length must be exactly 17; the 16 and 18 element
         // cases below are refused.
         EXPECT_EQ(p.id, 9u);
         EXPECT_EQ(p.region, -3);
         EXPECT_EQ(p.format, "claude");
         EXPECT_EQ(p.ws_url, "wss://w");
         EXPECT_EQ(p.is_unified_billing, 2);
         EXPECT_EQ(p.updated_at, 100);
       }},
      {"[7,null,null,null,null,null,null,null,null,null,null,null,null,null,null,0,null]",
       [](const Provider& p) { EXPECT_EQ(p, (Provider{.id = 7})); }},
      {"[7,null,null,null,null,null,null,null,null,null,null,null,null,null,null,0]",
       "invalid length 16, expected struct Provider with 17 elements"},
      {"[]", "invalid length 0, expected struct Provider with 17 elements"},
      {"[7,null,null,null,null,null,null,null,null,null,null,null,null,null,null,0,null,null]",
       "invalid length 18, expected fewer elements in array"},
      // is_unified_billing is required in the array form too.
      {array_of(17, "7"), "invalid type: null, expected u8"},
      {"null", "invalid type: null, expected struct Provider"},
      {"7", "invalid type: integer `7`, expected struct Provider"},
      {R"("p")", "expected struct Provider"},
      {"false", "expected struct Provider"},
  });
}

TEST(ModelRecord, ReadsObjectAndArrayForms) {
  // A model needs only its id, so an array of 3 followed by 14 nulls is a complete record, equal
  // to the one read from {"id":3}.
  run_cases<Model>({
      {R"({"id":3})", [](const Model& m) { EXPECT_EQ(m, (Model{.id = 3})); }},
      {"{}", "missing field `id`"},
      {R"({"id":3,"id":3})", "duplicate field `id`"},
      {R"({"id":3,"provider_id":-2})", "expected u64"},
      {R"({"id":3,"context_window":-2147483648})",
       [](const Model& m) { EXPECT_EQ(m.context_window, INT32_MIN); }},
      {R"({"id":3,"context_window":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"id":3,"category":["chat"]})", "invalid type: sequence, expected a string"},
      {R"({"id":3,"input_price":null,"extra_price":null,"level":null})",
       [](const Model& m) { EXPECT_FALSE(m.input_price || m.extra_price || m.level); }},
      {R"({"id":3,"input_price":[1]})", "invalid type: sequence, expected a decimal number"},
      {R"({"id":3,"output_price":true})", "expected a decimal number"},
      {R"({"id":3,"input_price":"cheap"})",
       "invalid value: string \"cheap\", expected a decimal number"},
      {R"({"id":3,"cache_price":""})", "expected a decimal number"},
      {R"({"id":3,"cache_price":"1.5 "})", "expected a decimal number"},
      {std::string(R"({"id":3,"code":"gpt","matches":"^gpt-4.*$","fee_converter_id":12,)") +
           R"("level":"Deep","developer_id":4,"updated_at":-5})",
       [](const Model& m) {
         // An empty optional never equals a plain value, so these comparisons also prove that the
         // fields are present.
         EXPECT_EQ(m.code, "gpt");
         EXPECT_EQ(m.matches, "^gpt-4.*$");
         EXPECT_EQ(m.fee_converter_id, 12u);
         EXPECT_EQ(m.level, "Deep");  // kept as given; compared in lower case by its users
         EXPECT_EQ(m.developer_id, 4u);
         EXPECT_EQ(m.updated_at, -5);
       }},
      // Array form: all 15 positions.
      {R"([3,1,2,"chat",5,"c","m","d",8192,"0.5",1,null,{"a":1},"lite",9])",
       [](const Model& m) {
         EXPECT_EQ(m.provider_id, 1u);
         EXPECT_EQ(m.category, "chat");
         EXPECT_EQ(m.context_window, 8192);
         // The tenth element is the string "0.5" and the eleventh the number 1: one record may mix
         // both ways of giving a price.
         EXPECT_EQ(m.input_price->to_string(), "0.5");
         EXPECT_EQ(m.output_price->to_string(), "1");
         EXPECT_FALSE(m.cache_price);
         EXPECT_EQ(m.level, "lite");
         EXPECT_EQ(m.updated_at, 9);
       }},
      {array_of(15, "3"), [](const Model& m) { EXPECT_EQ(m, (Model{.id = 3})); }},
      // Short even when the missing last element would be null.
      {array_of(14, "3"), "invalid length 14, expected struct Model with 15 elements"},
      {array_of(16, "3"), "invalid length 16, expected fewer elements in array"},
      {"1.5", "invalid type: floating point `1.5`, expected struct Model"},
  });
}

TEST(ModelRecord, ReadsPricesFromNumbersAndStringsExactly) {
  struct PriceCase {
    const char* price;  // JSON text of input_price
    const char* text;   // the decimal read, in plain notation
  };
  // Exponents are resolved, so 2.5e-6 becomes 0.0000025 whether quoted or not. A string keeps its
  // trailing zero, as in "12.50". 0.30000000000000004 is the shortest text that identifies its
  // double, so no digit may be cut. 18446744073709551615 must be taken as an integer: a double
  // would round it to 18446744073709551616.
  const PriceCase cases[] = {
      {"0.1", "0.1"},  // through its shortest text, not the binary fraction
      {R"("0.1")", "0.1"},
      {"12", "12"},
      {"-3", "-3"},
      {R"("-3")", "-3"},
      {R"("0.0025")", "0.0025"},
      {R"("12.50")", "12.50"},
      {R"("2.5e-6")", "0.0000025"},
      {R"("2.5E-6")", "0.0000025"},
      {"2.5e-6", "0.0000025"},
      {"1e2", "100"},
      {"0.30000000000000004", "0.30000000000000004"},
      {"18446744073709551615", "18446744073709551615"},
  };
  for (const auto& c : cases) {
    // The price goes in as raw JSON, so an entry with its own quotes becomes a string and one
    // without becomes a number.
    const std::string text = std::string(R"({"id":1,"input_price":)") + c.price + "}";
    auto m = json::read<Model>(text);
    // This stops the test before the record is dereferenced, and shows the error of the failing
    // price.
    ASSERT_TRUE(m.has_value()) << text << ": " << m.error();
    ASSERT_TRUE(m->input_price.has_value());
    EXPECT_EQ(m->input_price->to_string(), c.text) << text;
  }
  // The number and the string of 0.1 give the same decimal.
  EXPECT_EQ(json::read<Model>(R"({"id":1,"input_price":0.1})")->input_price,
            json::read<Model>(R"({"id":1,"input_price":"0.1"})")->input_price);
}

TEST(CatalogRecordLists, OneBadElementFailsTheWholeList) {
  auto good = json::parse(R"([{"id":1},[2,null,null,null,null,null,null,null,null,null,null,)"
                          R"(null,null,null,null]])");
  ASSERT_TRUE(good.has_value());
  // read_list takes an already parsed value, not text. One list may mix the two forms: the first
  // model is an object, the second an array of 15 elements, and they keep their order.
  auto models = json::read_list<Model>(*good);
  ASSERT_TRUE(models.has_value()) << models.error();
  ASSERT_EQ(models->size(), 2u);
  EXPECT_EQ((*models)[1].id, 2u);

  // The first provider is complete, but the second lacks is_unified_billing, so the caller gets an
  // error and not a list of one.
  auto bad = json::parse(R"([{"id":1,"is_unified_billing":0},{"id":2}])");
  ASSERT_TRUE(bad.has_value());
  auto providers = json::read_list<Provider>(*bad);
  ASSERT_FALSE(providers.has_value());
  EXPECT_THAT(providers.error(), HasSubstr("missing field `is_unified_billing`"));

  // This object would do as a single provider, yet it is not accepted as a list of one.
  auto not_a_list = json::parse(R"({"id":1,"is_unified_billing":0})");
  EXPECT_FALSE(json::read_list<Provider>(*not_a_list).has_value());
}

TEST(ProviderRecord, WritesEveryFieldInDeclaredOrder) {
  // to_json is called without a namespace and is found through the type of its argument. Empty
  // fields are written as null and not left out, so the text has the same members for any record.
  EXPECT_EQ(to_json(Provider{.id = 7}),
            R"({"id":7,"developer_id":null,"name":null,"name_zh":null,"region":null,)"
            R"("description":null,"logo_url":null,"homepage_url":null,"doc_url":null,)"
            R"("format":null,"base_url":null,"ws_url":null,"headers":null,)"
            R"("extra_fields":null,"abilities":null,"is_unified_billing":0,"updated_at":null})");

  // Read from a platform-style object (keys in any order, raw JSON with unsorted keys and
  // white space) and written back compactly, raw members in byte order.
  const char* input = R"({
    "updated_at": 1700000000, "is_unified_billing": 2, "id": 42, "developer_id": 5,
    "name": "Name \"quoted\"", "name_zh": "\u540d", "region": -1, "description": "line\nbreak",
    "logo_url": "https://l/x.png", "homepage_url": "https://h", "doc_url": "https://d",
    "format": "openai", "base_url": "https://api/{region}/v1", "ws_url": null,
    "headers": {"X-Z": "z", "Authorization": "Bearer {api_key}"},
    "extra_fields": {"b": [1, 2.5, null], "a": {"d": true, "c": false}},
    "abilities": ["chat", "image"]
  })";
  auto p = json::read<Provider>(input);
  ASSERT_TRUE(p.has_value()) << p.error();
  const std::string golden =
      R"({"id":42,"developer_id":5,"name":"Name \"quoted\"","name_zh":"名","region":-1,)"
      R"("description":"line\nbreak","logo_url":"https://l/x.png","homepage_url":"https://h",)"
      R"("doc_url":"https://d","format":"openai","base_url":"https://api/{region}/v1",)"
      R"("ws_url":null,"headers":{"Authorization":"Bearer {api_key}","X-Z":"z"},)"
      R"("extra_fields":{"a":{"c":false,"d":true},"b":[1,2.5,null]},)"
      R"("abilities":["chat","image"],"is_unified_billing":2,"updated_at":1700000000})";
  // The whole text is compared, so a changed order, added white space or a different escape fails
  // here even if the JSON means the same.
  EXPECT_EQ(to_json(*p), golden);
  // What is written reads back to the same record.
  EXPECT_EQ(json::read<Provider>(golden), *p);
}

TEST(ModelRecord, WritesEveryFieldWithPricesAsStrings) {
  EXPECT_EQ(to_json(Model{.id = 3}),
            R"({"id":3,"provider_id":null,"developer_id":null,"category":null,)"
            R"("fee_converter_id":null,"code":null,"matches":null,"description":null,)"
            R"("context_window":null,"input_price":null,"output_price":null,)"
            R"("cache_price":null,"extra_price":null,"level":null,"updated_at":null})");

  const Model m{.id = 11,
                .provider_id = 2,
                .developer_id = 4,
                .category = "chat",
                .fee_converter_id = 6,
                .code = "gpt-4o",
                .matches = "^gpt-4o(-.*)?$",
                .description = std::nullopt,
                .context_window = 128000,
                .input_price = dec("12.50"),
                .output_price = dec("-1"),
                .cache_price = dec("0.0000025"),
                .extra_price = nlohmann::json::parse(R"({"z":"0.10","audio":{"in":"1.5"}})"),
                .level = "basic",
                .updated_at = -1};
  // Prices are quoted to keep their digits: as a JSON number 12.50 would be read back as 12.5. The
  // raw extra_price keeps its own strings and has its keys sorted, "audio" before "z".
  const std::string golden =
      R"({"id":11,"provider_id":2,"developer_id":4,"category":"chat","fee_converter_id":6,)"
      R"("code":"gpt-4o","matches":"^gpt-4o(-.*)?$","description":null,)"
      R"("context_window":128000,"input_price":"12.50","output_price":"-1",)"
      R"("cache_price":"0.0000025","extra_price":{"audio":{"in":"1.5"},"z":"0.10"},)"
      R"("level":"basic","updated_at":-1})";
  EXPECT_EQ(to_json(m), golden);
  auto again = json::read<Model>(golden);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, m);
  // The scale is the number of digits after the point: 2 for 12.50, where 12.5 would have 1. It is
  // checked separately so that the test does not depend on whether decimal equality tells the two
  // apart.
  EXPECT_EQ(again->input_price->scale(), 2u);  // the scale survives the round trip
}

}  // namespace
