/*
 * Checks how the key, engine, binding, balance and account records are read from JSON and written
 * back. The reading tests hand run_cases a table that pairs a JSON text with either an expected
 * error text or a function that inspects the record. Texts come in two forms, an object with named
 * fields and an array with fields by position. The writing tests compare exact texts, so they also
 * pin field order, the null of an absent value and the digits of a decimal amount. The tests share
 * no state and may run in any order.
 */
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "movra_hub_core/decimal.hpp"
#include "movra_hub_core/entity/ai_key/account_ai_key.hpp"
#include "movra_hub_core/entity/ai_key/account_engine.hpp"
#include "movra_hub_core/entity/ai_key/account_info.hpp"
#include "movra_hub_core/entity/ai_key/balance.hpp"
#include "movra_hub_core/entity/ai_key/engine.hpp"
#include "movra_hub_core/json/record.hpp"
#include "record_cases.hpp"

// g++ 12 warns about members left out of designated initializers; the records rely on
// their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using movra_hub_core::Decimal;
using movra_hub_core::entity::ai_key::AccountAiKey;
using movra_hub_core::entity::ai_key::AccountEngine;
using movra_hub_core::entity::ai_key::AccountInfo;
using movra_hub_core::entity::ai_key::Balance;
using movra_hub_core::entity::ai_key::Engine;
using ::testing::HasSubstr;
namespace json = movra_hub_core::json;

// Unwraps the parse result with no check of its own, so pass only literals that are valid
// decimals. Starting from text keeps values exact that a double could not hold, such as
// 0.0000000001.
Decimal dec(const char* text) { return Decimal::parse(text).value(); }

using record_cases::Case;
using record_cases::run_cases;

// An object may leave out anything but id and name and may carry unknown fields. An array has no
// names to go by, so it needs exactly ten elements, with null standing in for an absent value;
// nine and eleven both fail.
TEST(AccountAiKeyRecord, ReadsObjectAndArrayForms) {
  run_cases<AccountAiKey>({
      {R"({"id":5})", "missing field `name`"},
      {R"({"id":5,"name":null})", "invalid type: null, expected a string"},
      {R"({"name":"k"})", "missing field `id`"},
      {R"({"id":5,"name":"k"})",
       [](const AccountAiKey& k) { EXPECT_EQ(k, (AccountAiKey{.id = 5, .name = "k"})); }},
      // Amounts used are texts; a number there fails the key.
      {R"({"id":5,"name":"k","month_used":12.5})",
       "invalid type: floating point `12.5`, expected a string"},
      {R"({"id":5,"name":"k","total_used":3})", "expected a string"},
      {R"({"id":5,"name":"k","month_used":"12.5","total_used":"not checked here"})",
       [](const AccountAiKey& k) {
         EXPECT_EQ(k.month_used, "12.5");
         // The text is kept as it came and never parsed as a number, so even words pass. Balance
         // is stricter: it parses its amounts and rejects "ten".
         EXPECT_EQ(k.total_used, "not checked here");
       }},
      {R"({"id":5,"name":"k","access_key":"ak","access_secret":"enc","abilities":{"b":1,"a":2},)"
       R"("maximum":0,"month_at":202405,"last_used_at":-1,"unknown":[1]})",
       [](const AccountAiKey& k) {
         EXPECT_EQ(k.access_key, "ak");
         EXPECT_EQ(k.access_secret, "enc");
         // abilities is held as a JSON tree whose object keys are sorted, so {"b":1,"a":2} comes
         // back with a first.
         EXPECT_EQ(k.abilities->dump(), R"({"a":2,"b":1})");
         EXPECT_EQ(k.maximum, 0u);
         EXPECT_EQ(k.month_at, 202405u);
         // A negative value is accepted here, while the next case shows that maximum takes no -1.
         EXPECT_EQ(k.last_used_at, -1);
       }},
      {R"({"id":5,"name":"k","maximum":-1})", "expected u64"},
      {R"({"id":5,"name":"k","month_at":"202405"})", "expected u64"},
      {R"({"id":5,"name":"k","name":"again"})", "duplicate field `name`"},
      {R"([5,"k",null,null,null,"1.5",null,100,202401,7])",
       [](const AccountAiKey& k) {
         // Position decides the field: 5 and "k" are id and name, "1.5" at index 5 is month_used,
         // 100 at index 7 is maximum and the closing 7 is last_used_at.
         EXPECT_EQ(k.id, 5u);
         EXPECT_EQ(k.name, "k");
         EXPECT_EQ(k.month_used, "1.5");
         EXPECT_EQ(k.maximum, 100u);
         EXPECT_EQ(k.last_used_at, 7);
       }},
      {R"([5,"k",null,null,null,null,null,null,null])",
       "invalid length 9, expected struct AccountAiKey with 10 elements"},
      {R"([5,"k",null,null,null,null,null,null,null,null,null])",
       "invalid length 11, expected fewer elements in array"},
      {"5", "expected struct AccountAiKey"},
  });
}

