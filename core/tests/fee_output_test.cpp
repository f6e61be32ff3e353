/*
 * Feeds FeeOutput with JSON texts and checks how a script's result is read, charged, judged as
 * usage and summed over a stream. parse either yields a whole result or refuses it; merge folds
 * later results into a running total, from which calculate_token takes the charge and
 * to_pre_usage_json the text for the next script call. Amounts are mostly compared as text,
 * because the scale is part of what is expected: 0.100 is not the same text as 0.1.
 */
#include "movra_hub_core/server/routes/gate/output.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using movra_hub_core::Decimal;
using movra_hub_core::entity::platform::Model;
using movra_hub_core::server::routes::gate::FeeOutput;

Decimal dec(std::string_view s) { return *Decimal::parse(s); }

// For texts that must parse: a refusal fails the test and gives an empty output, so the caller can
// go on. Tests of refusals call parse themselves.
FeeOutput read(std::string_view text) {
  auto r = FeeOutput::parse(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error());
  return r ? *r : FeeOutput{};
}

// One bad field refuses the whole result. Two spellings of a field count as a duplicate. Token
// counts must be JSON integers from 0 to 2^64 - 1, so 18446744073709551616 is one too many. Arrays
// must have the exact length: eight for the result, four for usage, five for task.
TEST(FeeOutputRead, RefusesMalformedResults) {
  const char* bad[] = {
      R"({"usage":{"input":1,"prompt_tokens":2}})",  // two spellings of one field
      R"({"usage":{"input":1,"input":2}})",
      R"({"token":1,"token":2})",
      R"({"usage":{"input":1.5}})",
      R"({"usage":{"input":"5"}})",
      R"({"usage":{"input":-1}})",
      R"({"usage":{"input":true}})",
      R"({"usage":{"input":18446744073709551616}})",
      R"({"usage":5})",
      R"({"price":{"input":"abc"}})",
      R"({"price":{"input":true}})",
      R"({"task":{"interval":"3"}})",
      R"({"task":{"path":5}})",
      R"([null,null,null,null,null,null,null])",            // 7 of 8
      R"([null,null,null,null,null,null,null,null,null])",  // 9 of 8
      R"({"usage":[1,2,3]})",
      R"({"usage":[1,2,3,4,5]})",
      R"({"price":[1,2]})",
      R"({"task":["/p","get",1,2]})",
      "null",
      "42",
      R"("text")",
      R"({"usage":{"input":1}} x)",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(FeeOutput::parse(text).has_value()) << text;
  }
}

// Fields have several names, amounts may be JSON numbers or strings, and an unknown key such as
// "other" is skipped.
TEST(FeeOutputRead, AcceptsAliasesArraysAndDecimalForms) {
  FeeOutput o =
      read(R"({"usage":{"input_tokens":3,"completion":4,"cache_tokens":5,"total":12},)"
           R"("price":{"input_price":0.1,"output":"2.5e-3","cache":"1.50"},)"
           R"("cost":[1,null,"2"],"token":"12.5","extra_token":{"b":1,"a":[2]},)"
           R"("extra_fee":1e2,"extra_cost":null,"task":["/t","post",3,1800,"{}"],"other":1})");
  ASSERT_TRUE(o.usage);
  EXPECT_EQ(o.usage->prompt_tokens, 3u);
  EXPECT_EQ(o.usage->completion_tokens, 4u);
  EXPECT_EQ(o.usage->cache_read_tokens, 5u);
  EXPECT_EQ(o.usage->total_tokens, 12u);
  EXPECT_EQ(o.price->input_price->to_string(), "0.1");
  // The exponent is written out, while the 1.50 below keeps its trailing zero.
  EXPECT_EQ(o.price->output_price->to_string(), "0.0025");
  EXPECT_EQ(o.price->cache_price->to_string(), "1.50");
  EXPECT_EQ(o.cost->input_cost->to_string(), "1");
  // A null in an array slot leaves that field absent without shifting the ones after it.
  EXPECT_FALSE(o.cost->output_cost);
  EXPECT_EQ(o.cost->cache_cost->to_string(), "2");
  EXPECT_EQ(o.token->to_string(), "12.5");
  EXPECT_EQ(o.extra_token->dump(), R"({"a":[2],"b":1})");
  EXPECT_EQ(*o.extra_fee, dec("100"));
  EXPECT_FALSE(o.extra_cost);
  EXPECT_EQ(o.task->path, "/t");
  EXPECT_EQ(o.task->method, "post");
  EXPECT_EQ(o.task->interval, 3u);
  EXPECT_EQ(o.task->expires, 1800u);
  EXPECT_EQ(o.task->body, "{}");

  // Array form of the whole result, and nulls reading as absent (extra_token too).
  FeeOutput a = read(R"([[1,2,3,4],null,null,"0.5",null,null,null,null])");
  // Position takes the place of the name: usage is first and token fourth, and within usage the
  // fourth number is the total.
  EXPECT_EQ(a.usage->total_tokens, 4u);
  EXPECT_EQ(a.token->to_string(), "0.5");
  FeeOutput n = read(R"({"usage":null,"task":null,"extra_token":null})");
  EXPECT_EQ(n, FeeOutput{});
  EXPECT_FALSE(n.has_usage());

  // A charge given as an integer beyond 64 bits keeps every digit; past the decimal's range
  // the whole result is unreadable.
  FeeOutput big =
      read(R"({"token":12345678901234567890123456789,"extra_fee":-18446744073709551617})");
  EXPECT_EQ(big.token->to_string(), "12345678901234567890123456789");
  EXPECT_EQ(big.extra_fee->to_string(), "-18446744073709551617");
  // The token amount is the charge; the negative extra fee does not lower it.
  EXPECT_EQ(big.calculate_token(), dec("12345678901234567890123456789"));
  EXPECT_FALSE(FeeOutput::parse(R"({"token":79228162514264337593543950336})").has_value());
}

