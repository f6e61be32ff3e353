// The argument readers of the commands: missing keys, wrong types, array forms, null as absent,
// and the error text the page receives.
#include "movra_hub_gui_lib/args.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using movra_hub_gui_lib::CommandArgs;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Refusals of id start with this text and then give the reason, so the table below lists only the
// reasons.
constexpr std::string_view kIdPrefix = "invalid args `id` for command `ai_key_secret`: ";

TEST(ArgsTest, IdIsANonNegativeJsonInteger) {
  struct Case {
    std::string_view args;
    std::uint64_t id;
  };
  // The upper end is the largest u64, which a reader going through double or a signed type would
  // spoil. A key given twice at this outer level is accepted and the later value wins: 1 then 9
  // gives 9. Inside the records read further down a repeated field is an error instead.
  for (const Case& c : {Case{R"({"id":12})", 12}, Case{R"({"id":0})", 0},
                        Case{R"({"id":18446744073709551615})", UINT64_MAX},
                        Case{R"({"other":"x","id":7})", 7}, Case{R"({"id":1,"id":9})", 9}}) {
    auto id = CommandArgs("ai_key_secret", c.args).id();
    ASSERT_TRUE(id.has_value()) << c.args << ": " << id.error();
    EXPECT_EQ(*id, c.id) << c.args;
  }
}

TEST(ArgsTest, IdRefusals) {
  struct Case {
    std::string_view args;
    std::string_view why;
  };
  // An empty text and an array both count as an object without the key, and "Id" does not match
  // because case matters. 12.0 and 1e2 are refused for their form although their values are whole.
  // 18446744073709551616 is one above the largest u64. Broken JSON is reported with the parser's
  // position, behind the same prefix.
  const Case cases[] = {
      {R"({})", "command ai_key_secret missing required key id"},
      {"", "command ai_key_secret missing required key id"},
      {R"([12])", "command ai_key_secret missing required key id"},
      {R"({"Id":12})", "command ai_key_secret missing required key id"},
      {R"({"id":"12"})", "invalid type: string \"12\", expected u64"},
      {R"({"id":12.0})", "invalid type: floating point"},
      {R"({"id":1.5})", "invalid type: floating point"},
      {R"({"id":1e2})", "invalid type: floating point"},
      {R"({"id":-3})", "invalid value: integer `-3`, expected u64"},
      {R"({"id":null})", "invalid type: null, expected u64"},
      {R"({"id":true})", "invalid type: boolean `true`, expected u64"},
      {R"({"id":18446744073709551616})", "expected u64"},
      {R"({"id":)", "at line 1"},
  };
  for (const Case& c : cases) {
    auto id = CommandArgs("ai_key_secret", c.args).id();
    ASSERT_FALSE(id.has_value()) << c.args;
    EXPECT_THAT(id.error(), StartsWith(kIdPrefix)) << c.args;
    EXPECT_THAT(id.error(), HasSubstr(c.why)) << c.args;
  }
  // The loop checks only the start and a part of the message, so one full text is compared here to
  // pin how the pieces join.
  EXPECT_EQ(CommandArgs("ai_key_secret", "{}").id().error(),
            "invalid args `id` for command `ai_key_secret`: command ai_key_secret missing "
            "required key id");
}

TEST(ArgsTest, LangIsAText) {
  // An empty text is a value like another; only a missing key is reported as missing.
  EXPECT_EQ(CommandArgs("update_tray_menu", R"({"lang":"zh"})").lang(), "zh");
  EXPECT_EQ(CommandArgs("update_tray_menu", R"({"lang":""})").lang(), "");
  EXPECT_EQ(CommandArgs("update_tray_menu", R"({})").lang().error(),
            "invalid args `lang` for command `update_tray_menu`: command update_tray_menu "
            "missing required key lang");
  // Null is a wrong type here. It stands for "absent" only in the optional fields of the records
  // below.
  for (std::string_view args : {R"({"lang":1})", R"({"lang":null})", R"({"lang":["zh"]})"}) {
    auto lang = CommandArgs("update_tray_menu", args).lang();
    ASSERT_FALSE(lang.has_value()) << args;
    EXPECT_THAT(lang.error(), StartsWith("invalid args `lang` for command `update_tray_menu`: "
                                         "invalid type: "))
        << args;
  }
}

