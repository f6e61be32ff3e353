#include "movra_hub_core/server/routes/gate/task_queue.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kel_utils/ascii.hpp"
#include "kel_utils/uuid.hpp"
#include "movra_hub_core/entity/state.hpp"
#include "movra_hub_core/http/text.hpp"
#include "movra_hub_core/json/record.hpp"
#include "movra_hub_core/json/writer.hpp"
#include "movra_hub_core/log.hpp"
#include "movra_hub_core/server/routes/gate/charge.hpp"
#include "movra_hub_core/server/routes/gate/utils/upstream.hpp"

namespace movra_hub_core::server::routes::gate::task_queue {

constexpr std::string_view kLogTarget = "movra_hub_core::server::routes::gate::task_queue";

namespace {

namespace asio = boost::asio;

constexpr std::uint64_t kDefaultInterval = 3;
constexpr std::uint64_t kDefaultExpires = 1800;
constexpr std::string_view kSecretField = "decrypted_secret";
constexpr std::string_view kApiKeyField = "api_key";

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// now + seconds, held at the largest time instead of wrapping.
std::int64_t later(std::int64_t now, std::uint64_t seconds) {
  const auto room = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - now);
  return seconds >= room ? std::numeric_limits<std::int64_t>::max()
                         : now + static_cast<std::int64_t>(seconds);
}

nlohmann::json index_json(const ActiveIndex& index) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [id, next_run_at] : index) out[id] = next_run_at;
  return out;
}

}  // namespace

std::string task_key(std::string_view id) { return "task:" + std::string(id); }

BillingTask BillingTask::create(std::uint64_t ai_key_id, std::uint64_t engine_id,
                                std::uint64_t provider_id, std::uint64_t model_id,
                                std::string category, std::uint8_t is_unified_billing,
                                std::string model_code, std::string decrypted_secret,
                                std::optional<std::string> api_key,
                                std::optional<nlohmann::json> extra, output::FeeTask task) {
  const std::int64_t now = now_seconds();
  BillingTask t;
  t.id = kel_utils::new_uuid_v4();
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
    "BillingTask", json::required("id", &BillingTask::id),
    json::required("created_at", &BillingTask::created_at),
    json::required("next_run_at", &BillingTask::next_run_at),
    json::required("expires_at", &BillingTask::expires_at),
    json::required("interval_secs", &BillingTask::interval_secs),
    json::required("poll_count", &BillingTask::poll_count),
    json::required("path", &BillingTask::path), json::required("method", &BillingTask::method),
    json::optional("body", &BillingTask::body),
    json::required("ai_key_id", &BillingTask::ai_key_id),
    json::required("engine_id", &BillingTask::engine_id),
    json::required("provider_id", &BillingTask::provider_id),
    json::required("model_id", &BillingTask::model_id),
    json::required("category", &BillingTask::category),
    json::required("is_unified_billing", &BillingTask::is_unified_billing),
    json::required("model_code", &BillingTask::model_code),
    json::required("decrypted_secret", &BillingTask::decrypted_secret),
    json::optional("api_key", &BillingTask::api_key), json::optional("extra", &BillingTask::extra));

Result<BillingTask> BillingTask::from_json(const json::Value& value) {
  return kBillingTask.read(value);
}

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

// The file "TASKS" in the store folder: the count as a fixed-width decimal and a newline,
// rewritten in place (one pwrite, unsynced, as the log's own writes are). It never counts more
// than the store holds: it grows after a write that adds a task and shrinks before one that
// removes one, so only a log that lost writes holds fewer tasks than it says.
struct TaskQueue::Tally {
  static constexpr std::size_t kWidth = 21;
  int fd = -1;
  std::optional<std::size_t> at_open;  // the count the file held when the queue was built

