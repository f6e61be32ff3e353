/*
 * Keeps finished connections per origin for reuse and decides whether each is still fit for
 * another request. give() stores a connection and arms one shared timer; when it fires,
 * watch_idle() puts a read wait on those idle long enough, and the end of such a wait leads to
 * drop_idle(). take() checks age and input again, because a close can arrive before any wait has
 * reported it. The maps and the timer have no lock, so calls belong on the pool's strand. TLS
 * sessions are stored apart from the connections and outlive them.
 */
#include "http/h1/pool.hpp"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "http/loops.hpp"
#include "movra_hub_core/log.hpp"

namespace movra_hub_core::http::detail {

namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view kLogTarget = "movra_hub_core::http::client";

// Idle connections kept per origin on one loop.
constexpr std::size_t kIdlePerOrigin = 64;
// An idle connection older than this is not used again: servers close theirs after a minute or
// two, and a request sent on one they have just closed costs a retry.
constexpr auto kMaxIdleAge = std::chrono::seconds(118);
// An idle connection is watched once it has been idle this long.
constexpr auto kWatchAfter = std::chrono::milliseconds(5);

}  // namespace

// ---- TLS ----------------------------------------------------------------------------------------

TlsContext::TlsContext() = default;
TlsContext::~TlsContext() = default;

// The lambda catches its exceptions and returns normally, so a failed setup also uses up the once
// flag: later calls report the same stored error and do not try again. ctx_ is set last, so a null
// ctx_ means failure.
ssl::context* TlsContext::get(std::string& error) {
  std::call_once(made_, [this] {
    try {
      auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
      SSL_CTX* native = ctx->native_handle();
      if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
          SSL_CTX_set_default_verify_paths(native) != 1) {
        error_ = "could not set up TLS";
        return;
      }
      ctx->set_verify_mode(ssl::verify_peer);
      ctx_ = std::move(ctx);
    } catch (const std::exception& e) {
      error_ = std::string("could not set up TLS: ") + e.what();
    }
  });
  if (!ctx_) error = error_;
  return ctx_.get();
}

H1Pool::H1Pool(asio::any_io_executor strand, std::shared_ptr<TlsContext> tls)
    : strand_(std::move(strand)), tls_(std::move(tls)) {}

H1Pool::~H1Pool() {
  // Each slot owns one OpenSSL reference behind a plain void*, which the map would not release by
  // itself.
  for (auto& [origin, session] : sessions_) SSL_SESSION_free(static_cast<SSL_SESSION*>(session));
}