// An AccountEngine may hold a whole Engine, so the inner record is tested alone first. A failure
// in both tables then points at Engine, one in the second table at the binding.
TEST(EngineRecords, ReadBindingsWithTheirEngines) {
  run_cases<Engine>({
      {R"({"id":1})", "missing field `provider_id`"},
      {R"({"id":1,"provider_id":2})",
       [](const Engine& e) { EXPECT_EQ(e, (Engine{.id = 1, .provider_id = 2})); }},
      {R"({"id":1,"provider_id":2,"name":"n","api_key":"k","api_secret":"s","extra":{"r":"eu"}})",
       [](const Engine& e) {
         EXPECT_EQ(e.api_key, "k");
         EXPECT_EQ(e.api_secret, "s");
         // extra stays a JSON value, so its members are looked up by key.
         EXPECT_EQ(e.extra->at("r"), "eu");
       }},
      {R"([1,2,null,null,null,null])", [](const Engine& e) { EXPECT_EQ(e.provider_id, 2u); }},
      {R"([1,2,null,null,null])", "invalid length 5, expected struct Engine with 6 elements"},
      {R"({"id":1,"provider_id":2,"api_key":7})", "expected a string"},
      {"true", "expected struct Engine"},
  });

  run_cases<AccountEngine>({
      {R"({"id":1,"ai_key_id":2})", "missing field `engine_id`"},
      {R"({"id":1,"engine_id":3})", "missing field `ai_key_id`"},
      {R"({"id":1,"ai_key_id":2,"engine_id":3,"engine":null})",
       [](const AccountEngine& b) {
         // A null engine leaves the field absent, so the record equals one built from the three
         // ids alone.
         EXPECT_EQ(b, (AccountEngine{.id = 1, .ai_key_id = 2, .engine_id = 3}));
       }},
      {R"({"id":1,"ai_key_id":2,"engine_id":3,"models":[]})",
       [](const AccountEngine& b) {
         // An empty list is present but empty, while the null of the next case leaves models
         // absent. The assertion stops the check before an empty optional would be dereferenced.
         ASSERT_TRUE(b.models.has_value());
         EXPECT_TRUE(b.models->empty());
       }},
      {R"({"id":1,"ai_key_id":2,"engine_id":3,"models":null})",
       [](const AccountEngine& b) { EXPECT_FALSE(b.models); }},
      {R"({"id":1,"ai_key_id":2,"engine_id":3,"models":[4,18446744073709551615]})",
       [](const AccountEngine& b) {
         // The second element is the largest 64-bit unsigned value, 2^64-1. It would not survive a
         // detour through a signed integer or a double.
         EXPECT_EQ(b.models, (std::vector<std::uint64_t>{4, UINT64_MAX}));
       }},
      {R"({"id":1,"ai_key_id":2,"engine_id":3,"models":[4,"5"]})", "expected u64"},
      {R"({"id":1,"ai_key_id":2,"engine_id":3,"models":[4,null]})", "expected u64"},
      {R"({"id":1,"ai_key_id":2,"engine_id":3,"models":[1.5]})", "expected u64"},
      {R"({"id":1,"ai_key_id":2,"engine_id":3,"models":4})", "expected a sequence"},
      // The engine in either form; its own faults fail the binding.
      {R"({"id":1,"ai_key_id":2,"engine_id":3,"engine":{"id":9,"provider_id":8,"api_key":"k"}})",
       [](const AccountEngine& b) {
         // Stops here if the engine is absent, since the lines below dereference it.
         ASSERT_TRUE(b.engine.has_value());
         EXPECT_EQ(b.engine->id, 9u);
         EXPECT_EQ(b.engine->provider_id, 8u);
         EXPECT_EQ(b.engine->api_key, "k");
       }},
      {R"([1,2,3,[7],[9,8,"n",null,null,null]])",
       [](const AccountEngine& b) {
         // Arrays nest: [7] is the models list and the six-element array after it is the engine in
         // its own positional form.
         EXPECT_EQ(b.engine_id, 3u);
         EXPECT_EQ(b.models, (std::vector<std::uint64_t>{7}));
         EXPECT_EQ(b.engine->name, "n");
       }},
      {R"({"id":1,"ai_key_id":2,"engine_id":3,"engine":{"id":9}})", "missing field `provider_id`"},
      {R"({"id":1,"ai_key_id":2,"engine_id":3,"engine":[9,8]})",
       "expected struct Engine with 6 elements"},
      {R"([1,2,3,null])", "invalid length 4, expected struct AccountEngine with 5 elements"},
      {R"([1,2,3,null,null,null])", "expected fewer elements in array"},
      {R"("b")", "expected struct AccountEngine"},
  });
}