  // Opens (or creates) the file in the folder of a local store; nothing is kept for another.
  explicit Tally(const kel_kvdb::KvDb* local) {
    if (local == nullptr) return;
    fd = ::open((local->path() / "TASKS").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    char text[kWidth + 1] = {};
    if (::pread(fd, text, sizeof text, 0) != static_cast<ssize_t>(kWidth)) return;
    std::size_t count = 0;
    const auto [end, ec] = std::from_chars(text, text + kWidth - 1, count);
    if (ec == std::errc() && end == text + kWidth - 1 && text[kWidth - 1] == '\n') {
      at_open = count;
    }
  }
  Tally(const Tally&) = delete;
  Tally& operator=(const Tally&) = delete;
  ~Tally() {
    if (fd >= 0) ::close(fd);
  }

  void record(std::size_t count) const {
    if (fd < 0) return;
    const std::string text = fmt::format("{:020}\n", count);
    // Overwrites bytes already there, so a full disk does not refuse it; should it fail, the
    // earlier count stays and at worst one warning at the next start is off.
    [[maybe_unused]] const ssize_t written = ::pwrite(fd, text.data(), text.size(), 0);
  }
};

TaskQueue::TaskQueue(std::shared_ptr<const kel_kvdb::KvStore> kv, std::uint64_t permits,
                     TaskSecrets secrets, std::string store_name)
    : kv_(std::move(kv)),
      heap_(std::make_shared<AsyncLocked<TaskHeap>>()),
      index_(std::make_shared<AsyncLocked<ActiveIndex>>()),
      secrets_(std::move(secrets)),
      shared_(std::make_shared<Shared>()),
      store_name_(std::move(store_name)),
      tally_(std::make_shared<Tally>(kv_ ? kv_->local() : nullptr)) {
  if (permits == 0) permits = kDefaultPermits;
  if (permits > kMaxPermits) {
    MOVRA_WARN("[TaskQueue] task_max_concurrency {} is more than {} polls at once; using {}",
               permits, kMaxPermits, kMaxPermits);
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

TaskQueue::StoredRead TaskQueue::read_record(const nlohmann::json& stored,
                                             const TaskSecrets& secrets) {
  Result<json::Value> value = json::parse(json::dump(stored));
  if (!value) return {fail(std::move(value.error()))};
  Result<BillingTask> task = BillingTask::from_json(*value);
  if (!task) return {std::move(task)};
  Result<std::string> secret = secrets.reveal(task->decrypted_secret, task->id, kSecretField);
  Result<std::string> api_key = task->api_key
                                    ? secrets.reveal(*task->api_key, task->id, kApiKeyField)
                                    : Result<std::string>(std::string());
  // The record itself is intact: only the key to its credentials is wrong or gone.
  if (!secret || !api_key) return {std::move(task), true};
  task->decrypted_secret = std::move(*secret);
  if (task->api_key) task->api_key = std::move(*api_key);
  return {std::move(task)};
}

Result<BillingTask> TaskQueue::read_stored(const nlohmann::json& stored) const {
  StoredRead read = read_record(stored);
  if (read.sealed) {
    return fail("the engine credentials of task " + read.task->id +
                " cannot be opened with the key file");
  }
  return std::move(read.task);
}

namespace {

// Whether a stored record holds a credential protected under a key file.
bool holds_protected(const nlohmann::json& record) {
  auto sealed = [](const nlohmann::json* v) {
    return v != nullptr && v->is_string() &&
           v->get_ref<const std::string&>().starts_with(task_secrets::kProtectedPrefix);
  };
  if (record.is_object()) {
    const auto secret = record.find(kSecretField);
    const auto key = record.find(kApiKeyField);
    return sealed(secret == record.end() ? nullptr : &*secret) ||
           sealed(key == record.end() ? nullptr : &*key);
  }
  // The array form: decrypted_secret and api_key are the 17th and 18th of 19 values.
  return record.is_array() && record.size() == 19 && (sealed(&record[16]) || sealed(&record[17]));
}

}  // namespace

TaskSecrets TaskQueue::open_secrets(const kel_kvdb::KvStore& kv,
                                    const std::filesystem::path& key_file) {
  // Stored records protected under a key file, when the store can tell.
  std::optional<std::vector<nlohmann::json>> sealed;
  if (const kel_kvdb::KvDb* db = kv.local()) {
    if (auto entries = db->scan(kTaskSpace, "task:")) {
      sealed.emplace();
      for (auto& [key, value] : *entries) {
        if (value && holds_protected(*value)) sealed->push_back(std::move(*value));
      }
    }
  }
  // Key files made earlier because this one could not be used: what they protected stays
  // readable, whatever becomes of this one.
  std::vector<TaskSecrets> earlier;
  std::vector<std::filesystem::path> earlier_files;
  for (const auto& path : TaskSecrets::numbered_key_files(key_file)) {
    Result<TaskSecrets> read = TaskSecrets::read(path);
    if (!read) {
      MOVRA_ERROR(
          "Billing-task key file {} cannot be used ({}): the tasks protected under it are "
          "kept unpolled until it is restored",
          path.string(), read.error());
      continue;
    }
    earlier.push_back(std::move(*read));
    earlier_files.push_back(path);
  }
  const auto with_earlier = [&](TaskSecrets secrets) {
    for (const TaskSecrets& e : earlier) secrets.also_open_with(e);
    return secrets;
  };
  // Whether `keys` open the credentials of a stored record.
  const auto opens = [](const nlohmann::json& record, const TaskSecrets& keys) {
    const StoredRead read = read_record(record, keys);
    return read.task && !read.sealed;
  };

  struct stat info {};
  const bool missing = ::lstat(key_file.c_str(), &info) != 0 && errno == ENOENT;
  std::string problem;
  std::optional<TaskSecrets> replaced;  // a key file that reads, but opens none of the records
  if (missing && sealed && sealed->empty() && earlier_files.empty()) {
    Result<TaskSecrets> created = TaskSecrets::open(key_file);
    if (created) return std::move(*created);
    problem = created.error();
  } else if (!missing) {
    Result<TaskSecrets> read = TaskSecrets::read(key_file);
    if (!read) {
      problem = read.error();
    } else {
      TaskSecrets all = with_earlier(*read);
      const bool none_opens =
          sealed && !sealed->empty() &&
          std::ranges::none_of(*sealed, [&](const nlohmann::json& r) { return opens(r, all); });
      if (!none_opens) return all;
      problem = "it opens none of the stored tasks' credentials";
      replaced = std::move(*read);
    }
  } else {
    problem = "it is missing";
  }

  // Sealing under this key file would make the records protected under the old one unreadable
  // for good once it is restored, and a key in memory would make every record stored now
  // unreadable at the next start: new records go under a key file of their own.
  std::optional<TaskSecrets> sealing;
  std::string then;
  if (!earlier.empty()) {
    sealing = earlier.back();
    then = "tasks stored from now on are protected under " + earlier_files.back().string();
  } else {
    const std::filesystem::path next = TaskSecrets::next_numbered_key_file(key_file);
    Result<TaskSecrets> made = TaskSecrets::open(next);
    if (made) {
      sealing = std::move(*made);
      then = "tasks stored from now on are protected under " + next.string();
    } else {
      then = "no other key file can be made (" + made.error() +
             "): tasks are scheduled in this process only, not stored";
    }
  }
  std::size_t unopened = 0;
  if (sealed) {
    const std::optional<TaskSecrets> all =
        sealing ? std::optional(with_earlier(*sealing)) : std::nullopt;
    unopened = static_cast<std::size_t>(std::ranges::count_if(
        *sealed, [&](const nlohmann::json& r) { return !all || !opens(r, *all); }));
  }
  if (sealing && sealed && unopened == 0) {
    MOVRA_INFO(
        "Billing-task key file {} cannot be used ({}); every stored task opens with the "
        "other key files, and {}",
        key_file.string(), problem, then);
  } else {
    MOVRA_ERROR(
        "Billing-task key file {} cannot be used ({}): {} stored task(s) protected under it are "
        "kept unpolled until it is restored, and it is not replaced; {}",
        key_file.string(), problem, sealed ? std::to_string(unopened) : std::string("any"), then);
  }
  TaskSecrets secrets = with_earlier(sealing ? *sealing : TaskSecrets::ephemeral(key_file).value());
  if (replaced) secrets.also_open_with(*replaced);
  secrets.name_key_file(key_file);
  return secrets;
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
  std::optional<std::string> refused;
  if (!record) {
    refused = std::move(record.error());
  } else {
    // The record and the index in one write: a crash between two writes would leave a record
    // that no index names.
    auto lock = co_await self.index_->mutex.lock();
    ActiveIndex next = self.index_->value;
    next.insert_or_assign(id, next_run_at);
    std::vector<kel_kvdb::KvWrite> writes;
    writes.push_back({task_key(id), std::move(*record)});
    writes.push_back({std::string(kActiveIndexKey), index_json(next)});
    kel_kvdb::KvResult<void> saved =
        co_await self.kv_->write(std::string(kTaskSpace), std::move(writes));
    if (saved) {
      const bool grew = next.size() != self.index_->value.size();
      self.index_->value = std::move(next);
      if (grew) self.tally_->record(self.index_->value.size());
    } else {
      refused = std::move(saved.error());
    }
  }
  // A task the store refuses is still polled and charged while the process runs. The caller of
  // enqueue logs the error (one warning); the poll ignores update_task's, so it is logged here.
  std::optional<std::string> error;
  if (refused && update) {
    error = fmt::format(
        "Failed to update task {} in KV: {}; it stays scheduled in memory (the store keeps its "
        "previous record)",
        id, *refused);
    MOVRA_WARN("[TaskQueue] {}", *error);
  } else if (refused) {
    error = fmt::format(
        "Failed to save task {} to KV: {}; it is scheduled in memory only, not persisted: it is "
        "lost if the process ends before it completes",
        id, *refused);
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
  if (error) co_return fail(std::move(*error));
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

asio::awaitable<kel_kvdb::KvResult<void>> TaskQueue::erase_stored(std::string id,
                                                                  bool keep_if_refused) const {
  const TaskQueue self = *this;
  auto lock = co_await self.index_->mutex.lock();
  ActiveIndex next = self.index_->value;
  const bool shrinks = next.erase(id) != 0;
  if (shrinks) self.tally_->record(next.size());
  std::vector<kel_kvdb::KvWrite> writes;
  writes.push_back({task_key(id), std::nullopt});
  writes.push_back({std::string(kActiveIndexKey), index_json(next)});
  kel_kvdb::KvResult<void> removed =
      co_await self.kv_->write(std::string(kTaskSpace), std::move(writes));
  if (removed || !keep_if_refused) {
    self.index_->value = std::move(next);
  } else if (shrinks) {
    self.tally_->record(self.index_->value.size());
  }
  co_return removed;
}

asio::awaitable<void> TaskQueue::remove_task(std::string id) const {
  const TaskQueue self = *this;
  // Done in memory either way: it is never polled again by this process.
  const kel_kvdb::KvResult<void> removed = co_await self.erase_stored(id, false);
  {
    std::lock_guard lock(self.shared_->mutex);
    if (removed) {
      self.shared_->removals.erase(id);
    } else {
      self.shared_->removals.insert(id);
    }
  }
  if (!removed) {
    MOVRA_WARN(
        "[TaskQueue] Failed to remove task {} from KV: {}; it is done and not polled again, its "
        "removal is retried",
        id, removed.error());
    co_return;
  }
  MOVRA_DEBUG("[TaskQueue] Removed task {} from queue & KV", id);
}

asio::awaitable<bool> TaskQueue::remove_before_charge(std::string id) const {
  const TaskQueue self = *this;
  const kel_kvdb::KvResult<void> removed = co_await self.erase_stored(id, true);
  if (!removed) {
    MOVRA_WARN(
        "[TaskQueue] Failed to remove task {} from KV: {}; it is not charged now but polled "
        "again, so that a start after this one cannot charge it a second time",
        id, removed.error());
    co_return false;
  }
  MOVRA_DEBUG("[TaskQueue] Removed task {} from queue & KV", id);
  co_return true;
}

asio::awaitable<std::size_t> TaskQueue::retry_removals() const {
  const TaskQueue self = *this;
  std::vector<std::string> ids;
  {
    std::lock_guard lock(self.shared_->mutex);
    ids.assign(self.shared_->removals.begin(), self.shared_->removals.end());
  }
  for (const std::string& id : ids) {
    kel_kvdb::KvResult<void> removed;
    {
      auto lock = co_await self.index_->mutex.lock();
      std::vector<kel_kvdb::KvWrite> writes;
      writes.push_back({task_key(id), std::nullopt});
      writes.push_back({std::string(kActiveIndexKey), index_json(self.index_->value)});
      removed = co_await self.kv_->write(std::string(kTaskSpace), std::move(writes));
    }
    if (!removed) break;  // the store still refuses: the rest wait for the next try
    std::lock_guard lock(self.shared_->mutex);
    self.shared_->removals.erase(id);
    MOVRA_INFO("[TaskQueue] Removed task {} from KV on a later try", id);
  }
  co_return self.pending_removals();
}

std::size_t TaskQueue::pending_removals() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->removals.size();
}

std::optional<kel_utils::TaskCounter::Token> TaskQueue::begin_charge() const {
  std::lock_guard lock(shared_->mutex);
  if (shared_->charges_closed) return std::nullopt;
  ++shared_->charges_begun;
  return shared_->charging.enter();
}

std::uint64_t TaskQueue::charges_begun() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->charges_begun;
}

asio::awaitable<bool> TaskQueue::close_charges(std::chrono::milliseconds bound) const {
  const auto shared = shared_;
  {
    std::lock_guard lock(shared->mutex);
    shared->charges_closed = true;
  }
  co_return co_await shared->charging.wait_idle(bound);
}

asio::awaitable<void> TaskQueue::re_enqueue(BillingTask task) const {
  const TaskQueue self = *this;
  auto lock = co_await self.heap_->mutex.lock();
  self.heap_->value.push(std::move(task));
}

}  // namespace movra_hub_core::server::routes::gate::task_queue

// ---- Recovery, scanner and polling -------------------------------------------------------

namespace movra_hub_core::server::routes::gate::task_queue {

namespace {

using entity::ProxyState;

// A duration as a log line shows it: "1s", "1.5s", "250ms".
std::string duration_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string out = std::to_string(ms / 1000);
  if (const auto rest = ms % 1000; rest != 0) {
    std::string frac = fmt::format("{:03}", rest);
    while (frac.ends_with('0')) frac.pop_back();
    out += "." + frac;
  }
  return out + "s";
}

// A stored index that recovery can trust: an object of integers within signed 64 bits.
std::optional<ActiveIndex> read_index(const nlohmann::json& stored) {
  if (!stored.is_object()) return std::nullopt;
  ActiveIndex index;
  for (const auto& [id, at] : stored.items()) {
    if (at.is_number_unsigned()) {
      const auto n = at.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
      index.emplace(id, static_cast<std::int64_t>(n));
    } else if (at.is_number_integer()) {
      index.emplace(id, at.get<std::int64_t>());
    } else {
      return std::nullopt;
    }
  }
  return index;
}

// The ids of the latest active index still readable in the raw bytes of a damaged write-ahead
// log: each index write is the key "active_index" followed by a varint length and the JSON text.
std::optional<ActiveIndex> last_logged_index(std::string_view log) {
  std::size_t end = log.size();
  while (end != 0) {
    const std::size_t at = log.rfind(kActiveIndexKey, end - 1);
    if (at == std::string_view::npos) break;
    end = at;
    std::size_t pos = at + kActiveIndexKey.size();
    std::uint64_t length = 0;
    for (int shift = 0; pos < log.size() && shift < 35; shift += 7) {
      const auto b = static_cast<unsigned char>(log[pos++]);
      length |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) break;
    }
    if (length > log.size() - pos) continue;
    const nlohmann::json value =
        nlohmann::json::parse(log.substr(pos, length), nullptr, /*allow_exceptions=*/false);
    if (auto index = read_index(value)) return index;
  }
  return std::nullopt;
}

// scheme "://" authority of a URL, the scheme lower-cased; empty when it has none.
std::string origin_of(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return {};
  std::string out;
  for (char c : url.substr(0, sep)) out += kel_utils::ascii_lower(c);
  const std::string_view rest = url.substr(sep + 3);
  const std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.empty()) return {};
  out += "://";
  for (char c : authority) out += kel_utils::ascii_lower(c);
  return out;
}

// Error texts and URLs with the task's engine credentials masked.
std::string masked(std::string_view text, const BillingTask& task) {
  std::string out = utils::mask_secret(text, task.decrypted_secret);
  if (task.api_key) out = utils::mask_secret(out, *task.api_key);
  return out;
}

}  // namespace

