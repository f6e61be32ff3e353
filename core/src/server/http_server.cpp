#include "movra_hub_core/server/http_server.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "kel_utils/ascii.hpp"
#include "kel_utils/io_pool.hpp"
#include "movra_hub_core/http/text.hpp"
#include "movra_hub_core/log.hpp"

namespace movra_hub_core::server {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

constexpr std::string_view kLogTarget = "movra_hub_core::server::http_server";
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
// How long a refused body is still read (and dropped) before the connection closes.
constexpr std::chrono::seconds kLingerTime{5};

// Written by the listener for the body it sends; never taken from a handler.
bool is_framing_header(std::string_view name) {
  for (std::string_view framing :
       {"Content-Length", "Transfer-Encoding", "Connection", "Keep-Alive", "Date"}) {
    if (kel_utils::ascii_iequals(name, framing)) return true;
  }
  return false;
}

// IMF-fixdate (RFC 9110 section 5.6.7) of now. Written once a second per thread: formatting
// the time costs more than the rest of an answer's head.
std::string http_date() {
  thread_local std::time_t written_at = -1;
  thread_local std::string written;
  const std::time_t now = std::time(nullptr);
  if (now == written_at) return written;
  std::tm tm{};
  gmtime_r(&now, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  written.assign(out);
  written_at = now;
  return written;
}

// Beast reads no more than the buffer's free room (at least 512 bytes) at a time, and the parser
// drains the buffer as it goes, so a large body would come in hundreds of small reads, each
// re-arming the connection's timer. Room for a large body is made before it is read, and given
// back once the answer is out (kIdleBufferSize), so idle connections stay small.
constexpr std::size_t kBodyReadSize = 64 * 1024;
constexpr std::size_t kIdleBufferSize = 8 * 1024;

void make_room_for_body(beast::flat_buffer& buffer,
                        const bhttp::request_parser<bhttp::string_body>& parser) {
  std::size_t want = 0;
  if (const auto length = parser.content_length()) {
    want = static_cast<std::size_t>(std::min<std::uint64_t>(*length, kBodyReadSize));
  } else if (parser.chunked()) {
    want = kBodyReadSize;
  }
  if (want > buffer.capacity() - buffer.size()) buffer.reserve(buffer.size() + want);
}

bool expects_continue(const bhttp::request_parser<bhttp::string_body>& parser) {
  const auto& head = parser.get();
  if (head.version() < 11) return false;
  const auto it = head.find(bhttp::field::expect);
  return it != head.end() && kel_utils::ascii_iequals(it->value(), "100-continue");
}

template <class Fields>
void copy_headers(const http::Headers& from, Fields& to, bool keep_length) {
  for (const http::Header& h : from) {
    if (keep_length && kel_utils::ascii_iequals(h.name, "Content-Length")) {
      to.insert(h.name, h.value);
      continue;
    }
    if (!is_framing_header(h.name)) to.insert(h.name, h.value);
  }
}

// The head of an answer as Beast's serializer writes it (status line, the fields in their order,
// a blank line), without its buffer sequences, which cost more than the rest of the answer.
std::string head_text(const bhttp::response_header<>& h) {
  std::string out;
  out.reserve(256);
  const unsigned version = h.version();
  const unsigned code = h.result_int();
  out += "HTTP/";
  out += static_cast<char>('0' + version / 10 % 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
  out += ' ';
  out += static_cast<char>('0' + code / 100 % 10);
  out += static_cast<char>('0' + code / 10 % 10);
  out += static_cast<char>('0' + code % 10);
  out += ' ';
  const auto reason = h.reason();
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& field : h) {
    const auto name = field.name_string();
    const auto value = field.value();
    out.append(name.data(), name.size());
    out += ": ";
    out.append(value.data(), value.size());
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

template <class Message>
void set_status(Message& m, std::uint16_t status) {
  m.result(status);
  const std::string_view phrase = http::reason_phrase(status);
  if (phrase != "<unknown status code>") m.reason(phrase);
}

// The heads of answers, made apart from the coroutine that writes them: Beast's messages are
// large, and a coroutine frame of more than about 1 KB misses Asio's per-thread frame cache.

// The status line, the handler's headers (framing ones left out, except a HEAD answer's length)
// and the Date of an answer.
template <class Body>
void fill_head(bhttp::response<Body>& res, const OutgoingResponse& response, unsigned version,
               bool keep_length) {
  res.version(version);
  set_status(res, response.status);
  copy_headers(response.headers, res, keep_length);
  res.set(bhttp::field::date, http_date());
}

// An answer sent whole (or its head alone, for HEAD): its length is the body's.
std::string whole_answer_head(OutgoingResponse& response, unsigned version, bool keep_alive,
                              bool head_only) {
  bhttp::response<bhttp::string_body> res;
  fill_head(res, response, version, head_only);
  res.keep_alive(keep_alive);
  if (head_only) return head_text(res);
  res.body() = std::move(response.body);
  res.prepare_payload();
  std::string head = head_text(res);
  response.body = std::move(res.body());
  return head;
}

// 1xx, 204 and 304 answers end at their head.
bool bodiless(std::uint16_t status) { return status < 200 || status == 204 || status == 304; }

// Such an answer's head: no body, so no Content-Length or Transfer-Encoding either.
std::string bodiless_answer_head(const OutgoingResponse& response, unsigned version,
                                 bool keep_alive) {
  bhttp::response<bhttp::empty_body> res;
  fill_head(res, response, version, false);
  res.keep_alive(keep_alive);
  return head_text(res);
}

// A streamed answer: chunked, or for HTTP/1.0 ended by the end of the connection.
std::string streamed_answer_head(const OutgoingResponse& response, unsigned version,
                                 bool keep_alive) {
  const bool http10 = version < 11;
  bhttp::response<bhttp::empty_body> res;
  fill_head(res, response, version, false);
  res.keep_alive(keep_alive && !http10);
  if (!http10) res.chunked(true);
  return head_text(res);
}

}  // namespace

struct HttpServer::State : std::enable_shared_from_this<State> {
  struct Connection : std::enable_shared_from_this<Connection> {
    explicit Connection(tcp::socket s) : socket(std::move(s)), watchdog(socket.get_executor()) {}
    // Its executor is the connection's strand: one of the pool's single-threaded loops, or a
    // strand of the executor the server was started on when that has none.
    tcp::socket socket;
    asio::cancellation_signal cancel;
    bool busy = false;  // a request is being answered; guarded by State::mutex

    // One deadline for whatever the connection waits on, and one timer that closes the socket
    // once it has passed. Setting the deadline is a store: the timer moves only when the new
    // deadline is earlier than its own expiry, else it wakes, sees a later deadline and waits
    // again (about once per read limit), instead of being re-armed on every read and write.
    void wait_at_most(std::chrono::steady_clock::duration limit) {
      deadline = std::chrono::steady_clock::now() + limit;
      if (deadline < armed) arm();
    }
    // Nothing awaited of the peer now (a handler runs, or the answer waits for its next piece).
    void wait_done() { deadline = std::chrono::steady_clock::time_point::max(); }
    void stop_watch() {
      wait_done();
      armed = std::chrono::steady_clock::time_point::min();  // never armed again
      watchdog.cancel();
    }

   private:
    void arm() {
      armed = deadline;
      watchdog.expires_at(armed);
      // A wake-up already queued when the connection ends is not cancelled any more: it finds
      // the connection gone.
      watchdog.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        const std::shared_ptr<Connection> self = weak.lock();
        if (ec || !self) return;  // moved or stopped
        self->expired();
      });
    }
    void expired() {
      if (armed == std::chrono::steady_clock::time_point::min()) return;  // stopped meanwhile
      armed = std::chrono::steady_clock::time_point::max();
      if (deadline <= std::chrono::steady_clock::now()) {
        boost::system::error_code ignored;
        socket.close(ignored);
      } else if (deadline != std::chrono::steady_clock::time_point::max()) {
        arm();
      }
    }
    asio::steady_timer watchdog;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::chrono::steady_clock::time_point armed = std::chrono::steady_clock::time_point::max();
  };

  State(asio::any_io_executor ex, Handler h, ServerOptions o)
      : executor(std::move(ex)),
        acceptor(asio::make_strand(executor)),
        loops(kel_utils::IoPool::loops_of(executor)),
        handler(std::move(h)),
        options(o) {}

  // Where the next connection lives. Connections are spread over the loops in turn, so each is
  // served start to end by one thread and no handler of it waits for another thread to wake.
  asio::any_io_executor next_connection_executor() {
    if (loops.empty()) return asio::make_strand(executor);
    return loops[next_loop++ % loops.size()];
  }

  asio::any_io_executor executor;
  tcp::acceptor acceptor;
  std::span<const asio::any_io_executor> loops;
  std::size_t next_loop = 0;  // the acceptor's strand only
  Handler handler;
  ServerOptions options;
  tcp::endpoint local;

  mutable std::mutex mutex;
  std::list<std::shared_ptr<Connection>> connections;
  bool stopping = false;

  asio::awaitable<void> accept_loop();
  // One request after another on a connection: read it, process it, send the answer.
  asio::awaitable<void> serve(std::shared_ptr<Connection> c);
  // The next request and whether the connection may carry another after it; nullopt when the
  // connection ends instead. `unread_body`: the request's body was refused and left unread.
  asio::awaitable<std::optional<std::pair<IncomingRequest, bool>>> read_request(
      Connection& c, beast::flat_buffer& buffer, bool& unread_body);
  // Reads the head into `parser`; false when the connection ends (with a 400 when it was not
  // HTTP).
  asio::awaitable<bool> read_head(Connection& c, beast::flat_buffer& buffer,
                                  bhttp::request_parser<bhttp::string_body>& parser);
  // Reads the body into `parser` within the body limit; nullopt when the connection ends, else
  // whether the body was over the limit (and left unread).
  asio::awaitable<std::optional<bool>> read_body(Connection& c, beast::flat_buffer& buffer,
                                                 bhttp::request_parser<bhttp::string_body>& parser);
  // The handler's answer; a handler that fails answers 500 and ends the connection.
  asio::awaitable<OutgoingResponse> process(Connection& c, IncomingRequest request,
                                            bool& keep_alive);
  asio::awaitable<bool> write_answer(Connection& c, bool head_only, unsigned version,
                                     OutgoingResponse response, bool keep_alive);

  // Reads and drops, for a short while, a refused body still on its way.
  asio::awaitable<void> drop_refused_body(Connection& c);

  // Marks the connection busy; false when the server is stopping (the answer is then the last).
  bool begin_request(Connection& c) {
    std::lock_guard lock(mutex);
    c.busy = true;
    return !stopping;
  }
  bool stopping_now() const {
    std::lock_guard lock(mutex);
    return stopping;
  }
  // Marks it idle again; false when it must close now.
  bool end_request(Connection& c) {
    std::lock_guard lock(mutex);
    c.busy = false;
    return !stopping;
  }
  void forget(const Connection& c) {
    std::lock_guard lock(mutex);
    connections.remove_if([&](const auto& p) { return p.get() == &c; });
  }
};

asio::awaitable<void> HttpServer::State::accept_loop() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(next_connection_executor(), kUse);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: a short pause instead of a hot loop.
      MOVRA_WARN("Accept failed on {}: {}", local.address().to_string(), ec.message());
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(kUse);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_shared<Connection>(std::move(socket));
    {
      std::lock_guard lock(mutex);
      if (stopping) continue;  // the socket closes with `conn`
      connections.push_back(conn);
    }
    asio::co_spawn(conn->socket.get_executor(), serve(conn),
                   asio::bind_cancellation_slot(conn->cancel.slot(), asio::detached));
  }
}

