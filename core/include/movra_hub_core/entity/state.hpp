#pragma once
// The gateway's shared runtime state: one bundle of shared handles that the service builds
// once and copies into every request, background loop and the management state. Copies share
// every object; nothing is deep-copied.
//
// The catalog and account snapshots are immutable values published together through one
// atomic pointer. A request loads the pair once and keeps it for its whole execution, so it
// never waits for a writer and always sees an account built from the catalog beside it.
// Writers (refresh, the usage report's update of the account) build a new value and swap it
// in under one writer mutex that requests never take, so an update cannot swap in a copy
// older than a refresh.
//
// Lock order: the usage statistics and the fee accumulator are never held together.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <kel_kvdb/store.hpp>
#include <kel_utils/task_counter.hpp>
#include <kel_utils/ttl_cache.hpp>

#include "movra_hub_core/decimal.hpp"
#include "movra_hub_core/entity/ai_key/account_cache.hpp"
#include "movra_hub_core/entity/config.hpp"
#include "movra_hub_core/entity/fee/account_fee.hpp"
#include "movra_hub_core/entity/fee/usage_stats.hpp"
#include "movra_hub_core/entity/platform/data.hpp"
#include "movra_hub_core/http/client.hpp"
#include "movra_hub_core/result.hpp"

// The billing-task queue sits above the state it is kept in: its header includes this one.
namespace movra_hub_core::server::routes::gate::task_queue {
class TaskQueue;
}  // namespace movra_hub_core::server::routes::gate::task_queue

namespace movra_hub_core::entity::state {

inline constexpr std::string_view kNotSignedIn = "Not signed in. Run: movra-hub-cli sign-in";
// How long an exchanged agent credential stays cached at most.
inline constexpr std::chrono::seconds kAgentCacheLifetime{3600};

// A value behind a blocking mutex, held only for a few operations and never across a wait.
template <class T>
struct Locked {
  mutable std::mutex mutex;
  T value;
};

// The catalog and the account snapshot built from it.
struct SnapshotPair {
  std::shared_ptr<const platform::PlatformData> platform_data;
  std::shared_ptr<const ai_key::AccountCache> account_cache;
};

class Snapshots {
 public:
  // Both empty: the state before the first successful refresh.
  Snapshots();

  // The installed pair; it stays valid while held, whatever is installed meanwhile. Costs one
  // atomic load and a reference count of the calling thread's own while nothing new was
  // installed since the thread's last read.
  std::shared_ptr<const SnapshotPair> read() const;

  // Replaces both at once.
  void install(std::shared_ptr<const platform::PlatformData> platform_data,
               std::shared_ptr<const ai_key::AccountCache> account_cache);

  // Copies the installed account snapshot, lets `change` edit the copy and installs it beside
  // the installed catalog.
  void update_account(const std::function<void(ai_key::AccountCache&)>& change);

 private:
  // Stores `next` and raises the version; the writer's mutex is held.
  void publish(std::shared_ptr<const SnapshotPair> next);

  std::atomic<std::shared_ptr<const SnapshotPair>> current_;
  std::atomic<std::uint64_t> version_{1};  // raised after each install
  const std::uint64_t id_;                 // tells this object's readers' caches from others'
  std::mutex writer_;                      // taken by writers only
};

struct ProxyState {
  std::shared_ptr<const config::Config> config;  // taken when the service was built
  http::Client http_client;                      // upstream requests, polls, usage report
  std::shared_ptr<Locked<fee::UsageStats>> usage_stats;
  std::shared_ptr<Locked<fee::AccountFee>> account_fee;
  std::shared_ptr<Snapshots> snapshots;  // catalog (platform_data) and account (account_cache)
  std::shared_ptr<kel_utils::TtlCache<std::string>> agent_token_cache;  // DecryptAiKeyResp values
  std::shared_ptr<const kel_kvdb::KvStore> kv_store;
  std::shared_ptr<const server::routes::gate::task_queue::TaskQueue> task_queue;
  // Tasks that outlive their request (a stream's reader and fee task, a billing task being
  // stored): a stopping service lets them finish, within a bound.
  std::shared_ptr<kel_utils::TaskCounter> background;
  // Decrypts the key and engine secrets of each account catalog a refresh fetches.
  std::shared_ptr<const std::string> pass_phrase;

  // Fresh statistics, accumulator, empty snapshots and an agent-credential cache whose entries
  // live at most kAgentCacheLifetime, around the given configuration, client, store, queue and
  // pass phrase.
  static ProxyState create(config::Config config, http::Client http_client,
                           std::shared_ptr<const kel_kvdb::KvStore> kv_store,
                           server::routes::gate::task_queue::TaskQueue task_queue,
                           std::string pass_phrase);

  // One more request; the first since the start or a reset also sets started_at.
  void count_request() const;

  // Charges `fee` (unchanged: zero and negative amounts too) to the statistics and the fee
  // accumulator; kind 2 is a unified-billing (partner) provider, any other value the account's
  // own engine.
  void add_fee(std::uint8_t kind, const Decimal& fee, std::uint64_t ai_key_id,
               std::uint64_t engine_id) const;

  // Fetches the catalog and then the account catalog from the platform under `config`'s
  // session (the caller's copy of the live configuration), builds both snapshots and installs
  // them together. On any failure nothing is installed and the error is returned: "Not signed
  // in. Run: movra-hub-cli sign-in" without a session token, else the platform client's text.
  // Logs nothing.
  boost::asio::awaitable<Result<void>> refresh(config::Config config) const;
};

}  // namespace movra_hub_core::entity::state

namespace movra_hub_core::entity {
using state::ProxyState;
using state::SnapshotPair;
using state::Snapshots;
}  // namespace movra_hub_core::entity
