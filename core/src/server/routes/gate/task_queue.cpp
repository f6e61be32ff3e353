#include "movra_hub_core/server/routes/gate/task_queue.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <random>

#include "movra_hub_core/json/record.hpp"
#include "movra_hub_core/json/writer.hpp"
#include "movra_hub_core/log.hpp"

namespace movra_hub_core::server::routes::gate::task_queue {

constexpr std::string_view kLogTarget = "movra_hub_core::server::routes::gate::task_queue";

namespace {

namespace asio = boost::asio;

constexpr std::uint64_t kDefaultInterval = 3;
constexpr std::uint64_t kDefaultExpires = 1800;
constexpr std::string_view kSecretField = "decrypted_secret";
constexpr std::string_view kApiKeyField = "api_key";

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// now + seconds, held at the largest time instead of wrapping.
std::int64_t later(std::int64_t now, std::uint64_t seconds) {
  const auto room = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - now);
  return seconds >= room ? std::numeric_limits<std::int64_t>::max() : now + static_cast<std::int64_t>(seconds);
}

std::string new_uuid() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    std::random_device device;
    for (auto& byte : b) byte = static_cast<unsigned char>(device());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += "0123456789abcdef"[b[i] >> 4];
    out += "0123456789abcdef"[b[i] & 15];
  }
  return out;
}

nlohmann::json index_json(const ActiveIndex& index) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [id, next_run_at] : index) out[id] = next_run_at;
  return out;
}

}  // namespace

std::string task_key(std::string_view id) { return "task:" + std::string(id); }

BillingTask BillingTask::create(std::uint64_t ai_key_id, std::uint64_t engine_id, std::uint64_t provider_id,
                                std::uint64_t model_id, std::string category, std::uint8_t is_unified_billing,
                                std::string model_code, std::string decrypted_secret,
                                std::optional<std::string> api_key, std::optional<nlohmann::json> extra,
                                output::FeeTask task) {
  const std::int64_t now = now_seconds();
  BillingTask t;
  t.id = new_uuid();
  t.created_at = now;
  t.interval_secs = task.interval ? std::max<std::uint64_t>(*task.interval, 1) : kDefaultInterval;
  t.next_run_at = later(now, t.interval_secs);
  t.expires_at = later(now, task.expires.value_or(kDefaultExpires));
  t.poll_count = 0;
  t.path = std::move(task.path).value_or("");
  t.method = std::move(task.method).value_or("get");
  t.body = std::move(task.body);
  t.ai_key_id = ai_key_id;
  t.engine_id = engine_id;
  t.provider_id = provider_id;
  t.model_id = model_id;
  t.category = std::move(category);
  t.is_unified_billing = is_unified_billing;
  t.model_code = std::move(model_code);
  t.decrypted_secret = std::move(decrypted_secret);
  t.api_key = std::move(api_key);
  t.extra = std::move(extra);
  return t;
}

// The stored record's fields in the order of its array form. The writer (to_stored) builds the
// object form itself, because the credentials are protected first.
constexpr auto kBillingTask = json::record<BillingTask>(
    "BillingTask",
    json::required("id", &BillingTask::id),
    json::required("created_at", &BillingTask::created_at),
    json::required("next_run_at", &BillingTask::next_run_at),
    json::required("expires_at", &BillingTask::expires_at),
    json::required("interval_secs", &BillingTask::interval_secs),
    json::required("poll_count", &BillingTask::poll_count),
    json::required("path", &BillingTask::path),
    json::required("method", &BillingTask::method),
    json::optional("body", &BillingTask::body),
    json::required("ai_key_id", &BillingTask::ai_key_id),
    json::required("engine_id", &BillingTask::engine_id),
    json::required("provider_id", &BillingTask::provider_id),
    json::required("model_id", &BillingTask::model_id),
    json::required("category", &BillingTask::category),
    json::required("is_unified_billing", &BillingTask::is_unified_billing),
    json::required("model_code", &BillingTask::model_code),
    json::required("decrypted_secret", &BillingTask::decrypted_secret),
    json::optional("api_key", &BillingTask::api_key),
    json::optional("extra", &BillingTask::extra));

Result<BillingTask> BillingTask::from_json(const json::Value& value) { return kBillingTask.read(value); }

void TaskHeap::push(BillingTask task) {
  entries_.push_back(ScheduledTask{std::move(task)});
  std::push_heap(entries_.begin(), entries_.end());
}

std::optional<BillingTask> TaskHeap::pop() {
  if (entries_.empty()) return std::nullopt;
  std::pop_heap(entries_.begin(), entries_.end());
  BillingTask task = std::move(entries_.back().task);
  entries_.pop_back();
  return task;
}

