// The dispatcher and the status, settings, account and tray commands against the fake platform
// and a real service on loopback.
#include <gmock/gmock.h>

#include "movra_test/platform_fixture.hpp"
#include "shell_test_support.hpp"

namespace {

namespace platform_api = movra_test::platform;
using movra_hub_gui_lib::InterfaceAddress;
using shell_test::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

class CommandsTest : public shell_test::ShellTest {
 protected:
  // The complete answer as text, so the tests also fix the order of the keys and the absence of a
  // balance. Stopped, started_at is null; the tests of a running service expect 0 there before it
  // has served anything.
  std::string stopped_status(const std::string& proxy) const {
    return R"({"running":false,"proxy_addr":")" + proxy +
           R"(","request_count":0,"self_fee":"0","partner_fee":"0","started_at":null,)"
           R"("key_count":0,"engine_count":0,"provider_count":0,"model_count":0})";
  }
  // The fixture catalog and account with key 11's secret (encrypted) and a balance.
  void serve_fixture_catalogs() {
    platform_.set_json(platform_api::kCatalog, movra_test::fixture::read("catalog.json"));
    platform_.set_json(platform_api::kAccountCatalog, movra_test::fixture::read("account.json"));
  }
  // Lets the key list below serve the same encrypted text as the account catalog, so both ways to
  // the secret must end in the same plain key.
  std::string encrypted_secret_of_key_11() const {
    const json account = json::parse(movra_test::fixture::read("account.json"));
    for (const auto& key : account["ai_keys"]) {
      if (key["id"] == 11) return key["access_secret"];
    }
    return {};
  }
};

TEST_F(CommandsTest, UnknownNamesAnswerAtOnce) {
  // Names must match exactly: a capital letter, a trailing blank or an empty name is unknown.
  for (std::string_view name : {"nope", "Get_status", "get_status ", ""}) {
    std::optional<shell_test::CommandResult> answer;
    // The callback writes to a local variable, and the check directly after the call holds only if
    // the answer came on this thread before dispatch returned.
    dispatcher_->dispatch(name, "{}", [&](shell_test::CommandResult r) { answer = std::move(r); });
    ASSERT_TRUE(answer.has_value()) << name;  // before dispatch returned
    EXPECT_EQ(*answer, std::unexpected("Command " + std::string(name) + " not found"));
  }
  EXPECT_TRUE(movra_hub_gui_lib::Dispatcher::handles("get_network_ips"));
  EXPECT_FALSE(movra_hub_gui_lib::Dispatcher::handles("run"));
}

TEST_F(CommandsTest, NetworkIpsAnswerInlineSortedWithoutLoopbackOrIpv6) {
  const auto v4 = [](std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return InterfaceAddress{InterfaceAddress::Family::ipv4, {a, b, c, d}};
  };
  interfaces_ = std::vector<InterfaceAddress>{v4(127, 0, 0, 1),
                                              v4(0, 0, 0, 0),
                                              v4(10, 0, 0, 5),
                                              v4(192, 168, 1, 20),
                                              v4(10, 0, 0, 5),
                                              {InterfaceAddress::Family::ipv6, {}},
                                              v4(9, 9, 9, 9),
                                              v4(127, 8, 8, 8),
                                              v4(169, 254, 3, 4),
                                              v4(172, 16, 0, 2),
                                              {InterfaceAddress::Family::other, {}}};
  std::optional<shell_test::CommandResult> answer;
  dispatcher_->dispatch("get_network_ips", "{}",
                        [&](shell_test::CommandResult r) { answer = std::move(r); });
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, R"(["10.0.0.5","169.254.3.4","172.16.0.2","192.168.1.20","9.9.9.9"])");
  // A failed read gives an empty list and not an error, so the page needs no separate case for it.
  interfaces_.reset();  // the interfaces cannot be read
  EXPECT_EQ(call("get_network_ips"), "[]");
}

