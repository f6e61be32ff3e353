/*
 * Keeps the state that request handling shares: an immutable pair of catalog and account data,
 * plus usage and fee counters. A refresh fetches the catalog, builds the account from it and
 * installs both as one pair, so a reader does not see an account next to a different catalog.
 * Readers go through a per-thread handle, while writers take a lock, build a new pair and publish
 * it. Copies of ProxyState share these objects through pointers.
 */
#include "movra_hub_core/entity/state.hpp"

#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "movra_hub_core/entity/api_client.hpp"
#include "movra_hub_core/log.hpp"
#include "movra_hub_core/server/routes/gate/task_queue.hpp"

namespace movra_hub_core::entity::state {

constexpr std::string_view kLogTarget = "movra_hub_core::entity::state";

namespace {

namespace asio = boost::asio;
using ai_key::AccountCache;
using platform::PlatformData;

// Ids start at 1 so that a thread's fresh handle, whose id is 0, matches no instance. They are not
// reused either, so a handle left from a destroyed Snapshots is not taken for a new one at the
// same address.
std::atomic<std::uint64_t> next_snapshots_id{1};

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Without a token this fails before any request is sent. The config is held by reference across
// the await, so the caller must keep it alive until the coroutine ends.
asio::awaitable<Result<std::shared_ptr<PlatformData>>> refresh_platform_cache(
    const config::Config& c) {
  const std::string base_url = c.api_url_or_default();
  if (!c.auth_token) co_return fail(std::string(kNotSignedIn));
  const ApiClient api(co_await asio::this_coro::executor, base_url, *c.auth_token);
  Result<nlohmann::json> catalog = co_await api.get_json("/v1/catalog");
  if (!catalog) co_return fail(std::move(catalog.error()));
  auto data = std::make_shared<PlatformData>(PlatformData::from_catalog(*catalog));
  data->loaded_at = now_seconds();
  co_return data;
}

asio::awaitable<Result<std::shared_ptr<AccountCache>>> refresh_account_cache(
    const config::Config& c, const PlatformData& catalog, std::string_view pass_phrase) {
  if (!c.auth_token) co_return fail(std::string(kNotSignedIn));
  const ApiClient api(co_await asio::this_coro::executor, c.api_url_or_default(), *c.auth_token);
  Result<nlohmann::json> account = co_await api.get_json("/v1/catalog/account");
  if (!account) co_return fail(std::move(account.error()));
  co_return std::make_shared<AccountCache>(
      AccountCache::from_hub_catalog(catalog, *account, pass_phrase));
}

// Both snapshots, the account built from the new catalog, or the first error.
asio::awaitable<Result<SnapshotPair>> refresh_caches(const config::Config& c,
                                                     std::string_view pass_phrase) {
  // The order matters: the account is built against the catalog just fetched. If the account step
  // fails, the new catalog is dropped with it and no half pair is returned.
  Result<std::shared_ptr<PlatformData>> platform_data = co_await refresh_platform_cache(c);
  if (!platform_data) co_return fail(std::move(platform_data.error()));
  Result<std::shared_ptr<AccountCache>> account_cache =
      co_await refresh_account_cache(c, **platform_data, pass_phrase);
  if (!account_cache) co_return fail(std::move(account_cache.error()));
  co_return SnapshotPair{std::move(*platform_data), std::move(*account_cache)};
}

}  // namespace

// Starts with an empty but non-null pair, so read() and update_account() can use it before the
// first refresh.
Snapshots::Snapshots()
    : current_(std::make_shared<const SnapshotPair>(SnapshotPair{
          std::make_shared<const PlatformData>(), std::make_shared<const AccountCache>()})),
      id_(next_snapshots_id.fetch_add(1, std::memory_order_relaxed)) {}

std::shared_ptr<const SnapshotPair> Snapshots::read() const {
  // Every request reads the pair. Copying one shared pointer from all worker threads makes
  // them fight over its reference count (microseconds per read under load), so each thread
  // keeps its own owning handle of the installed pair and hands out copies that share the
  // thread's count instead. The version tells when the handle is out of date: it is raised
  // after the pair is stored, so a handle taken at a version is never older than that version.
  struct Local {
    std::uint64_t id = 0;
    std::uint64_t version = 0;
    std::shared_ptr<const SnapshotPair> held;
  };
  thread_local Local local;
  // The version is loaded before the pair. If a publish from 4 to 5 falls in between, the newer
  // pair is filed under 4 and merely reloaded on the next read; the opposite order could file the
  // old pair under 5 and keep serving it.
  const std::uint64_t version = version_.load(std::memory_order_acquire);
  if (local.id != id_ || local.version != version) {
    std::shared_ptr<const SnapshotPair> installed = current_.load(std::memory_order_acquire);
    const SnapshotPair* pair = installed.get();
    // The new control block owns the installed pointer, while the outer pointer aims straight at
    // the pair. Copies therefore touch this thread's count only. A replaced pair stays in memory
    // until each thread holding it reads again or ends, and its last copy is gone.
    local.held = std::shared_ptr<const SnapshotPair>(
        std::make_shared<std::shared_ptr<const SnapshotPair>>(std::move(installed)), pair);
    local.id = id_;
    local.version = version;
  }
  return local.held;
}

// Both callers hold `writer_`, which keeps each store together with its version step.
void Snapshots::publish(std::shared_ptr<const SnapshotPair> next) {
  current_.store(std::move(next), std::memory_order_release);
  version_.fetch_add(1, std::memory_order_release);
}

void Snapshots::install(std::shared_ptr<const PlatformData> platform_data,
                        std::shared_ptr<const AccountCache> account_cache) {
  auto next = std::make_shared<const SnapshotPair>(
      SnapshotPair{std::move(platform_data), std::move(account_cache)});
  std::lock_guard lock(writer_);
  publish(std::move(next));
}

// Copies the account, changes the copy and publishes it, so readers of the old pair are
// undisturbed. The lock spans the load and the publish; otherwise two concurrent updates could
// start from the same account and one would be lost. `change` runs under that lock and must not
// call back into install() or update_account().
void Snapshots::update_account(const std::function<void(AccountCache&)>& change) {
  std::lock_guard lock(writer_);
  const std::shared_ptr<const SnapshotPair> installed = current_.load(std::memory_order_acquire);
  auto account = std::make_shared<AccountCache>(*installed->account_cache);
  change(*account);
  publish(std::make_shared<const SnapshotPair>(
      SnapshotPair{installed->platform_data, std::move(account)}));
}

ProxyState ProxyState::create(config::Config config, http::Client http_client,
                              std::shared_ptr<const kel_kvdb::KvStore> kv_store,
                              server::routes::gate::TaskQueue task_queue, std::string pass_phrase) {
  return ProxyState{
      .config = std::make_shared<const config::Config>(std::move(config)),
      .http_client = std::move(http_client),
      .usage_stats = std::make_shared<Locked<fee::UsageStats>>(),
      .account_fee = std::make_shared<Locked<fee::AccountFee>>(),
      .snapshots = std::make_shared<Snapshots>(),
      .agent_token_cache = std::make_shared<kel_utils::TtlCache<std::string>>(kAgentCacheLifetime),
      .kv_store = std::move(kv_store),
      .task_queue = std::make_shared<const server::routes::gate::TaskQueue>(std::move(task_queue)),
      .background = std::make_shared<kel_utils::TaskCounter>(),
      .pass_phrase = std::make_shared<const std::string>(std::move(pass_phrase)),
  };
}

void ProxyState::count_request() const {
  std::lock_guard lock(usage_stats->mutex);
  fee::UsageStats& stats = usage_stats->value;
  // Zero means no request has been counted yet, so the first one sets the start time.
  if (stats.started_at == 0) stats.started_at = now_seconds();
  ++stats.request_count;
  MOVRA_DEBUG("count_request: total={}", stats.request_count);
}

void ProxyState::add_fee(std::uint8_t kind, const Decimal& fee, std::uint64_t ai_key_id,
                         std::uint64_t engine_id) const {
  const bool unified = kind == platform::provider::kUnifiedBilling;
  MOVRA_DEBUG("add_fee: token={} unified={} ai_key={} engine={}", fee.to_string(), unified,
              ai_key_id, engine_id);
  {
    // This lock is released before the account lock is taken, so the two are not held together and
    // impose no lock order on other code.
    std::lock_guard lock(usage_stats->mutex);
    Decimal& sum = unified ? usage_stats->value.partner_fee : usage_stats->value.self_fee;
    // A display counter: a sum that would leave the decimal range keeps its last value.
    if (Result<Decimal> next = sum.checked_add(fee)) sum = *next;
  }
  std::lock_guard lock(account_fee->mutex);
  account_fee->value.add_token(unified, fee, ai_key_id, engine_id);
}

asio::awaitable<Result<void>> ProxyState::refresh(config::Config config) const {
  // The coroutine works on its own copy, whose shared pointers keep the snapshots and pass phrase
  // alive while the fetches are suspended. `config` is used for this fetch only; the stored one
  // stays as it was.
  const ProxyState self = *this;
  Result<SnapshotPair> built = co_await refresh_caches(config, *self.pass_phrase);
  if (!built) co_return fail(std::move(built.error()));
  // Reached only when both fetches succeeded; after an error the pair already installed goes on
  // being served.
  self.snapshots->install(std::move(built->platform_data), std::move(built->account_cache));
  co_return Result<void>();
}

}  // namespace movra_hub_core::entity::state
