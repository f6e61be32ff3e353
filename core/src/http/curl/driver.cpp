#include "http/curl/driver.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include <boost/asio/post.hpp>

#include "http/curl/hop.hpp"
#include "http/redirect.hpp"
#include "http/request.hpp"
#include "http/url.hpp"
#include "movra_hub_core/http/text.hpp"

namespace movra_hub_core::http::detail {

namespace {

std::atomic<std::uint64_t> next_transfer_id{1};

// Idle kept-alive connections one driver holds on to, over all origins.
constexpr long kIdleConnections = 64;

// curl takes milliseconds as long and caps them at INT_MAX.
long clamp_ms(std::chrono::milliseconds d) {
  return static_cast<long>(std::clamp<std::chrono::milliseconds::rep>(d.count(), 1, INT_MAX));
}

void init_curl_once() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

}  // namespace

// ---- CurlTransfer -------------------------------------------------------------------------------

void CurlTransfer::leave_load() {
  if (load && !left_load.exchange(true)) load->fetch_sub(1, std::memory_order_relaxed);
}

void CurlTransfer::start() {
  if (auto d = driver.lock())
    d->post_start(std::static_pointer_cast<CurlTransfer>(shared_from_this()));
}

void CurlTransfer::wake() {
  if (auto d = driver.lock())
    d->post_resume(std::static_pointer_cast<CurlTransfer>(shared_from_this()));
}

void CurlTransfer::stop() {
  if (auto d = driver.lock())
    d->post_abort(std::static_pointer_cast<CurlTransfer>(shared_from_this()));
}

CurlTransfer::~CurlTransfer() {
  leave_load();
  if (easy && easy_pool) {
    easy_pool->give(easy);
  } else if (easy) {
    curl_easy_cleanup(easy);
  }
  curl_slist_free_all(header_list);
}

// ---- CurlDriver: set-up, any thread ------------------------------------------------------------

CurlDriver::CurlDriver(asio::any_io_executor s, ProxyEnv p)
    : strand(std::move(s)), proxy(std::move(p)), timer_(strand) {
  init_curl_once();
  multi_ = curl_multi_init();
  if (multi_) {
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlDriver::socket_callback);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlDriver::timer_callback);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // curl's default keeps four idle connections per transfer in flight, so when the load
    // dips it closes kept-alive connections that the next burst has to open again.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kIdleConnections);
  }
}

// Runs once nothing else holds the driver: every strand handler holds it while it runs.
CurlDriver::~CurlDriver() {
  closing_ = true;
  for (auto& [raw, t] : active_) {
    curl_multi_remove_handle(multi_, t->easy);
    t->in_multi = false;
    t->idle_timer.reset();
    t->abandon("the client was closed");
  }
  active_.clear();
  if (multi_) curl_multi_cleanup(multi_);
  for (auto& [fd, s] : sockets_) {
    boost::system::error_code ec;
    s->descriptor.cancel(ec);
    s->descriptor.release();
  }
  sockets_.clear();
}

