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

#include "http/curl/driver.hpp"
#include "http/h1/decoder.hpp"
#include "http/h1/pool.hpp"
#include "http/h1/wire.hpp"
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

}  // namespace

// ---- H1Transfer ---------------------------------------------------------------------------------

H1Transfer::H1Transfer(std::shared_ptr<ClientCore> c, Request r, Target t)
    : core(std::move(c)), request(std::move(r)), target(std::move(t)) {}

H1Transfer::~H1Transfer() = default;

void H1Transfer::start() { start_h1(std::static_pointer_cast<H1Transfer>(shared_from_this())); }

void H1Transfer::stop() {
  asio::post(core->strand, [t = std::static_pointer_cast<H1Transfer>(shared_from_this())] {
    if (t->conn) t->conn->close();
    if (t->wake_timer) t->wake_timer->cancel();
  });
}

void H1Transfer::wake() {
  asio::post(core->strand, [t = std::static_pointer_cast<H1Transfer>(shared_from_this())] {
    t->wake_arrived();
    if (t->wake_timer) t->wake_timer->cancel();
  });
}

// ---- the exchange, on the core's loop -----------------------------------------------------------

struct H1Exchange : std::enable_shared_from_this<H1Exchange> {
  H1Exchange(std::shared_ptr<H1Transfer> transfer, H1Pool& p) : t(std::move(transfer)), pool(p) {}
  std::shared_ptr<H1Transfer> t;
  H1Pool& pool;
  Clock::time_point watch_due = Clock::time_point::max();
  Clock::time_point connect_started;
  std::optional<tcp::resolver> resolver;

  bool cancelled() const { return t->cancelled(); }
  bool stopped() const { return t->timed_out || cancelled(); }

  // ---- time-outs: one wait per request, moved only when a nearer limit appears

  Clock::time_point next_due() const {
    const Request& r = t->request;
    auto due = Clock::time_point::max();
    if (r.total_timeout) due = std::min(due, t->started + *r.total_timeout);
    if (t->connecting && r.connect_timeout)
      due = std::min(due, connect_started + *r.connect_timeout);
    if (r.idle_timeout) due = std::min(due, t->last_activity + *r.idle_timeout);
    return due;
  }

  void watch() {
    const auto due = next_due();
    if (due == Clock::time_point::max() || due >= watch_due) return;
    watch_due = due;
    if (!t->watchdog) t->watchdog.emplace(pool.strand());
    t->watchdog->expires_at(due);
    t->watchdog->async_wait([self = shared_from_this()](error_code ec) {
      if (ec) return;
      self->watch_due = Clock::time_point::max();
      self->on_watchdog();
    });
  }

  void on_watchdog() {
    if (t->timed_out) return;
    const Request& r = t->request;
    const auto now = Clock::now();
    if (t->finished()) return;
    const bool parked = t->held_back();
    if (r.total_timeout && now >= t->started + *r.total_timeout) {
      t->timed_out = "request timed out after " + ms_text(*r.total_timeout);
    } else if (t->connecting && r.connect_timeout && now >= connect_started + *r.connect_timeout) {
      t->timed_out = "connect timed out after " + ms_text(*r.connect_timeout);
    } else if (r.idle_timeout && !parked && now - t->last_activity >= *r.idle_timeout) {
      t->timed_out = "timed out waiting for data: nothing received for " + ms_text(*r.idle_timeout);
    } else {
      if (parked) t->last_activity = now;  // waiting for our own reader, not for the server
      watch();
      return;
    }
    if (t->conn) t->conn->close();
    if (resolver) resolver->cancel();
    if (t->wake_timer) t->wake_timer->cancel();
  }

  // Why an operation failed: the time-out or cancellation that cut it, else `what`.
  std::string why(std::string what) const {
    if (t->timed_out) return *t->timed_out;
    if (cancelled()) return "request cancelled";
    return what;
  }

  // ---- the reader

  // Waits while the reader holds too much unread.
  asio::awaitable<void> hold_back() {
    if (!t->hold_back_if_full()) co_return;
    if (!t->wake_timer) t->wake_timer.emplace(pool.strand());
    t->wake_timer->expires_at(asio::steady_timer::time_point::max());
    error_code ec;
    co_await t->wake_timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    t->release();
    t->last_activity = Clock::now();
  }

  void finish(std::optional<std::string> error) {
    if (t->watchdog) t->watchdog->cancel();
    t->finish(std::move(error));
  }

  // ---- connecting