TEST_F(CommandsTest, StatusWhileStopped) {
  // The address comes from the store while no service runs. Once the entry is erased the default
  // takes its place.
  store().set("proxy_addr", "0.0.0.0:9000");
  EXPECT_EQ(call("get_status", R"({"unknown":1})"), stopped_status("0.0.0.0:9000"));
  store().erase("proxy_addr");
  EXPECT_EQ(call("get_status"), stopped_status("127.0.0.1:8309"));
}

TEST_F(CommandsTest, StatusOfARunningServiceWithoutBalance) {
  sign_in_store();
  // The account answer has no balance, and the expected text then has no balance key at all,
  // neither null nor zero.
  platform_.set_json(platform_api::kAccountCatalog, R"({"ai_keys":[],"ai_key_engines":[]})");
  ASSERT_TRUE(call("start_server").has_value());
  EXPECT_EQ(call("get_status"),
            R"({"running":true,"proxy_addr":")" + proxy_addr() +
                R"(","request_count":0,"self_fee":"0","partner_fee":"0","started_at":0,)"
                R"("key_count":0,"engine_count":0,"provider_count":0,"model_count":0})");
}

TEST_F(CommandsTest, RefreshFillsTheCountsAndBalance) {
  // The fake platform must hold the catalogs before the service is asked to refresh, since the
  // counts come from what that refresh fetches.
  sign_in_store();
  serve_fixture_catalogs();
  ASSERT_TRUE(call("start_server").has_value());
  EXPECT_EQ(call("refresh_server"), R"("Caches refreshed")");
  auto status = call("get_status");
  ASSERT_TRUE(status.has_value());
  const json s = json::parse(*status);
  EXPECT_EQ(s["provider_count"], 3);
  EXPECT_EQ(s["model_count"], 5);
  EXPECT_GT(s["key_count"].get<int>(), 0);
  EXPECT_GT(s["engine_count"].get<int>(), 0);
  // The amount stays a text with its last zero; read as a number, 100.50 would become 100.5.
  EXPECT_EQ(s["balance"]["amount"], "100.50");
  // Looked up in the raw text, because the balance has to follow the counts and a parsed object
  // need not keep that order.
  EXPECT_LT(status->find("model_count"), status->find("\"balance\""));
}

TEST_F(CommandsTest, RefreshWhileStoppedStartsTheServiceFirst) {
  // Without a session the service still starts and only the refresh fails. The error therefore
  // comes with a running service, which is left running.
  EXPECT_EQ(
      call("refresh_server"),
      std::unexpected(std::string("Refresh failed: Not signed in. Run: movra-hub-cli sign-in")));
  EXPECT_TRUE(shell_->state().running.load());
}

TEST_F(CommandsTest, ResetAndSyncWhileStoppedAndRunning) {
  // The two differ while stopped: resetting needs a service, but syncing answers "synced" even
  // though there is none.
  EXPECT_EQ(call("reset_stats"), std::unexpected(std::string("service not started")));
  EXPECT_EQ(call("sync_fee"), R"("synced")");
  sign_in_store();
  ASSERT_TRUE(call("start_server").has_value());
  auto service = handle();
  // Request and fee are added to the proxy's counters directly, so no real request has to pass
  // through it.
  service->proxy.count_request();
  service->proxy.add_fee(1, movra_hub_core::Decimal::from_u64(4), 11, 31);
  EXPECT_THAT(*call("get_status"), HasSubstr(R"("request_count":1,"self_fee":"4")"));
  EXPECT_EQ(call("reset_stats"), R"("Usage stats reset")");
  EXPECT_THAT(*call("get_status"),
              HasSubstr(R"("request_count":0,"self_fee":"0","partner_fee":"0","started_at":0,)"));
  // Resetting clears the displayed totals but neither reports nor drops the usage still owed to
  // the platform. The sync that follows sends it in one report, which makes the count go from 0 to
  // 1.
  EXPECT_TRUE(platform_.requests_to(platform_api::kUsage).empty());
  EXPECT_EQ(call("sync_fee"), R"("synced")");  // the unreported usage is still there
  EXPECT_EQ(platform_.requests_to(platform_api::kUsage).size(), 1u);
}

