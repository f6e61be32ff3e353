// sign_in and restore_session against the fake platform: what reaches the platform, the store
// and the service, and which failures drop the session.
#include <gmock/gmock.h>

#include <fstream>

#include "movra_test/platform_fixture.hpp"
#include "movra_test/temp_dir.hpp"
#include "shell_test_support.hpp"

namespace {

namespace platform_api = movra_test::platform;
using shell_test::json;
using shell_test::wait_for;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr std::string_view kToken = platform_api::kSessionToken;

// password_member is spliced in as raw JSON and brings its own leading comma. An empty string
// therefore leaves the member out, while ,"password":null sends an explicit null.
std::string sign_in_args(const std::string& api_url, std::string_view password_member) {
  return R"({"args":{"apiUrl":")" + api_url + R"(","identifier":"a@b.c","type":0)" +
         std::string(password_member) + "}}";
}

class SessionTest : public shell_test::ShellTest {};

TEST_F(SessionTest, SignInStoresTheSessionAndStartsTheService) {
  shell_test::LogCapture log;
  // The extra slashes test two things: the request must still go to /v1/sign, and the store must
  // keep the address as typed.
  const std::string api_url = platform_.base_url() + "//";
  auto answer = call("sign_in", sign_in_args(api_url, R"(,"password":"pw")"));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const json auth = json::parse(*answer);
  EXPECT_EQ(auth["token"], kToken);
  // Order is checked on the raw text, since looking members up in the parsed value doesn't reveal
  // it. The ten characters are {"token":" and expired_at must come before account.
  EXPECT_EQ(answer->substr(0, 10), R"({"token":")");
  EXPECT_LT(answer->find("expired_at"), answer->find("account"));

  const auto sent = platform_.requests_to(platform_api::kSignIn);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/v1/sign");
  EXPECT_EQ(sent[0].body, R"({"identifier":"a@b.c","type":0,"password":"pw"})");
  // No session exists yet at sign-in, so no session header may be sent.
  EXPECT_FALSE(sent[0].header("mov-auth").has_value());
  EXPECT_EQ(sent[0].header("mov-client"), "hub");

  EXPECT_EQ(store().get_text("api_url"), api_url);  // as sent, slashes kept
  EXPECT_EQ(store().get_text("auth_token"), kToken);
  EXPECT_EQ(store().get("expired_at"), auth["expired_at"]);
  EXPECT_EQ(store().get("account"), auth["account"]);
  std::vector<std::string> keys;  // in the record's order, as the page reads it back
  const auto stored_account = store().get_as_set("account");
  ASSERT_TRUE(stored_account.has_value());
  for (const auto& [key, value] : stored_account->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "avatar"}));

  // The answer doesn't wait for the service, which starts in the background, so the flag is
  // polled.
  ASSERT_TRUE(wait_for([&] { return shell_->state().running.load(); }));
  EXPECT_EQ(handle()->config->copy().auth_token, kToken);
  // The session reaches the file by itself.
  ASSERT_TRUE(wait_for([&] {
    // The file is opened anew on each poll, as the test never calls save and can't know when the
    // write happens.
    std::ifstream in(data_dir() / "config.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str().find(kToken) != std::string::npos;
  }));
  // The capture has been open since before the sign-in, so this covers the request, the storing
  // and the start.
  EXPECT_THAT(log.text(), Not(HasSubstr(kToken)));
}

TEST_F(SessionTest, AbsentOrNullPasswordIsLeftOutOfTheRequest) {
  // Absent and null must give the same request body, without a password member.
  for (std::string_view member : {"", R"(,"password":null)"}) {
    ASSERT_TRUE(call("sign_in", sign_in_args(platform_.base_url(), member)).has_value());
  }
  // Here the arguments come as an array by position: URL, identifier, type, password. The empty
  // password is a string, not null, so it is sent as "".
  ASSERT_TRUE(
      call("sign_in", R"({"args":[")" + platform_.base_url() + R"(","555",1,""]})").has_value());
  const auto sent = platform_.requests_to(platform_api::kSignIn);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].body, R"({"identifier":"a@b.c","type":0})");
  EXPECT_EQ(sent[1].body, R"({"identifier":"a@b.c","type":0})");
  EXPECT_EQ(sent[2].body, R"({"identifier":"555","type":1,"password":""})");
}

