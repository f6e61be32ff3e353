/*
 * Serves scripted HTTP/1.1 answers on loopback from one io_context thread and records the requests
 * it has read, malformed ones included. accept_loop starts a session coroutine per connection; the
 * session repeats read_request, decide and answer until the reply, the request or the peer ends
 * it. Sockets and the live set belong to the io thread, while the handler, the records and the
 * counters are shared with the test under mu. Counters change through update, which also wakes
 * wait_until. Handlers run on the io thread, so they must not call stop, which joins it.
 */
#include "movra_test/scripted_server.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace movra_test {

namespace asio = boost::asio;
using asio::awaitable;
using tcp = asio::ip::tcp;

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

// Finds the needle anywhere, so a Transfer-Encoding of "gzip, Chunked" counts as chunked.
bool icontains(std::string_view haystack, std::string_view needle) {
  std::string h(haystack), n(needle);
  std::ranges::transform(h, h.begin(), lower);
  std::ranges::transform(n, n.begin(), lower);
  return h.find(n) != std::string::npos;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view reason_for(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

bool has_header(const HeaderList& headers, std::string_view name) {
  return std::ranges::any_of(headers, [&](const auto& h) { return iequals(h.first, name); });
}

// Whatever has arrived cannot be the start of a request line.
bool hopeless_head(std::string_view buf) {
  // A request line must open with capitals and then a space. "GET" may still be completed and
  // passes, "get" or a leading space fails, and an empty buffer is not judged yet.
  std::size_t i = 0;
  for (; i < buf.size() && buf[i] != ' '; ++i) {
    if (buf[i] < 'A' || buf[i] > 'Z') return true;
  }
  return i == 0 && !buf.empty();
}

// Tested between reads of up to 64 KiB, so the buffer can pass this limit by one read before the
// head is given up.
constexpr std::size_t kMaxHead = 1 << 20;

// PeerClosed is counted in peer_closed, Aborted is not. Malformed requests are still recorded and
// answered, after which the connection closes.
enum class ReadStatus { Ok, PeerClosed, Aborted, Malformed };

}  // namespace

// Gives the first match, ignoring case; header_count tells whether the name was repeated.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::ranges::count_if(headers, [&](const auto& h) { return iequals(h.first, name); }));
}

Reply Reply::text(int status, std::string body, HeaderList headers) {
  Reply r;
  r.status = status;
  r.headers = std::move(headers);
  if (!body.empty()) r.body.push_back(std::move(body));
  return r;
}

Reply Reply::chunked(int status, std::vector<std::string> pieces, HeaderList headers) {
  Reply r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(pieces);
  r.framing = Framing::Chunked;
  return r;
}

Reply Reply::trickle(int status, std::vector<std::string> pieces, std::chrono::milliseconds gap,
                     HeaderList headers) {
  Reply r = chunked(status, std::move(pieces), std::move(headers));
  r.piece_delay = gap;
  return r;
}

Reply Reply::raw_bytes(std::string bytes, bool close_after) {
  Reply r;
  r.action = Action::Raw;
  r.raw = std::move(bytes);
  r.close_after = close_after;
  return r;
}

Reply Reply::hang() {
  Reply r;
  r.action = Action::Hang;
  return r;
}

Reply Reply::close() {
  Reply r;
  r.action = Action::Close;
  return r;
}

struct ScriptedServer::Impl {
  // Sessions still pending when the context goes are destroyed with it and unregister here.
  std::set<tcp::socket*> live;  // io thread only
  // Declared after live so that it is destroyed first, while the set its coroutines erase
  // themselves from still exists.
  asio::io_context ctx;
  tcp::acceptor acceptor{ctx};
  std::uint16_t port = 0;
  std::thread thread;
  bool stopped = false;  // test thread only

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Grows with each update, which lets wait_until notice a change that came between its check and
  // its wait.
  std::uint64_t events = 0;
  Handler handler;
  std::vector<RecordedRequest> requests;
  std::size_t accepted = 0;
  std::size_t peer_closed = 0;
  std::size_t stalls = 0;
  // Goes back down when a wait ends, whereas stalls only grows.
  std::size_t waiting = 0;
  std::size_t body_sent = 0;

