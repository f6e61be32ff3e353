#include "kel_kvdb/client.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "kel_utils/base64.hpp"
#include "kel_utils/json_text.hpp"
#include "kel_utils/utf8.hpp"

namespace kel_kvdb {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadBuffer = 8 * 1024;
// Far above any stored value; a server that never ends its line must not grow the process
// without bound.
constexpr std::size_t kMaxLine = 64 * 1024 * 1024;
constexpr auto kRetryPause = std::chrono::milliseconds(50);
constexpr std::string_view kErrPrefix = "-ERR ";

// Runs `op`, or gives nothing once `limit` has passed (`op` is cancelled then).
template <class T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op,
                                               std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto result = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (result.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(result));
}

}  // namespace

struct KvClient::Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}

  tcp::socket socket;
  std::string pending;  // bytes read past the last line

  // Replies come one per command, so a byte that is already here before a command goes out is
  // a reply to nothing we asked: every later reply would answer the command before it.
  bool out_of_step() {
    if (!pending.empty()) return true;
    boost::system::error_code ec;
    const std::size_t waiting = socket.available(ec);
    return ec || waiting != 0;
  }

  asio::awaitable<KvResult<void>> write_line(std::string line) {
    line += '\n';
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(line), kUse);
    if (ec) co_return std::unexpected(ec.message());
    co_return KvResult<void>{};
  }

  // One line without its line feed (and a carriage return right before it). Nothing when the
  // stream ends before any byte of a line.
  asio::awaitable<KvResult<std::optional<std::string>>> read_line() {
    std::size_t scanned = 0;
    std::array<char, kReadBuffer> chunk;
    for (;;) {
      if (auto at = pending.find('\n', scanned); at != std::string::npos) {
        std::string line = pending.substr(0, at);
        pending.erase(0, at + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        co_return checked(std::move(line));
      }
      scanned = pending.size();
      if (pending.size() > kMaxLine) co_return std::unexpected(std::string("reply line too long"));
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kUse);
      if (ec == asio::error::eof) {
        if (pending.empty()) co_return std::nullopt;
        co_return checked(std::exchange(pending, {}));
      }
      if (ec) co_return std::unexpected(ec.message());
      pending.append(chunk.data(), n);
    }
  }

  static KvResult<std::optional<std::string>> checked(std::string line) {
    if (kel_utils::utf8_error_offset(line))
      return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return line;
  }

  // The command's reply, or nothing when the connection failed (and must be dropped).
  asio::awaitable<std::optional<std::string>> exchange(std::string command) {
    if (!co_await write_line(std::move(command))) co_return std::nullopt;
    auto line = co_await read_line();
    if (!line || !*line) co_return std::nullopt;
    co_return std::move(**line);
  }
};

KvClient::KvClient(asio::any_io_executor executor, std::string address,
                   std::optional<std::string> password, Timeouts timeouts)
    : executor_(asio::make_strand(std::move(executor))),
      address_(std::move(address)),
      password_(std::move(password)),
      timeouts_(timeouts) {}

KvClient::~KvClient() = default;

asio::awaitable<KvResult<std::string>> KvClient::execute_cmd(std::string command) {
  // A line break would send a second command whose reply the next caller would read as its own.
  if (command.find_first_of("\r\n") != std::string::npos) {
    co_return std::unexpected(std::string("command holds a line break"));
  }
  if (password_ && password_->find_first_of("\r\n") != std::string::npos) {
    co_return std::unexpected(std::string("password holds a line break"));
  }
  // Everything touching the connection runs on the client's strand, timers included.
  co_return co_await asio::co_spawn(executor_, run_cmd(std::move(command)), asio::use_awaitable);
}

asio::awaitable<KvResult<std::string>> KvClient::run_cmd(std::string command) {
  auto guard = co_await mutex_.lock();
  // Dropped before use, so the command still has both of its attempts.
  if (conn_ && conn_->out_of_step()) conn_.reset();
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!conn_) {
      auto fresh = co_await establish_connection();
      if (!fresh) {
        if (attempt == 1) co_return std::unexpected(std::move(fresh.error()));
        asio::steady_timer pause(executor_, kRetryPause);
        co_await pause.async_wait(kUse);
        continue;
      }
      conn_ = std::move(*fresh);
    }
    auto reply = co_await with_timeout(conn_->exchange(command), timeouts_.command);
    if (!reply || !*reply) {
      conn_.reset();  // closes the socket; the command goes out again on a new connection
      continue;
    }
    std::string line = std::move(**reply);
    // The server's own failure ("-ERR <text>") is an answer, not a broken connection: no resend.
    if (line.starts_with(kErrPrefix)) co_return std::unexpected(line.substr(kErrPrefix.size()));
    co_return line;
  }
  // Both attempts failed on the connection itself; callers show this fixed text.
  co_return std::unexpected(std::string("Failed to execute command on kel-kvdb server"));
}

