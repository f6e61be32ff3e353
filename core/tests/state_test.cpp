/*
 * Exercises the shared proxy state against a local key-value store and a fake platform: request
 * and fee counters, the refresh that fetches a catalog and then an account, and the snapshot pair
 * that refresh installs. A pair is read as one shared pointer, so comparing pointers tells whether
 * anything was installed, and a reader that holds one keeps its contents through later swaps. The
 * remaining tests drive the snapshot holder directly from several threads, checking that readers
 * get matching halves and that account updates and installs run one after the other.
 */
#include "movra_hub_core/entity/state.hpp"
#include "movra_hub_core/server/routes/gate/task_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <kel_utils/io_pool.hpp>
#include <thread>
#include <vector>

#include "fee_test_support.hpp"
#include "movra_test/fake_platform.hpp"
#include "movra_test/platform_fixture.hpp"
#include "movra_test/run.hpp"
#include "movra_test/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace platform_api = movra_test::platform;
using movra_hub_core::Decimal;
using movra_hub_core::Result;
using movra_hub_core::entity::Config;
using movra_hub_core::entity::ProxyState;
using movra_hub_core::entity::SnapshotPair;
using movra_hub_core::entity::Snapshots;
using movra_hub_core::entity::ai_key::AccountCache;
using movra_hub_core::entity::fee::KeyFee;
using movra_hub_core::entity::fee::UsageStats;
using movra_hub_core::entity::platform::PlatformData;
using movra_hub_core::server::routes::gate::TaskQueue;
using movra_hub_core::server::routes::gate::TaskSecrets;

// Amounts are given as text so that their decimal places survive: later checks expect "1.010",
// trailing zero included.
Decimal dec(const char* text) { return Decimal::parse(text).value(); }

// Cut down to whole seconds, so two calls close together may be equal or differ by one.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class ProxyStateTest : public ::testing::Test {
 protected:
  // Each test gets its own store in a fresh directory, shared by the state and its task queue. The
  // state is an optional because it can be built only once the store has opened.
  void SetUp() override {
    auto kv = kel_kvdb::KvStore::open_local(dir_.path() / "kvdb");
    ASSERT_TRUE(kv.has_value()) << kv.error();
    auto store = std::make_shared<const kel_kvdb::KvStore>(std::move(*kv));
    state_.emplace(ProxyState::create(Config::default_config(),
                                      movra_hub_core::http::Client(pool_.executor()), store,
                                      TaskQueue(store, 0, TaskSecrets::ephemeral().value()),
                                      std::string(movra_test::fixture::kPassPhrase)));
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return movra_test::run(pool_.executor(), std::move(task));
  }

  // A default configuration plus the two things a refresh needs here: the fake platform's address
  // and a session token. Tests for failures start from it and take away or break one thing.
  Config signed_in() const {
    Config c = Config::default_config();
    c.api_url = platform_.base_url();
    c.auth_token = std::string(platform_api::kSessionToken);
    return c;
  }

  // Returns a copy made under the mutex, so the expectations compare one consistent value after
  // the lock is gone.
  UsageStats stats() const {
    std::lock_guard lock(state_->usage_stats->mutex);
    return state_->usage_stats->value;
  }

  // Declaration order matters: members are destroyed in reverse, so the state goes first, then the
  // platform and the pool it works with, and the directory under the store last.
  movra_test::TempDir dir_;
  kel_utils::IoPool pool_{2};
  movra_test::FakePlatform platform_;
  std::optional<ProxyState> state_;
};

TEST_F(ProxyStateTest, CreatedEmptyAndCopiesShareEverything) {
  const auto pair = state_->snapshots->read();
  EXPECT_TRUE(pair->platform_data->providers.empty());
  EXPECT_FALSE(pair->platform_data->loaded_at.has_value());
  EXPECT_TRUE(pair->account_cache->engines_by_key.empty());
  EXPECT_FALSE(pair->account_cache->balance.has_value());
  EXPECT_EQ(state_->task_queue->semaphore().available(), 50u);

  // The copy is const yet can count and install, because the counters and snapshots are reached
  // through pointers that both copies hold.
  const ProxyState copy = *state_;
  copy.count_request();
  EXPECT_EQ(stats().request_count, 1u);
  copy.snapshots->install(std::make_shared<const PlatformData>(),
                          std::make_shared<const AccountCache>());
  // The installed pair is as empty as the first one, so only its identity shows that the install
  // reached the original state.
  EXPECT_NE(state_->snapshots->read(), pair);
}