TEST_F(CommandsTest, SettingsReachTheStoreAndTheLiveConfiguration) {
  ASSERT_TRUE(call("start_server").has_value());
  auto service = handle();
  const std::string args =
      R"({"args":{"proxyAddr":"abc","refreshIntervalSecs":0,"syncMaxSec":60,"logLevel":"debug"}})";
  // Of the values sent, only sync_max_sec changes: 60 is raised to 600. An interval of 0 and the
  // address "abc" are kept as they are.
  const std::string payload =
      R"({"proxy_addr":"abc","refresh_interval_secs":0,"sync_max_sec":600,"log_level":"debug"})";
  EXPECT_EQ(call("update_settings", args), payload);
  EXPECT_EQ(call("get_config"), payload);
  EXPECT_EQ(store().get_text("proxy_addr"), "abc");
  EXPECT_EQ(store().get("refresh_interval_secs"), json(0));
  EXPECT_EQ(store().get("sync_max_sec"), json(600));
  EXPECT_EQ(store().get_text("log_level"), "debug");
  // The store and the running service hold separate copies of the settings, so both are checked:
  // updating one alone would leave the service on old values or lose the change at the next start.
  const auto live = service->config->copy();
  EXPECT_EQ(live.proxy_addr, "abc");
  EXPECT_EQ(live.refresh_interval_secs, 0u);
  EXPECT_EQ(live.sync_max_sec, 600u);
  EXPECT_EQ(live.log_level, "debug");
  EXPECT_THAT(*call("get_status"), HasSubstr(R"("proxy_addr":"abc")"));

  // An empty record changes nothing.
  const json before = store().entries();
  EXPECT_EQ(call("update_settings", R"({"args":{}})"), payload);
  EXPECT_EQ(store().entries(), before);
}

TEST_F(CommandsTest, SettingsWhileStoppedChangeOnlyTheStore) {
  EXPECT_EQ(call("get_config"),
            R"({"proxy_addr":")" + proxy_addr() +
                R"(","refresh_interval_secs":10800,"sync_max_sec":600,"log_level":"info"})");
  const std::string payload =
      R"({"proxy_addr":")" + proxy_addr() +
      R"(","refresh_interval_secs":60,"sync_max_sec":900,"log_level":"info"})";
  // By position: null leaves the proxy address alone, 60 is the interval and 900 the sync limit,
  // which is above 600 and so stays unchanged. The missing fourth entry leaves the log level.
  EXPECT_EQ(call("update_settings", R"({"args":[null,60,900]})"), payload);
  EXPECT_EQ(call("get_config"), payload);
  EXPECT_EQ(store().get("sync_max_sec"), json(900));
  // The answer shows "info", but that is the default filled in for reading; only fields that were
  // sent are stored.
  EXPECT_FALSE(store().get("log_level").has_value());
  // The first 50 characters are the prefix up to its colon. The arguments are refused before
  // anything is written, so 900 is still there afterwards.
  EXPECT_EQ(call("update_settings", R"({"args":{"syncMaxSec":-1}})").error().substr(0, 50),
            "invalid args `args` for command `update_settings`:");
  EXPECT_EQ(store().get("sync_max_sec"), json(900));
}

TEST_F(CommandsTest, SecretFromTheRunningServiceAfterARefresh) {
  sign_in_store();
  // Started before the catalogs are set, so that the first lookup of key 11 has to miss. Setting
  // them earlier would let the start load the key and leave the refresh after a miss untested.
  ASSERT_TRUE(call("start_server").has_value());
  EXPECT_EQ(call("ai_key_secret", R"({"id":0})"), std::unexpected(std::string("invalid key id")));
  serve_fixture_catalogs();  // the snapshot lacks the key until the refresh after the miss
  EXPECT_EQ(call("ai_key_secret", R"({"id":11})"),
            "\"" + std::string(movra_test::fixture::kRealKey11) + "\"");
  // No request for the key list means the secret came from the refreshed snapshot and not from the
  // fallback.
  EXPECT_TRUE(platform_.requests_to(platform_api::kKeys).empty());
  EXPECT_EQ(call("ai_key_secret", R"({"id":"12"})").error().substr(0, 46),
            "invalid args `id` for command `ai_key_secret`:");
}

