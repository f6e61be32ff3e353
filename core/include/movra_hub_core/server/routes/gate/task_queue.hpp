#pragma once
// Billing tasks: asynchronous upstream jobs polled until they report what they cost. Each task
// is kept in the key-value store (space "fee_tasks": "task:{id}" and the "active_index" of ids
// to next run times) so it survives a restart, and scheduled in memory by its next run time.
// The engine credentials a task carries are stored protected (see task_secrets.hpp).
//
// At a service start the schedule is rebuilt from the store (recover_and_start) and a scanner
// takes due tasks off the heap every scan period, at most 50 per scan, and polls each under a
// permit: the provider's answer charges the usage it reports, moves the task to a new path or
// time, or ends it. A poll sends only to the provider's own base URL: a task path that would
// leave it (another host, user info, a backslash, control characters) removes the task.
#include <atomic>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <kel_kvdb/store.hpp>
#include <kel_utils/async_mutex.hpp>
#include <kel_utils/semaphore.hpp>
#include <kel_utils/stop_signal.hpp>
#include <kel_utils/task_counter.hpp>
#include <nlohmann/json.hpp>

#include "movra_hub_core/json/value.hpp"
#include "movra_hub_core/result.hpp"
#include "movra_hub_core/server/routes/gate/output.hpp"
#include "movra_hub_core/server/routes/gate/task_secrets.hpp"

namespace movra_hub_core::entity::state {
struct ProxyState;
}

namespace movra_hub_core::server::routes::gate::task_queue {

inline constexpr std::string_view kTaskSpace = "fee_tasks";
inline constexpr std::string_view kActiveIndexKey = "active_index";
// Polls started by one scan at most; the rest wait for the next scan.
inline constexpr std::size_t kMaxTasksPerScan = 50;
// How long one poll may take, connecting, sending, waiting and reading the answer. A poll that
// hits it is rescheduled like a transport error, so hung upstreams cannot hold every permit.
inline constexpr std::chrono::milliseconds kPollTimeout = std::chrono::seconds(60);

struct BillingTask {
  std::string id;  // random UUID v4, lowercase hyphenated
  std::int64_t created_at = 0;
  std::int64_t next_run_at = 0;
  std::int64_t expires_at = 0;
  std::uint64_t interval_secs = 0;  // at least 1
  std::uint32_t poll_count = 0;
  std::string path;    // appended to the provider's base URL; may be empty
  std::string method;  // "post" in any case means POST, anything else GET
  std::optional<std::string> body;
  std::uint64_t ai_key_id = 0;
  std::uint64_t engine_id = 0;
  std::uint64_t provider_id = 0;
  std::uint64_t model_id = 0;  // 0 when the request's route had no model
  std::string category;
  std::uint8_t is_unified_billing = 0;
  std::string model_code;
  std::string decrypted_secret;        // a secret: never logged, stored protected
  std::optional<std::string> api_key;  // a secret: never logged, stored protected
  std::optional<nlohmann::json> extra;

  // A new task polled every `interval` seconds (at least 1, 3 when absent) from now on, until
  // `expires` seconds from now (1800 when absent), with the job's path ("" when absent),
  // method as given ("get" when absent) and body.
  static BillingTask create(std::uint64_t ai_key_id, std::uint64_t engine_id,
                            std::uint64_t provider_id, std::uint64_t model_id, std::string category,
                            std::uint8_t is_unified_billing, std::string model_code,
                            std::string decrypted_secret, std::optional<std::string> api_key,
                            std::optional<nlohmann::json> extra, output::FeeTask task);

  // Object form (`body`, `api_key`, `extra` may be missing or null; every other field is
  // required) or an array of exactly 19 values in declared order. Credentials as stored.
  static Result<BillingTask> from_json(const json::Value& value);

  bool operator==(const BillingTask&) const = default;
};

// A heap entry. Ordered so that a max-heap gives the earliest next_run_at first, and among
// equal times the smallest id (byte order).
struct ScheduledTask {
  BillingTask task;

  friend std::strong_ordering operator<=>(const ScheduledTask& a, const ScheduledTask& b) {
    if (auto c = b.task.next_run_at <=> a.task.next_run_at; c != 0) return c;
    return b.task.id.compare(a.task.id) <=> 0;
  }
  friend bool operator==(const ScheduledTask& a, const ScheduledTask& b) {
    return a.task.next_run_at == b.task.next_run_at && a.task.id == b.task.id;
  }
};

// The schedule: a max-heap of ScheduledTask.
class TaskHeap {
 public:
  void push(BillingTask task);
  // The earliest task, or nothing when empty.
  const BillingTask* peek() const { return entries_.empty() ? nullptr : &entries_.front().task; }
  std::optional<BillingTask> pop();
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<ScheduledTask> entries_;
};

// Task id -> next_run_at of every active task.
using ActiveIndex = std::map<std::string, std::int64_t>;

// A value behind an async FIFO mutex: lock `mutex` before touching `value`.
template <class T>
struct AsyncLocked {
  kel_utils::AsyncMutex mutex;
  T value;
};

// The scanner of one queue, started by TaskQueue::recover_and_start. Cheap to copy.
class TaskScanner {
 public:
  struct State {
    kel_utils::StopSignal stop;
    kel_utils::TaskCounter tasks;  // the scanner loop itself and each poll it started
  };

