#pragma once
// JSON values addressed by a space name and a key, kept in a local RocksDB database.
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kel_kvdb/db/kv.hpp"
#include "kel_kvdb/result.hpp"

namespace kel_kvdb {

class KvStore {
 public:
  static KvResult<KvStore> open_local(const std::filesystem::path& path);

  // A local store runs the blocking database call to completion inside the awaiting task.
  boost::asio::awaitable<KvResult<std::optional<nlohmann::json>>> get(std::string space, std::string key) const;
  boost::asio::awaitable<KvResult<void>> set(std::string space, std::string key, nlohmann::json value) const;
  boost::asio::awaitable<KvResult<bool>> del(std::string space, std::string key) const;

 private:
  explicit KvStore(KvDb db) : db_(std::move(db)) {}
  KvDb db_;
};

}  // namespace kel_kvdb