Result<std::shared_ptr<CurlTransfer>> CurlDriver::prepare(Request request) {
  if (!multi_) return fail("the HTTP client could not be initialised");
  if (auto bad = check_request(request)) return fail(std::move(*bad));
  const auto origin = origin_of(request.url);
  if (!origin) return fail("invalid URL");
  if (origin->scheme != "http" && origin->scheme != "https") {
    return fail("unsupported URL scheme: " + origin->scheme);
  }

  auto t = std::make_shared<CurlTransfer>();
  t->load = load;
  t->driver = weak_from_this();
  load->fetch_add(1, std::memory_order_relaxed);
  t->id = next_transfer_id.fetch_add(1, std::memory_order_relaxed);
  t->request = std::move(request);
  bool fresh = false;
  t->easy = easy_pool->take(fresh);
  if (!t->easy) return fail("the HTTP client could not create a request");
  t->easy_pool = easy_pool;
  CURL* e = t->easy;
  if (fresh) {
    // The same for every transfer of this driver: set once per handle.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlDriver::header_callback);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlDriver::write_callback);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &CurlDriver::open_socket_callback);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &CurlDriver::close_socket_callback);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // HTTP/1.1 only: pausing a stream for back-pressure is dependable there in this libcurl.
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 64L * 1024);
    curl_easy_setopt(e, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
    curl_easy_setopt(e, CURLOPT_PROXYHEADER, easy_pool->proxy_headers());
  }
  // Everything below may differ from the handle's last transfer.
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  if (t->request.decompress) {
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");  // every encoding this build decodes
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, static_cast<const char*>(nullptr));
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }
  // curl has no "no limit" for connecting (0 means its 300 s default): ask for the largest.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   t->request.connect_timeout ? clamp_ms(*t->request.connect_timeout)
                                              : static_cast<long>(INT_MAX));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                   t->request.total_timeout ? clamp_ms(*t->request.total_timeout) : 0L);
  const std::string& proxy_url = origin->scheme == "https" ? proxy.https : proxy.http;
  curl_easy_setopt(e, CURLOPT_PROXY, proxy_url.c_str());  // "" turns curl's own lookup off
  if (t->request.idle_timeout) t->idle_timer.emplace(strand);
  configure_hop(*t);
  return t;
}

void CurlDriver::post_start(const std::shared_ptr<CurlTransfer>& t) {
  // Deferred: the caller suspends right after, so this thread can start the transfer itself.
  asio::defer(strand, [driver = shared_from_this(), t] { driver->start(t); });
}

void CurlDriver::post_resume(const std::shared_ptr<CurlTransfer>& t) {
  asio::post(strand, [w = weak_from_this(), t] {
    if (auto driver = w.lock()) driver->resume(*t);
  });
}

void CurlDriver::post_abort(const std::shared_ptr<CurlTransfer>& t) {
  asio::post(strand, [w = weak_from_this(), t] {
    if (auto driver = w.lock()) driver->abort(*t);
  });
}

// ---- CurlDriver: the strand --------------------------------------------------------------------

void CurlDriver::start(const std::shared_ptr<CurlTransfer>& t) {
  if (t->cancelled()) return;
  t->started = t->last_activity = Clock::now();
  starting_ = true;
  const CURLMcode rc = curl_multi_add_handle(multi_, t->easy);
  starting_ = false;
  if (rc != CURLM_OK) {
    finish(*t, std::string("could not start the request: ") + curl_multi_strerror(rc));
  } else {
    t->in_multi = true;
    active_.emplace(t.get(), t);
    if (t->request.idle_timeout) arm_idle(*t, *t->request.idle_timeout);
  }
  // curl wants to be driven at once to send the request: do it here rather than through the
  // loop's queue, which costs a round through the scheduler (and often a poll of the reactor).
  if (due_now_) on_timer();
}

void CurlDriver::abort(CurlTransfer& t) {
  if (!t.in_multi) return;
  auto keep = t.shared_from_this();
  curl_multi_remove_handle(multi_, t.easy);
  t.in_multi = false;
  finish(t, "request cancelled");
}

void CurlDriver::resume(CurlTransfer& t) {
  t.release();
  t.wake_arrived();
  if (t.cancelled()) return;
  if (!t.in_multi) return;
  auto keep = t.shared_from_this();
  t.last_activity = Clock::now();
  // May hand the held-back bytes to write_callback right here.
  const CURLcode rc = curl_easy_pause(t.easy, CURLPAUSE_CONT);
  if (rc != CURLE_OK && t.in_multi) {
    curl_multi_remove_handle(multi_, t.easy);
    t.in_multi = false;
    finish(t, describe(t, rc));
    return;
  }
  drain_done();
}

void CurlDriver::on_timer() {
  due_now_ = false;
  int running = 0;
  curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  drain_done();
}