// Amounts must be strings because a JSON number may pass through a double, which loses trailing
// zeros and exact digits. The counter gate_used is the reverse: it takes an integer and rejects
// "3", 1.0 and null.
TEST(BalanceRecord, ReadsAmountsOnlyFromStrings) {
  run_cases<Balance>({
      {"{}",
       [](const Balance& b) {
         // No field is required, so an empty object reads as a default Balance.
         EXPECT_EQ(b, Balance{});
         EXPECT_TRUE(b.amount.is_zero());
         EXPECT_EQ(b.gate_used, 0u);
         // One negated check covers three optionals; a value in any of them would make it fail.
         EXPECT_FALSE(b.account_id || b.updated_at || b.month_at);
       }},
      {R"({"amount":"100.00","gate_used":3})",
       [](const Balance& b) {
         EXPECT_EQ(b.amount.to_string(), "100.00");
         // The scale is the number of digits kept after the point. "100.00" has two, which is why
         // it prints with its zeros again.
         EXPECT_EQ(b.amount.scale(), 2u);
         EXPECT_TRUE(b.redeemed.is_zero() && b.monthly_used.is_zero() && b.total_used.is_zero());
         EXPECT_EQ(b.gate_used, 3u);
         EXPECT_FALSE(b.account_id);
       }},
      {R"({"amount":"-1.5e2","redeemed":"2.5E-3","monthly_used":"+7","total_used":".5"})",
       [](const Balance& b) {
         // Accepted spellings are normalised: -1.5e2 is -150, 2.5E-3 prints as 0.0025, +7 loses
         // its sign and .5 gains a leading zero.
         EXPECT_EQ(b.amount, dec("-150"));
         EXPECT_EQ(b.redeemed.to_string(), "0.0025");
         EXPECT_EQ(b.monthly_used.to_string(), "7");
         EXPECT_EQ(b.total_used.to_string(), "0.5");
       }},
      {R"({"amount":100})", "invalid type: integer `100`, expected a decimal number in a string"},
      {R"({"amount":1.5})", "expected a decimal number in a string"},
      {R"({"amount":null})", "invalid type: null, expected a decimal number in a string"},
      {R"({"redeemed":"ten"})", "invalid value: string \"ten\", expected a decimal number"},
      {R"({"total_used":""})", "expected a decimal number"},
      {R"({"gate_used":null})", "invalid type: null, expected u64"},
      {R"({"gate_used":"3"})", "expected u64"},
      {R"({"gate_used":1.0})", "expected u64"},
      {R"({"account_id":null,"updated_at":null,"month_at":null})",
       [](const Balance& b) { EXPECT_EQ(b, Balance{}); }},
      {R"({"account_id":-4})", "expected u64"},
      {R"({"amount":"1","amount":"2"})", "duplicate field `amount`"},
      {R"([9,"1.10","0","0","0",4,1700000000,202406])",
       [](const Balance& b) {
         // The positions follow the order in which to_json writes the fields: account_id, the four
         // amounts, gate_used, updated_at, month_at.
         EXPECT_EQ(b.account_id, 9u);
         EXPECT_EQ(b.amount.to_string(), "1.10");
         EXPECT_EQ(b.gate_used, 4u);
         EXPECT_EQ(b.updated_at, 1700000000u);
         EXPECT_EQ(b.month_at, 202406u);
       }},
      {R"([null,"1","0","0","0",0,null,null])",
       [](const Balance& b) { EXPECT_EQ(b.amount, dec("1")); }},
      // A null amount fails in the array form as in the object form.
      {R"([null,null,"0","0","0",0,null,null])", "expected a decimal number in a string"},
      {R"([null,"1","0","0","0",null,null,null])", "invalid type: null, expected u64"},
      {R"([null,"1","0","0","0",0,null])",
       "invalid length 7, expected struct Balance with 8 elements"},
      {R"([null,"1","0","0","0",0,null,null,null])", "expected fewer elements in array"},
      {"[]", "expected struct Balance with 8 elements"},
      {"null", "invalid type: null, expected struct Balance"},
  });
}

