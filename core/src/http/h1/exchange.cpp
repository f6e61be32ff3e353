#include "http/h1/exchange.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include "http/h1/decoder.hpp"
#include "http/h1/pool.hpp"
#include "http/h1/watchdog.hpp"
#include "http/h1/wire.hpp"
#include "http/loops.hpp"
#include "http/redirect.hpp"
#include "http/request.hpp"

namespace movra_hub_core::http::detail {

namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// What one read of a body asks for at most.
constexpr std::size_t kReadSize = 64 * 1024;

bool idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

// How one exchange on one connection went.
struct Outcome {
  enum class Kind { Done, Redirect, Failed } kind = Kind::Failed;
  bool keep = false;             // the connection may serve another request
  bool before_any_byte = false;  // failed before a byte of the answer arrived
  bool nothing_sent = false;     // failed before a byte of the request went out
  std::string error;
  std::string location;  // Redirect: the resolved target
  int code = 0;
};

// Whether a request that failed on a kept-alive connection goes out once more on a new one
// (RFC 9110 section 9.2.2). The server may have closed the connection just as it was taken. A
// request that may have reached the server goes again only when repeating it is harmless: a
// POST sent twice is paid twice. Once any answer byte came, interim ones included, never.
bool retryable(const Outcome& out, bool reused, std::string_view method) {
  if (out.kind != Outcome::Kind::Failed || !reused || !out.before_any_byte) return false;
  return out.nothing_sent || idempotent(method);
}

// ---- the exchange, on the loop ------------------------------------------------------------------

// One request, hop by hop: acquire a connection -> send -> read the head -> a redirect to follow?
// -> the body's decoder -> hand the head on -> pump the body -> settle the connection.
class H1Exchange final : public Reader {
 public:
  H1Exchange(std::shared_ptr<LoopClients> loop, Request request, Target target)
      : loop_(std::move(loop)),
        pool_(*loop_->h1),
        request_(std::move(request)),
        target_(std::move(target)),
        watchdog_(pool_.strand(), request_) {}

 private:
  // ---- what the reader reaches, any thread

  void start() override {
    asio::co_spawn(loop_->strand, run(), [self = self()](std::exception_ptr e) {
      if (!e || self->finished()) return;
      // Not expected; the reader must not wait for ever.
      self->conn_ = nullptr;
      self->end("the request failed inside the HTTP client");
    });
  }

  void wake() override {
    asio::post(loop_->strand, [self = self()] {
      self->wake_arrived();
      if (self->wake_timer_) self->wake_timer_->cancel();
    });
  }

  void stop() override {
    asio::post(loop_->strand, [self = self()] {
      if (self->conn_) self->conn_->close();
      if (self->wake_timer_) self->wake_timer_->cancel();
    });
  }

  std::shared_ptr<H1Exchange> self() {
    return std::static_pointer_cast<H1Exchange>(shared_from_this());
  }

  // ---- stopping: a time-out or the reader's cancel

  bool stopped() const { return watchdog_.expired() || cancelled(); }

  // Why an operation failed: the time-out or cancellation that cut it, else `what`.
  std::string why(std::string what) const {
    if (watchdog_.expired()) return *watchdog_.expired();
    if (cancelled()) return "request cancelled";
    return what;
  }

  void watch() {
    watchdog_.watch([self = self()] { self->on_watchdog(); });
  }

  void on_watchdog() {
    if (watchdog_.expired() || finished()) return;
    if (!watchdog_.check(held_back())) {
      watch();
      return;
    }
    // Every wait of the exchange ends now; each sees stopped().
    if (conn_) conn_->close();
    if (resolver_) resolver_->cancel();
    if (wake_timer_) wake_timer_->cancel();
  }

  void end(std::optional<std::string> error) {
    watchdog_.cancel();
    finish(std::move(error));
  }

  // ---- the request, hop by hop

  asio::awaitable<void> run() {
    watchdog_.start();
    watch();
    Outcome out;
    for (int redirects = 0;; ++redirects) {
      out = co_await hop(redirects);
      if (out.kind == Outcome::Kind::Redirect && follow(out)) continue;
      if (out.kind == Outcome::Kind::Redirect || finished()) co_return;  // ended already
      end(out.kind == Outcome::Kind::Done ? std::nullopt : std::optional(out.error));
      co_return;
    }
  }

