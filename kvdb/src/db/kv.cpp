#include "kel_kvdb/db/kv.hpp"

#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <sys/stat.h>

#include <cerrno>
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

struct KvDb::Inner {
  std::unique_ptr<rocksdb::DB> db;
  mutable std::shared_mutex spaces_mutex;
  // Handles are added and never removed while the database is open.
  std::unordered_map<std::string, rocksdb::ColumnFamilyHandle*, NameHash, std::equal_to<>> spaces;

  ~Inner() {
    for (auto& [name, handle] : spaces) db->DestroyColumnFamilyHandle(handle);
    db->Close();
  }

  KvResult<rocksdb::ColumnFamilyHandle*> space(std::string_view name);
};

namespace {

constexpr std::size_t kMaxSpaceName = 255;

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

}  // namespace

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
  const auto status =
      db->CreateColumnFamily(rocksdb::ColumnFamilyOptions(), std::string(name), &handle);
  if (!status.ok()) return std::unexpected(status_text(status));
  spaces.emplace(std::string(name), handle);
  return handle;
}

KvResult<KvDb> KvDb::open(const std::filesystem::path& path) {
  if (!path.empty()) make_private_dirs(path);

  // Every existing column family must be opened with the database; a new database has only
  // the default one.
  std::vector<std::string> names;
  if (!rocksdb::DB::ListColumnFamilies(rocksdb::DBOptions(), path.string(), &names).ok() ||
      names.empty()) {
    names = {rocksdb::kDefaultColumnFamilyName};
  }
  std::vector<rocksdb::ColumnFamilyDescriptor> descriptors;
  descriptors.reserve(names.size());
  for (const auto& name : names) descriptors.emplace_back(name, rocksdb::ColumnFamilyOptions());

  rocksdb::Options options;
  options.create_if_missing = true;
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::DB* raw = nullptr;
  const auto status = rocksdb::DB::Open(options, path.string(), descriptors, &handles, &raw);
  if (!status.ok()) return std::unexpected(status_text(status));

  auto inner = std::make_shared<Inner>();
  inner->db.reset(raw);
  for (std::size_t i = 0; i < handles.size(); ++i) inner->spaces.emplace(names[i], handles[i]);
  return KvDb(std::move(inner));
}

KvResult<std::optional<nlohmann::json>> KvDb::get(std::string_view space,
                                                  std::string_view key) const {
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
  auto handle = inner_->space(space);
  if (!handle) return std::unexpected(std::move(handle.error()));
  const auto status = inner_->db->Put(rocksdb::WriteOptions(), *handle,
                                      rocksdb::Slice(key.data(), key.size()), text);
  if (!status.ok()) return std::unexpected(status_text(status));
  return {};
}

// RocksDB's Delete does not say whether the key was there, so it is read first: the answer is
// whether it existed, and a missing key writes nothing (not even a tombstone).
KvResult<bool> KvDb::del(std::string_view space, std::string_view key) const {
  auto handle = inner_->space(space);
  if (!handle) return std::unexpected(std::move(handle.error()));
  const rocksdb::Slice k(key.data(), key.size());
  rocksdb::PinnableSlice existing;
  const auto found = inner_->db->Get(rocksdb::ReadOptions(), *handle, k, &existing);
  if (found.IsNotFound()) return false;
  if (!found.ok()) return std::unexpected(status_text(found));
  const auto status = inner_->db->Delete(rocksdb::WriteOptions(), *handle, k);
  if (!status.ok()) return std::unexpected(status_text(status));
  return true;
}

}  // namespace kel_kvdb
