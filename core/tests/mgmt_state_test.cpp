// The management state: status, refresh, statistics reset, configuration echo, shutdown, key
// secrets, and the usage report against the fake platform on loopback.
#include "movra_hub_core/server/mgmt/state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <kel_utils/io_pool.hpp>
#include <thread>

#include "fee_test_support.hpp"
#include "movra_test/fake_platform.hpp"
#include "movra_test/run.hpp"
#include "movra_test/temp_dir.hpp"
#include "service_test_support.hpp"

namespace {

namespace asio = boost::asio;
namespace platform_api = movra_test::platform;
using movra_hub_core::Decimal;
using movra_hub_core::entity::Config;
using movra_hub_core::entity::ai_key::AccountCache;
using movra_hub_core::entity::ai_key::Balance;
using movra_hub_core::entity::ai_key::KeyInfo;
using movra_hub_core::entity::fee::AccountFee;
using movra_hub_core::server::mgmt::GenericResponse;
using movra_hub_core::server::mgmt::MgmtApiState;
using movra_hub_core::server::mgmt::state::debug_text;
using movra_test::Reply;
using nlohmann::json;
using namespace std::chrono_literals;

// Decimals are made from text because the written scale matters: "1.250" is later expected back
// with its trailing zero.
Decimal dec(std::string_view text) { return Decimal::parse(text).value(); }

Balance balance_of(std::string_view amount) {
  Balance b;
  b.amount = dec(amount);
  return b;
}

KeyInfo key_info(std::uint64_t id, std::string_view month_used, std::uint64_t month_at) {
  KeyInfo k;
  k.ai_key_id = id;
  k.month_used = dec(month_used);
  k.month_at = month_at;
  return k;
}

// Gives each test a fresh state whose configuration points at a fake platform and holds its
// session token, so usage reports can be sent and then inspected. Helpers take the locks for the
// shared fees and configuration, as the coroutines on the pool use the same data.
class MgmtStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config config = Config::default_config();
    config.api_url = platform_.base_url();
    config.auth_token = std::string(platform_api::kSessionToken);
    state_.emplace(
        service_test::make_mgmt_state(pool_.executor(), dir_.path() / "kvdb", config, 1s));
    // By default a report is accepted with an answer that changes nothing; tests replace this to
    // make it fail or carry data.
    platform_.set_json(platform_api::kUsage, R"({"data":{}})");
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return movra_test::run(pool_.executor(), std::move(task));
  }
  // Runs one report check to its end. With force it skips the question whether a report is due,
  // but empty usage or a missing session still sends nothing.
  void sync(bool force) { run(state_->sync_fee(force)); }

  // Returns a copy, so the lock is released before a test compares anything.
  AccountFee fees() const {
    std::lock_guard lock(state_->proxy.account_fee->mutex);
    return state_->proxy.account_fee->value;
  }
  template <class F>
  void edit_fees(F change) const {
    std::lock_guard lock(state_->proxy.account_fee->mutex);
    change(state_->proxy.account_fee->value);
  }
  template <class F>
  void edit_config(F change) const {
    std::unique_lock lock(state_->config->mutex);
    change(state_->config->value);
  }
  // Requests that reached the usage path, including those the platform answered with an error.
  std::vector<movra_test::RecordedRequest> reports() const {
    return platform_.requests_to(platform_api::kUsage);
  }

  // The state is declared last and so destroyed first, while the platform, the pool and the
  // database folder still exist.
  movra_test::TempDir dir_;
  kel_utils::IoPool pool_{4};
  movra_test::FakePlatform platform_;
  std::optional<MgmtApiState> state_;
};