TEST_F(CommandsTest, SecretMissFallsBackToTheKeyList) {
  ASSERT_TRUE(call("start_server").has_value());  // no session: its snapshot stays empty
  // With no session there is nobody to ask for, so the answer is this error and not "key not
  // found".
  EXPECT_EQ(call("ai_key_secret", R"({"id":11})"), std::unexpected(std::string("not signed in")));
  sign_in_store();
  const std::string secret = encrypted_secret_of_key_11();
  // Key 11 is listed twice with different secrets to show that the later record counts. The others
  // cover a text that does not decrypt, a missing secret and an empty one.
  platform_.set_json(platform_api::kKeys,
                     R"({"items":[{"id":11,"name":"a","access_secret":"old"},)"
                     R"({"id":11,"name":"b","access_secret":")" +
                         secret +
                         R"("},)"
                         R"({"id":12,"name":"c","access_secret":"plain-text"},)"
                         R"({"id":13,"name":"d"},{"id":14,"name":"e","access_secret":""}]})");
  struct Case {
    std::uint64_t id;
    shell_test::CommandResult answer;
  };
  // A secret that does not decrypt is handed back as it is. A key without a secret, one with an
  // empty secret and one that is not listed give the same answer.
  const Case cases[] = {
      {11, "\"" + std::string(movra_test::fixture::kRealKey11) + "\""},  // the later record
      {12, R"("plain-text")"},                                           // not decryptable
      {13, std::unexpected(std::string("key not found"))},
      {14, std::unexpected(std::string("key not found"))},
      {99, std::unexpected(std::string("key not found"))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call("ai_key_secret", R"({"id":)" + std::to_string(c.id) + "}"), c.answer) << c.id;
  }
  const auto sent = platform_.requests_to(platform_api::kKeys);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].target, "/v1/ai-key");
  EXPECT_EQ(sent[0].header("mov-auth"), std::string(platform_api::kSessionToken));
  // The status and the body of a refusal reach the page in the error text.
  platform_.set_json(platform_api::kKeys, "denied", 401);
  EXPECT_EQ(call("ai_key_secret", R"({"id":11})"),
            std::unexpected(std::string("Request failed (HTTP 401 Unauthorized): denied")));
  EXPECT_TRUE(store().get("auth_token").has_value());  // only restore_session drops a session
}

TEST_F(CommandsTest, FetchAgentsAnswersBothListsAsSent) {
  EXPECT_EQ(call("fetch_agents"), std::unexpected(std::string("not signed in")));
  sign_in_store();
  // Records untouched: keys in the platform's order, numbers with their own digits.
  platform_.set_json(
      platform_api::kAgents,
      R"({"items":[{"id":"a1","z":1,"b":[2],"n":12345678901234567890123,"r":1.50,"e":-7}]})");
  platform_.set_json(platform_api::kAgentCategories,
                     R"({"data":[{"name":"coding","a":null},"x"]})");
  EXPECT_EQ(call("fetch_agents"),
            R"({"agents":[{"id":"a1","z":1,"b":[2],"n":12345678901234567890123,"r":1.50,"e":-7}],)"
            R"("categories":[{"name":"coding","a":null},"x"]})");
  EXPECT_EQ(platform_.requests_to(platform_api::kAgents)[0].target, "/v1/agent?page_size=999");
  EXPECT_EQ(platform_.requests_to(platform_api::kAgentCategories)[0].target,
            "/v1/pub/agent-category?page_size=999");

  // The agents are asked for first, and their failure ends the command. The count of 1 for the
  // categories is the request of the successful call above.
  platform_.set_json(platform_api::kAgents, "down", 500);
  EXPECT_EQ(call("fetch_agents"),
            std::unexpected(std::string("Request failed (HTTP 500 Internal Server Error): down")));
  EXPECT_EQ(platform_.requests_to(platform_api::kAgentCategories).size(), 1u);  // not asked
}

