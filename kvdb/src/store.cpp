#include "kel_kvdb/store.hpp"

namespace kel_kvdb {

KvResult<KvStore> KvStore::open_local(const std::filesystem::path& path) {
  auto db = KvDb::open(path);
  if (!db) return std::unexpected(std::move(db.error()));
  return KvStore(std::move(*db));
}

boost::asio::awaitable<KvResult<std::optional<nlohmann::json>>> KvStore::get(std::string space,
                                                                             std::string key) const {
  co_return db_.get(space, key);
}

boost::asio::awaitable<KvResult<void>> KvStore::set(std::string space, std::string key, nlohmann::json value) const {
  co_return db_.set(space, key, value);
}

boost::asio::awaitable<KvResult<bool>> KvStore::del(std::string space, std::string key) const {
  co_return db_.del(space, key);
}

}  // namespace kel_kvdb