TEST_F(MgmtStateTest, StatusRightAfterTheStart) {
  const auto status = state_->status();
  EXPECT_EQ(
      movra_hub_core::server::mgmt::models::to_json(status),
      R"({"running":true,"uptime_secs":0,"request_count":0,"proxy_addr":"127.0.0.1:8309","api_url":")" +
          platform_.base_url() +
          R"(","self_fee":"0","partner_fee":"0","started_at":0,"key_count":0,"engine_count":0,)"
          R"("provider_count":0,"model_count":0})");
  // Status reads the configuration at each call: the new proxy address appears, and the removed
  // api_url becomes null.
  edit_config([](Config& c) {
    c.api_url.reset();
    c.proxy_addr = "127.0.0.1:9000";
  });
  state_->proxy.count_request();
  // A first argument of 2 books the amount as partner fee, which reports call unify_token; 0 books
  // it as self fee. The last two arguments are the key id and the engine id.
  state_->proxy.add_fee(2, dec("0.50"), 1, 2);
  state_->proxy.add_fee(0, dec("1.250"), 1, 3);
  auto account = std::make_shared<AccountCache>();
  account->balance = balance_of("7.00");
  // The engine count is taken from this field, while the key count is the number of entries in
  // engines_by_key, here one.
  account->engine_count = 2;
  account->engines_by_key["sk-a"] = {};
  service_test::install_catalog(state_->proxy, service_test::catalog_at("http://127.0.0.1:1"));
  // install() sets both parts at once, so the current platform data is handed back in to keep the
  // catalog from the line above.
  state_->proxy.snapshots->install(state_->proxy.snapshots->read()->platform_data, account);
  const auto later = state_->status();
  EXPECT_EQ(later.request_count, 1u);
  EXPECT_GT(later.started_at, 0);
  const std::string text = movra_hub_core::server::mgmt::models::to_json(later);
  EXPECT_NE(
      text.find(
          R"("proxy_addr":"127.0.0.1:9000","api_url":null,"self_fee":"1.250","partner_fee":"0.50")"),
      std::string::npos)
      << text;
  EXPECT_NE(
      text.find(R"("key_count":1,"engine_count":2,"provider_count":3,"model_count":5,"balance":{)"),
      std::string::npos)
      << text;

  // Resetting clears the request count, both fees and the start time, which goes back to 0 until
  // something is counted again.
  EXPECT_EQ(state_->reset_stats(), (GenericResponse{true, "Usage stats reset"}));
  const auto reset = state_->status();
  EXPECT_EQ(reset.request_count, 0u);
  EXPECT_EQ(reset.started_at, 0);
  EXPECT_TRUE(reset.self_fee.is_zero() && reset.partner_fee.is_zero());
  EXPECT_EQ(fees().self_token.to_string(), "1.250");  // the accumulator is not the statistics
}

TEST_F(MgmtStateTest, ReloadShutdownAndSecrets) {
  EXPECT_EQ(state_->reload_config().message,
            "Config reloaded (proxy=127.0.0.1:8309, mgmt=127.0.0.1:8399, upstream=Some(\"" +
                platform_.base_url() + "\"))");
  edit_config([](Config& c) {
    c.api_url.reset();
    c.mgmt_addr = "127.0.0.1:40001";
  });
  EXPECT_EQ(
      state_->reload_config(),
      (GenericResponse{
          true, "Config reloaded (proxy=127.0.0.1:8309, mgmt=127.0.0.1:40001, upstream=None)"}));
  EXPECT_EQ(debug_text(R"(a"b\c)"
                       "\n\x01"),
            R"(Some("a\"b\\c\n\u{1}"))");

  EXPECT_FALSE(state_->control->shutdown.stop_requested());
  EXPECT_EQ(state_->shutdown(std::nullopt), (GenericResponse{true, "Shutdown signal None sent"}));
  EXPECT_TRUE(state_->control->shutdown.stop_requested());
  // A repeated shutdown is answered like the first and carries its own reason.
  EXPECT_EQ(state_->shutdown("GUI stop"),
            (GenericResponse{true, "Shutdown signal Some(\"GUI stop\") sent"}));

  // An unknown key gives no value, both before an account is installed and beside a known key.
  EXPECT_EQ(state_->ai_key_secret(11), std::nullopt);
  auto account = std::make_shared<AccountCache>();
  account->key_secrets[11] = "sk-eleven";
  state_->proxy.snapshots->install(
      std::make_shared<const movra_hub_core::entity::platform::PlatformData>(), account);
  EXPECT_EQ(state_->ai_key_secret(11), "sk-eleven");
  EXPECT_EQ(state_->ai_key_secret(12), std::nullopt);
}

TEST_F(MgmtStateTest, RefreshAnswers) {
  // Without a token refresh fails with a hint to sign in; with the token restored it loads from
  // the fake platform, which loaded_at proves.
  edit_config([](Config& c) { c.auth_token.reset(); });
  EXPECT_EQ(run(state_->refresh()),
            (GenericResponse{false, "Refresh failed: Not signed in. Run: movra-hub-cli sign-in"}));
  edit_config([](Config& c) { c.auth_token = std::string(platform_api::kSessionToken); });
  EXPECT_EQ(run(state_->refresh()), (GenericResponse{true, "Caches refreshed"}));
  EXPECT_TRUE(state_->proxy.snapshots->read()->platform_data->loaded_at.has_value());
}

