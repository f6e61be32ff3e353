/*
 * Sends each store operation to one of two backends held in the variant mode_: a KvDb opened in
 * this process, or a client reached through a pointer. Every operation looks for the KvDb first
 * and then returns its answer directly; otherwise it awaits the client. Errors travel as the
 * unexpected side of KvResult.
 */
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

boost::asio::awaitable<KvResult<void>> KvStore::write(std::string space,
                                                      std::vector<KvWrite> writes) const {
  if (const auto* db = std::get_if<KvDb>(&mode_)) co_return db->write(space, writes);
  const auto& client = std::get<1>(mode_);
  // The client gets one command per write, in vector order, and the first failure ends the loop.
  // With three writes and an error on the second, the first is already done and the third is not
  // sent.
  for (KvWrite& w : writes) {
    // A write without a value is a delete.
    if (w.value) {
      KvResult<void> done = co_await client->set(space, std::move(w.key), std::move(*w.value));
      if (!done) co_return done;
    } else {
      // Only an error matters here; a false result still counts as success.
      KvResult<bool> done = co_await client->del(space, std::move(w.key));
      if (!done) co_return std::unexpected(std::move(done.error()));
    }
  }
  co_return KvResult<void>();
}

boost::asio::awaitable<KvResult<std::vector<KvEntry>>> KvStore::scan(std::string space,
                                                                     std::string prefix) const {
  if (const auto* db = std::get_if<KvDb>(&mode_)) co_return db->scan(space, prefix);
  co_return std::unexpected(std::string("a remote store cannot be scanned"));
}

}  // namespace kel_kvdb