asio::awaitable<void> HttpServer::State::serve(std::shared_ptr<Connection> c) {
  auto self = shared_from_this();
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  std::string peer;
  if (auto endpoint = c->socket.remote_endpoint(ec); !ec) {
    peer = endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
  }
  bool unread_body = false;  // the last request's body was not read to its end
  try {
    for (;;) {
      auto read = co_await read_request(*c, buffer, unread_body);
      if (!read) break;
      IncomingRequest& request = read->first;
      bool& keep_alive = read->second;
      request.peer = peer;
      const bool head_only = request.method == "HEAD";
      const unsigned version = request.version;
      OutgoingResponse response = co_await process(*c, std::move(request), keep_alive);
      // A shutdown that began while the handler ran makes this answer the connection's last.
      keep_alive = keep_alive && !stopping_now();
      if (!co_await write_answer(*c, head_only, version, std::move(response), keep_alive)) break;
      if (!end_request(*c) || !keep_alive) break;
      if (buffer.capacity() > kIdleBufferSize) buffer.shrink_to_fit();
    }
  } catch (const std::exception& e) {
    // Only cancellation at shutdown ends up here; nothing may escape the detached task.
    MOVRA_DEBUG("serve: connection ended: {}", e.what());
  }
  // Nothing else is awaited here: after a shutdown's cancel every await throws.
  c->socket.shutdown(tcp::socket::shutdown_send, ec);
  if (unread_body) co_await drop_refused_body(*c);
  c->stop_watch();
  c->socket.close(ec);
  forget(*c);
}