  template <class F>
  void update(F&& f) {
    {
      // f runs with mu held, so it must not call anything that locks mu again.
      std::lock_guard lock(mu);
      f();
      ++events;
    }
    cv.notify_all();
  }

  awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      // A closed acceptor ends the loop; other accept errors are passed over and the next
      // connection is awaited.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) continue;
      std::size_t id = 0;
      // Incremented before use, so the first connection has id 1.
      update([&] { id = ++accepted; });
      asio::co_spawn(ctx, session(std::move(s), id), asio::detached);
    }
  }

  // Reads more bytes onto `buf`.
  static awaitable<ReadStatus> read_more(tcp::socket& s, std::string& buf) {
    const std::size_t old = buf.size();
    buf.resize(old + 64 * 1024);
    boost::system::error_code ec;
    const std::size_t n = co_await s.async_read_some(asio::buffer(buf.data() + old, 64 * 1024),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    // Cuts the buffer back to what really arrived. With 100 bytes held it grew to 65636, and after
    // a read of 20 it is 120; a failed read with nothing transferred restores the old size.
    buf.resize(old + n);
    if (ec == asio::error::operation_aborted) co_return ReadStatus::Aborted;
    if (ec) co_return ReadStatus::PeerClosed;
    co_return ReadStatus::Ok;
  }

  // Works from buf before it reads the socket, and removes only the bytes of this request, so that
  // a pipelined one is found there on the next call. A peer that leaves midway gives PeerClosed,
  // and the session then records nothing.
  awaitable<ReadStatus> read_request(tcp::socket& s, std::string& buf, RecordedRequest& req) {
    std::size_t head_end;
    for (;;) {
      head_end = buf.find("\r\n\r\n");
      if (head_end != std::string::npos) break;
      if (hopeless_head(buf) || buf.size() > kMaxHead) break;
      const auto st = co_await read_more(s, buf);
      if (st != ReadStatus::Ok) co_return st;
    }
    auto malformed = [&] {
      req.malformed = true;
      // raw gets whatever is still in buf. For a bad chunk size or Content-Length the head has
      // been erased by then, so raw holds only the bytes after the parts already taken.
      req.raw = std::move(buf);
      buf.clear();
      return ReadStatus::Malformed;
    };
    if (head_end == std::string::npos) co_return malformed();

    // head, line and rest are views into buf, so buf must stay unchanged until the fields are
    // copied out; that is why the erase comes after the header loop.
    std::string_view head(buf.data(), head_end);
    const auto line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const auto sp1 = line.find(' ');
    const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || hopeless_head(line)) co_return malformed();
    req.method = line.substr(0, sp1);
    // For "POST /a?q=1 HTTP/1.1" the spaces are at 4 and 11, which gives 6 characters from
    // position 5.
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    req.version = line.substr(sp2 + 1);
    // The head was cut before its blank line, so a request without headers has no line break left
    // here, and the last header has none after it.
    if (line_end != std::string_view::npos) {
      std::string_view rest = head.substr(line_end + 2);
      while (!rest.empty()) {
        const auto e = rest.find("\r\n");
        const std::string_view h = rest.substr(0, e);
        rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
        const auto colon = h.find(':');
        if (colon == std::string_view::npos || colon == 0) co_return malformed();
        req.headers.emplace_back(std::string(h.substr(0, colon)),
                                 std::string(trim(h.substr(colon + 1))));
      }
    }
    buf.erase(0, head_end + 4);

    const auto te = req.header("Transfer-Encoding");
    const auto cl = req.header("Content-Length");
    const bool has_body = (te && icontains(*te, "chunked")) || (cl && *cl != "0");
    if (has_body) {
      // The client may hold its body back until it sees this answer, so it must go out before the
      // body is read, or both sides would wait.
      const auto expect = req.header("Expect");
      if (expect && iequals(*expect, "100-continue")) {
        if (!co_await write_all(s, "HTTP/1.1 100 Continue\r\n\r\n", false)) {
          co_return ReadStatus::PeerClosed;
        }
      }
    }
    // This branch returns on its own, so with both headers present the chunked coding wins over
    // Content-Length.
    if (te && icontains(*te, "chunked")) {
      req.chunked = true;
      for (;;) {
        std::size_t e;
        while ((e = buf.find("\r\n")) == std::string::npos) {
          const auto st = co_await read_more(s, buf);
          if (st != ReadStatus::Ok) co_return st;
        }
        std::size_t size = 0;
        // Parsing stops at the first character that is not a hex digit: "4;ext=1" gives 4 and "0A"
        // gives 10. No digits or an overflow makes the request malformed.
        const auto [p, err] = std::from_chars(buf.data(), buf.data() + e, size, 16);
        if (err != std::errc() || p == buf.data()) co_return malformed();
        buf.erase(0, e + 2);
        if (size == 0) {
          // Trailer fields up to an empty line.
          for (;;) {
            while ((e = buf.find("\r\n")) == std::string::npos) {
              const auto st = co_await read_more(s, buf);
              if (st != ReadStatus::Ok) co_return st;
            }
            buf.erase(0, e + 2);
            // Trailers are dropped. After "Trailer-Field: x" has been erased, the next line break
            // is at 0, which is the empty line that ends the request.
            if (e == 0) co_return ReadStatus::Ok;
          }
        }
        // The data is followed by a line break: for "wiki" 6 bytes must be there, 4 go to the body
        // and 6 leave buf.
        while (buf.size() < size + 2) {
          const auto st = co_await read_more(s, buf);
          if (st != ReadStatus::Ok) co_return st;
        }
        req.body.append(buf, 0, size);
        buf.erase(0, size + 2);
      }
    }
    if (cl) {
      std::size_t size = 0;
      const auto [p, err] = std::from_chars(cl->data(), cl->data() + cl->size(), size);
      // The whole value must be digits, so "5x" and "+5" are malformed.
      if (err != std::errc() || p != cl->data() + cl->size()) co_return malformed();
      while (buf.size() < size) {
        const auto st = co_await read_more(s, buf);
        if (st != ReadStatus::Ok) co_return st;
      }
      req.body.assign(buf, 0, size);
      buf.erase(0, size);
    }
    co_return ReadStatus::Ok;
  }

  // Writes everything, waiting whenever the socket's buffer is full. False when the peer went.
  awaitable<bool> write_all(tcp::socket& s, std::string_view data, bool body) {
    while (!data.empty()) {
      boost::system::error_code ec;
      // Tried directly on the non-blocking socket so that a full send buffer shows up as
      // would_block and can be counted.
      const std::size_t n = s.write_some(asio::buffer(data), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        update([&] {
          ++stalls;
          ++waiting;
        });
        co_await s.async_wait(tcp::socket::wait_write,
                              asio::redirect_error(asio::use_awaitable, ec));
        update([&] { --waiting; });
        if (ec) co_return false;
        continue;
      }
      if (ec) co_return false;
      data.remove_prefix(n);
      // Heads and chunk framing are written with body false, so body_sent counts payload bytes
      // only.
      if (body) update([&] { body_sent += n; });
    }
    co_return true;
  }

  // Reads and drops everything until the peer goes or the server stops.
  static awaitable<ReadStatus> drain_until_closed(tcp::socket& s) {
    std::string sink;
    for (;;) {
      // Emptied before each read so that a talkative peer does not make the buffer grow.
      sink.clear();
      const auto st = co_await read_more(s, sink);
      if (st != ReadStatus::Ok) co_return st;
    }
  }

  enum class After { KeepOpen, Close, PeerClosed, Aborted };

  // Applies the reply in a fixed order: delay, action, interim bytes, head, pieces, then hang or
  // close. Close, Hang and Raw return from the switch, so the later fields matter only for Answer.
  awaitable<After> answer(tcp::socket& s, const RecordedRequest& req, const Reply& r) {
    if (r.delay.count() > 0) {
      asio::steady_timer timer(s.get_executor(), r.delay);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return After::Aborted;
    }
    switch (r.action) {
      case Reply::Action::Close: co_return After::Close;
      case Reply::Action::Hang: {
        // Reading on is what lets the server notice that the peer has left while nothing is being
        // sent.
        const auto st = co_await drain_until_closed(s);
        co_return st == ReadStatus::Aborted ? After::Aborted : After::PeerClosed;
      }
      case Reply::Action::Raw:
        if (!co_await write_all(s, r.raw, false)) co_return After::PeerClosed;
        co_return r.close_after ? After::Close : After::KeepOpen;
      case Reply::Action::Answer: break;
    }

    if (!r.interim.empty()) {
      if (!co_await write_all(s, r.interim, false)) co_return After::PeerClosed;
    }

    const bool chunked = r.framing == Reply::Framing::Chunked;
    // These answers end with their head. HEAD still gets the Content-Length the body would have
    // had, while 204 and 304 get none added.
    const bool no_body = req.method == "HEAD" || r.status == 204 || r.status == 304;
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " +
                       (r.reason.empty() ? std::string(reason_for(r.status)) : r.reason) + "\r\n";
    for (const auto& [n, v] : r.headers) head += n + ": " + v + "\r\n";
    // A header given by the script takes the place of the computed one, so a test can announce a
    // length that differs from the body.
    if (r.framing == Reply::Framing::Length && !has_header(r.headers, "Content-Length") &&
        r.status != 204 && r.status != 304) {
      std::size_t total = 0;
      for (const auto& p : r.body) total += p.size();
      head += "Content-Length: " + std::to_string(total) + "\r\n";
    }
    if (chunked && !has_header(r.headers, "Transfer-Encoding")) {
      head += "Transfer-Encoding: chunked\r\n";
    }
    head += "\r\n";
    if (!co_await write_all(s, head, false)) co_return After::PeerClosed;

    if (!no_body) {
      bool first = true;
      for (const auto& piece : r.body) {
        // The gap falls between pieces only: three pieces 20 ms apart take about 40 ms.
        if (!first && r.piece_delay.count() > 0) {
          asio::steady_timer timer(s.get_executor(), r.piece_delay);
          boost::system::error_code ec;
          co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return After::Aborted;
        }
        first = false;
        // A chunk of size zero would end the body early, so empty pieces are not sent, though
        // their gap has already passed.
        if (piece.empty()) continue;
        if (chunked) {
          char size[20];
          const auto [end, err] = std::to_chars(size, size + sizeof size, piece.size(), 16);
          std::string framed(size, end);
          framed += "\r\n";
          if (!co_await write_all(s, framed, false)) co_return After::PeerClosed;
        }
        if (!co_await write_all(s, piece, true)) co_return After::PeerClosed;
        if (chunked) {
          if (!co_await write_all(s, "\r\n", false)) co_return After::PeerClosed;
        }
      }
      // Without the final chunk the client keeps expecting more, which is the state then_hang
      // wants.
      if (chunked && !r.then_hang) {
        if (!co_await write_all(s, "0\r\n\r\n", false)) co_return After::PeerClosed;
      }
    }
    if (r.then_hang) {
      const auto st = co_await drain_until_closed(s);
      co_return st == ReadStatus::Aborted ? After::Aborted : After::PeerClosed;
    }
    // With Close framing only the end of the connection marks the end of the body, so keeping it
    // open would leave the client waiting.
    if (r.close_after || (r.framing == Reply::Framing::Close && !no_body)) co_return After::Close;
    co_return After::KeepOpen;
  }

  // Copies the handler under the lock but calls it without, so a handler may use the accessors or
  // set_handler, which lock mu themselves. With no handler the answer is an empty 200, and a
  // std::exception becomes a 500 with its message.
  Reply decide(const RecordedRequest& req) {
    Handler h;
    {
      std::lock_guard lock(mu);
      h = handler;
    }
    if (!h) return Reply::text(200, "");
    try {
      return h(req);
    } catch (const std::exception& e) {
      return Reply::text(500, std::string("handler threw: ") + e.what());
    }
  }

  awaitable<void> session(tcp::socket s, std::size_t id) {
    // The socket lives in the coroutine frame, so its address is stable until the session ends.
    // Unregister takes it out on each way out, including destruction of the suspended frame.
    live.insert(&s);
    struct Unregister {
      Impl* self;
      tcp::socket* s;
      ~Unregister() { self->live.erase(s); }
    } unregister{this, &s};

    boost::system::error_code ec;
    s.set_option(tcp::no_delay(true), ec);
    // write_all depends on this: a blocking write to a client that does not read would hold up the
    // whole io thread.
    s.non_blocking(true, ec);
    // Kept outside the loop because it may already hold the start of the next request.
    std::string buf;
    for (;;) {
      RecordedRequest req;
      req.connection = id;
      const auto st = co_await read_request(s, buf, req);
      if (st == ReadStatus::Aborted) co_return;
      if (st == ReadStatus::PeerClosed) {
        update([&] { ++peer_closed; });
        co_return;
      }
      // Recorded before the answer is made, so a client that has its answer can count on the
      // request being in requests().
      update([&] { requests.push_back(req); });
      const Reply reply = decide(req);
      const After after = co_await answer(s, req, reply);
      if (after == After::Aborted) co_return;
      if (after == After::PeerClosed) {
        update([&] { ++peer_closed; });
        co_return;
      }
      const auto connection = req.header("Connection");
      // After a malformed request it is unknown where the next one would start, so the connection
      // ends whatever the reply says.
      if (after == After::Close || st == ReadStatus::Malformed ||
          (connection && iequals(*connection, "close"))) {
        break;
      }
    }
    s.shutdown(tcp::socket::shutdown_both, ec);
    s.close(ec);
  }
};