  TaskScanner() : state_(std::make_shared<State>()) {}

  // Ends the scanner before its next scan (at once while it sleeps); polls it started finish on
  // their own, each within its bound.
  void stop() const { state_->stop.request_stop(); }
  // Waits until the scanner has ended and none of its polls is running, at most `bound`; true
  // when that was reached.
  boost::asio::awaitable<bool> wait_stopped(std::chrono::milliseconds bound) const;
  // The scanner loop (until it has ended) and its polls still running.
  std::size_t running() const { return state_->tasks.running(); }

  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// Why a billing-task poll may not go to `url`, built from `base_url` (the provider's rendered
// base URL without its trailing "/") and the task's `path`; nothing when it may. A path is empty
// or starts with a single "/" and holds no control character or backslash; the URL keeps the
// base URL's scheme, host and port. ("@" after the single leading "/" is part of the path: it
// cannot name user info or another host there.)
std::optional<std::string> poll_target_fault(std::string_view base_url, std::string_view path,
                                             std::string_view url);

// Cheap to copy: copies share the store, heap, index and permits. Each operation keeps its
// own copy of the handles while it runs.
class TaskQueue {
 public:
  // Poll permits: `permits`, or 50 when 0; more than kMaxPermits are clamped (with a warning).
  static constexpr std::uint64_t kDefaultPermits = 50;
  static constexpr std::uint64_t kMaxPermits = 100'000;

  // `store_name` names the store in log lines (its folder).
  TaskQueue(std::shared_ptr<const kel_kvdb::KvStore> kv, std::uint64_t permits, TaskSecrets secrets,
            std::string store_name = {});

  // The key of the stored credentials for a store: its key file, or, when no lasting key can be
  // used, a key in memory (with an error line naming the key file). A missing key file is
  // created only while no stored record is protected: otherwise those records would never open
  // again. An existing key file is never replaced.
  static TaskSecrets open_secrets(const kel_kvdb::KvStore& kv,
                                  const std::filesystem::path& key_file);

  // Stores the task (its record and the active index in one atomic write) and schedules it.
  // When the store refuses the write (a full disk, an I/O error), the task is scheduled in
  // memory all the same (polled and charged while the process lives) and the error says so:
  // "Failed to save task {id} to KV: {store error}; it is scheduled in memory only, ...", for the
  // caller to log.
  boost::asio::awaitable<Result<void>> enqueue(BillingTask task) const;
  // As enqueue, for a task the poll changed ("Failed to update task {id} in KV: ..."), also
  // logged here as a warning, since the poll does not look at the result.
  boost::asio::awaitable<Result<void>> update_task(BillingTask task) const;
  // Deletes the record and the index entry in one atomic write. The heap is not touched. When
  // the store refuses it, the task stays done in memory and its removal is retried by the
  // scanner and at the stop (retry_removals).
  boost::asio::awaitable<void> remove_task(std::string id) const;
  // For a task about to be charged: deletes its record and index entry in one write, or, when
  // the store refuses, changes nothing and returns false (the task must not be charged then).
  boost::asio::awaitable<bool> remove_before_charge(std::string id) const;
  // Tries the removals the store refused again; how many are still refused.
  boost::asio::awaitable<std::size_t> retry_removals() const;
  std::size_t pending_removals() const;

  // At a stop, before the final usage report: no poll charges from now on (a poll that ends
  // later leaves its task stored for the next start), and the charges under way finish, at
  // most `bound`; true when none is left.
  boost::asio::awaitable<bool> close_charges(std::chrono::milliseconds bound) const;
  // How many poll charges have begun since the queue was built: the stop compares two readings
  // to learn whether its polls charged anything still to report.
  std::uint64_t charges_begun() const;
  // Back onto the heap unchanged; nothing stored.
  boost::asio::awaitable<void> re_enqueue(BillingTask task) const;

