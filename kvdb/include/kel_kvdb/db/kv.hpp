#pragma once
// The local mode of the store: one RocksDB database, one column family per space, values stored
// as compact JSON text (object members in byte order of their names).
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kel_kvdb/result.hpp"

namespace kel_kvdb {

// Blocking operations. Copies share one open database; it closes with the last copy. Safe for
// concurrent use.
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

 private:
  struct Inner;
  explicit KvDb(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace kel_kvdb