namespace {

// Whether bytes or the peer's close arrived on `c` since its last answer: on the socket, in its
// read buffer, or held by TLS.
bool stray_input(Connection& c) {
  if (c.buffer.size() > 0) return true;
  if (c.tls) {
    SSL* native = c.tls->native_handle();
    // Bytes OpenSSL has already taken off the socket are invisible to the recv below, so they are
    // asked for here.
    if (SSL_has_pending(native) || BIO_ctrl_pending(SSL_get_rbio(native)) > 0) return true;
  }
  char byte;
  // Peeks without blocking or consuming. 0 means the peer closed and 1 means bytes are waiting; of
  // the errors, EAGAIN or EWOULDBLOCK means a quiet, open socket, while others such as ECONNRESET
  // count as input.
  const ssize_t n = ::recv(c.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

}  // namespace

// Takes the most recently given connection first. Those that fail a check are destroyed as the
// loop moves on, which closes them; nullptr tells the caller to connect anew.
std::unique_ptr<Connection> H1Pool::take(const std::string& origin) {
  auto it = idle_.find(origin);
  if (it == idle_.end()) return nullptr;
  const auto now = Clock::now();
  while (!it->second.empty()) {
    std::unique_ptr<Connection> c = std::move(it->second.back());
    it->second.pop_back();
    if (c->watched) {
      // Ends the pool's read wait before the next user reads. A wait that had already completed
      // may still call drop_idle(), which then no longer finds the connection in the list.
      error_code ec;
      c->socket.cancel(ec);
    }
    if (now - c->idle_since >= kMaxIdleAge) continue;
    if (stray_input(*c)) {
      MOVRA_DEBUG("direct: an idle connection to {} was closed or sent bytes; not used", origin);
      continue;
    }
    return c;
  }
  return nullptr;
}

void H1Pool::give(std::unique_ptr<Connection> c, const std::shared_ptr<LoopClients>& owner) {
  auto& list = idle_[c->origin];
  // Returning here destroys `c` and so closes it: the list is full, or bytes beyond the last
  // answer are left over.
  if (list.size() >= kIdlePerOrigin || c->buffer.size() > 0) return;
  c->idle_since = Clock::now();
  // A fresh number for each give, so a late wait handler can tell this stay in the pool from an
  // earlier one of the same connection.
  c->id = ++given_;
  c->watched = false;
  const auto due = c->idle_since + kWatchAfter;
  list.push_back(std::move(c));
  if (owner_.expired()) owner_ = owner;
  // With a wake-up already pending nothing is armed: watch_idle() will see this connection and set
  // the next time itself.
  if (!watch_due_) arm_watch(due);
}

void H1Pool::arm_watch(Clock::time_point at) {
  watch_due_ = true;
  if (!watch_timer_) watch_timer_.emplace(strand_);
  watch_timer_->expires_at(at);
  // Holds the owner weakly, so a pending wait neither keeps the clients alive nor touches a pool
  // that is gone.
  watch_timer_->async_wait([owner = owner_](error_code ec) {
    if (ec) return;
    if (auto clients = owner.lock()) clients->h1->watch_idle();
  });
}

void H1Pool::watch_idle() {
  watch_due_ = false;
  const auto now = Clock::now();
  auto next = Clock::time_point::max();
  for (auto& [origin, list] : idle_) {
    std::erase_if(list, [&](std::unique_ptr<Connection>& c) {
      if (c->watched) return false;
      // Example: given at 0 ms and 3 ms, the timer fires at 5 ms. The first is watched now, the
      // second moves `next` to 8 ms, and the timer is armed again for then.
      if (now - c->idle_since < kWatchAfter) {
        next = std::min(next, c->idle_since + kWatchAfter);
        return false;
      }
      // Checked before waiting, since input already held in a buffer would not make the socket
      // readable.
      if (stray_input(*c)) return true;
      c->watched = true;
      c->socket.async_wait(tcp::socket::wait_read,
                           [owner = owner_, which = c.get(), id = c->id](error_code ec) {
                             if (ec == asio::error::operation_aborted) return;
                             if (auto clients = owner.lock()) clients->h1->drop_idle(which, id);
                           });
      return false;
    });
  }
  if (next != Clock::time_point::max()) arm_watch(next);
}

// `which` is compared but never dereferenced, as the connection may be gone. The id guards against
// a new one at the same address, or the same one given again.
void H1Pool::drop_idle(const Connection* which, std::uint64_t id) {
  for (auto& [origin, list] : idle_) {
    const auto it = std::ranges::find_if(list, [&](const std::unique_ptr<Connection>& c) {
      return c.get() == which && c->id == id;
    });
    if (it == list.end()) continue;
    MOVRA_DEBUG("direct: an idle connection to {} was closed or sent bytes; dropped", origin);
    list.erase(it);
    return;
  }
}

void H1Pool::remember_session(Connection& c) {
  if (!c.tls) return;
  // Taken after an answer: TLS 1.3 hands out its tickets after the handshake.
  SSL* native = c.tls->native_handle();
  SSL_SESSION* current = SSL_get0_session(native);
  if (current && current != session(c.origin) && SSL_SESSION_is_resumable(current)) {
    // get1 adds a reference, which the slot takes over; the get0 pointer above is merely borrowed
    // from the connection.
    keep_session(c.origin, SSL_get1_session(native));
  }
}

// The pool keeps its reference: the pointer holds until the origin's session is replaced or the
// pool ends.
void* H1Pool::session(const std::string& origin) const {
  auto it = sessions_.find(origin);
  return it == sessions_.end() ? nullptr : it->second;
}

void H1Pool::keep_session(const std::string& origin, void* session) {
  auto& slot = sessions_[origin];
  if (slot) SSL_SESSION_free(static_cast<SSL_SESSION*>(slot));
  slot = session;
}

}  // namespace movra_hub_core::http::detail
