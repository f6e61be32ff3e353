#pragma once
// JSON values addressed by a space name and a key: kept in a local RocksDB database, or on a
// remote key-value server reached through a KvClient.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kel_kvdb/client.hpp"
#include "kel_kvdb/db/kv.hpp"
#include "kel_kvdb/result.hpp"

namespace kel_kvdb {

class KvStore {
 public:
  static KvResult<KvStore> open_local(const std::filesystem::path& path);
  explicit KvStore(std::shared_ptr<KvClient> remote) : mode_(std::move(remote)) {}

  // A local store runs the blocking database call to completion inside the awaiting task.
  boost::asio::awaitable<KvResult<std::optional<nlohmann::json>>> get(std::string space,
                                                                      std::string key) const;
  boost::asio::awaitable<KvResult<void>> set(std::string space, std::string key,
                                             nlohmann::json value) const;
  // Whether the key existed.
  boost::asio::awaitable<KvResult<bool>> del(std::string space, std::string key) const;
  // Every change or none in local mode; one change after the other in remote mode.
  boost::asio::awaitable<KvResult<void>> write(std::string space,
                                               std::vector<KvWrite> writes) const;
  // Local mode only: the entries whose key starts with `prefix`, in key order.
  boost::asio::awaitable<KvResult<std::vector<KvEntry>>> scan(std::string space,
                                                              std::string prefix) const;
  // The local database, or nothing in remote mode.
  const KvDb* local() const { return std::get_if<KvDb>(&mode_); }

 private:
  explicit KvStore(KvDb db) : mode_(std::move(db)) {}
  std::variant<KvDb, std::shared_ptr<KvClient>> mode_;
};

}  // namespace kel_kvdb