ScriptedServer::ScriptedServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl_->acceptor.open(at.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(at);
  impl_->acceptor.listen();
  // Port 0 let the system choose; the result is read before the thread starts and does not change,
  // so port() needs no lock.
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Spawned before run is called, since run returns at once when there is no work. The pending
  // accept then keeps it going.
  asio::co_spawn(impl_->ctx, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([ctx = &impl_->ctx] {
    for (;;) {
      try {
        ctx->run();
        // Reached when run returns normally, after stop; an exception thrown out of run enters it
        // again instead.
        return;
      } catch (...) {}
    }
  });
}

ScriptedServer::~ScriptedServer() { stop(); }

void ScriptedServer::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  // Posted because the acceptor, the sockets and live belong to the io thread. No session can
  // change live during the loop, as sessions run on that same thread.
  asio::post(impl_->ctx, [impl = impl_.get()] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
    for (tcp::socket* s : impl->live) {
      s->shutdown(tcp::socket::shutdown_both, ec);
      s->close(ec);
    }
    // run returns without resuming the suspended sessions; their frames are destroyed later with
    // the context.
    impl->ctx.stop();
  });
  impl_->thread.join();
  impl_->update([] {});
}

std::uint16_t ScriptedServer::port() const { return impl_->port; }

std::string ScriptedServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

