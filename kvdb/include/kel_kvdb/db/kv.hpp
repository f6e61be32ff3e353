#pragma once
// The local mode of the store: one RocksDB database, one column family per space, values stored
// as compact JSON text (object members in byte order of their names).
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kel_kvdb/result.hpp"

namespace kel_kvdb {

// One change of a batch: the key set to `value`, or removed when it has none.
struct KvWrite {
  std::string key;
  std::optional<nlohmann::json> value;
};

// An entry found by a scan: its value, or nothing when the stored bytes are not JSON.
using KvEntry = std::pair<std::string, std::optional<nlohmann::json>>;

// Blocking operations. Copies share one open database; it closes with the last copy. Safe for
// concurrent use. A write that fails for lack of space or an I/O error leaves RocksDB refusing
// every later write until it is told to resume: each write resumes it and tries once more, so
// the store works again as soon as the disk does.
// The process that holds the store folder `path` open, when another process does (the lock
// RocksDB takes on its LOCK file); nullopt when none does or it cannot tell.
std::optional<long> holder_of(const std::filesystem::path& path);

class KvDb {
 public:
  // Creates missing folders (0700) and the database. Fails while another KvDb, in this process
  // or another, has the folder open.
  static KvResult<KvDb> open(const std::filesystem::path& path);

  // A space is created, empty, by the first operation that names it; names have 1 to 255 bytes.
  KvResult<std::optional<nlohmann::json>> get(std::string_view space, std::string_view key) const;
  KvResult<void> set(std::string_view space, std::string_view key,
                     const nlohmann::json& value) const;
  // Whether the key existed.
  KvResult<bool> del(std::string_view space, std::string_view key) const;
  // Every change of `writes` or none of them, also across a crash.
  KvResult<void> write(std::string_view space, std::span<const KvWrite> writes) const;
  // The entries whose key starts with `prefix`, in key order.
  KvResult<std::vector<KvEntry>> scan(std::string_view space, std::string_view prefix) const;

  // The store folder.
  const std::filesystem::path& path() const;

  // What the open found wrong with the write-ahead log (the database's text), when its records
  // could not all be replayed: the damaged ones are lost, the intact ones after them kept.
  const std::optional<std::string>& wal_damage() const;
  // With wal_damage: the raw bytes of the log files as they were before the open, damaged records
  // included, so a caller can look for what it lost.
  const std::string& damaged_log() const;

 private:
  struct Inner;
  explicit KvDb(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace kel_kvdb