// A positive token is the charge by itself. With 0 or a negative one the usage is priced: each
// price comes from the script's result if given there, otherwise from the model, and the extra fee
// is added. In the fourth row input uses 0.001 and not the model's 5, and output falls back to
// 0.002: 1000 × 0.001 + 200 × 0.002 = 1.400. extra_cost and a bare total add nothing.
TEST(FeeOutputCharge, CalculateToken) {
  Model model;
  model.input_price = dec("1");
  Model priced;
  priced.input_price = dec("5");
  priced.output_price = dec("0.002");
  struct Case {
    const char* result;
    const Model* model;
    const char* text;  // exact, scale included
  } cases[] = {
      {R"({"token":"12.5","usage":{"input":100}})", &model, "12.5"},
      {R"({"token":0,"usage":{"input":100},"price":{"input":0.001}})", &model, "0.100"},
      {R"({"token":-3,"usage":{"input":2}})", &model, "2"},
      {R"({"usage":{"input":1000,"output":200},"price":{"input":0.001}})", &priced, "1.400"},
      {R"({"usage":{"input":1000},"price":{"input":"0.001"}})", nullptr, "1.000"},
      {R"({"usage":{"input":5},"extra_fee":3})", nullptr, "3"},
      {R"({"usage":{"cache":4},"price":{"cache":"0.25"},"extra_fee":"0.10"})", nullptr, "1.10"},
      {R"({"extra_cost":2})", &model, "0"},
      {R"({"usage":{"total":7}})", &model, "0"},
      {R"({})", &priced, "0.000"},  // 0 × 0.002 keeps the scale
      // Out of the decimal range: charges nothing.
      {R"({"usage":{"input":18446744073709551615},"price":{"input":"1e20"}})", nullptr, "0"},
      {R"({"usage":{"input":1},"price":{"input":"79228162514264337593543950335"},)"
       R"("extra_fee":"79228162514264337593543950335"})",
       nullptr, "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.result).calculate_token(c.model).to_string(), c.text) << c.result;
  }
}

// A count or token amount must be above zero, while extra_token and task matter by being there,
// even as 0 or {}. Prices, costs or a negative extra fee alone are no usage.
TEST(FeeOutputCharge, HasUsage) {
  struct Case {
    const char* result;
    bool expected;
  } cases[] = {
      {R"({})", false},
      {R"({"usage":{"input":0,"output":0,"cache":0,"total":0}})", false},
      {R"({"usage":{"total":7}})", true},
      {R"({"usage":{"cache":1}})", true},
      {R"({"token":0})", false},
      {R"({"token":"0.01"})", true},
      {R"({"extra_fee":-1})", false},
      {R"({"extra_cost":2})", true},
      {R"({"extra_token":0})", true},
      {R"({"task":{}})", true},
      {R"({"price":{"input":1},"cost":{"input":1}})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.result).has_usage(), c.expected) << c.result;
}

// Output is summed, 5 + 7 = 12, but input is not: 30 then 31 gives 31. Token (0.3 + 0.2),
// extra_fee and extra_cost are summed, while the later extra_token [2] replaces {"x":1}. A field
// missing from a later result keeps its earlier value, as the price does.
TEST(FeeOutputStream, MergeSequence) {
  FeeOutput total;
  total.merge(read(R"({"usage":{"input":30,"output":5},"token":"0.3","extra_fee":"0.10"})"));
  EXPECT_EQ(total, read(R"({"usage":{"input":30,"output":5},"token":"0.3","extra_fee":"0.10"})"));
  total.merge(read(R"({"usage":{"input":31,"output":7,"cache":2},"extra_cost":"1.5",)"
                   R"("extra_token":{"x":1},"price":{"input":1}})"));
  total.merge(read(R"({"usage":{"total":40},"token":"0.2","extra_fee":"0.005",)"
                   R"("extra_token":[2],"task":{"path":"/a"},"cost":{"cache":3}})"));
  total.merge(read(R"({"extra_cost":"0.25"})"));
  total.merge(FeeOutput{});
  ASSERT_TRUE(total.usage);
  EXPECT_EQ(total.usage->prompt_tokens, 31u);
  EXPECT_EQ(total.usage->completion_tokens, 12u);
  EXPECT_EQ(total.usage->cache_read_tokens, 2u);
  EXPECT_EQ(total.usage->total_tokens, 40u);
  EXPECT_EQ(total.token->to_string(), "0.5");
  EXPECT_EQ(total.extra_fee->to_string(), "0.105");
  EXPECT_EQ(total.extra_cost->to_string(), "1.75");
  EXPECT_EQ(total.extra_token->dump(), "[2]");
  EXPECT_EQ(total.price->input_price, dec("1"));
  EXPECT_EQ(total.cost->cache_cost, dec("3"));
  EXPECT_EQ(total.task->path, "/a");
  // The token amount of 0.5 is not part of this text; the extra amounts appear as strings, the
  // counts as numbers.
  EXPECT_EQ(total.to_pre_usage_json(),
            R"({"cache":2,"extra_cost":"1.75","extra_fee":"0.105","extra_token":[2],)"
            R"("input":31,"output":12,"total":40})");
}

TEST(FeeOutputStream, OverflowingSumsChargeNothing) {
  FeeOutput total = read(R"({"token":"79228162514264337593543950335"})");
  EXPECT_TRUE(total.has_usage());
  // This sum passes the largest Decimal. The total is then refused as a whole, so the input count
  // merged here is no usage either.
  total.merge(read(R"({"token":"1","usage":{"input":1}})"));
  EXPECT_FALSE(total.has_usage());
  EXPECT_TRUE(total.calculate_token(nullptr).is_zero());
  total.merge(read(R"({"token":"1"})"));  // stays refused
  EXPECT_FALSE(total.has_usage());

  FeeOutput counts = read(R"({"usage":{"output":18446744073709551615}})");
  // Counts overflow the same way: 2^64 - 1 plus 1 does not fit in 64 bits.
  counts.merge(read(R"({"usage":{"output":1}})"));
  EXPECT_FALSE(counts.has_usage());
  EXPECT_TRUE(counts.calculate_token(nullptr).is_zero());
}

// Six keys are written even when nothing was set, extra_token only when present. A missing total
// is input + output + cache, 1 + 2 + 3 = 6 in the third row; a given one, such as 9, is kept.
// Unlike in merge, a total that overflows stays at 2^64 - 1, as the last row shows.
TEST(FeeOutputStream, PreUsageJson) {
  struct Case {
    const char* result;
    const char* text;
  } cases[] = {
      {"{}", R"({"cache":0,"extra_cost":"0","extra_fee":"0","input":0,"output":0,"total":0})"},
      {R"({"usage":{"input":10,"output":5},"extra_fee":0.5})",
       R"({"cache":0,"extra_cost":"0","extra_fee":"0.5","input":10,"output":5,"total":15})"},
      {R"({"usage":{"input":1,"output":2,"cache":3},"extra_cost":"1.50","extra_fee":"0.00"})",
       R"({"cache":3,"extra_cost":"1.50","extra_fee":"0.00","input":1,"output":2,"total":6})"},
      {R"({"usage":{"total":9},"extra_token":{"z":"a\"b","a":1}})",
       R"({"cache":0,"extra_cost":"0","extra_fee":"0","extra_token":{"a":1,"z":"a\"b"},)"
       R"("input":0,"output":0,"total":9})"},
      {R"({"usage":{"input":18446744073709551615,"output":1}})",
       R"({"cache":0,"extra_cost":"0","extra_fee":"0","input":18446744073709551615,)"
       R"("output":1,"total":18446744073709551615})"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.result).to_pre_usage_json(), c.text) << c.result;
}

}  // namespace