  // One hop: on a kept-alive connection when there is one, and once more on a new connection
  // when that one failed in a way that allows it.
  asio::awaitable<Outcome> hop(int redirects) {
    bool close_asked = false;
    const std::string head = request_head(request_, target_, close_asked);
    // Declared once, outside the loop, and each co_await a statement of its own: g++ 12 copies
    // a coroutine's result bytewise when it is awaited in a conditional expression.
    Outcome out;
    for (int attempt = 0;; ++attempt) {
      std::unique_ptr<Connection> connection;
      if (attempt == 0) connection = pool_.take(target_.origin);
      const bool reused = connection != nullptr;
      if (!connection) {
        auto made = co_await open();
        if (!made) {
          conn_ = nullptr;
          out.error = std::move(made.error());
          co_return out;
        }
        connection = std::move(*made);
      }
      conn_ = connection.get();
      if (connection->tls) {
        out = co_await exchange(*connection->tls, *connection, head, close_asked, redirects);
      } else {
        out = co_await exchange(connection->socket, *connection, head, close_asked, redirects);
      }
      conn_ = nullptr;
      if (retryable(out, reused, request_.method) && !stopped()) continue;
      settle(std::move(connection), out);
      co_return out;
    }
  }

  // The connection after its exchange: back to the pool when it may carry another request.
  void settle(std::unique_ptr<Connection> connection, const Outcome& out) {
    if (out.kind == Outcome::Kind::Done) {
      connection->answered = true;
      pool_.remember_session(*connection);
    }
    if (out.keep && !cancelled()) pool_.give(std::move(connection), loop_);
  }

  // The next hop's request; false, with the request ended, when the target cannot be reached.
  bool follow(Outcome& out) {
    rewrite_for_redirect(request_, out.code);
    auto next = target_of(out.location);
    if (!next) {
      end("could not follow the redirect to " + out.location);
      return false;
    }
    request_.url = std::move(out.location);
    target_ = std::move(*next);
    return true;
  }

  // ---- acquire: a new connection (a kept-alive one comes from the pool)

  asio::awaitable<Result<std::unique_ptr<Connection>>> open() {
    auto connection = std::make_unique<Connection>(pool_.strand());
    connection->origin = target_.origin;
    conn_ = connection.get();
    watchdog_.connecting();
    watch();
    error_code ec;
    std::vector<tcp::endpoint> endpoints;
    const unsigned short port = static_cast<unsigned short>(std::stoul(target_.port));
    if (const auto address = asio::ip::make_address(target_.host, ec); !ec) {
      endpoints.emplace_back(address, port);
    } else {
      resolver_.emplace(pool_.strand());
      auto results = co_await resolver_->async_resolve(
          target_.host, target_.port, asio::redirect_error(asio::use_awaitable, ec));
      resolver_.reset();
      if (ec || stopped()) {
        co_return fail(why("could not resolve host " + target_.host + ": " + ec.message()));
      }
      for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }
    co_await asio::async_connect(connection->socket, endpoints,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec || stopped()) {
      co_return fail(why("could not connect to " + target_.host + " port " + target_.port + ": " +
                         ec.message()));
    }
    connection->socket.set_option(tcp::no_delay(true), ec);
    if (target_.tls) {
      if (auto error = co_await handshake(*connection)) co_return fail(std::move(*error));
    }
    watchdog_.connected();
    co_return connection;
  }

  // TLS over `connection`'s socket, verified against the target's name or address; why it failed,
  // if so.
  asio::awaitable<std::optional<std::string>> handshake(Connection& connection) {
    std::string error;
    ssl::context* ctx = pool_.tls().get(error);
    if (!ctx) co_return error;
    connection.tls = std::make_unique<ssl::stream<tcp::socket&>>(connection.socket, *ctx);
    SSL* native = connection.tls->native_handle();
    error_code ec;
    asio::ip::make_address(target_.host, ec);
    if (ec) {  // a name, not an address
      SSL_set_tlsext_host_name(native, target_.host.c_str());
      SSL_set1_host(native, target_.host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), target_.host.c_str());
    }
    if (void* session = pool_.session(target_.origin)) {
      SSL_set_session(native, static_cast<SSL_SESSION*>(session));
    }
    ec = {};
    co_await connection.tls->async_handshake(ssl::stream_base::client,
                                             asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !stopped()) co_return std::nullopt;
    const long verify = SSL_get_verify_result(native);
    if (!stopped() && verify != X509_V_OK) {
      co_return "TLS certificate of " + target_.host +
          " not accepted: " + X509_verify_cert_error_string(verify);
    }
    co_return why("TLS handshake with " + target_.host + " failed: " + ec.message());
  }

