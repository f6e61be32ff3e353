#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "movra_hub_core/entity/ai_key/account_ai_key.hpp"
#include "movra_hub_core/entity/ai_key/account_info.hpp"
#include "movra_hub_core/entity/api_client.hpp"
#include "movra_hub_core/json/record.hpp"

// g++ 12 warns about members left out of designated initializers; the records rely on
// their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using movra_hub_core::entity::ai_key::AccountAiKey;
using movra_hub_core::entity::ai_key::AccountInfo;
using movra_hub_core::entity::api_client::AuthResponse;
using movra_hub_core::entity::api_client::DecryptAiKeyResp;
using movra_hub_core::entity::api_client::kListResponseMismatch;
using movra_hub_core::entity::api_client::read_list_response;
using movra_hub_core::entity::api_client::SignInRequest;
using ::testing::HasSubstr;
namespace json = movra_hub_core::json;

struct ReadCase {
  const char* input;
  const char* error;  // nullptr: accepted
};

template <class T>
void expect_reads(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    auto read = json::read<T>(c.input);
    if (c.error == nullptr) {
      EXPECT_TRUE(read.has_value()) << c.input << ": " << read.error();
    } else if (read.has_value()) {
      ADD_FAILURE() << c.input << " was accepted";
    } else {
      EXPECT_THAT(read.error(), HasSubstr(c.error)) << c.input;
    }
  }
}

TEST(ClientRecords, SignInRequestLeavesAnAbsentPasswordOut) {
  EXPECT_EQ(to_json(SignInRequest{.identifier = "a@b.c", .type = 1}),
            R"({"identifier":"a@b.c","type":1})");
  EXPECT_EQ(to_json(SignInRequest{.identifier = "+86 1", .type = -2, .password = "p\"w"}),
            R"({"identifier":"+86 1","type":-2,"password":"p\"w"})");
  EXPECT_EQ(to_json(SignInRequest{.identifier = "x", .type = 0, .password = ""}),
            R"({"identifier":"x","type":0,"password":""})");
}

