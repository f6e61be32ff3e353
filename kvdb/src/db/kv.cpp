#include "kel_kvdb/db/kv.hpp"

#include <fcntl.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kel_utils/json_text.hpp"

namespace kel_kvdb {

namespace {

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

namespace {

constexpr std::size_t kMaxSpaceName = 255;
constexpr std::size_t kMaxDamagedLog = 256u << 20;
constexpr std::size_t kMemtableSize = 1u << 20;

rocksdb::ColumnFamilyOptions space_options() {
  rocksdb::ColumnFamilyOptions options;
  options.write_buffer_size = kMemtableSize;
  return options;
}

// Creates `dir` and its missing ancestors as 0700: the store holds billing data that is nobody
// else's business. Failures are left for the database to report.
void make_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

std::string status_text(const rocksdb::Status& status) { return status.ToString(); }

// RocksDB's own LOG in the store folder, written with plain stdio: RocksDB's file logger aborts
// (an assertion of its writer) when it writes again after a write failed, which a full disk
// makes happen at the first error it reports. A line that cannot be written is dropped.
class StoreLog : public rocksdb::Logger {
 public:
  explicit StoreLog(const std::filesystem::path& folder)
      : rocksdb::Logger(rocksdb::InfoLogLevel::INFO_LEVEL) {
    const std::filesystem::path log = folder / "LOG";
    std::error_code ec;
    std::filesystem::rename(log, folder / "LOG.old", ec);
    file_ = std::fopen(log.c_str(), "ae");
  }
  ~StoreLog() override {
    if (file_ != nullptr) std::fclose(file_);
  }
  StoreLog(const StoreLog&) = delete;
  StoreLog& operator=(const StoreLog&) = delete;

  using rocksdb::Logger::Logv;
  void Logv(const char* format, va_list ap) override {
    if (file_ == nullptr) return;
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d-%H:%M:%S ", &tm);
    std::string line = stamp;
    char text[2048];
    std::vsnprintf(text, sizeof text, format, ap);
    line += text;
    if (!line.ends_with('\n')) line += '\n';
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
  }