  asio::awaitable<Result<std::unique_ptr<Connection>>> open() {
    const Target& target = t->target;
    auto c = std::make_unique<Connection>(pool.strand());
    c->origin = target.origin;
    t->conn = c.get();
    t->connecting = true;
    connect_started = Clock::now();
    watch();
    error_code ec;
    std::vector<tcp::endpoint> endpoints;
    const unsigned short port = static_cast<unsigned short>(std::stoul(target.port));
    if (const auto address = asio::ip::make_address(target.host, ec); !ec) {
      endpoints.emplace_back(address, port);
    } else {
      resolver.emplace(pool.strand());
      auto results = co_await resolver->async_resolve(
          target.host, target.port, asio::redirect_error(asio::use_awaitable, ec));
      resolver.reset();
      if (ec || t->timed_out || cancelled()) {
        co_return fail(why("could not resolve host " + target.host + ": " + ec.message()));
      }
      for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }
    co_await asio::async_connect(c->socket, endpoints,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec || t->timed_out || cancelled()) {
      co_return fail(why("could not connect to " + target.host + " port " + target.port + ": " +
                         ec.message()));
    }
    c->socket.set_option(tcp::no_delay(true), ec);
    if (target.tls) {
      std::string error;
      ssl::context* ctx = pool.tls().get(error);
      if (!ctx) co_return fail(error);
      c->tls = std::make_unique<ssl::stream<tcp::socket&>>(c->socket, *ctx);
      SSL* native = c->tls->native_handle();
      asio::ip::make_address(target.host, ec);
      if (ec) {  // a name, not an address
        SSL_set_tlsext_host_name(native, target.host.c_str());
        SSL_set1_host(native, target.host.c_str());
      } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), target.host.c_str());
      }
      if (void* session = pool.session(target.origin)) {
        SSL_set_session(native, static_cast<SSL_SESSION*>(session));
      }
      ec = {};
      co_await c->tls->async_handshake(ssl::stream_base::client,
                                       asio::redirect_error(asio::use_awaitable, ec));
      if (ec || t->timed_out || cancelled()) {
        const long verify = SSL_get_verify_result(native);
        if (!t->timed_out && !cancelled() && verify != X509_V_OK) {
          co_return fail("TLS certificate of " + target.host +
                         " not accepted: " + X509_verify_cert_error_string(verify));
        }
        co_return fail(why("TLS handshake with " + target.host + " failed: " + ec.message()));
      }
    }
    t->connecting = false;
    co_return c;
  }

  // ---- one exchange on one connection

  template <class Stream>
  asio::awaitable<Outcome> exchange(Stream& stream, Connection& c, const std::string& head,
                                    bool close_asked, int redirects) {
    Outcome out;
    out.before_any_byte = true;
    const Request& r = t->request;
    error_code ec;
    const std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(r.body)};
    const std::size_t sent =
        co_await asio::async_write(stream, parts, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || stopped()) {
      out.before_any_byte = true;
      out.nothing_sent = sent == 0;
      out.error = why("failed to send the request: " + ec.message());
      co_return out;
    }
    t->last_activity = Clock::now();

    // The head, past any interim (1xx) answers; an interim answer counts as answer bytes.
    std::optional<AnswerParser> parser;
    for (;;) {
      parser.emplace();
      if (r.method == "HEAD") parser->skip(true);
      const error_code read_error = co_await read_whole_head(stream, c.buffer);
      t->last_activity = Clock::now();
      out.before_any_byte = out.before_any_byte && c.buffer.size() == 0;
      drop_fields_with_control_bytes(c.buffer);
      // The head alone: body bytes that came with it stay in the buffer for the body's reads.
      parser->eager(false);
      if (c.buffer.size() > 0) c.buffer.consume(parser->put(c.buffer.data(), ec));
      if (!parser->is_header_done() || stopped()) {
        out.before_any_byte = out.before_any_byte && read_error;
        if (out.before_any_byte && peer_gone(read_error)) {
          out.error = why("Empty reply from server");
        } else {
          // A parse error says most; else why the head stopped short.
          if (ec == beast::http::error::need_more || !ec) {
            ec = peer_gone(read_error) ? error_code(beast::http::error::partial_message)
                 : read_error          ? read_error
                                       : error_code(beast::http::error::header_limit);
          }
          out.error = why("could not read the answer: " + ec.message());
        }
        co_return out;
      }
      parser->eager(true);
      if (parser->status >= 200 || parser->status == 101 || parser->status < 100) break;
    }
    AnswerParser& p = *parser;

    if (auto target = redirect_target(p.status, p.headers, r.url, redirects)) {
      out.kind = Outcome::Kind::Redirect;
      out.location = std::move(*target);
      out.code = p.status;
      // A body still to come is not read for nothing: the connection goes instead.
      out.keep = p.is_done() && p.keep_alive() && !close_asked && c.buffer.size() == 0;
      co_return out;
    }

    // A transfer coding besides chunked would reach the reader still coded, as if plain.
    if (auto coding = p.is_done() ? std::nullopt : other_transfer_coding(p.headers)) {
      finish("unsupported transfer coding: " + *coding);
      out.kind = Outcome::Kind::Done;
      co_return out;
    }

    std::unique_ptr<Decoder> decoder;
    if (r.decompress && !p.is_done()) {
      if (const auto coding = find_header(p.headers, "Content-Encoding")) {
        std::string error;
        decoder = decoder_for(*coding, error);
        if (!error.empty()) {
          finish(error);
          out.kind = Outcome::Kind::Done;
          co_return out;
        }
      }
    }

    // The head goes to the caller now; the body follows as it comes.
    t->hand_head(Head{static_cast<std::uint16_t>(p.status), std::move(p.headers)});

    // The body: each read is parsed here and what it held goes to the reader at once (Beast's
    // own read would keep reading while a chunk's closing CRLF waits for the next chunk).
    std::string raw;
    p.sink = &raw;
    error_code read_error;  // how the last read ended
    for (;;) {
      ec = {};
      // A body that ended with its head (204, 304, a length of 0) takes nothing more: bytes after
      // it are not this answer's, and cost the connection below.
      if (c.buffer.size() > 0 && !p.is_done()) {
        c.buffer.consume(p.put(c.buffer.data(), ec));
        if (ec == beast::http::error::need_more) ec = {};
        // What the parser leaves is part of a chunk line or trailer: bounded like a head.
        if (!ec && c.buffer.size() > kHeaderLimit) ec = beast::http::error::header_limit;
      }
      if (!ec && !p.is_done() && peer_gone(read_error)) {
        p.put_eof(ec);  // ends a body that runs to the close; cuts any other short
        if (!ec && !p.is_done()) ec = beast::http::error::partial_message;
      }
      if (!decoder) {
        t->deliver(raw);
      } else if (!raw.empty() && !co_await decode_and_hand_on(raw, *decoder, out.error)) {
        co_return out;
      }
      if (ec) {
        out.error = why("the answer ended early: " + ec.message());
        co_return out;
      }
      if (p.is_done()) break;
      // The end of the stream or a failed read is final: it is never read again.
      if (read_error) {
        out.error = why("the answer ended early: " + read_error.message());
        co_return out;
      }
      co_await hold_back();
      if (stopped()) {
        out.error = why("request cancelled");
        co_return out;
      }
      const std::size_t n = co_await stream.async_read_some(
          c.buffer.prepare(kReadSize), asio::redirect_error(asio::use_awaitable, read_error));
      c.buffer.commit(n);
      t->last_activity = Clock::now();
    }
    out.kind = Outcome::Kind::Done;
    out.keep = p.keep_alive() && !close_asked && c.buffer.size() == 0;
    co_return out;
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
      t->deliver(decoded);
      if (step == Decoder::Step::drained) break;
      // The next slice comes from memory, not the network: the loop's other work (the relay
      // writing to its client above all) has its turn first, as it would between reads.
      co_await asio::post(pool.strand(), asio::use_awaitable);
      co_await hold_back();
      if (stopped()) {
        error = why("request cancelled");
        co_return false;
      }
    }
    raw.clear();
    co_return true;
  }

  // ---- the request, hop by hop

  asio::awaitable<void> run() {
    t->started = t->last_activity = Clock::now();
    watch();
    int redirects = 0;
    for (;;) {
      bool close_asked = false;
      const std::string head = request_head(t->request, t->target, close_asked);
      Outcome out;
      for (int attempt = 0;; ++attempt) {
        std::unique_ptr<Connection> c;
        if (attempt == 0) c = pool.take(t->target.origin);
        const bool reused = c != nullptr;
        if (!c) {
          auto made = co_await open();
          if (!made) {
            t->conn = nullptr;
            finish(std::move(made.error()));
            co_return;
          }
          c = std::move(*made);
        }
        t->conn = c.get();
        if (c->tls) {
          out = co_await exchange(*c->tls, *c, head, close_asked, redirects);
        } else {
          out = co_await exchange(c->socket, *c, head, close_asked, redirects);
        }
        t->conn = nullptr;
        if (retryable(out, reused, t->request.method) && !stopped()) continue;
        if (out.kind == Outcome::Kind::Done) {
          c->answered = true;
          pool.remember_session(*c);
        }
        if (out.keep && !cancelled()) pool.give(std::move(c), t->core);
        break;
      }
      if (out.kind == Outcome::Kind::Redirect) {
        rewrite_for_redirect(t->request, out.code);
        auto next = target_of(out.location);
        if (!next) {
          finish("could not follow the redirect to " + out.location);
          co_return;
        }
        t->request.url = std::move(out.location);
        t->target = std::move(*next);
        ++redirects;
        continue;
      }
      if (t->finished()) co_return;  // ended with an error already given
      if (out.kind == Outcome::Kind::Done) {
        finish(std::nullopt);
      } else {
        finish(out.error);
      }
      co_return;
    }
  }
};

void start_h1(const std::shared_ptr<H1Transfer>& t) {
  auto run = std::make_shared<H1Exchange>(t, *t->core->direct);
  asio::co_spawn(t->core->strand, run->run(), [run](std::exception_ptr e) {
    if (!e) return;
    if (run->t->finished()) return;
    // Not expected; the reader must not wait for ever.
    run->t->conn = nullptr;
    run->finish("the request failed inside the HTTP client");
  });
}

}  // namespace movra_hub_core::http::detail