// When a report is due, what it sends, and what an accepted one leaves behind.
TEST_F(MgmtStateTest, ReportRulesAndPayload) {
  fee_test::LogCapture log;
  sync(true);  // empty: never reported, not even forced
  EXPECT_TRUE(reports().empty());

  state_->proxy.add_fee(2, dec("0.5"), 11, 51);
  state_->proxy.add_fee(0, dec("0.25"), 11, 31);
  // Serves twice: as a recent sync time that keeps the ordinary check from reporting, and as the
  // lower bound for the time stored after success.
  const std::uint64_t before = static_cast<std::uint64_t>(service_test::now_seconds());
  edit_fees([&](AccountFee& f) { f.last_sync_at = before; });  // recent: not due on its own
  sync(false);
  EXPECT_TRUE(reports().empty());

  edit_config([](Config& c) { c.auth_token.reset(); });
  sync(true);  // no session: nothing sent, usage kept
  EXPECT_TRUE(reports().empty());
  EXPECT_EQ(fees().unify_token.to_string(), "0.5");

  // The extra slashes must not reach the request: the target below is still exactly "/v1/usage".
  edit_config([](Config& c) {
    c.auth_token = std::string(platform_api::kSessionToken);
    c.api_url = *c.api_url + "//";
  });
  // Taken before the report, because an accepted one empties the accumulator.
  const json expected = fees().to_sync_payload();
  sync(true);
  const auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/v1/usage");
  EXPECT_EQ(sent[0].header("mov-auth"), platform_api::kSessionToken);
  EXPECT_EQ(sent[0].header("mov-client"), "hub");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].body, expected.dump());
  // Pins the literal text as well, since the comparison above would follow a change in
  // to_sync_payload(). Engines are ordered by id, 31 before 51 although 51 was charged first, and
  // both charges meet under key 11.
  EXPECT_EQ(
      sent[0].body,
      R"({"date":)" + std::to_string(AccountFee::today()) +
          R"(,"engines":[{"engine_id":31,"token":"0.25"},{"engine_id":51,"token":"0.5"}],)"
          R"("keys":[{"ai_key_id":11,"self_token":"0.25","unify_token":"0.5"}],"self_token":"0.25",)"
          R"("unify_token":"0.5"})");
  // Success clears totals, keys and engines together and moves the sync time forward.
  const AccountFee after = fees();
  EXPECT_TRUE(after.unify_token.is_zero() && after.self_token.is_zero());
  EXPECT_TRUE(after.keys.empty() && after.engines.empty());
  EXPECT_GE(after.last_sync_at, before);
  EXPECT_NE(
      log.text().find(
          R"(info movra_hub_core::server::mgmt::state Fee sync ok (unify="0.5" self="0.25"))"),
      std::string::npos)
      << log.text();
  EXPECT_NE(
      log.text().find(
          "debug movra_hub_core::server::mgmt::state sync_fee: triggered unify=0.5 self=0.25"),
      std::string::npos);

  // A day change reports on the first ordinary check, whatever the size and age.
  state_->proxy.add_fee(0, dec("0.01"), 12, 31);
  // Dates the usage one day back; the last sync was moments ago, so only the date can make the
  // report due.
  edit_fees(
      [](AccountFee& f) { f.date = AccountFee::local_day(service_test::now_seconds() - 86400); });
  sync(false);
  EXPECT_EQ(reports().size(), 2u);
  EXPECT_TRUE(fees().self_token.is_zero());
  // The emptied accumulator starts again under the current day.
  EXPECT_EQ(fees().date, AccountFee::today());
}