 private:
  std::FILE* file_ = nullptr;
};

}  // namespace

std::optional<long> holder_of(const std::filesystem::path& path) {
  const int fd = ::open((path / "LOCK").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  const bool asked = ::fcntl(fd, F_GETLK, &probe) == 0;
  ::close(fd);
  if (!asked || probe.l_type == F_UNLCK) return std::nullopt;
  return static_cast<long>(probe.l_pid);
}

namespace {

// What one open of the database found.
struct Opened {
  std::unique_ptr<rocksdb::DB> db;
  std::vector<std::pair<std::string, rocksdb::ColumnFamilyHandle*>> spaces;
  std::optional<std::string> damage;
  std::string damaged_log;
};

KvResult<Opened> open_db(const std::filesystem::path& path) {
  // Before anything is touched: opening a store another process holds would fail at its lock,
  // but only after the log of that process's store had been moved aside.
  if (const std::optional<long> holder = holder_of(path)) {
    return std::unexpected("the store folder " + path.string() +
                           " is in use by another process (pid " + std::to_string(*holder) + ")");
  }
  // Every existing column family must be opened with the database; a new database has only
  // the default one.
  std::vector<std::string> names;
  if (!rocksdb::DB::ListColumnFamilies(rocksdb::DBOptions(), path.string(), &names).ok() ||
      names.empty()) {
    names = {rocksdb::kDefaultColumnFamilyName};
  }
  std::vector<rocksdb::ColumnFamilyDescriptor> descriptors;
  descriptors.reserve(names.size());
  for (const auto& name : names) descriptors.emplace_back(name, space_options());

  rocksdb::Options options;
  options.create_if_missing = true;
  options.info_log = std::make_shared<StoreLog>(path);
  // After a full disk RocksDB takes writes again only once a memtable's size is free: billing
  // tasks are small, so a small memtable lets the store come back as soon as a little space does.
  options.write_buffer_size = kMemtableSize;
  // Strict first: by default a damaged log record ends the replay there without a word, and
  // every later record is dropped with it.
  options.wal_recovery_mode = rocksdb::WALRecoveryMode::kAbsoluteConsistency;
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::DB* raw = nullptr;
  auto status = rocksdb::DB::Open(options, path.string(), descriptors, &handles, &raw);
  Opened out;
  if (status.IsCorruption()) {
    // Kept before the replay drops the damaged records, so the caller can tell what it lost.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
      if (entry.path().extension() != ".log" || out.damaged_log.size() > kMaxDamagedLog) continue;
      std::FILE* f = std::fopen(entry.path().c_str(), "rbe");
      if (f == nullptr) continue;
      char buffer[64 * 1024];
      std::size_t n = 0;
      while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.damaged_log.append(buffer, n);
      std::fclose(f);
    }
    // Each record is independent (one billing task, or one task with its index), so the intact
    // records after a damaged one are worth more than a consistent cut before it.
    out.damage = status_text(status);
    options.wal_recovery_mode = rocksdb::WALRecoveryMode::kSkipAnyCorruptedRecords;
    handles.clear();
    status = rocksdb::DB::Open(options, path.string(), descriptors, &handles, &raw);
  }
  if (!status.ok()) return std::unexpected(status_text(status));
  out.db.reset(raw);
  for (std::size_t i = 0; i < handles.size(); ++i) out.spaces.emplace_back(names[i], handles[i]);
  return out;
}

}  // namespace

constexpr auto kReopenPause = std::chrono::seconds(1);

// The open database, reopened after a write that failed for lack of space or an I/O error.
// RocksDB 7.8 does not come back from a failed log write by itself: DB::Resume answers "busy"
// while its own recovery waits for space, and that recovery keeps the failed log file, whose
// next write fails again (or aborts, where RocksDB is built with assertions). A new open starts
// a new log file after replaying the old one.
struct KvDb::Inner {
  std::filesystem::path path;
  std::optional<std::string> wal_damage;  // found by the first open
  std::string damaged_log;

  // Held shared by every operation, exclusively to reopen.
  mutable std::shared_mutex db_mutex;
  std::unique_ptr<rocksdb::DB> db;  // null while a reopen has failed
  std::uint64_t generation = 0;     // opens so far
  std::string closed_error;         // why db is null
  // While a reopen has failed, the next is tried no sooner than this: an operation in between
  // fails at once instead of paying for a whole open (and holding its callers' locks meanwhile).
  std::chrono::steady_clock::time_point next_reopen{};

  mutable std::shared_mutex spaces_mutex;
  // Handles are added and never removed while the database is open.
  std::unordered_map<std::string, rocksdb::ColumnFamilyHandle*, NameHash, std::equal_to<>> spaces;

  ~Inner() { close(); }

  void adopt(Opened opened) {
    db = std::move(opened.db);
    for (auto& [name, handle] : opened.spaces) spaces.emplace(std::move(name), handle);
    ++generation;
  }
  void close() {
    if (!db) return;
    for (auto& [name, handle] : spaces) db->DestroyColumnFamilyHandle(handle);
    spaces.clear();
    db->Close();
    db.reset();
  }

  // A shared hold on an open database: reopened first when an earlier reopen failed.
  KvResult<std::shared_lock<std::shared_mutex>> hold() {
    std::shared_lock lock(db_mutex);
    if (db) return lock;
    lock.unlock();
    {
      std::unique_lock exclusive(db_mutex);
      if (!db && std::chrono::steady_clock::now() >= next_reopen) reopen(generation);
      if (!db) return std::unexpected(closed_error);
    }
    return hold();
  }