TEST_F(ProxyStateTest, CountRequestSetsStartOnce) {
  fee_test::LogCapture log;
  // Taken before the first request so that the start time is bracketed from both sides.
  const std::int64_t before = now_seconds();
  state_->count_request();
  const UsageStats first = stats();
  EXPECT_EQ(first.request_count, 1u);
  EXPECT_GE(first.started_at, before);
  EXPECT_LE(first.started_at, now_seconds());
  state_->count_request();
  state_->count_request();
  EXPECT_EQ(stats().request_count, 3u);
  EXPECT_EQ(stats().started_at, first.started_at);
  EXPECT_NE(log.text().find("debug movra_hub_core::entity::state count_request: total=3"),
            std::string::npos)
      << log.text();

  // After a reset the next request starts the clock again.
  {
    std::lock_guard lock(state_->usage_stats->mutex);
    state_->usage_stats->value = UsageStats{};
  }
  state_->count_request();
  EXPECT_EQ(stats().request_count, 1u);
  // Compared with zero and not with the first start time, since both requests may fall within the
  // same second.
  EXPECT_NE(stats().started_at, 0);
}

TEST_F(ProxyStateTest, AddFeeByBillingKind) {
  fee_test::LogCapture log;
  // Kind 2 goes to the partner total: 0.25 + 0 = 0.25. The others, including the unlisted kind 7,
  // go to the self total: 1.5 + 0.010 - 0.5 = 1.010, so a negative fee is subtracted and not
  // rejected.
  struct Case {
    std::uint8_t kind;
    const char* fee;
  } cases[] = {{2, "0.25"}, {0, "1.5"}, {1, "0.010"}, {7, "-0.5"}, {2, "0"}};
  for (const auto& c : cases) state_->add_fee(c.kind, dec(c.fee), 11, 31);

  EXPECT_EQ(stats().partner_fee.to_string(), "0.25");
  EXPECT_EQ(stats().self_fee.to_string(), "1.010");
  // Fees and requests are counted separately; adding five fees leaves the request count alone.
  EXPECT_EQ(stats().request_count, 0u);
  // The account fees have their own mutex, held to the end of the test because fee refers into the
  // guarded value.
  std::lock_guard lock(state_->account_fee->mutex);
  const auto& fee = state_->account_fee->value;
  EXPECT_EQ(fee.unify_token.to_string(), "0.25");
  EXPECT_EQ(fee.self_token.to_string(), "1.010");
  EXPECT_EQ(fee.keys.at(11), (KeyFee{.unify_token = dec("0.25"), .self_token = dec("1.010")}));
  EXPECT_NE(log.text().find("add_fee: token=0.25 unified=true ai_key=11 engine=31"),
            std::string::npos);
  EXPECT_NE(log.text().find("add_fee: token=-0.5 unified=false ai_key=11 engine=31"),
            std::string::npos);
}

TEST_F(ProxyStateTest, RefreshWithoutTokenSendsNothing) {
  Config c = signed_in();
  // The platform address stays set, so an empty request list shows that the token is checked
  // before anything is sent.
  c.auth_token.reset();
  const auto before = state_->snapshots->read();
  const Result<void> done = run(state_->refresh(c));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "Not signed in. Run: movra-hub-cli sign-in");
  EXPECT_TRUE(platform_.requests().empty());
  EXPECT_EQ(state_->snapshots->read(), before);
}

TEST_F(ProxyStateTest, RefreshStopsAtAnUnauthorizedCatalog) {
  platform_.set_json(platform_api::kCatalog, R"({"error":"expired"})", 401);
  const auto before = state_->snapshots->read();
  const Result<void> done = run(state_->refresh(signed_in()));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), R"(UNAUTHORIZED: {"error":"expired"})");
  // One request means the 401 is not retried, and the account is not asked for after it.
  EXPECT_EQ(platform_.requests_to(platform_api::kCatalog).size(), 1u);
  EXPECT_TRUE(platform_.requests_to(platform_api::kAccountCatalog).empty());
  EXPECT_EQ(state_->snapshots->read(), before);
}