TEST_F(CommandsTest, TrayRelabelling) {
  EXPECT_EQ(call("update_tray_menu", R"({"lang":"zh"})"), "null");  // no tray yet
  auto show = std::make_shared<shell_test::FakeTrayItem>();
  auto quit = std::make_shared<shell_test::FakeTrayItem>();
  // The order matters: the first item gets the "show" label and the second the "quit" label.
  shell_->set_tray({show, quit});
  // A regional tag such as zh-TW gets the Chinese labels as well. Both labels carry a wide space,
  // U+3000, on each side.
  EXPECT_EQ(call("update_tray_menu", R"({"lang":"zh-TW"})"), "null");
  EXPECT_EQ(show->label(), "\u3000显示\u3000");
  EXPECT_EQ(quit->label(), "\u3000退出\u3000");
  EXPECT_EQ(call("update_tray_menu", R"({"lang":"en"})"), "null");
  EXPECT_EQ(show->label(), "\u3000Show\u3000");
  EXPECT_EQ(call("update_tray_menu", "{}").error(),
            "invalid args `lang` for command `update_tray_menu`: command update_tray_menu missing "
            "required key lang");
  // The show item is relabelled first, and its error ends the command. Quit therefore keeps the
  // English label from the earlier "en" call although "zh" was asked for.
  show->failure = "menu gone";
  EXPECT_EQ(call("update_tray_menu", R"({"lang":"zh"})"),
            std::unexpected(std::string("menu gone")));
  EXPECT_EQ(quit->label(), "\u3000Quit\u3000");  // the second is left as it was
}

TEST_F(CommandsTest, StoreThatCannotOpenFailsUpdateSettingsButNotGetConfig) {
  // A second shell on the same pool and host, but with an empty third argument, so that it has no
  // data folder to put a store in. The fixture's own shell has a working store and could not show
  // this.
  auto shell = movra_hub_gui_lib::Shell::create(pool_.executor(), host_, {});
  movra_hub_gui_lib::Dispatcher dispatcher(shell);
  // Waits on a promise, since a command may answer from a pool thread after dispatch has returned.
  // The promise is captured by reference and outlives the callback's use of it because get()
  // blocks until the value is set.
  auto run = [&](std::string_view name, std::string args) {
    std::promise<shell_test::CommandResult> answer;
    dispatcher.dispatch(name, std::move(args),
                        [&](shell_test::CommandResult r) { answer.set_value(std::move(r)); });
    return answer.get_future().get();
  };
  EXPECT_EQ(run("update_settings", R"({"args":{"syncMaxSec":900}})"),
            std::unexpected(std::string("failed to resolve the application data folder")));
  // Reading falls back to the defaults, so the settings can still be shown; only saving them needs
  // the store.
  EXPECT_EQ(
      run("get_config", "{}"),
      R"({"proxy_addr":"127.0.0.1:8309","refresh_interval_secs":10800,"sync_max_sec":600,"log_level":"info"})");
}

// The page chooses command names: logged, one cannot forge a line, move a terminal or fill the
// log.
TEST(CommandNames, AreEscapedAndCutForTheLog) {
  struct Case {
    std::string name;
    std::string logged;
  };
  // Control bytes become \x and two hex digits, one byte at a time: U+009B is the bytes c2 9b and
  // gives \xc2\x9b. The backslash is escaped too, or a name holding the typed characters \x0a
  // would look the same as one with a real line break. The long name of 102400 bytes keeps its
  // first 64, followed by its full size.
  const Case cases[] = {
      {"get_status", "get_status"},
      {"x\n[info] Exit requested", "x\\x0a[info] Exit requested"},
      {"a\x1b[31mb\x7f", "a\\x1b[31mb\\x7f"},
      {"c1\u009b31m", "c1\\xc2\\x9b31m"},
      {"back\\slash", "back\\x5cslash"},
      {std::string(100 * 1024, 'n'), std::string(64, 'n') + "... (102400 bytes)"},
  };
  for (const Case& c : cases) {
    // The failure message is cut as well, or the long case would print its 100 KiB name.
    EXPECT_EQ(movra_hub_gui_lib::name_for_log(c.name), c.logged) << c.name.substr(0, 40);
  }
}

}  // namespace