asio::awaitable<bool> TaskScanner::wait_stopped(std::chrono::milliseconds bound) const {
  const auto state = state_;
  co_return co_await state->tasks.wait_idle(bound);
}

std::optional<std::string> poll_target_fault(std::string_view base_url, std::string_view path,
                                             std::string_view url) {
  if (!path.empty()) {
    if (!path.starts_with('/') || path.starts_with("//"))
      return "it does not start with a single \"/\"";
    for (char c : path) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x20 || b == 0x7F) return "it holds a control character";
      if (c == '\\') return "it holds a backslash";
    }
  }
  const std::string base = origin_of(base_url);
  if (base.empty() || origin_of(url) != base) return "it leaves the provider's base URL";
  return std::nullopt;
}

asio::awaitable<TaskScanner> TaskQueue::recover_and_start(
    ProxyState state, std::chrono::milliseconds poll_timeout) const {
  const TaskQueue self = *this;
  const std::int64_t now = now_seconds();
  MOVRA_INFO("[TaskQueue] Recovering pending billing tasks from KV store...");
  std::size_t rescheduled = 0, purged = 0, kept = 0, outside = 0, missing = 0, unreadable = 0;
  const std::optional<std::size_t> recorded = self.tally_->at_open;

  kel_kvdb::KvResult<std::optional<nlohmann::json>> stored =
      co_await self.kv_->get(std::string(kTaskSpace), std::string(kActiveIndexKey));
  std::optional<ActiveIndex> old_index;
  if (stored && *stored) old_index = read_index(**stored);
  // Every record, also those no index names (a write cut short by a crash, an index write
  // refused by a full disk).
  std::optional<std::map<std::string, std::optional<nlohmann::json>>> records;
  if (auto scanned = co_await self.kv_->scan(std::string(kTaskSpace), "task:")) {
    records.emplace();
    for (auto& [key, value] : *scanned) records->emplace(key.substr(5), std::move(value));
  }
  // An index that does not read leaves the store as it is, unless records show what to recover.
  if (old_index || (records && !records->empty())) {
    std::set<std::string> ids;
    if (old_index) {
      for (const auto& [id, at] : *old_index) ids.insert(id);
    }
    if (records) {
      for (const auto& [id, value] : *records) ids.insert(id);
    }
    ActiveIndex index;
    auto heap_lock = co_await self.heap_->mutex.lock();
    for (const std::string& id : ids) {
      const bool indexed = old_index && old_index->contains(id);
      std::optional<nlohmann::json> record;
      if (records) {
        const auto found = records->find(id);
        if (found == records->end()) {
          missing += indexed ? 1 : 0;
          continue;
        }
        record = std::move(found->second);
      } else {
        kel_kvdb::KvResult<std::optional<nlohmann::json>> got =
            co_await self.kv_->get(std::string(kTaskSpace), task_key(id));
        if (!got || !*got) {
          missing += got && indexed ? 1 : 0;
          continue;
        }
        record = std::move(**got);
      }
      StoredRead read =
          record ? self.read_record(*record) : StoredRead{fail("the record is not JSON")};
      if (!read.task) {
        co_await self.kv_->del(std::string(kTaskSpace), task_key(id));
        ++unreadable;
        continue;
      }
      BillingTask& task = *read.task;
      if (now >= task.expires_at) {
        MOVRA_WARN("[TaskQueue] Task {} expired during downtime — discarding", id);
        co_await self.kv_->del(std::string(kTaskSpace), task_key(id));
        ++purged;
        continue;
      }
      if (read.sealed) {
        // Intact, and polled once the key file that opens it is back.
        index.insert_or_assign(task.id, task.next_run_at);
        ++kept;
        continue;
      }
      outside += indexed ? 0 : 1;
      task.next_run_at = std::max(task.next_run_at, now);
      index.insert_or_assign(task.id, task.next_run_at);
      self.heap_->value.push(std::move(task));
      ++rescheduled;
    }
    // The tally shrinks before the index does and grows after it.
    self.tally_->record(std::min(index.size(), recorded.value_or(index.size())));
    co_await self.write_index(index);
    self.tally_->record(index.size());
    auto index_lock = co_await self.index_->mutex.lock();
    self.index_->value = std::move(index);
  } else if (records && !old_index) {
    self.tally_->record(0);  // a store known empty
  }
  MOVRA_INFO(
      "[TaskQueue] Recovery completed: {} active tasks re-scheduled, {} expired tasks purged{}{}",
      rescheduled, purged,
      kept == 0 ? std::string()
                : fmt::format(", {} kept: credentials cannot be opened with the key file {}", kept,
                              self.secrets_.named_key_file().string()),
      outside == 0 ? std::string() : fmt::format(", {} found outside the index", outside));
  const kel_kvdb::KvDb* local = self.kv_->local();
  const std::optional<std::string> damage = local ? local->wal_damage() : std::nullopt;
  if (damage) {
    // What the last index the log held names and the store no longer has: lost with the damage.
    if (const auto logged = last_logged_index(local->damaged_log())) {
      std::size_t lost = 0;
      for (const auto& [id, at] : *logged) {
        lost += self.index_->value.contains(id) || (old_index && old_index->contains(id)) ? 0 : 1;
      }
      missing += lost;
    }
  }
  // Fewer tasks than the tally counted: writes the log no longer holds, damaged or not.
  const std::size_t found = rescheduled + kept + purged + unreadable;
  const std::size_t short_by = recorded && *recorded > found ? *recorded - found : 0;
  if (missing != 0 || short_by != 0 || damage) {
    std::string why;
    if (damage) {
      why = fmt::format("; its write-ahead log was damaged and the damaged records dropped ({})",
                        *damage);
    } else if (short_by > missing) {
      why = "; its write-ahead log ends before the last tasks it recorded (cut short)";
    }
    MOVRA_WARN("[TaskQueue] Store {}: {} billing task(s) of the active index have no record{}{}",
               self.store_name_.empty() ? std::string("(unnamed)") : self.store_name_,
               std::max(missing, short_by),
               recorded ? fmt::format(" ({} of the {} last recorded found)", found, *recorded)
                        : std::string(),
               why);
  }

  TaskScanner scanner;
  // Counted from here, so a stop right after the start waits for the loop to end.
  kel_utils::TaskCounter::Token token = scanner.state()->tasks.enter();
  asio::co_spawn(co_await asio::this_coro::executor,
                 self.scanner_loop(std::move(state), scanner, std::move(token), poll_timeout),
                 asio::detached);
  co_return scanner;
}