TEST_F(ProxyStateTest, FailedAccountFetchInstallsNothing) {
  platform_.set_json(platform_api::kCatalog, movra_test::fixture::read("catalog.json"));
  // The catalog succeeds and only the second fetch fails, which is the case where a half-finished
  // refresh could leave a new catalog beside an old account.
  platform_.set_json(platform_api::kAccountCatalog, "down", 500);
  const auto before = state_->snapshots->read();
  const Result<void> done = run(state_->refresh(signed_in()));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "Request failed (HTTP 500 Internal Server Error): down");
  EXPECT_EQ(state_->snapshots->read(), before);
  EXPECT_TRUE(state_->snapshots->read()->platform_data->providers.empty());
}

TEST_F(ProxyStateTest, RefreshInstallsBothFromTheFixture) {
  platform_.set_json(platform_api::kCatalog, movra_test::fixture::read("catalog.json"));
  platform_.set_json(platform_api::kAccountCatalog, movra_test::fixture::read("account.json"));
  // Held across the refresh to check below that installing replaces the pair and does not alter it
  // in place.
  const auto old_pair = state_->snapshots->read();

  ASSERT_TRUE(run(state_->refresh(signed_in())).has_value());
  const auto pair = state_->snapshots->read();
  ASSERT_NE(pair, old_pair);
  ASSERT_TRUE(pair->platform_data->loaded_at.has_value());
  // One second of slack, because the clock may tick between the load and this check.
  EXPECT_LE(std::abs(*pair->platform_data->loaded_at - now_seconds()), 1);
  EXPECT_EQ(pair->platform_data->providers.size(), 3u);
  // The account was built from the new catalog: the partner provider's abilities apply.
  const auto& by_category =
      pair->account_cache->engines_by_key.at(std::string(movra_test::fixture::kRealKey14));
  EXPECT_TRUE(by_category.contains("image"));
  EXPECT_EQ(pair->account_cache->balance->amount.to_string(), "100.50");
  // A request holding the old pair still sees the old, empty snapshots.
  EXPECT_TRUE(old_pair->platform_data->providers.empty());
  EXPECT_TRUE(old_pair->account_cache->engines_by_key.empty());

  const auto requests = platform_.requests();
  // The order is fixed as well as the number: the account can be built only once the catalog is
  // there.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/catalog");
  EXPECT_EQ(requests[1].target, "/v1/catalog/account");

  // A later catalog without a balance empties it: nothing carries over.
  platform_.set_json(platform_api::kAccountCatalog, R"({"ai_keys":[],"ai_key_engines":[]})");
  ASSERT_TRUE(run(state_->refresh(signed_in())).has_value());
  EXPECT_FALSE(state_->snapshots->read()->account_cache->balance.has_value());
}

// Pairs read while writers install and update are always whole: the account beside a catalog
// is the one built for it.
TEST(Snapshots, ReadersSeeWholePairsWhileWritersSwap) {
  Snapshots snapshots;
  // Both halves carry the same number n, so a reader can tell from the values alone whether they
  // belong together.
  auto make = [](std::uint64_t n) {
    auto platform_data = std::make_shared<PlatformData>();
    platform_data->loaded_at = static_cast<std::int64_t>(n);
    auto account = std::make_shared<AccountCache>();
    account->engine_count = n;
    return std::make_pair(std::shared_ptr<const PlatformData>(platform_data),
                          std::shared_ptr<const AccountCache>(account));
  };
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> mismatches{0}, reads{0}, stale{0}, final_count{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      while (!stop) {
        const auto pair = snapshots.read();
        // Before the first install there is no load time and the engine count is 0; reading the
        // missing time as 0 makes that initial pair match too.
        const auto loaded = pair->platform_data->loaded_at.value_or(0);
        // update_account keeps engine_count's generation in its upper bits.
        if (static_cast<std::uint64_t>(loaded) != (pair->account_cache->engine_count & 0xFFFFFFFF))
          ++mismatches;
        ++reads;
      }
      // Once the writers are done, every thread reads the last pair.
      if (snapshots.read()->account_cache->engine_count != final_count) ++stale;
    });
  }
  threads.emplace_back([&] {
    for (std::uint64_t n = 1; n <= 2000; ++n) {
      auto [p, a] = make(n);
      snapshots.install(p, a);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 2000; ++i) {
      // Adds to the upper 32 bits only. After three updates on generation 5 the count is 3 * 2^32
      // + 5, and the mask still yields 5. An install resets the upper part.
      snapshots.update_account([](AccountCache& a) { a.engine_count += std::uint64_t{1} << 32; });
    }
  });
  // Indexes 3 and 4 are the writers. They must finish before the final count is read, and that
  // count must be stored before stop is set, or a reader leaving its loop would compare against an
  // outdated value.
  threads[3].join();
  threads[4].join();
  final_count = snapshots.read()->account_cache->engine_count;
  stop = true;
  for (int r = 0; r < 3; ++r) threads[r].join();
  EXPECT_EQ(mismatches.load(), 0u);
  EXPECT_EQ(stale.load(), 0u);
  // Guards against an empty pass: without any reads the mismatch count would be zero as well.
  EXPECT_GT(reads.load(), 0u);
  // The last install carries 2000, and account updates after it leave the catalog alone.
  EXPECT_EQ(snapshots.read()->platform_data->loaded_at, 2000);
}