asio::awaitable<std::optional<std::pair<IncomingRequest, bool>>> HttpServer::State::read_request(
    Connection& c, beast::flat_buffer& buffer, bool& unread_body) {
  bhttp::request_parser<bhttp::string_body> parser;
  if (!co_await read_head(c, buffer, parser)) co_return std::nullopt;
  bool keep_alive = begin_request(c);
  const std::optional<bool> over_limit = co_await read_body(c, buffer, parser);
  if (!over_limit) co_return std::nullopt;

  auto& head = parser.get();
  IncomingRequest request;
  request.method = std::string(head.method_string());
  request.target = std::string(head.target());
  request.version = head.version();
  request.headers.reserve(std::distance(head.begin(), head.end()));
  for (const auto& field : head) {
    request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  if (*over_limit) {
    request.body_over_limit = true;
    unread_body = true;
  } else {
    request.body = std::move(head.body());
  }
  keep_alive = keep_alive && !*over_limit && head.keep_alive();
  co_return std::pair{std::move(request), keep_alive};
}

asio::awaitable<bool> HttpServer::State::read_head(
    Connection& c, beast::flat_buffer& buffer, bhttp::request_parser<bhttp::string_body>& parser) {
  parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
  // The body limit is applied once the head is in, so an oversized request can still be
  // answered (with its head) instead of dropped.
  parser.body_limit(boost::none);
  c.wait_at_most(options.read_timeout);
  auto [head_ec, head_n] = co_await bhttp::async_read_header(c.socket, buffer, parser, kUse);
  if (!head_ec) co_return true;
  if (head_ec != bhttp::error::end_of_stream && head_ec != asio::error::operation_aborted &&
      head_ec != asio::error::bad_descriptor && head_ec != asio::error::eof &&
      head_ec != asio::error::connection_reset) {
    // Not HTTP: answer 400 as servers do, then close.
    bhttp::response<bhttp::string_body> bad{bhttp::status::bad_request, 11};
    bad.set(bhttp::field::date, http_date());
    bad.keep_alive(false);
    bad.prepare_payload();
    c.wait_at_most(std::chrono::seconds(5));
    co_await bhttp::async_write(c.socket, bad, kUse);
  }
  co_return false;
}

asio::awaitable<std::optional<bool>> HttpServer::State::read_body(
    Connection& c, beast::flat_buffer& buffer, bhttp::request_parser<bhttp::string_body>& parser) {
  if (auto length = parser.content_length(); length && *length > options.body_limit) {
    co_return true;
  }
  parser.body_limit(options.body_limit);
  if (parser.is_done()) co_return false;
  if (expects_continue(parser)) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    c.wait_at_most(options.write_timeout);
    auto [w_ec, w_n] = co_await asio::async_write(c.socket, asio::buffer(kContinue), kUse);
    if (w_ec) co_return std::nullopt;
  }
  make_room_for_body(buffer, parser);
  c.wait_at_most(options.read_timeout);
  auto [body_ec, body_n] = co_await bhttp::async_read(c.socket, buffer, parser, kUse);
  if (body_ec == bhttp::error::body_limit) co_return true;
  if (body_ec) co_return std::nullopt;
  co_return false;
}