  // Closes and opens the database again, unless another caller already did since `seen`.
  void reopen(std::uint64_t seen) {
    if (generation != seen && db) return;
    close();
    KvResult<Opened> opened = open_db(path);
    if (!opened) {
      closed_error =
          "the store is closed after a failed write and cannot be opened again: " + opened.error();
      next_reopen = std::chrono::steady_clock::now() + kReopenPause;
      return;
    }
    adopt(std::move(*opened));
  }

  KvResult<rocksdb::ColumnFamilyHandle*> space(std::string_view name);
  // Writes the batch under a shared hold; after a failure for lack of space or an I/O error,
  // resumes, reopens when that is not enough, and tries once more.
  KvResult<void> write(
      std::string_view space_name,
      const std::function<void(rocksdb::WriteBatch&, rocksdb::ColumnFamilyHandle*)>& fill);
};

KvResult<rocksdb::ColumnFamilyHandle*> KvDb::Inner::space(std::string_view name) {
  {
    std::shared_lock lock(spaces_mutex);
    if (auto it = spaces.find(name); it != spaces.end()) return it->second;
  }
  if (name.empty() || name.size() > kMaxSpaceName) {
    return std::unexpected("invalid space name: it must have 1 to 255 bytes, not " +
                           std::to_string(name.size()));
  }
  std::unique_lock lock(spaces_mutex);
  if (auto it = spaces.find(name); it != spaces.end()) return it->second;
  rocksdb::ColumnFamilyHandle* handle = nullptr;
  const auto status = db->CreateColumnFamily(space_options(), std::string(name), &handle);
  if (!status.ok()) return std::unexpected(status_text(status));
  spaces.emplace(std::string(name), handle);
  return handle;
}

KvResult<void> KvDb::Inner::write(
    std::string_view space_name,
    const std::function<void(rocksdb::WriteBatch&, rocksdb::ColumnFamilyHandle*)>& fill) {
  // One write on the database as it is open now: its status, or why none was made. `seen`
  // takes the open it was made on; after a failed write it may first try RocksDB's own resume.
  auto attempt = [&](std::uint64_t& seen,
                     bool may_resume) -> std::expected<rocksdb::Status, std::string> {
    auto held = hold();
    if (!held) return std::unexpected(std::move(held.error()));
    auto handle = space(space_name);
    if (!handle) return std::unexpected(std::move(handle.error()));
    seen = generation;
    rocksdb::WriteBatch batch;
    fill(batch, *handle);
    const rocksdb::Status status = db->Write(rocksdb::WriteOptions(), &batch);
    if (may_resume && (status.IsIOError() || status.IsNoSpace()) && db->Resume().ok()) {
      if (rocksdb::Status again = db->Write(rocksdb::WriteOptions(), &batch); again.ok()) {
        return again;
      }
    }
    return status;
  };
  std::uint64_t seen = 0;
  std::expected<rocksdb::Status, std::string> status = attempt(seen, true);
  if (status && (status->IsIOError() || status->IsNoSpace())) {
    {
      std::unique_lock exclusive(db_mutex);
      reopen(seen);
      if (!db) return std::unexpected(closed_error);
    }
    status = attempt(seen, false);
  }
  if (!status) return std::unexpected(std::move(status.error()));
  if (!status->ok()) return std::unexpected(status_text(*status));
  return {};
}

KvResult<KvDb> KvDb::open(const std::filesystem::path& path) {
  if (!path.empty()) make_private_dirs(path);
  KvResult<Opened> opened = open_db(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto inner = std::make_shared<Inner>();
  inner->path = path;
  inner->wal_damage = std::move(opened->damage);
  inner->damaged_log = std::move(opened->damaged_log);
  inner->adopt(std::move(*opened));
  return KvDb(std::move(inner));
}

KvResult<std::optional<nlohmann::json>> KvDb::get(std::string_view space,
                                                  std::string_view key) const {
  auto held = inner_->hold();
  if (!held) return std::unexpected(std::move(held.error()));
  auto handle = inner_->space(space);
  if (!handle) return std::unexpected(std::move(handle.error()));
  rocksdb::PinnableSlice value;
  const auto status = inner_->db->Get(rocksdb::ReadOptions(), *handle,
                                      rocksdb::Slice(key.data(), key.size()), &value);
  if (status.IsNotFound()) return std::nullopt;
  if (!status.ok()) return std::unexpected(status_text(status));
  auto parsed = kel_utils::parse_json_text(std::string_view(value.data(), value.size()));
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return std::move(*parsed);
}

KvResult<void> KvDb::set(std::string_view space, std::string_view key,
                         const nlohmann::json& value) const {
  // Written before the space is touched, so a value the writer refuses leaves nothing behind.
  std::string text;
  try {
    text = value.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return inner_->write(space, [&](rocksdb::WriteBatch& batch, rocksdb::ColumnFamilyHandle* cf) {
    batch.Put(cf, rocksdb::Slice(key.data(), key.size()), text);
  });
}

// RocksDB's Delete does not say whether the key was there, so it is read first: the answer is
// whether it existed, and a missing key writes nothing (not even a tombstone).
KvResult<bool> KvDb::del(std::string_view space, std::string_view key) const {
  const rocksdb::Slice k(key.data(), key.size());
  {
    auto held = inner_->hold();
    if (!held) return std::unexpected(std::move(held.error()));
    auto handle = inner_->space(space);
    if (!handle) return std::unexpected(std::move(handle.error()));
    rocksdb::PinnableSlice existing;
    const auto found = inner_->db->Get(rocksdb::ReadOptions(), *handle, k, &existing);
    if (found.IsNotFound()) return false;
    if (!found.ok()) return std::unexpected(status_text(found));
  }
  auto done = inner_->write(space, [&](rocksdb::WriteBatch& batch,
                                       rocksdb::ColumnFamilyHandle* cf) { batch.Delete(cf, k); });
  if (!done) return std::unexpected(std::move(done.error()));
  return true;
}

KvResult<void> KvDb::write(std::string_view space, std::span<const KvWrite> writes) const {
  // Every value is written out before anything reaches the batch, as set does.
  std::vector<std::string> texts;
  texts.reserve(writes.size());
  try {
    for (const KvWrite& w : writes) texts.push_back(w.value ? w.value->dump() : std::string());
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return inner_->write(space, [&](rocksdb::WriteBatch& batch, rocksdb::ColumnFamilyHandle* cf) {
    for (std::size_t i = 0; i < writes.size(); ++i) {
      const rocksdb::Slice k(writes[i].key.data(), writes[i].key.size());
      if (writes[i].value) {
        batch.Put(cf, k, texts[i]);
      } else {
        batch.Delete(cf, k);
      }
    }
  });
}

KvResult<std::vector<KvEntry>> KvDb::scan(std::string_view space, std::string_view prefix) const {
  auto held = inner_->hold();
  if (!held) return std::unexpected(std::move(held.error()));
  auto handle = inner_->space(space);
  if (!handle) return std::unexpected(std::move(handle.error()));
  std::vector<KvEntry> out;
  std::unique_ptr<rocksdb::Iterator> it(inner_->db->NewIterator(rocksdb::ReadOptions(), *handle));
  const rocksdb::Slice start(prefix.data(), prefix.size());
  for (it->Seek(start); it->Valid() && it->key().starts_with(start); it->Next()) {
    auto parsed =
        kel_utils::parse_json_text(std::string_view(it->value().data(), it->value().size()));
    out.emplace_back(it->key().ToString(),
                     parsed ? std::optional<nlohmann::json>(std::move(*parsed)) : std::nullopt);
  }
  if (!it->status().ok()) return std::unexpected(status_text(it->status()));
  return out;
}

const std::filesystem::path& KvDb::path() const { return inner_->path; }

const std::optional<std::string>& KvDb::wal_damage() const { return inner_->wal_damage; }

const std::string& KvDb::damaged_log() const { return inner_->damaged_log; }

}  // namespace kel_kvdb