void CurlDriver::on_socket_ready(curl_socket_t fd, std::uint64_t generation, int flag,
                                 const boost::system::error_code& ec) {
  auto it = sockets_.find(fd);
  if (it == sockets_.end() || it->second->generation != generation) return;
  (flag == CURL_CSELECT_IN ? it->second->reading : it->second->writing) = false;
  if (ec == asio::error::operation_aborted) return;
  int running = 0;
  curl_multi_socket_action(multi_, fd, ec ? CURL_CSELECT_ERR : flag, &running);
  drain_done();
  if (ec) return;
  it = sockets_.find(fd);
  if (it != sockets_.end() && it->second->generation == generation) arm(fd, *it->second);
}

void CurlDriver::arm(curl_socket_t fd, Socket& s) {
  if ((s.want & CURL_POLL_IN) && !s.reading) {
    s.reading = true;
    s.descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                            [w = weak_from_this(), fd, g = s.generation](auto ec) {
                              if (auto driver = w.lock())
                                driver->on_socket_ready(fd, g, CURL_CSELECT_IN, ec);
                            });
  }
  if ((s.want & CURL_POLL_OUT) && !s.writing) {
    s.writing = true;
    s.descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                            [w = weak_from_this(), fd, g = s.generation](auto ec) {
                              if (auto driver = w.lock())
                                driver->on_socket_ready(fd, g, CURL_CSELECT_OUT, ec);
                            });
  }
}

void CurlDriver::forget_socket(curl_socket_t fd) {
  auto it = sockets_.find(fd);
  if (it == sockets_.end()) return;
  // Cancel first so pending waits complete (and release their work), then let go of the fd
  // without closing it: curl owns it.
  boost::system::error_code ec;
  it->second->descriptor.cancel(ec);
  it->second->descriptor.release();
  sockets_.erase(it);
}

void CurlDriver::arm_idle(CurlTransfer& t, Clock::duration after) {
  t.idle_timer->expires_after(after);
  t.idle_timer->async_wait([w = weak_from_this(), tp = &t, id = t.id](auto ec) {
    if (ec) return;
    if (auto driver = w.lock()) driver->on_idle(tp, id);
  });
}

void CurlDriver::on_idle(CurlTransfer* tp, std::uint64_t id) {
  auto it = active_.find(tp);
  if (it == active_.end() || it->second->id != id) return;
  auto keep = it->second;
  CurlTransfer& t = *keep;
  const auto idle = *t.request.idle_timeout;
  const auto now = Clock::now();
  if (t.held_back()) {  // waiting for our own reader, not for the server
    t.last_activity = now;
    arm_idle(t, idle);
    return;
  }
  const auto quiet = now - t.last_activity;
  if (quiet < idle) {
    arm_idle(t, idle - quiet);
    return;
  }
  curl_multi_remove_handle(multi_, t.easy);
  t.in_multi = false;
  finish(t, "timed out waiting for data: nothing received for " + ms_text(idle));
}

void CurlDriver::drain_done() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    const CURLcode rc = msg->data.result;
    CurlTransfer* raw = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
    auto it = active_.find(raw);
    if (it == active_.end()) continue;
    auto keep = it->second;
    on_done(*keep, rc);
  }
}

void CurlDriver::on_done(CurlTransfer& t, CURLcode rc) {
  curl_multi_remove_handle(multi_, t.easy);
  t.in_multi = false;
  if (t.redirect_to) {
    follow_redirect(t);
    return;
  }
  finish(t, rc == CURLE_OK ? std::nullopt : std::optional(describe(t, rc)));
}

bool CurlDriver::follow_redirect(CurlTransfer& t) {
  Request& r = t.request;
  rewrite_for_redirect(r, t.redirect_status);
  r.url = std::move(*t.redirect_to);
  t.redirect_to.reset();
  ++t.redirects;
  t.parsing.clear();
  if (r.total_timeout) {  // one limit for all hops together
    const auto left = *r.total_timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                             Clock::now() - t.started);
    if (left.count() <= 0) {
      finish(t, "request timed out after " + ms_text(*r.total_timeout));
      return false;
    }
    curl_easy_setopt(t.easy, CURLOPT_TIMEOUT_MS, clamp_ms(left));
  }
  configure_hop(t);
  const CURLMcode rc = curl_multi_add_handle(multi_, t.easy);
  if (rc != CURLM_OK) {
    finish(t, std::string("could not follow the redirect: ") + curl_multi_strerror(rc));
    return false;
  }
  t.in_multi = true;
  return true;
}