asio::awaitable<OutgoingResponse> HttpServer::State::process(Connection& c, IncomingRequest request,
                                                             bool& keep_alive) {
  c.wait_done();  // the handler may take long; the peer owes nothing meanwhile
  try {
    co_return co_await handler(std::move(request));
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;  // cancelled at shutdown
    MOVRA_ERROR("Request handler failed: {}", e.what());
  } catch (const std::exception& e) {
    MOVRA_ERROR("Request handler failed: {}", e.what());
  }
  OutgoingResponse response;
  response.status = 500;
  keep_alive = false;
  co_return response;
}

asio::awaitable<void> HttpServer::State::drop_refused_body(Connection& c) {
  // A client still sending the body it was refused would get a reset instead of the answer if
  // the connection closed now: read and drop what it sends for a short while first.
  std::array<char, 64 * 1024> sink;
  const auto until = std::chrono::steady_clock::now() + kLingerTime;
  for (auto now = std::chrono::steady_clock::now(); now < until;
       now = std::chrono::steady_clock::now()) {
    c.wait_at_most(until - now);
    auto [read_ec, n] = co_await c.socket.async_read_some(asio::buffer(sink), kUse);
    if (read_ec) break;
  }
}

asio::awaitable<bool> HttpServer::State::write_answer(Connection& c, bool head_only,
                                                      unsigned version, OutgoingResponse response,
                                                      bool keep_alive) {
  const bool http10 = version < 11;
  if (bodiless(response.status)) {
    // Whatever the handler made, such an answer ends at its head: a body or chunked framing
    // would be read as the start of the next answer on this connection.
    response.stream.reset();
    const std::string head = bodiless_answer_head(response, version, keep_alive);
    c.wait_at_most(options.write_timeout);
    auto [ec, n] = co_await asio::async_write(c.socket, asio::buffer(head), kUse);
    co_return !ec;
  }
  if (!response.stream || head_only) {
    if (head_only) response.stream.reset();
    const std::string head = whole_answer_head(response, version, keep_alive, head_only);
    c.wait_at_most(options.write_timeout);
    if (head_only) {
      auto [ec, n] = co_await asio::async_write(c.socket, asio::buffer(head), kUse);
      co_return !ec;
    }
    const std::array<asio::const_buffer, 2> parts = {asio::buffer(head),
                                                     asio::buffer(response.body)};
    auto [ec, n] = co_await asio::async_write(c.socket, parts, kUse);
    co_return !ec;
  }

  const std::string head = streamed_answer_head(response, version, keep_alive);
  c.wait_at_most(options.write_timeout);
  if (auto [ec, n] = co_await asio::async_write(c.socket, asio::buffer(head), kUse); ec)
    co_return false;
  for (;;) {
    c.wait_done();  // the next piece may be long in coming: the peer is not at fault
    std::optional<std::string> piece = co_await response.stream->next();
    if (!piece) break;
    if (piece->empty()) continue;
    c.wait_at_most(options.write_timeout);
    boost::system::error_code ec;
    if (http10) {
      std::tie(ec, std::ignore) = co_await asio::async_write(c.socket, asio::buffer(*piece), kUse);
    } else {
      std::tie(ec, std::ignore) =
          co_await asio::async_write(c.socket, bhttp::make_chunk(asio::buffer(*piece)), kUse);
    }
    if (ec) co_return false;  // the source goes with `response`: its producer learns it
  }
  if (response.stream->cut_short()) co_return false;
  response.stream.reset();
  if (http10) co_return false;
  c.wait_at_most(options.write_timeout);
  auto [ec, n] = co_await asio::async_write(c.socket, bhttp::make_chunk_last(), kUse);
  co_return !ec && keep_alive;
}