TEST(ArgsTest, SignInArgsAccepted) {
  struct Case {
    std::string_view args;
    std::optional<std::string> password;
  };
  // An empty password stays an empty text, while null and a missing field both give nullopt, so a
  // caller can tell "empty" from "not given". Unknown fields are ignored, and order does not
  // matter in the object form. In the array form the position decides: apiUrl, identifier, type,
  // password.
  const Case cases[] = {
      {R"({"args":{"apiUrl":"http://h/","identifier":"a@b","type":1,"password":"pw"}})", "pw"},
      {R"({"args":{"apiUrl":"http://h/","identifier":"a@b","type":1,"password":""}})", ""},
      {R"({"args":{"apiUrl":"http://h/","identifier":"a@b","type":1,"password":null}})",
       std::nullopt},
      {R"({"args":{"type":1,"identifier":"a@b","apiUrl":"http://h/","extra":[1]}})", std::nullopt},
      {R"({"args":["http://h/","a@b",1,null]})", std::nullopt},
      {R"({"args":["http://h/","a@b",1,"pw"]})", "pw"},
  };
  for (const Case& c : cases) {
    auto args = CommandArgs("sign_in", c.args).sign_in_args();
    ASSERT_TRUE(args.has_value()) << c.args << ": " << args.error();
    EXPECT_EQ(args->api_url, "http://h/");
    EXPECT_EQ(args->identifier, "a@b");
    EXPECT_EQ(args->type, 1);
    EXPECT_EQ(args->password, c.password) << c.args;
  }
}

TEST(ArgsTest, SignInArgsRefused) {
  struct Case {
    std::string_view args;
    std::string_view why;
  };
  // Fields go by their camelCase names, so "api_url" is an unknown field and apiUrl counts as
  // missing. 2147483648 is one above the largest i32. The array form needs exactly four entries:
  // three are too few even though the password may be null, and five are too many.
  const Case cases[] = {
      {R"({})", "command sign_in missing required key args"},
      {R"({"args":null})", "invalid type: null"},
      {R"({"args":{"identifier":"a","type":0}})", "missing field `apiUrl`"},
      {R"({"args":{"apiUrl":"u","type":0}})", "missing field `identifier`"},
      {R"({"args":{"apiUrl":"u","identifier":"a"}})", "missing field `type`"},
      {R"({"args":{"api_url":"u","identifier":"a","type":0}})", "missing field `apiUrl`"},
      {R"({"args":{"apiUrl":"u","apiUrl":"v","identifier":"a","type":0}})",
       "duplicate field `apiUrl`"},
      {R"({"args":{"apiUrl":"u","identifier":"a","type":"0"}})", "invalid type: string"},
      {R"({"args":{"apiUrl":"u","identifier":"a","type":2147483648}})", "expected i32"},
      {R"({"args":{"apiUrl":"u","identifier":"a","type":0.0}})", "invalid type: floating"},
      {R"({"args":{"apiUrl":7,"identifier":"a","type":0}})", "invalid type: integer `7`"},
      {R"({"args":{"apiUrl":"u","identifier":"a","type":0,"password":5}})",
       "invalid type: integer `5`"},
      {R"({"args":["u","a",0]})", "invalid length 3"},
      {R"({"args":["u","a",0,null,1]})", "invalid length 5"},
  };
  for (const Case& c : cases) {
    // The prefix names the outer key `args` even when a field inside it is at fault; the field
    // appears only in those reasons that mention it.
    auto args = CommandArgs("sign_in", c.args).sign_in_args();
    ASSERT_FALSE(args.has_value()) << c.args;
    EXPECT_THAT(args.error(), StartsWith("invalid args `args` for command `sign_in`: ")) << c.args;
    EXPECT_THAT(args.error(), HasSubstr(c.why)) << c.args;
  }
}

TEST(ArgsTest, UpdateSettingsArgsAccepted) {
  using Args = movra_hub_gui_lib::UpdateSettingsArgs;
  struct Case {
    std::string_view args;
    Args expected;
  };
  // Each field is optional, and null counts as absent. Unlike the sign-in array, this one may be
  // shorter than the record: [] sets nothing and one entry sets only the proxy address. The reader
  // passes values on as sent, so 0, 60 and "abc" come through without a range or address check.
  const Case cases[] = {
      {R"({"args":{}})", {}},
      {R"({"args":{"proxyAddr":null,"refreshIntervalSecs":null,"syncMaxSec":null,"logLevel":null}})",
       {}},
      {R"({"args":{"proxyAddr":"abc","refreshIntervalSecs":0,"syncMaxSec":60,"logLevel":"debug","x":1}})",
       {"abc", 0, 60, "debug"}},
      {R"({"args":{"syncMaxSec":18446744073709551615}})",
       {std::nullopt, std::nullopt, UINT64_MAX, std::nullopt}},
      {R"({"args":[]})", {}},
      {R"({"args":["0.0.0.0:9000"]})", {"0.0.0.0:9000", std::nullopt, std::nullopt, std::nullopt}},
      {R"({"args":[null,5,null,"warn"]})", {std::nullopt, 5, std::nullopt, "warn"}},
  };
  for (const Case& c : cases) {
    auto args = CommandArgs("update_settings", c.args).update_settings_args();
    ASSERT_TRUE(args.has_value()) << c.args << ": " << args.error();
    // Compared field by field, so a failure shows which one differs.
    EXPECT_EQ(args->proxy_addr, c.expected.proxy_addr) << c.args;
    EXPECT_EQ(args->refresh_interval_secs, c.expected.refresh_interval_secs) << c.args;
    EXPECT_EQ(args->sync_max_sec, c.expected.sync_max_sec) << c.args;
    EXPECT_EQ(args->log_level, c.expected.log_level) << c.args;
  }
}

TEST(ArgsTest, UpdateSettingsArgsRefused) {
  struct Case {
    std::string_view args;
    std::string_view why;
  };
  // The record itself is required although its fields are not: {"args":{}} is accepted, but a
  // missing args is an error. A null entry is fine, yet five of them are refused because only four
  // positions exist.
  const Case cases[] = {
      {R"({"other":{}})", "command update_settings missing required key args"},
      {R"({"args":{"refreshIntervalSecs":-1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"args":{"refreshIntervalSecs":1.5}})", "invalid type: floating point"},
      {R"({"args":{"syncMaxSec":"900"}})", "invalid type: string \"900\", expected u64"},
      {R"({"args":{"proxyAddr":9000}})", "invalid type: integer `9000`, expected a string"},
      {R"({"args":{"logLevel":true}})", "invalid type: boolean `true`"},
      {R"({"args":{"logLevel":"a","logLevel":"b"}})", "duplicate field `logLevel`"},
      {R"({"args":[null,null,null,null,null]})", "invalid length 5"},
      {R"({"args":"abc"})", "invalid type: string"},
  };
  for (const Case& c : cases) {
    auto args = CommandArgs("update_settings", c.args).update_settings_args();
    ASSERT_FALSE(args.has_value()) << c.args;
    EXPECT_THAT(args.error(), StartsWith("invalid args `args` for command `update_settings`: "))
        << c.args;
    EXPECT_THAT(args.error(), HasSubstr(c.why)) << c.args;
  }
}

}  // namespace