TEST_F(SessionTest, RefusedSignInStoresNothing) {
  platform_.set_json(platform_api::kSignIn, R"({"error":"bad password"})", 401);
  EXPECT_EQ(call("sign_in", sign_in_args(platform_.base_url(), "")),
            std::unexpected(std::string(
                R"(Sign-in failed (HTTP 401 Unauthorized): {"error":"bad password"})")));
  // This reply carries a token but no expired_at and fails to decode. The checks below show that
  // its token isn't kept either.
  platform_.set_json(platform_api::kSignIn, R"({"token":"t","account":{"id":1,"name":"n"}})");
  auto undecodable = call("sign_in", sign_in_args(platform_.base_url(), ""));
  ASSERT_FALSE(undecodable.has_value());
  EXPECT_THAT(undecodable.error(), HasSubstr("error decoding response body"));
  EXPECT_FALSE(store().get("auth_token").has_value());
  EXPECT_FALSE(store().get("account").has_value());
  EXPECT_FALSE(shell_->state().running.load());
}

TEST_F(SessionTest, SignInWhileRunningUpdatesTheLiveConfigurationAndRefreshes) {
  ASSERT_TRUE(call("start_server").has_value());
  auto service = handle();
  // Counted before the sign-in, since the running service may already have fetched the catalog.
  // Only a growth in this number proves the new refresh.
  const std::size_t catalogs = platform_.requests_to(platform_api::kCatalog).size();
  ASSERT_TRUE(call("sign_in", sign_in_args(platform_.base_url() + "/", "")).has_value());
  // Written before the answer.
  const auto live = service->config->copy();
  EXPECT_EQ(live.auth_token, kToken);
  EXPECT_EQ(live.api_url, platform_.base_url() + "/");
  EXPECT_EQ(live.expired_at, store().get("expired_at")->get<std::int64_t>());
  // The refresh follows in the background with the new session.
  ASSERT_TRUE(
      wait_for([&] { return platform_.requests_to(platform_api::kCatalog).size() > catalogs; }));
  // The latest request must use the new token, which shows that the refresh ran with the updated
  // configuration.
  EXPECT_EQ(platform_.requests_to(platform_api::kCatalog).back().header("mov-auth"), kToken);
  EXPECT_EQ(handle()->config, service->config);  // the same service
}

TEST_F(SessionTest, RestoreWithoutTokenTextAnswersNullAndDoesNothing) {
  EXPECT_EQ(call("restore_session"), "null");
  // A token that isn't text counts as no token, so this gives the same answer as an empty store.
  store().set("auth_token", 42);
  EXPECT_EQ(call("restore_session"), "null");
  EXPECT_TRUE(platform_.requests().empty());
  // An event that must not happen can't be polled for. The pause gives a wrongly started service
  // time to show itself.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(shell_->state().running.load());
}

TEST_F(SessionTest, RestoreKeepsTheSessionAnswersItAndStartsTheService) {
  sign_in_store();
  store().set("expired_at", 1);  // long past: only the platform decides
  // The account as the platform sent it: its key order and a number beyond 64 bits kept.
  platform_.set_json(platform_api::kAccount,
                     R"({"name":"Ann","id":7,"extra":[1],"big":12345678901234567890123})");
  auto answer = call("restore_session");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // Compares the answer's text up to the balance, so both the key order and all 23 digits of the
  // big number are checked.
  EXPECT_THAT(*answer,
              ::testing::StartsWith(R"({"token":"fake-session-token","account":{"name":"Ann",)"
                                    R"("id":7,"extra":[1],"big":12345678901234567890123},)"
                                    R"("balance":{)"));
  EXPECT_EQ(json::parse(*answer)["balance"]["amount"], "100.00");
  // Equality by value only: a parsed integer this large becomes a double on both sides, so this
  // can't show that the digits were kept. The text check above does that.
  EXPECT_EQ(store().get("account"),
            json::parse(R"({"name":"Ann","id":7,"extra":[1],"big":12345678901234567890123})"));
  // get_as_set keeps the order in which the keys were set, here name before id.
  EXPECT_THAT(store().get_as_set("account")->dump(),
              ::testing::StartsWith(R"({"name":"Ann","id":7,"extra":[1],)"));
  EXPECT_EQ(platform_.requests_to(platform_api::kAccount)[0].header("mov-auth"), kToken);
  ASSERT_TRUE(wait_for([&] { return shell_->state().running.load(); }));
}