asio::awaitable<void> TaskQueue::scanner_loop(
    ProxyState state, TaskScanner scanner,
    kel_utils::TaskCounter::Token /*held while the loop runs*/,
    std::chrono::milliseconds poll_timeout) const {
  const TaskQueue self = *this;
  const auto control = scanner.state();
  const std::uint64_t ms = state.config->task_scan_interval_ms;
  const std::chrono::milliseconds period(ms == 0 ? 1000 : std::min<std::uint64_t>(ms, 86'400'000));
  MOVRA_INFO("[TaskQueue] Scanner loop started (interval: {})", duration_text(period));
  const auto executor = co_await asio::this_coro::executor;
  while (co_await control->stop.sleep_for(period)) {
    if (self.pending_removals() != 0) co_await self.retry_removals();
    const std::int64_t now = now_seconds();
    std::vector<BillingTask> due;
    {
      auto lock = co_await self.heap_->mutex.lock();
      TaskHeap& heap = self.heap_->value;
      while (due.size() < kMaxTasksPerScan && !heap.empty() && heap.peek()->next_run_at <= now) {
        due.push_back(std::move(*heap.pop()));
      }
    }
    for (BillingTask& task : due) {
      auto poll = [](TaskQueue queue, BillingTask t, ProxyState s,
                     std::chrono::milliseconds timeout,
                     kel_utils::TaskCounter::Token) -> asio::awaitable<void> {
        co_await queue.start_poll(std::move(t), std::move(s), timeout);
      };
      asio::co_spawn(executor,
                     poll(self, std::move(task), state, poll_timeout, control->tasks.enter()),
                     asio::detached);
    }
  }
}