TEST(ClientRecords, AuthResponseAndAccountInfo) {
  expect_reads<AuthResponse>({
      {R"({"token":"t","expired_at":1,"account":{"id":2,"name":"n"}})", nullptr},
      {R"({"token":"t","expired_at":-1,"account":[2,"n",null],"extra":0})", nullptr},
      {R"(["t",1,{"id":2,"name":"n","avatar":"a"}])", nullptr},
      {R"({"token":"t","expired_at":1})", "missing field `account`"},
      {R"({"expired_at":1,"account":{"id":2,"name":"n"}})", "missing field `token`"},
      {R"({"token":"t","expired_at":null,"account":{"id":2,"name":"n"}})", "expected i64"},
      {R"({"token":"t","expired_at":1.5,"account":{"id":2,"name":"n"}})", "expected i64"},
      {R"({"token":"t","expired_at":9223372036854775808,"account":{"id":2,"name":"n"}})",
       "expected i64"},
      {R"({"token":"t","token":"u","expired_at":1,"account":{"id":2,"name":"n"}})",
       "duplicate field `token`"},
      {R"({"token":"t","expired_at":1,"account":{"id":-2,"name":"n"}})", "expected u64"},
      {R"({"token":"t","expired_at":1,"account":{"id":2}})", "missing field `name`"},
      {R"(["t",1])", "invalid length 2, expected struct AuthResponse with 3 elements"},
      {R"(["t",1,[2,"n",null],4])", "invalid length 4, expected fewer elements in array"},
      {"7", "invalid type: integer `7`, expected struct AuthResponse"},
  });
  expect_reads<AccountInfo>({
      {R"({"id":2,"name":"n","avatar":null})", nullptr},
      {R"([2,"n"])", "expected struct AccountInfo with 3 elements"},
      {R"({"id":2,"name":"n","avatar":3})", "expected a string"},
      {"null", "expected struct AccountInfo"},
  });

  auto a = json::read<AuthResponse>(
      R"({"account":{"avatar":null,"name":"Ann","id":18446744073709551615},"expired_at":-5,)"
      R"("token":"tok"})");
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(a->token, "tok");
  EXPECT_EQ(a->expired_at, -5);
  EXPECT_EQ(a->account, (AccountInfo{.id = UINT64_MAX, .name = "Ann"}));
  EXPECT_EQ(to_json(*a),
            R"({"token":"tok","expired_at":-5,)"
            R"("account":{"id":18446744073709551615,"name":"Ann","avatar":null}})");
  EXPECT_EQ(to_json(AccountInfo{.id = 1, .name = "n", .avatar = "https://a/1.png"}),
            R"({"id":1,"name":"n","avatar":"https://a/1.png"})");
}

TEST(ClientRecords, DecryptAiKeyResp) {
  expect_reads<DecryptAiKeyResp>({
      {R"({"real_key":"k","agent_id":"a","expire_time":9,"account_id":3})", nullptr},
      {R"(["k","a",-9,3])", nullptr},
      {R"({"real_key":"k","expire_time":9,"account_id":3})", "missing field `agent_id`"},
      {R"({"real_key":"k","agent_id":"a","expire_time":"9","account_id":3})",
       "invalid type: string \"9\", expected i64"},
      {R"({"real_key":"k","agent_id":"a","expire_time":9,"account_id":-3})", "expected u64"},
      {R"({"real_key":"k","agent_id":"a","expire_time":9,"account_id":3,"agent_id":"b"})",
       "duplicate field `agent_id`"},
      {R"(["k","a",9])", "invalid length 3, expected struct DecryptAiKeyResp with 4 elements"},
      {R"(["k","a",9,3,0])", "invalid length 5, expected fewer elements in array"},
      {R"("k")", "expected struct DecryptAiKeyResp"},
  });
  const DecryptAiKeyResp d{
      .real_key = "sk-1", .agent_id = "ag", .expire_time = -1, .account_id = 12};
  const std::string text = to_json(d);
  EXPECT_EQ(text, R"({"real_key":"sk-1","agent_id":"ag","expire_time":-1,"account_id":12})");
  EXPECT_EQ(json::read<DecryptAiKeyResp>(text), d);
}

TEST(ClientRecords, ListResponseShapes) {
  struct Case {
    const char* input;
    std::vector<std::string> items;  // compact JSON of each item
    bool ok = true;
  };
  const Case cases[] = {
      {R"({"items":[1,{"b":2,"a":1}],"total":2})", {"1", R"({"a":1,"b":2})"}},
      {R"({"data":["x"],"page":1})", {R"("x")"}},
      // A good `items` wins over `data`; a bad one gives way to a good `data`.
      {R"({"data":[2],"items":[1]})", {"1"}},
      {R"({"items":null,"data":[]})", {}},
      {R"({"items":{"a":1},"data":[3]})", {"3"}},
      {R"({"items":[1],"items":[2],"data":[3]})", {"3"}},
      {R"([[1,2]])", {"1", "2"}},
      {R"({"items":[]})", {}},
      {R"({"list":[1]})", {}, false},
      {R"({"items":null})", {}, false},
      {R"({"data":{}})", {}, false},
      {"[1,2]", {}, false},
      {"[]", {}, false},
      {R"([[1],[2]])", {}, false},
      {"null", {}, false},
      {R"("items")", {}, false},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.input);
    ASSERT_TRUE(v.has_value()) << c.input;
    auto list = read_list_response<nlohmann::json>(*v);
    if (!c.ok) {
      ASSERT_FALSE(list.has_value()) << c.input;
      EXPECT_EQ(list.error(), kListResponseMismatch);
      continue;
    }
    ASSERT_TRUE(list.has_value()) << c.input << ": " << list.error();
    std::vector<std::string> items;
    for (const auto& item : *list) items.push_back(json::dump(item));
    EXPECT_EQ(items, c.items) << c.input;
  }

  // Of typed records, one bad element fails that shape.
  auto keys = json::parse(R"({"items":[{"id":1,"name":"a"},{"id":2}],)"
                          R"("data":[{"id":3,"name":"c","access_secret":"s"}]})");
  auto typed = read_list_response<AccountAiKey>(*keys);
  ASSERT_TRUE(typed.has_value()) << typed.error();
  ASSERT_EQ(typed->size(), 1u);
  EXPECT_EQ((*typed)[0].id, 3u);
  EXPECT_EQ((*typed)[0].access_secret, "s");
}

}  // namespace