// The account is stored and answered exactly as the platform sent it: numbers beyond 64 bits
// or a double's digits, trailing zeros, exponents and a negative zero keep their text, also in
// the file and after the store is read again.
TEST_F(SessionTest, RestoreStoresTheAccountsOwnBytes) {
  // Each text would change if it were parsed and written again: the samples cover a 23-digit
  // integer, the trailing zero in 1.50, the forms 2e0 and -0, an escaped letter, and line breaks
  // with b placed before a.
  for (const std::string account : {
           R"({"id":12345678901234567890123})",
           R"({"rate":0.12345678901234567890123,"fee":1.50})",
           R"({"list":[2e0,-0],"name":"A\u00e9"})",
           "{\n  \"id\" : 7 ,\"nested\":{\"b\":-0.0,\"a\":1E+2}\n}",
       }) {
    sign_in_store();
    platform_.set_json(platform_api::kAccount, account);
    auto answer = call("restore_session");
    ASSERT_TRUE(answer.has_value()) << answer.error();
    // The neighbouring members are part of the search text, so the account must stand between them
    // byte for byte.
    EXPECT_NE(answer->find(",\"account\":" + account + ",\"balance\":"), std::string::npos)
        << *answer;
    EXPECT_EQ(store().get_text_of("account"), account);
    // Writes the file now, so that it can be read on the next line without waiting.
    ASSERT_TRUE(store().save());
    EXPECT_NE(movra_test::read_file(store().path()).find("\"account\":" + account),
              std::string::npos);
  }
}

TEST_F(SessionTest, RestoreWithUnreadableBalanceAnswersNullBalance) {
  sign_in_store();
  // The reply has status 200 but isn't JSON. A balance that can't be read must not fail the
  // restore; it only becomes null.
  platform_.set_json(platform_api::kBalance, "not json", 200);
  auto answer = call("restore_session");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_THAT(*answer, HasSubstr(R"(,"balance":null})"));
}

TEST_F(SessionTest, RestoreWhileRunningReadsTheBalanceFromTheService) {
  sign_in_store();
  // An account catalog without a balance, so that the service's snapshot has none to give.
  platform_.set_json(platform_api::kAccountCatalog, R"({"ai_keys":[],"ai_key_engines":[]})");
  ASSERT_TRUE(call("start_server").has_value());
  // Fills the snapshot before the restore reads it.
  ASSERT_TRUE(call("refresh_server").has_value());
  auto answer = call("restore_session");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_THAT(*answer, HasSubstr(R"(,"balance":null})"));  // the snapshot holds none
  // The missing balance must not lead to a separate balance request while the service is running.
  EXPECT_TRUE(platform_.requests_to(platform_api::kBalance).empty());
}

