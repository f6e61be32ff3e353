#pragma once
// The remote mode of the store: one line per command over one TCP connection to a key-value
// server. The connection opens on first use, is reused, and a command whose connection fails is
// sent once more on a fresh one. One command runs at a time; callers wait in arrival order.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kel_kvdb/result.hpp"
#include "kel_utils/async_mutex.hpp"

namespace kel_kvdb {

class KvClient {
 public:
  // A server that never answers must not hold the lock for ever: each of these bounds one wait.
  struct Timeouts {
    std::chrono::milliseconds connect{10'000};  // resolving, connecting and authenticating
    std::chrono::milliseconds command{30'000};  // writing a command and reading its reply
  };

  // `address` is "host:port" (an IPv6 literal in brackets). No connection is made here.
  KvClient(boost::asio::any_io_executor executor, std::string address,
           std::optional<std::string> password, Timeouts timeouts);
  KvClient(boost::asio::any_io_executor executor, std::string address,
           std::optional<std::string> password)
      : KvClient(std::move(executor), std::move(address), std::move(password), Timeouts{}) {}
  ~KvClient();
  KvClient(const KvClient&) = delete;
  KvClient& operator=(const KvClient&) = delete;

  // Space names and keys must be non-empty and hold no space, tab, carriage return, line feed or
  // NUL, and the password no carriage return or line feed; such input is refused before anything
  // is sent. A reply line longer than 64 MiB counts as a failed connection.
  boost::asio::awaitable<KvResult<std::optional<nlohmann::json>>> get(std::string space,
                                                                      std::string key);
  boost::asio::awaitable<KvResult<void>> set(std::string space, std::string key,
                                             nlohmann::json value);
  // Whether the key existed.
  boost::asio::awaitable<KvResult<bool>> del(std::string space, std::string key);

  // Sends one command line (without its line feed) and gives the reply line; a reply starting
  // with "-ERR " is an error with the rest of the line as its text.
  boost::asio::awaitable<KvResult<std::string>> execute_cmd(std::string command);

 private:
  struct Connection;
  boost::asio::awaitable<KvResult<std::string>> run_cmd(std::string command);
  // Opens and authenticates a connection, within the connect time-out.
  boost::asio::awaitable<KvResult<std::unique_ptr<Connection>>> establish_connection();
  boost::asio::awaitable<KvResult<std::unique_ptr<Connection>>> connect_and_auth();
  KvResult<void> check_fields(const std::string& space, const std::string& key) const;

  boost::asio::any_io_executor executor_;  // a strand
  std::string address_;
  std::optional<std::string> password_;
  Timeouts timeouts_;
  kel_utils::AsyncMutex mutex_;
  std::unique_ptr<Connection> conn_;  // guarded by mutex_
};

}  // namespace kel_kvdb