Result<std::shared_ptr<HttpServer>> HttpServer::start(asio::any_io_executor executor,
                                                      const std::string& address, Handler handler,
                                                      ServerOptions options) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return fail("invalid socket address syntax: " + address);
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned port = 0;
  const std::string port_text = address.substr(colon + 1);
  if (port_text.empty() || port_text.size() > 5 ||
      port_text.find_first_not_of("0123456789") != std::string::npos ||
      (port = static_cast<unsigned>(std::stoul(port_text))) > 65535) {
    return fail("invalid socket address syntax: " + address);
  }
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  if (ec) return fail("invalid socket address syntax: " + address);

  auto state = std::make_shared<State>(std::move(executor), std::move(handler), options);
  const tcp::endpoint endpoint(ip, static_cast<std::uint16_t>(port));
  state->acceptor.open(endpoint.protocol(), ec);
  if (!ec) state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(endpoint, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  state->local = state->acceptor.local_endpoint(ec);
  asio::co_spawn(state->acceptor.get_executor(), state->accept_loop(), asio::detached);
  return std::shared_ptr<HttpServer>(new HttpServer(std::move(state)));
}

HttpServer::~HttpServer() {
  // Stop accepting; connections in progress keep the state alive until they end.
  auto state = state_;
  asio::post(state->acceptor.get_executor(), [state] {
    boost::system::error_code ec;
    state->acceptor.close(ec);
  });
}