  // ---- one exchange on one connection

  template <class Stream>
  asio::awaitable<Outcome> exchange(Stream& stream, Connection& connection, const std::string& head,
                                    bool close_asked, int redirects) {
    Outcome out;
    out.before_any_byte = true;
    if (!co_await send(stream, head, out)) co_return out;
    std::optional<AnswerParser> parser;
    if (!co_await read_head(stream, connection, parser, out)) co_return out;
    AnswerParser& answer = *parser;

    if (auto target = redirect_target(answer.status, answer.headers, request_.url, redirects)) {
      out.kind = Outcome::Kind::Redirect;
      out.location = std::move(*target);
      out.code = answer.status;
      // A body still to come is not read for nothing: the connection goes instead.
      out.keep =
          answer.is_done() && answer.keep_alive() && !close_asked && connection.buffer.size() == 0;
      co_return out;
    }

    auto decoder = body_decoder(answer);
    if (!decoder) {
      end(std::move(decoder.error()));
      out.kind = Outcome::Kind::Done;
      co_return out;
    }

    // The head goes to the caller now; the body follows as it comes.
    hand_head(Head{static_cast<std::uint16_t>(answer.status), std::move(answer.headers)});

    if (!co_await pump_body(stream, connection, answer, decoder->get(), out.error)) co_return out;
    out.kind = Outcome::Kind::Done;
    out.keep = answer.keep_alive() && !close_asked && connection.buffer.size() == 0;
    co_return out;
  }