asio::awaitable<void> TaskQueue::start_poll(BillingTask task, ProxyState state,
                                            std::chrono::milliseconds timeout) const {
  const TaskQueue self = *this;
  std::optional<kel_utils::Semaphore::Permit> permit = self.semaphore_->try_acquire();
  if (!permit) {
    co_await self.re_enqueue(std::move(task));
    co_return;
  }
  co_await self.execute_task_poll(std::move(task), std::move(state), timeout);
}

asio::awaitable<void> TaskQueue::reschedule(BillingTask task, std::int64_t now) const {
  const TaskQueue self = *this;
  task.next_run_at = later(now, task.interval_secs);
  // A failed update leaves the stored record for the next start (the caller cannot do better).
  co_await self.update_task(std::move(task));
}

asio::awaitable<void> TaskQueue::execute_task_poll(BillingTask task, ProxyState state,
                                                   std::chrono::milliseconds timeout) const {
  const TaskQueue self = *this;
  const std::int64_t now = now_seconds();
  if (now >= task.expires_at) {
    MOVRA_WARN("[TaskQueue] Task {} reached expiration limit — dropping", task.id);
    co_await self.remove_task(task.id);
    co_return;
  }
  ++task.poll_count;

  // The catalog as it is now, held for the poll: the pointers below point into it.
  std::shared_ptr<const entity::SnapshotPair> snapshots = state.snapshots->read();
  const entity::platform::Provider* provider = nullptr;
  const entity::platform::Model* model = nullptr;
  const auto& catalog = *snapshots->platform_data;
  // A catalog without providers (one malformed provider empties the list) says nothing about
  // this task's provider: money is not dropped for it.
  const bool catalog_loaded = catalog.loaded_at.has_value() && !catalog.providers.empty();
  if (auto p = catalog.providers.find(task.provider_id); p != catalog.providers.end())
    provider = &p->second;
  if (auto m = catalog.models.find(task.model_id); m != catalog.models.end()) model = &m->second;
  if (!provider) {
    if (!catalog_loaded) {
      // Tasks recovered at a start are due before the first catalog fetch has succeeded.
      MOVRA_DEBUG("[TaskQueue] Task {}: no catalog with providers loaded, poll postponed", task.id);
      co_await self.reschedule(std::move(task), now);
      co_return;
    }
    MOVRA_ERROR("[TaskQueue] Task {}: provider {} not found in platform", task.id,
                task.provider_id);
    co_await self.remove_task(task.id);
    co_return;
  }

  std::string method = kel_utils::ascii_iequals(task.method, "post") ? "POST" : "GET";
  Result<http::Request> request = utils::build_upstream(
      {}, task.decrypted_secret, task.api_key, task.extra, *provider, std::move(method), task.path,
      task.body.value_or(""), task.ai_key_id, task.engine_id);
  if (!request) {
    MOVRA_WARN("[TaskQueue] Task {}: failed to build upstream URL: {}", task.id,
               masked(request.error(), task));
    co_await self.remove_task(task.id);
    co_return;
  }
  std::string base = utils::render_template(provider->base_url.value_or(""), task.decrypted_secret,
                                            task.api_key, task.extra);
  while (base.ends_with('/')) base.pop_back();
  if (const auto fault = poll_target_fault(base, task.path, request->url)) {
    MOVRA_WARN("[TaskQueue] Task {}: poll path {:?} refused, {} — removing task", task.id,
               masked(task.path, task), *fault);
    co_await self.remove_task(task.id);
    co_return;
  }
  request->total_timeout = timeout;

  Result<http::ResponseStream> answer = co_await state.http_client.send(std::move(*request));
  if (!answer) {
    MOVRA_WARN("[TaskQueue] Task {} poll network error: {}", task.id, masked(answer.error(), task));
    co_await self.reschedule(std::move(task), now);
    co_return;
  }
  const std::uint16_t status = answer->status();
  const http::Headers headers = answer->headers();
  Result<std::string> body = co_await answer->read_all();
  if (!body) {
    // A body cut short (the bound included) cannot be judged: poll again rather than drop it.
    MOVRA_WARN("[TaskQueue] Task {} poll network error: {}", task.id, masked(body.error(), task));
    co_await self.reschedule(std::move(task), now);
    co_return;
  }

  if (status < 200 || status > 299) {
    MOVRA_WARN("[TaskQueue] Task {} upstream returned status {}", task.id,
               http::status_text(status));
    if (status >= 400 && status <= 499 && status != 429) {
      co_await self.remove_task(task.id);
    } else {
      co_await self.reschedule(std::move(task), now);
    }
    co_return;
  }

  const charge::Charge charge =
      charge::Charge::of_poll(task, std::move(snapshots), *provider, model);
  charge::Due due = charge::poll_answer_due(charge, headers, *body);
  // A fee that ends the task is taken only while the stop's final report has not begun: after
  // it, the charge would never be reported, so the task stays stored for the next start.
  std::optional<kel_utils::TaskCounter::Token> charging;
  if (due.kind == charge::Due::Kind::fee || due.kind == charge::Due::Kind::void_fee) {
    charging = self.begin_charge();
    if (!charging) {
      MOVRA_WARN(
          "[TaskQueue] Task {}: poll answered after the stop's final report; the task "
          "stays stored for the next start",
          task.id);
      co_return;
    }
  }
  switch (due.kind) {
    case charge::Due::Kind::task:
      charge::follow(task, due.task);
      if (due.partner) {
        MOVRA_DEBUG("[TaskQueue] Partner task {} still pending (poll #{}), next poll in {}s",
                    task.id, task.poll_count, task.interval_secs);
      } else {
        MOVRA_DEBUG("[TaskQueue] Task {} still pending (poll #{}), next poll in {}s", task.id,
                    task.poll_count, task.interval_secs);
      }
      co_await self.reschedule(std::move(task), now);
      co_return;
    case charge::Due::Kind::fee:
      // Gone from the store first: a fee added for a task still stored would be added again
      // by the next start's poll.
      if (!co_await self.remove_before_charge(task.id)) {
        co_await self.reschedule(std::move(task), now);
        co_return;
      }
      charge::settle_poll(state, task, due);
      co_return;
    case charge::Due::Kind::nothing:
      if (due.partner) {
        MOVRA_INFO("[TaskQueue] Partner task {} finished without fee header — removing task",
                   task.id);
      } else {
        MOVRA_INFO("[TaskQueue] Task {} finished with no additional token usage", task.id);
      }
      break;
    case charge::Due::Kind::void_fee: break;
  }
  co_await self.remove_task(task.id);
}

}  // namespace movra_hub_core::server::routes::gate::task_queue