std::string HttpServer::local_address() const {
  const auto& ep = state_->local;
  if (ep.address().is_v6())
    return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

std::uint16_t HttpServer::local_port() const { return state_->local.port(); }

std::size_t HttpServer::open_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections.size();
}

asio::awaitable<void> HttpServer::shutdown(std::chrono::milliseconds grace) {
  auto state = state_;
  std::vector<std::shared_ptr<State::Connection>> idle;
  {
    std::lock_guard lock(state->mutex);
    state->stopping = true;
    for (const auto& c : state->connections) {
      if (!c->busy) idle.push_back(c);
    }
  }
  asio::post(state->acceptor.get_executor(), [state] {
    boost::system::error_code ec;
    state->acceptor.close(ec);
  });
  // A connection waiting for its next request has nothing to finish.
  for (const auto& c : idle) {
    asio::post(c->socket.get_executor(), [c] {
      boost::system::error_code ec;
      c->socket.cancel(ec);
    });
  }

  const auto deadline = std::chrono::steady_clock::now() + grace;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  bool forced = false;
  for (;;) {
    std::vector<std::shared_ptr<State::Connection>> left;
    {
      std::lock_guard lock(state->mutex);
      left.assign(state->connections.begin(), state->connections.end());
    }
    if (left.empty()) break;
    if (!forced && std::chrono::steady_clock::now() >= deadline) {
      forced = true;
      MOVRA_WARN("{} connection(s) still busy after the shutdown grace; closing them", left.size());
      for (const auto& c : left) {
        asio::post(c->socket.get_executor(), [c] {
          c->cancel.emit(asio::cancellation_type::terminal);
          boost::system::error_code ec;
          c->socket.cancel(ec);
        });
      }
    }
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(kUse);
  }
}

}  // namespace movra_hub_core::server