  // The request head and body; false, with `out` saying how far it got, when it failed.
  template <class Stream>
  asio::awaitable<bool> send(Stream& stream, const std::string& head, Outcome& out) {
    error_code ec;
    const std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(request_.body)};
    const std::size_t sent =
        co_await asio::async_write(stream, parts, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || stopped()) {
      out.before_any_byte = true;
      out.nothing_sent = sent == 0;
      out.error = why("failed to send the request: " + ec.message());
      co_return false;
    }
    watchdog_.active();
    co_return true;
  }

  // The final answer's head into `parser`, past any interim (1xx) answers; an interim answer
  // counts as answer bytes. False, with `out` saying why, when no head came whole.
  template <class Stream>
  asio::awaitable<bool> read_head(Stream& stream, Connection& connection,
                                  std::optional<AnswerParser>& parser, Outcome& out) {
    for (;;) {
      parser.emplace();
      if (request_.method == "HEAD") parser->skip(true);
      const error_code read_error = co_await read_whole_head(stream, connection.buffer);
      watchdog_.active();
      out.before_any_byte = out.before_any_byte && connection.buffer.size() == 0;
      drop_fields_with_control_bytes(connection.buffer);
      // The head alone: body bytes that came with it stay in the buffer for the body's reads.
      parser->eager(false);
      error_code ec;
      if (connection.buffer.size() > 0)
        connection.buffer.consume(parser->put(connection.buffer.data(), ec));
      if (!parser->is_header_done() || stopped()) {
        out.before_any_byte = out.before_any_byte && read_error;
        out.error = head_error(out.before_any_byte, read_error, ec);
        co_return false;
      }
      parser->eager(true);
      if (parser->status >= 200 || parser->status == 101 || parser->status < 100) co_return true;
    }
  }

  // Why a head did not come whole: `read_error` ended the reads, `parse_error` the parser.
  std::string head_error(bool before_any_byte, const error_code& read_error,
                         error_code parse_error) const {
    if (before_any_byte && peer_gone(read_error)) return why("Empty reply from server");
    // A parse error says most; else why the head stopped short.
    if (parse_error == beast::http::error::need_more || !parse_error) {
      parse_error = peer_gone(read_error) ? error_code(beast::http::error::partial_message)
                    : read_error          ? read_error
                                          : error_code(beast::http::error::header_limit);
    }
    return why("could not read the answer: " + parse_error.message());
  }

  // The decoder of the answer's body: nullptr when it goes on as it comes; an error when the
  // body cannot reach the reader as the caller asked.
  Result<std::unique_ptr<Decoder>> body_decoder(const AnswerParser& answer) const {
    if (answer.is_done()) return nullptr;
    // A transfer coding besides chunked would reach the reader still coded, as if plain.
    if (auto coding = other_transfer_coding(answer.headers)) {
      return fail("unsupported transfer coding: " + *coding);
    }
    if (!request_.decompress) return nullptr;
    const auto coding = find_header(answer.headers, "Content-Encoding");
    if (!coding) return nullptr;
    std::string error;
    auto decoder = decoder_for(*coding, error);
    if (!error.empty()) return fail(std::move(error));
    return decoder;
  }

  // The body: each read is parsed here and what it held goes to the reader at once (Beast's own
  // read would keep reading while a chunk's closing CRLF waits for the next chunk). False, with
  // `error` saying why, when the body did not come whole.
  template <class Stream>
  asio::awaitable<bool> pump_body(Stream& stream, Connection& connection, AnswerParser& answer,
                                  Decoder* decoder, std::string& error) {
    std::string raw;
    answer.sink = &raw;
    error_code read_error;  // how the last read ended
    for (;;) {
      error_code ec;
      // A body that ended with its head (204, 304, a length of 0) takes nothing more: bytes after
      // it are not this answer's, and cost the connection.
      if (connection.buffer.size() > 0 && !answer.is_done()) {
        connection.buffer.consume(answer.put(connection.buffer.data(), ec));
        if (ec == beast::http::error::need_more) ec = {};
        // What the parser leaves is part of a chunk line or trailer: bounded like a head.
        if (!ec && connection.buffer.size() > kHeaderLimit) ec = beast::http::error::header_limit;
      }
      if (!ec && !answer.is_done() && peer_gone(read_error)) {
        answer.put_eof(ec);  // ends a body that runs to the close; cuts any other short
        if (!ec && !answer.is_done()) ec = beast::http::error::partial_message;
      }
      if (!decoder) {
        deliver(raw);
      } else if (!raw.empty() && !co_await decode_and_hand_on(raw, *decoder, error)) {
        co_return false;
      }
      if (ec) {
        error = why("the answer ended early: " + ec.message());
        co_return false;
      }
      if (answer.is_done()) co_return true;
      // The end of the stream or a failed read is final: it is never read again.
      if (read_error) {
        error = why("the answer ended early: " + read_error.message());
        co_return false;
      }
      co_await hold_back();
      if (stopped()) {
        error = why("request cancelled");
        co_return false;
      }
      const std::size_t n =
          co_await stream.async_read_some(connection.buffer.prepare(kReadSize),
                                          asio::redirect_error(asio::use_awaitable, read_error));
      connection.buffer.commit(n);
      watchdog_.active();
    }
  }

  // Decodes `raw` body bytes and hands them on to the reader one bounded slice at a time, each
  // waited for like a read when the reader holds too much. False when decoding failed (`error`
  // says why) or the request was stopped meanwhile.
  asio::awaitable<bool> decode_and_hand_on(std::string& raw, Decoder& decoder, std::string& error) {
    std::string_view in = raw;
    std::string decoded;
    for (;;) {
      const Decoder::Step step = decoder.feed(in, decoded, kDecodeSlice, error);
      if (step == Decoder::Step::failed) co_return false;
      deliver(decoded);
      if (step == Decoder::Step::drained) break;
      // The next slice comes from memory, not the network: the loop's other work (the relay
      // writing to its client above all) has its turn first, as it would between reads.
      co_await asio::post(pool_.strand(), asio::use_awaitable);
      co_await hold_back();
      if (stopped()) {
        error = why("request cancelled");
        co_return false;
      }
    }
    raw.clear();
    co_return true;
  }

  // Waits while the reader holds too much unread.
  asio::awaitable<void> hold_back() {
    if (!hold_back_if_full()) co_return;
    if (!wake_timer_) wake_timer_.emplace(pool_.strand());
    wake_timer_->expires_at(asio::steady_timer::time_point::max());
    error_code ec;
    co_await wake_timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    release();
    watchdog_.active();
  }

  const std::shared_ptr<LoopClients> loop_;  // its strand, its pool; kept while the exchange runs
  H1Pool& pool_;
  Request request_;  // the current hop
  Target target_;

  Connection* conn_ = nullptr;                    // the connection in use
  std::optional<asio::steady_timer> wake_timer_;  // a held back exchange waits on it
  std::optional<tcp::resolver> resolver_;
  Watchdog watchdog_;
};

}  // namespace

std::shared_ptr<Reader> h1_request(std::shared_ptr<LoopClients> loop, Request request,
                                   Target target) {
  return std::make_shared<H1Exchange>(std::move(loop), std::move(request), std::move(target));
}

}  // namespace movra_hub_core::http::detail