// Nothing is left out when writing: absent optionals become null and untouched amounts become "0".
TEST(BalanceRecord, WritesAllEightFieldsWithAmountsAsStrings) {
  auto b = json::read<Balance>(R"({"amount":"100.00","gate_used":3})");
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_EQ(to_json(*b),
            R"({"account_id":null,"amount":"100.00","redeemed":"0","monthly_used":"0",)"
            R"("total_used":"0","gate_used":3,"updated_at":null,"month_at":null})");

  // Values near the edges: a trailing zero, ten decimal places, 2^96-1 as an amount and 2^64-1 as
  // the counter. Each would change if it went through a double.
  const Balance full{.account_id = 77,
                     .amount = dec("-0.50"),
                     .redeemed = dec("12.5"),
                     .monthly_used = dec("0.0000000001"),
                     .total_used = dec("79228162514264337593543950335"),
                     .gate_used = 18446744073709551615u,
                     .updated_at = 1700000000,
                     .month_at = 202412};
  // The adjacent raw strings join into one text without line breaks. It serves both as the
  // expected output and as the input of the read below.
  const std::string golden =
      R"({"account_id":77,"amount":"-0.50","redeemed":"12.5","monthly_used":"0.0000000001",)"
      R"("total_used":"79228162514264337593543950335","gate_used":18446744073709551615,)"
      R"("updated_at":1700000000,"month_at":202412})";
  EXPECT_EQ(to_json(full), golden);
  auto again = json::read<Balance>(golden);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, full);
  // Compares the text as well as the value, so that -0.50 turning into -0.5 shows up however
  // Decimal equality treats the scale.
  EXPECT_EQ(again->amount.to_string(), "-0.50");
}

// AccountInfo has two ways out, to_json for text and a conversion to a JSON tree. They have to
// agree, so each case goes through both.
TEST(AccountInfoRecord, WritesAJsonValueWithTheTextsKeysAndValues) {
  // The cases cover the largest id and a quote that needs escaping, a zero id with an absent
  // avatar, and multi-byte UTF-8 with an empty avatar, which must stay "" and not become null.
  const AccountInfo cases[] = {
      {.id = 18446744073709551615u, .name = "Ann \"A\"", .avatar = "https://a/1.png"},
      {.id = 0, .name = "", .avatar = std::nullopt},
      {.id = 7, .name = "\xC3\xA9\xF0\x9F\x99\x82", .avatar = ""},
  };
  for (const AccountInfo& a : cases) {
    // Adds the record's text to any failure message in this pass of the loop.
    SCOPED_TRACE(to_json(a));
    const nlohmann::json value = a;
    // The tree and the text say the same: every key the text has, with the same value.
    EXPECT_EQ(value, nlohmann::json::parse(to_json(a)));
    ASSERT_TRUE(value.is_object());
    EXPECT_EQ(value.size(), 3u);
    EXPECT_EQ(value.at("id").get<std::uint64_t>(), a.id);
    // Needed besides the equality above, because the JSON library compares signed and unsigned
    // numbers by value. An id of 2^64-1 fits only the unsigned kind.
    EXPECT_TRUE(value.at("id").is_number_unsigned());
    EXPECT_EQ(value.at("name").get<std::string>(), a.name);
    if (a.avatar) {
      EXPECT_EQ(value.at("avatar").get<std::string>(), *a.avatar);
    } else {
      EXPECT_TRUE(value.at("avatar").is_null());  // absent is null, as in the text
    }
  }
  // Nested in a composed value, as a shell command's answer would hold it.
  const nlohmann::json answer = {{"account", AccountInfo{.id = 2, .name = "n"}}};
  // The tree sorts its keys, so avatar comes before id here, whereas to_json on the record itself
  // writes id, name, avatar.
  EXPECT_EQ(json::dump(answer), R"({"account":{"avatar":null,"id":2,"name":"n"}})");
}

}  // namespace