// Failed reports keep the usage; the next one carries it with what came since.
TEST_F(MgmtStateTest, FailuresKeepTheUsage) {
  // Each script breaks one thing: the platform's status, its answering at all, its address, or the
  // token, whose line break cannot stand in a header. The logged text is a prefix where the rest
  // depends on the system.
  struct Case {
    const char* name;
    std::function<void()> script;
    const char* logged;
  } cases[] = {
      {"500", [&] { platform_.set_json(platform_api::kUsage, "{}", 500); },
       "Fee sync failed: HTTP 500 Internal Server Error"},
      {"hang", [&] { platform_.set_reply(platform_api::kUsage, Reply::hang()); },
       "Fee sync failed: "},
      {"closed port", [&] { edit_config([](Config& c) { c.api_url = "http://127.0.0.1:1"; }); },
       "Fee sync failed: "},
      {"token not a header value",
       [&] { edit_config([](Config& c) { c.auth_token = "tok\r\nen"; }); },
       "Fee sync failed: failed to parse header value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.script();
    state_->proxy.add_fee(2, dec("1.5"), 11, 51);
    // Created anew for each case, so a message from an earlier failure cannot satisfy the check.
    fee_test::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    sync(true);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // the report is bounded
    EXPECT_NE(
        log.text().find("warning movra_hub_core::server::mgmt::state " + std::string(c.logged)),
        std::string::npos)
        << log.text();
    // Neither token may appear in the log, not even when the token itself is the cause of the
    // failure.
    EXPECT_EQ(log.text().find("tok\r\nen"), std::string::npos);
    EXPECT_EQ(log.text().find(platform_api::kSessionToken), std::string::npos);
    EXPECT_EQ(fees().keys.at(11).unify_token.to_string(), "1.5");
    // A failure leaves the sync time alone; it is 0 because every case starts from a new
    // accumulator.
    EXPECT_EQ(fees().last_sync_at, 0u);

    // Put right: the next report carries the kept usage and what came since.
    edit_config([&](Config& cfg) {
      cfg.api_url = platform_.base_url();
      cfg.auth_token = std::string(platform_api::kSessionToken);
    });
    platform_.set_json(platform_api::kUsage, R"({"data":{}})");
    state_->proxy.add_fee(2, dec("0.5"), 11, 51);
    // Some failed attempts are recorded by the platform too, so the check is for one more request
    // and not for a fixed number.
    const std::size_t count = reports().size();
    sync(true);
    ASSERT_EQ(reports().size(), count + 1);
    // The 1.5 kept from the failure and the 0.5 charged since go out as one sum.
    EXPECT_EQ(json::parse(reports().back().body).at("unify_token"), "2.0");
    EXPECT_TRUE(fees().unify_token.is_zero());
    // Clears totals and sync time, so the next case again starts at zero.
    edit_fees([](AccountFee& f) { f = AccountFee(); });
  }
}

// The answer's monthly key use and balance reach the account snapshot.
TEST_F(MgmtStateTest, AnswerAppliedToTheAccount) {
  auto account = std::make_shared<AccountCache>();
  // Two secrets share key id 3, so one entry in an answer must update both. The entry with id 0
  // shows where an id that is not a number ends up.
  account->key_infos["sk-a"] = key_info(3, "1", 202401);
  account->key_infos["sk-b"] = key_info(3, "2", 202401);
  account->key_infos["sk-c"] = key_info(4, "9", 202401);
  account->key_infos["sk-z"] = key_info(0, "5", 1);
  account->balance = balance_of("10.00");
  state_->proxy.snapshots->install(
      std::make_shared<const movra_hub_core::entity::platform::PlatformData>(), account);
  // The rows build on each other: what one changes stays expected in the next. An amount may be
  // text or a number, and an unreadable one becomes 0, as does a negative month. The id "4" given
  // as text counts as 0, so sk-z changes to 3 and sk-c stays at 9. The unknown id 99 is ignored,
  // and a malformed body or balance leaves the old values.
  struct Case {
    std::string answer;
    const char* used_a;  // sk-a and sk-b, key 3
    std::uint64_t month_a;
    const char* used_c;
    const char* balance;
    const char* used_z = "5";
  } cases[] = {
      {R"({"data":{"keys":[{"ai_key_id":3,"month_used":"12.5","month_at":202406}]}})", "12.5",
       202406, "9", "10.00"},
      {R"({"data":{"keys":[{"ai_key_id":3,"month_used":12.5,"month_at":202407}]}})", "12.5", 202407,
       "9", "10.00"},
      {R"({"data":{"keys":[{"ai_key_id":3,"month_used":"abc","month_at":-1}]}})", "0", 0, "9",
       "10.00"},
      {R"({"data":{"keys":[{"ai_key_id":"4","month_used":"3"}]}})", "0", 0, "9", "10.00", "3"},
      {R"({"data":{"keys":[{"ai_key_id":4,"month_used":null,"month_at":202408},{"ai_key_id":99}]}})",
       "0", 0, "0", "10.00", "3"},
      {R"({"data":{"balance":null}})", "0", 0, "0", "10.00", "3"},
      {R"({"data":{"balance":{"amount":"8.25","gate_used":2}}})", "0", 0, "0", "8.25", "3"},
      {R"({"data":{"balance":{"amount":8}}})", "0", 0, "0", "8.25", "3"},  // not a Balance: kept
      {R"(not json)", "0", 0, "0", "8.25", "3"},
      {R"({"data":{"keys":{"ai_key_id":3}}})", "0", 0, "0", "8.25", "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    platform_.set_reply(platform_api::kUsage, Reply::text(200, c.answer));
    // Empty usage is never reported, so each row needs a charge to get its answer fetched.
    state_->proxy.add_fee(0, dec("1"), 3, 31);
    sync(true);
    EXPECT_TRUE(fees().self_token.is_zero());  // accepted, whatever the body
    const auto& infos = state_->proxy.snapshots->read()->account_cache->key_infos;
    EXPECT_EQ(infos.at("sk-a").month_used.to_string(), c.used_a);
    EXPECT_EQ(infos.at("sk-b").month_used.to_string(), c.used_a);
    EXPECT_EQ(infos.at("sk-a").month_at, c.month_a);
    EXPECT_EQ(infos.at("sk-c").month_used.to_string(), c.used_c);
    EXPECT_EQ(infos.at("sk-z").month_used.to_string(), c.used_z);
    EXPECT_EQ(state_->proxy.snapshots->read()->account_cache->balance->amount.to_string(),
              c.balance);
  }
}

// Reports that overlap (a timer and forced stops) and charges arriving meanwhile: the platform
// accepts exactly what was charged, each charge once.
TEST_F(MgmtStateTest, OverlappingReportsSendEachChargeOnce) {
  std::atomic<int> in_flight{0}, overlap{0};
  // The pause keeps each request open for 30 ms, so reports that were not serialized would meet
  // here and be counted.
  platform_.set_handler(platform_api::kUsage, [&](const movra_test::RecordedRequest&) {
    if (++in_flight > 1) ++overlap;
    std::this_thread::sleep_for(30ms);
    --in_flight;
    return movra_test::FakePlatform::json(200, R"({"data":{}})");
  });
  std::atomic<bool> charging{true};
  std::vector<std::thread> chargers;
  for (int t = 0; t < 3; ++t) {
    // Takes t by value, because the loop changes it while the threads run.
    chargers.emplace_back([&, t] {
      for (int i = 0; i < 200 && charging; ++i) {
        // Three threads charge 200 times 0.01 each: the first gives 2.00 as unify usage, the other
        // two 4.00 as self usage.
        state_->proxy.add_fee(static_cast<std::uint8_t>(t == 0 ? 2 : 0), dec("0.01"), 10 + t,
                              30 + t);
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  std::vector<std::thread> reporters;
  for (int r = 0; r < 4; ++r) {
    // Threads 0 and 2 force their reports, while 1 and 3 make ordinary checks like a timer.
    reporters.emplace_back([&, r] {
      for (int i = 0; i < 5; ++i) movra_test::run(pool_.executor(), state_->sync_fee(r % 2 == 0));
    });
  }
  // All charges must be booked before the last forced report, or some would be missing from the
  // sum.
  for (auto& t : chargers) t.join();
  for (auto& t : reporters) t.join();
  sync(true);  // what is left
  EXPECT_EQ(overlap.load(), 0);
  // Adds up both totals over every request received. A lost charge would leave the sum below 6.00,
  // and one sent twice would lift it above.
  Decimal reported;
  for (const auto& request : reports()) {
    const json body = json::parse(request.body);
    reported = reported.checked_add(dec(body.at("unify_token").get<std::string>())).value();
    reported = reported.checked_add(dec(body.at("self_token").get<std::string>())).value();
  }
  EXPECT_EQ(reported, dec("6.00"));
  EXPECT_TRUE(fees().unify_token.is_zero() && fees().self_token.is_zero());
  // With a single report there would have been nothing to overlap, and the checks above would
  // prove little.
  EXPECT_GT(reports().size(), 1u);
}

}  // namespace