asio::awaitable<KvResult<std::unique_ptr<KvClient::Connection>>> KvClient::establish_connection() {
  auto opened = co_await with_timeout(connect_and_auth(), timeouts_.connect);
  if (!opened) co_return std::unexpected(std::string("connection timed out"));
  co_return std::move(*opened);
}

asio::awaitable<KvResult<std::unique_ptr<KvClient::Connection>>> KvClient::connect_and_auth() {
  const auto colon = address_.rfind(':');
  if (colon == std::string::npos) co_return std::unexpected(std::string("invalid socket address"));
  std::string host = address_.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);

  tcp::resolver resolver(executor_);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, address_.substr(colon + 1), kUse);
  if (rec) co_return std::unexpected(rec.message());
  if (endpoints.empty()) co_return std::unexpected(std::string("could not resolve to any address"));

  tcp::socket socket(executor_);
  std::string last_error;
  bool connected = false;
  for (const auto& entry : endpoints) {
    boost::system::error_code ignored;
    socket.close(ignored);
    auto [ec] = co_await socket.async_connect(entry.endpoint(), kUse);
    if (!ec) {
      connected = true;
      break;
    }
    last_error = ec.message();
  }
  if (!connected) co_return std::unexpected(std::move(last_error));

  auto conn = std::make_unique<Connection>(std::move(socket));
  if (password_) {
    if (auto sent = co_await conn->write_line("AUTH " + *password_); !sent)
      co_return std::unexpected(sent.error());
    auto line = co_await conn->read_line();
    if (!line) co_return std::unexpected(std::move(line.error()));
    if (!*line) co_return std::unexpected(std::string("Server closed connection during auth"));
    // Only an explicit refusal fails: servers without passwords answer AUTH with anything.
    if ((*line)->starts_with("-ERR")) co_return std::unexpected("Auth failed: " + **line);
  }
  co_return conn;
}

KvResult<void> KvClient::check_fields(const std::string& space, const std::string& key) const {
  // Nothing is escaped on the wire: an empty name or one of these characters would shift the
  // fields of the command line or end it.
  constexpr std::string_view kSeparators(" \t\r\n\0", 5);
  if (space.empty() || space.find_first_of(kSeparators) != std::string::npos) {
    return std::unexpected(
        std::string("space name is empty or holds a space, tab, line break or NUL"));
  }
  if (key.empty() || key.find_first_of(kSeparators) != std::string::npos) {
    return std::unexpected(std::string("key is empty or holds a space, tab, line break or NUL"));
  }
  if (password_ && password_->find_first_of("\r\n") != std::string::npos) {
    return std::unexpected(std::string("password holds a line break"));
  }
  return {};
}

asio::awaitable<KvResult<std::optional<nlohmann::json>>> KvClient::get(std::string space,
                                                                       std::string key) {
  if (auto ok = check_fields(space, key); !ok) co_return std::unexpected(std::move(ok.error()));
  auto reply = co_await execute_cmd("GET " + space + " " + key);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // "+<base64 of the JSON text>", or a bare "+" for a key that holds nothing.
  const std::string& line = *reply;
  if (line.empty() || line[0] != '+') co_return std::unexpected(line);
  if (line.size() == 1) co_return std::nullopt;
  auto bytes = kel_utils::base64_decode(std::string_view(line).substr(1));
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto value = kel_utils::parse_json_text(*bytes);
  if (!value) co_return std::unexpected(std::move(value.error()));
  co_return std::move(*value);
}

asio::awaitable<KvResult<void>> KvClient::set(std::string space, std::string key,
                                              nlohmann::json value) {
  if (auto ok = check_fields(space, key); !ok) co_return std::unexpected(std::move(ok.error()));
  std::string text;
  try {
    text = value.dump();
  } catch (const nlohmann::json::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
  auto reply =
      co_await execute_cmd("SET " + space + " " + key + " " + kel_utils::base64_encode(text));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (reply->empty() || (*reply)[0] != '+') co_return std::unexpected(std::move(*reply));
  co_return KvResult<void>{};
}

asio::awaitable<KvResult<bool>> KvClient::del(std::string space, std::string key) {
  if (auto ok = check_fields(space, key); !ok) co_return std::unexpected(std::move(ok.error()));
  auto reply = co_await execute_cmd("DEL " + space + " " + key);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // The server answers ":1" (or ":true") for a removed key; anything else means nothing was there.
  co_return *reply == ":1" || *reply == ":true";
}

}  // namespace kel_kvdb