TaskQueue::TaskQueue(std::shared_ptr<const kel_kvdb::KvStore> kv, std::uint64_t permits, TaskSecrets secrets)
    : kv_(std::move(kv)),
      heap_(std::make_shared<AsyncLocked<TaskHeap>>()),
      index_(std::make_shared<AsyncLocked<ActiveIndex>>()),
      secrets_(std::move(secrets)) {
  if (permits == 0) permits = kDefaultPermits;
  if (permits > kMaxPermits) {
    MOVRA_WARN("[TaskQueue] task_max_concurrency {} is more than {} polls at once; using {}", permits,
               kMaxPermits, kMaxPermits);
    permits = kMaxPermits;
  }
  semaphore_ = std::make_shared<kel_utils::Semaphore>(static_cast<std::size_t>(permits));
}

Result<nlohmann::json> TaskQueue::to_stored(const BillingTask& t) const {
  Result<std::string> secret = secrets_.protect(t.decrypted_secret, t.id, kSecretField);
  if (!secret) return fail(std::move(secret.error()));
  BillingTask stored = t;
  stored.decrypted_secret = std::move(*secret);
  if (t.api_key) {
    Result<std::string> key = secrets_.protect(*t.api_key, t.id, kApiKeyField);
    if (!key) return fail(std::move(key.error()));
    stored.api_key = std::move(*key);
  }
  return kBillingTask.to_value(stored);
}

Result<BillingTask> TaskQueue::read_stored(const nlohmann::json& stored) const {
  Result<json::Value> value = json::parse(json::dump(stored));
  if (!value) return fail(std::move(value.error()));
  Result<BillingTask> task = BillingTask::from_json(*value);
  if (!task) return task;
  Result<std::string> secret = secrets_.reveal(task->decrypted_secret, task->id, kSecretField);
  Result<std::string> api_key = task->api_key ? secrets_.reveal(*task->api_key, task->id, kApiKeyField)
                                              : Result<std::string>(std::string());
  if (!secret || !api_key) {
    MOVRA_WARN("[TaskQueue] Task {} is unreadable: its engine credentials cannot be opened with this store's key",
               task->id);
    return fail(std::move(!secret ? secret.error() : api_key.error()));
  }
  task->decrypted_secret = std::move(*secret);
  if (task->api_key) task->api_key = std::move(*api_key);
  return task;
}

asio::awaitable<void> TaskQueue::write_index(const ActiveIndex& index) const {
  // A failed index write is left for the next one: the records are what recovery trusts.
  co_await kv_->set(std::string(kTaskSpace), std::string(kActiveIndexKey), index_json(index));
}

asio::awaitable<Result<void>> TaskQueue::store(BillingTask task, bool update) const {
  const TaskQueue self = *this;
  const std::string id = task.id;
  const std::int64_t next_run_at = task.next_run_at;
  Result<nlohmann::json> record = self.to_stored(task);
  if (!record) co_return fail(std::move(record.error()));
  kel_kvdb::KvResult<void> saved = co_await self.kv_->set(std::string(kTaskSpace), task_key(id), std::move(*record));
  if (!saved) {
    co_return fail(update ? fmt::format("Failed to update task {} in KV: {}", id, saved.error())
                          : fmt::format("Failed to save task {} to KV: {}", id, saved.error()));
  }
  {
    auto lock = co_await self.index_->mutex.lock();
    self.index_->value.insert_or_assign(id, next_run_at);
    co_await self.write_index(self.index_->value);
  }
  {
    auto lock = co_await self.heap_->mutex.lock();
    self.heap_->value.push(std::move(task));
  }
  if (update) {
    MOVRA_DEBUG("[TaskQueue] Updated task {}, next run at {}", id, next_run_at);
  } else {
    MOVRA_DEBUG("[TaskQueue] Enqueued task {}, next run in {}s", id, next_run_at - now_seconds());
  }
  co_return Result<void>();
}

asio::awaitable<Result<void>> TaskQueue::enqueue(BillingTask task) const {
  const TaskQueue self = *this;
  co_return co_await self.store(std::move(task), false);
}

asio::awaitable<Result<void>> TaskQueue::update_task(BillingTask task) const {
  const TaskQueue self = *this;
  co_return co_await self.store(std::move(task), true);
}

asio::awaitable<void> TaskQueue::remove_task(std::string id) const {
  const TaskQueue self = *this;
  co_await self.kv_->del(std::string(kTaskSpace), task_key(id));
  {
    auto lock = co_await self.index_->mutex.lock();
    self.index_->value.erase(id);
    co_await self.write_index(self.index_->value);
  }
  MOVRA_DEBUG("[TaskQueue] Removed task {} from queue & KV", id);
}

asio::awaitable<void> TaskQueue::re_enqueue(BillingTask task) const {
  const TaskQueue self = *this;
  auto lock = co_await self.heap_->mutex.lock();
  self.heap_->value.push(std::move(task));
}

}  // namespace movra_hub_core::server::routes::gate::task_queue