// Each thread keeps a handle per Snapshots object it read last; another object, or a new one
// where an old one lived, never gets it.
TEST(Snapshots, ThreadCacheBelongsToOneObject) {
  auto with_marker = [](std::int64_t marker) {
    auto data = std::make_shared<PlatformData>();
    data->loaded_at = marker;
    return std::shared_ptr<const PlatformData>(data);
  };
  Snapshots one, two;
  one.install(with_marker(1), std::make_shared<const AccountCache>());
  two.install(with_marker(2), std::make_shared<const AccountCache>());
  // Alternating on one thread makes each read follow a read of the other object, which would
  // expose a cached handle not tied to its owner.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(one.read()->platform_data->loaded_at, 1);
    EXPECT_EQ(two.read()->platform_data->loaded_at, 2);
  }
  auto first = std::make_unique<Snapshots>();
  first->install(with_marker(3), std::make_shared<const AccountCache>());
  // Also fills this thread's cache from the object about to be destroyed, so the next object would
  // show 3 if that entry were reused.
  const auto held = first->read();
  first.reset();
  auto second = std::make_unique<Snapshots>();  // likely at the same address
  EXPECT_FALSE(second->read()->platform_data->loaded_at.has_value());
  EXPECT_EQ(held->platform_data->loaded_at, 3);  // a held pair outlives its Snapshots
}

// An account update in progress holds the writers' mutex: a refresh that finishes meanwhile
// installs after it, so the update cannot put back an account older than the refresh.
TEST(Snapshots, UpdateCannotOverwriteALaterInstall) {
  Snapshots snapshots;
  std::atomic<bool> in_change{false}, release{false}, installed{false};
  std::thread updater([&] {
    // The callback signals that it is running and then spins until released, which keeps the
    // update open and its mutex held for as long as the test wants.
    snapshots.update_account([&](AccountCache& a) {
      a.engine_count = 1;
      in_change = true;
      while (!release) std::this_thread::yield();
    });
  });
  while (!in_change) std::this_thread::yield();
  auto fresh = std::make_shared<AccountCache>();
  fresh->engine_count = 2;
  std::thread refresher([&] {
    snapshots.install(std::make_shared<const PlatformData>(), fresh);
    installed = true;
  });
  // Gives the refresher time to reach the mutex. If it starts late, installed is still false, so a
  // slow machine cannot make the next check fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // A non-fatal check on purpose: returning here would destroy two threads that are still
  // joinable, which terminates the program.
  EXPECT_FALSE(installed.load());
  // Readers are not held up by the writers' mutex.
  EXPECT_EQ(snapshots.read()->account_cache->engine_count, 0u);
  release = true;
  updater.join();
  refresher.join();
  // The update publishes 1 first, then the waiting install replaces it with 2. The opposite order
  // would leave 1 here.
  EXPECT_EQ(snapshots.read()->account_cache->engine_count, 2u);

  // An update starts from what is installed and keeps the catalog beside it.
  const auto catalog = snapshots.read()->platform_data;
  snapshots.update_account([](AccountCache& a) { a.engine_count += 5; });
  // 2 from the install plus 5; starting from an empty account would give 5.
  EXPECT_EQ(snapshots.read()->account_cache->engine_count, 7u);
  EXPECT_EQ(snapshots.read()->platform_data, catalog);
}

}  // namespace