TEST_F(SessionTest, RestoreDropsTheSessionWhenRefused) {
  struct Case {
    int status;
    std::string body;
  };
  // A refusal is recognised in two ways: by status 401 whatever the body says, or by the code
  // UNAUTHORIZED in the body, even under status 500.
  for (const Case& c : {Case{401, "expired"}, Case{500, R"({"code":"UNAUTHORIZED"})"}}) {
    // Signs in again for each case, because the round before has removed the token.
    sign_in_store();
    store().set("account", json{{"id", 1}});
    store().set("expired_at", 5);
    platform_.set_json(platform_api::kAccount, c.body, c.status);
    EXPECT_EQ(call("restore_session"), "null") << c.status;
    EXPECT_FALSE(store().get("auth_token").has_value()) << c.status;
    EXPECT_FALSE(store().get("account").has_value()) << c.status;
    // Only the token and the account are dropped; the address and the expiry stay as they were.
    EXPECT_EQ(store().get_text("api_url"), platform_.base_url());
    EXPECT_EQ(store().get("expired_at"), json(5));
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(shell_->state().running.load());
}

TEST_F(SessionTest, RestoreKeepsTheSessionOnOtherFailures) {
  sign_in_store();
  // Neither a 401 nor an UNAUTHORIZED code, so the failure is passed to the caller and the session
  // stays for a later attempt.
  platform_.set_json(platform_api::kAccount, "busy", 503);
  EXPECT_EQ(call("restore_session"),
            std::unexpected(std::string("Request failed (HTTP 503 Service Unavailable): busy")));
  EXPECT_EQ(store().get_text("auth_token"), kToken);

  // Nothing listens there.
  store().set("api_url", "http://127.0.0.1:" + std::to_string(movra_test::free_port()));
  auto down = call("restore_session");
  ASSERT_FALSE(down.has_value());
  // The failed connection produces its own error text, which must not carry the session token to
  // the page.
  EXPECT_THAT(down.error(), Not(HasSubstr(kToken)));
  EXPECT_EQ(store().get_text("auth_token"), kToken);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(shell_->state().running.load());  // no start after a failure
}

TEST_F(SessionTest, FailedBackgroundStartsAreLoggedAsWarnings) {
  shell_test::LogCapture log;
  boost::asio::io_context io;
  // Holds the proxy port for the whole test, so that both background starts fail to bind.
  boost::asio::ip::tcp::acceptor held(io,
                                      {boost::asio::ip::make_address("127.0.0.1"), proxy_port_});
  ASSERT_TRUE(call("sign_in", sign_in_args(platform_.base_url(), "")).has_value());  // at once
  ASSERT_TRUE(wait_for([&] {
    return log.text().find("Failed to start service after sign-in: ") != std::string::npos;
  }));
  // The restore succeeds as well, although its start fails: the answer and the start are
  // independent.
  ASSERT_TRUE(call("restore_session").has_value());
  ASSERT_TRUE(wait_for([&] {
    return log.text().find("Failed to start service on session restore: ") != std::string::npos;
  }));
  for (std::string_view record : {"Failed to start service after sign-in: ",
                                  "Failed to start service on session restore: "}) {
    // One copy per record, so both offsets refer to the same text even if the log grows meanwhile.
    const std::string text = log.text();
    const std::size_t at = text.find(record);
    // Finds the start of the line that holds the record. On the first line rfind returns npos, and
    // adding 1 wraps it to 0, the start of the text. What lies between line and at is the prefix
    // with the level.
    const std::size_t line = text.rfind('\n', at) + 1;
    EXPECT_THAT(text.substr(line, at - line), HasSubstr("[warning]")) << record;
  }
  EXPECT_FALSE(shell_->state().running.load());
  EXPECT_THAT(log.text(), Not(HasSubstr(kToken)));
}

TEST_F(SessionTest, StoreThatCannotOpenFailsBothCommands) {
  // A shell whose data folder is unknown.
  movra_hub_gui_lib::ShellOptions options;
  auto shell = movra_hub_gui_lib::Shell::create(pool_.executor(), host_, options);
  movra_hub_gui_lib::Dispatcher dispatcher(shell);
  // dispatch answers through a callback, and the promise turns that into something the test can
  // wait for. get blocks until the callback has run, which keeps the captured reference valid.
  std::promise<shell_test::CommandResult> restored;
  dispatcher.dispatch("restore_session", "{}",
                      [&](shell_test::CommandResult r) { restored.set_value(std::move(r)); });
  EXPECT_EQ(restored.get_future().get(),
            std::unexpected(std::string("failed to resolve the application data folder")));
  std::promise<shell_test::CommandResult> signed_in;
  dispatcher.dispatch("sign_in", sign_in_args(platform_.base_url(), ""),
                      [&](shell_test::CommandResult r) { signed_in.set_value(std::move(r)); });
  // The same error as for the restore, though here it comes only after the platform has accepted
  // the sign-in.
  EXPECT_EQ(signed_in.get_future().get(),
            std::unexpected(std::string("failed to resolve the application data folder")));
  EXPECT_EQ(platform_.requests_to(platform_api::kSignIn).size(), 1u);  // signed in, not kept
}

}  // namespace