void ScriptedServer::set_handler(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

void ScriptedServer::respond(Reply reply) {
  set_handler([reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

std::vector<RecordedRequest> ScriptedServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::size_t ScriptedServer::request_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

std::size_t ScriptedServer::connections_accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

std::size_t ScriptedServer::connections_closed_by_peer() const {
  std::lock_guard lock(impl_->mu);
  return impl_->peer_closed;
}

std::size_t ScriptedServer::write_stalls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->stalls;
}

std::size_t ScriptedServer::writes_waiting() const {
  std::lock_guard lock(impl_->mu);
  return impl_->waiting;
}

std::size_t ScriptedServer::body_bytes_sent() const {
  std::lock_guard lock(impl_->mu);
  return impl_->body_sent;
}

// The condition runs with mu released, because it usually calls accessors that lock it. It is
// tested before the deadline, so even a zero timeout gets one look.
bool ScriptedServer::wait_until(const std::function<bool()>& condition,
                                std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(impl_->mu);
  for (;;) {
    // Noted before the condition runs: an update during the check makes the two numbers differ,
    // and the wait below returns at once.
    const auto seen = impl_->events;
    lock.unlock();
    if (condition()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    lock.lock();
    // Also look again now and then: the condition may watch the client, not only the server.
    impl_->cv.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(20)),
                         [&] { return impl_->events != seen; });
  }
}

bool ScriptedServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return request_count() >= count; }, timeout);
}

}  // namespace movra_test