  // Rebuilds the schedule from the store: every task of the stored active index whose record
  // reads and has not expired is scheduled (a past next_run_at raised to now), expired records
  // are deleted with a warning, unreadable ones silently; the stored index is rewritten with
  // the tasks kept. Then starts the scanner as a detached task on the awaiting coroutine's
  // executor. Runs before anything is enqueued (the listeners are bound after it).
  boost::asio::awaitable<TaskScanner> recover_and_start(
      entity::state::ProxyState state, std::chrono::milliseconds poll_timeout = kPollTimeout) const;

  // Every task_scan_interval_ms of the state's configuration (1000 when 0): takes the due tasks
  // off the heap, earliest first, at most kMaxTasksPerScan, and starts one detached poll for
  // each; a poll that finds no permit free puts its task back unchanged. Ends when `scanner` is
  // stopped.
  // `token` counts the loop among the scanner's tasks while it runs.
  boost::asio::awaitable<void> scanner_loop(
      entity::state::ProxyState state, TaskScanner scanner, kel_utils::TaskCounter::Token token,
      std::chrono::milliseconds poll_timeout = kPollTimeout) const;

  // Polls one task taken off the heap and charges, reschedules or removes it. Before the first
  // catalog is loaded a task whose provider is unknown is rescheduled, not removed.
  boost::asio::awaitable<void> execute_task_poll(
      BillingTask task, entity::state::ProxyState state,
      std::chrono::milliseconds timeout = kPollTimeout) const;

  // A stored record with its credentials revealed. A record that does not read, or whose
  // protected credentials cannot be opened (key file lost or replaced), is an error.
  Result<BillingTask> read_stored(const nlohmann::json& stored) const;
  // The record as stored: every field, absent ones null, credentials protected.
  Result<nlohmann::json> to_stored(const BillingTask& task) const;

  const std::shared_ptr<const kel_kvdb::KvStore>& kv() const { return kv_; }
  AsyncLocked<TaskHeap>& heap() const { return *heap_; }
  AsyncLocked<ActiveIndex>& index() const { return *index_; }
  kel_utils::Semaphore& semaphore() const { return *semaphore_; }

 private:
  // What the stop, the charges and the refused removals share.
  struct Shared {
    std::mutex mutex;
    bool charges_closed = false;
    std::uint64_t charges_begun = 0;
    std::set<std::string> removals;  // done in memory, still stored
    kel_utils::TaskCounter charging;
  };
  // A record as read at recovery: the task, or why not (`sealed`: its fields read but its
  // credentials cannot be opened with this key).
  struct StoredRead {
    Result<BillingTask> task;
    bool sealed = false;
  };
  StoredRead read_record(const nlohmann::json& stored) const {
    return read_record(stored, secrets_);
  }
  static StoredRead read_record(const nlohmann::json& stored, const TaskSecrets& secrets);
  // Held while a poll charges and removes its task; nothing once the charges are closed.
  std::optional<kel_utils::TaskCounter::Token> begin_charge() const;

  // enqueue, or with `update` update_task.
  boost::asio::awaitable<Result<void>> store(BillingTask task, bool update) const;
  // Writes the index under its lock (held by the caller).
  boost::asio::awaitable<void> write_index(const ActiveIndex& index) const;
  // next_run_at = now + interval_secs, then update_task.
  boost::asio::awaitable<void> reschedule(BillingTask task, std::int64_t now) const;
  // Deletes the record and the index entry in one write; the index in memory follows unless the
  // store refused and `keep_if_refused`.
  boost::asio::awaitable<kel_kvdb::KvResult<void>> erase_stored(std::string id,
                                                                bool keep_if_refused) const;
  // One started poll: a permit, or the task back onto the heap.
  boost::asio::awaitable<void> start_poll(BillingTask task, entity::state::ProxyState state,
                                          std::chrono::milliseconds timeout) const;

  std::shared_ptr<const kel_kvdb::KvStore> kv_;
  std::shared_ptr<AsyncLocked<TaskHeap>> heap_;
  std::shared_ptr<AsyncLocked<ActiveIndex>> index_;
  std::shared_ptr<kel_utils::Semaphore> semaphore_;
  TaskSecrets secrets_;
  std::shared_ptr<Shared> shared_;
  std::string store_name_;
  // How many tasks the index held at its last write, kept beside the store's log: a log cut short
  // loses writes without a trace in the store itself.
  struct Tally;
  std::shared_ptr<Tally> tally_;
};

// "task:{id}"
std::string task_key(std::string_view id);

}  // namespace movra_hub_core::server::routes::gate::task_queue

namespace movra_hub_core::server::routes::gate {
using task_queue::BillingTask;
using task_queue::ScheduledTask;
using task_queue::TaskQueue;
using task_queue::TaskScanner;
}  // namespace movra_hub_core::server::routes::gate
