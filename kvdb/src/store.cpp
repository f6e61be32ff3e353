#include "kel_kvdb/store.hpp"

namespace kel_kvdb {

KvResult<KvStore> KvStore::open_local(const std::filesystem::path& path) {
  auto db = KvDb::open(path);
  if (!db) return std::unexpected(std::move(db.error()));
  return KvStore(std::move(*db));
}

boost::asio::awaitable<KvResult<std::optional<nlohmann::json>>> KvStore::get(
    std::string space, std::string key) const {
  if (const auto* db = std::get_if<KvDb>(&mode_)) co_return db->get(space, key);
  co_return co_await std::get<1>(mode_)->get(std::move(space), std::move(key));
}

boost::asio::awaitable<KvResult<void>> KvStore::set(std::string space, std::string key,
                                                    nlohmann::json value) const {
  if (const auto* db = std::get_if<KvDb>(&mode_)) co_return db->set(space, key, value);
  co_return co_await std::get<1>(mode_)->set(std::move(space), std::move(key), std::move(value));
}

boost::asio::awaitable<KvResult<bool>> KvStore::del(std::string space, std::string key) const {
  if (const auto* db = std::get_if<KvDb>(&mode_)) co_return db->del(space, key);
  co_return co_await std::get<1>(mode_)->del(std::move(space), std::move(key));
}

}  // namespace kel_kvdb