// The transfer has left the multi handle for good.
void CurlDriver::finish(CurlTransfer& t, std::optional<std::string> error) {
  t.leave_load();
  t.idle_timer.reset();
  t.finish(std::move(error));
  active_.erase(&t);
}

std::string CurlDriver::describe(const CurlTransfer& t, CURLcode rc) const {
  const Request& r = t.request;
  if (rc == CURLE_OPERATION_TIMEDOUT && (r.total_timeout || r.connect_timeout)) {
    const auto elapsed = Clock::now() - t.started;
    if (r.total_timeout && (!r.connect_timeout || elapsed >= *r.total_timeout)) {
      return "request timed out after " + ms_text(*r.total_timeout);
    }
    return "connect timed out after " + ms_text(*r.connect_timeout);
  }
  std::string text = curl_easy_strerror(rc);
  if (t.errbuf[0]) {
    text += ": ";
    text += t.errbuf;
  }
  return text;
}

// ---- curl callbacks (strand, or the destructor) -----------------------------------------------

int CurlDriver::socket_callback(CURL*, curl_socket_t fd, int what, void* user, void*) {
  auto* driver = static_cast<CurlDriver*>(user);
  if (what == CURL_POLL_REMOVE) {
    // Usually a kept-alive connection going idle: it stays registered, so the next request on
    // it costs no epoll change. A wait still pending on it may fire for nothing, and is not
    // armed again while curl wants nothing; a closed socket is forgotten when curl closes it.
    auto it = driver->sockets_.find(fd);
    if (it == driver->sockets_.end()) return 0;
    if (!driver->connections_.contains(fd)) {
      driver->forget_socket(fd);  // curl's own (a resolver's) is closed without telling us
      return 0;
    }
    it->second->want = 0;
    return 0;
  }
  if (driver->closing_) return 0;
  auto& s = driver->sockets_[fd];
  if (!s) {
    s = std::make_unique<Socket>(driver->strand);
    s->generation = driver->next_generation_++;
    boost::system::error_code ec;
    s->descriptor.assign(fd, ec);
    if (ec) {
      driver->sockets_.erase(fd);
      return -1;
    }
  }
  s->want = what;
  driver->arm(fd, *s);
  return 0;
}

int CurlDriver::timer_callback(CURLM*, long timeout_ms, void* user) {
  auto* driver = static_cast<CurlDriver*>(user);
  if (driver->closing_) return 0;
  if (timeout_ms < 0) {
    // Nothing left to time. A wait still set stays: when it fires it finds nothing due, and
    // until then the next transfer's time, mostly as far off, needs no new one (cancelling it
    // and setting another would reprogram the loop's timer descriptor for every request).
    driver->timer_due_ = asio::steady_timer::time_point::max();
    return 0;
  }
  const auto now = asio::steady_timer::clock_type::now();
  if (timeout_ms == 0) {
    // Due now: run next on the strand rather than through the timer, which would wake the
    // reactor and likely hand the work to another thread. A wait still armed may fire later
    // for nothing; curl checks its own expiries.
    driver->timer_due_ = now;
    driver->due_now_ = true;
    if (!driver->timeout_queued_ && !driver->starting_) {
      driver->timeout_queued_ = true;
      asio::defer(driver->strand, [w = driver->weak_from_this()] {
        if (auto c = w.lock()) {
          c->timeout_queued_ = false;
          if (c->due_now_) c->on_timer();
        }
      });
    }
    return 0;
  }
  // curl may ask for weeks (its connect limit); waking earlier is harmless.
  constexpr long kMaxWait = 24L * 3600 * 1000;
  driver->timer_due_ = now + std::chrono::milliseconds(std::min(timeout_ms, kMaxWait));
  // A wait that fires sooner stays: it sets itself again for the rest (curl does not repeat a
  // time it has already given). Moving the timer on every request would reprogram the loop's
  // timer descriptor each time.
  if (driver->timer_waiting_ && driver->timer_.expiry() <= driver->timer_due_) return 0;
  driver->arm_timer(driver->timer_due_);
  return 0;
}

void CurlDriver::arm_timer(asio::steady_timer::time_point at) {
  timer_.expires_at(at);
  timer_waiting_ = true;
  timer_.async_wait([w = weak_from_this()](auto ec) {
    if (ec) return;  // moved earlier, or nothing left to time
    auto c = w.lock();
    if (!c) return;
    c->timer_waiting_ = false;
    if (c->timer_due_ == asio::steady_timer::time_point::max()) return;
    if (asio::steady_timer::clock_type::now() < c->timer_due_) {
      c->arm_timer(c->timer_due_);
    } else {
      c->on_timer();
    }
  });
}

curl_socket_t CurlDriver::open_socket_callback(void* user, curlsocktype, curl_sockaddr* address) {
  const curl_socket_t fd = ::socket(address->family, address->socktype, address->protocol);
  if (fd != CURL_SOCKET_BAD) static_cast<CurlDriver*>(user)->connections_.insert(fd);
  return fd;
}

int CurlDriver::close_socket_callback(void* user, curl_socket_t fd) {
  auto* driver = static_cast<CurlDriver*>(user);
  driver->connections_.erase(fd);
  driver->forget_socket(fd);
  return ::close(fd);
}

std::size_t CurlDriver::header_callback(char* data, std::size_t size, std::size_t n, void* user) {
  return on_header(*static_cast<CurlTransfer*>(user), std::string_view(data, size * n));
}

std::size_t CurlDriver::write_callback(char* data, std::size_t size, std::size_t n, void* user) {
  return on_body(*static_cast<CurlTransfer*>(user), data, size * n);
}

// One header line at a time, status lines included. Only the final answer's block counts:
// interim (1xx) blocks are dropped, a redirect we follow ends the transfer here, and trailers
// after the body are ignored.
std::size_t CurlDriver::on_header(CurlTransfer& t, std::string_view line) {
  if (t.request.idle_timeout) t.last_activity = Clock::now();
  if (t.head_done) return line.size();
  if (line.starts_with("HTTP/")) {
    t.parsing.clear();
    return line.size();
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) {
      t.parsing.clear();
      return line.size();
    }
    if (auto target =
            redirect_target(static_cast<int>(code), t.parsing, t.request.url, t.redirects)) {
      t.redirect_to = std::move(target);
      t.redirect_status = static_cast<int>(code);
      return 0;  // ends this hop; on_done starts the next
    }
    t.head_done = true;
    t.hand_head(Head{static_cast<std::uint16_t>(code), std::move(t.parsing)});
    return line.size();
  }
  std::string_view field = line;  // without its line end
  if (field.ends_with('\n')) field.remove_suffix(1);
  if (field.ends_with('\r')) field.remove_suffix(1);
  if (!field.empty() && (field.front() == ' ' || field.front() == '\t') &&
      !t.parsing.empty()) {  // obsolete folding
    const auto more = trim_ows(field);
    if (!more.empty()) {
      t.parsing.back().value += ' ';
      t.parsing.back().value += more;
    }
    return line.size();
  }
  const auto colon = field.find(':');
  if (colon == std::string_view::npos) return line.size();
  t.parsing.push_back(
      Header{std::string(field.substr(0, colon)), std::string(trim_ows(field.substr(colon + 1)))});
  return line.size();
}

std::size_t CurlDriver::on_body(CurlTransfer& t, const char* data, std::size_t n) {
  if (t.request.idle_timeout) t.last_activity = Clock::now();
  // Held back, curl keeps these bytes and offers them again on resume.
  return t.offer(std::string_view(data, n)) ? n : CURL_WRITEFUNC_PAUSE;
}

}  // namespace movra_hub_core::http::detail
