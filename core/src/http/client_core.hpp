#pragma once
// Private to the HTTP client: one transfer (an easy handle plus what its reader sees) and the
// core that drives every transfer of a Client through one curl multi handle on one strand.
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "movra_hub_core/http/client.hpp"

namespace movra_hub_core::http::detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Unread body bytes above which the transfer pauses until the reader catches up.
inline constexpr std::size_t kMaxBuffered = std::size_t{1} << 20;
inline constexpr int kMaxRedirects = 10;

struct Head {
  std::uint16_t status = 0;
  Headers headers;
};
using HeadResult = Result<Head>;
using ChunkResult = Result<std::optional<std::string>>;

// A completion handler of an awaiting coroutine and the executor it resumes on. Completions are
// always queued, never run inside curl or the strand; deferred, so the thread that finishes the
// strand's work goes on with the reader instead of waking another. The handler sits in an optional
// and is moved only by construction: Boost 1.81's any_completion_handler move assignment recurses
// without end.
template <class T>
class Waiter {
 public:
  using Handler = asio::any_completion_handler<void(T)>;

  Waiter() = default;
  Waiter(asio::any_io_executor executor, Handler handler)
      : executor_(std::move(executor)), handler_(std::in_place, std::move(handler)) {}
  Waiter(Waiter&& other) noexcept : executor_(std::move(other.executor_)) { take(other); }
  Waiter& operator=(Waiter&& other) noexcept {
    if (this != &other) {
      executor_ = std::move(other.executor_);
      handler_.reset();
      take(other);
    }
    return *this;
  }

  explicit operator bool() const { return handler_.has_value(); }

  void complete(T value) {
    if (!handler_) return;
    Handler h(std::move(*handler_));
    handler_.reset();
    asio::defer(executor_,
                [h = std::move(h), v = std::move(value)]() mutable { std::move(h)(std::move(v)); });
  }

 private:
  void take(Waiter& other) {
    if (other.handler_) {
      handler_.emplace(std::move(*other.handler_));
      other.handler_.reset();
    }
  }

  asio::any_io_executor executor_;
  std::optional<Handler> handler_;
};

// Proxy settings from the environment.
struct ProxyEnv {
  std::string http;
  std::string https;
  std::string no_proxy;
  static ProxyEnv from_environment();
};

// Scheme, host and port, default port made explicit; lower case.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};
std::optional<Origin> origin_of(const std::string& url);
// `location` (absolute or relative) resolved against `base`.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location);

// A redirect's method rules: 303 turns any method but HEAD into GET, so does 301/302 for POST
// (body, Content-Length and Content-Type dropped); 307/308 keep method and body.
void rewrite_for_redirect(Request& r, int code);
// Why the request cannot be sent as it is (method, header names and values), if it cannot.
std::optional<std::string> check_request(const Request& request);

struct ClientCore;
class DirectPool;
class TlsContext;

// Transfers of a core between their start and their end.
using Load = std::atomic<int>;

// Easy handles of ended transfers, kept with their options for the next ones: making one anew
// and freeing it costs allocations (its buffers among them) on every request, and so does
// setting every option again. Any thread.
class EasyPool {
 public:
  EasyPool();
  EasyPool(const EasyPool&) = delete;
  EasyPool& operator=(const EasyPool&) = delete;
  ~EasyPool();
  // `fresh`: the handle is new, without any option set.
  CURL* take(bool& fresh);
  // `easy` is outside any multi handle.
  void give(CURL* easy);
  // What the handles send to a proxy: no Proxy-Connection header. Lives as long as they do.
  curl_slist* proxy_headers() const { return proxy_headers_; }

 private:
  static constexpr std::size_t kKept = 32;
  curl_slist* const proxy_headers_;
  std::mutex mu_;
  std::vector<CURL*> free_;
};

// The reader's side of a cancel, shared by both transports' transfers: marks `t` cancelled,
// drops what it buffered and fails the waiting reader. Returns whether the exchange still runs
// (the caller then stops it on its loop); false also when `t` was cancelled already.
template <class T>
bool cancel_reader(T& t) {
  Waiter<HeadResult> head;
  Waiter<ChunkResult> chunk;
  bool running;
  {
    std::lock_guard lock(t.mu);
    if (t.cancelled) return false;
    t.cancelled = true;
    running = !t.finished;
    head = std::move(t.head_waiter);
    chunk = std::move(t.chunk_waiter);
    std::string().swap(t.buffer);
  }
  if (head) head.complete(fail("request cancelled"));
  if (chunk) chunk.complete(fail("request cancelled"));
  return running;
}

// The reader's side of a take, shared by both transports' transfers, under `lock` on `t.mu`:
// what `t` buffered, else its end or its error, else nothing yet. When the bytes taken free an
// exchange held back for room (`held_back`), `wake` runs once, with the lock released.
template <class T, class Wake>
std::optional<ChunkResult> take_buffered(T& t, std::unique_lock<std::mutex>& lock, bool held_back,
                                         bool& wake_queued, Wake&& wake) {
  if (!t.buffer.empty()) {
    std::string out = std::move(t.buffer);
    t.buffer.clear();
    const bool wake_it = held_back && !wake_queued;
    if (wake_it) wake_queued = true;
    lock.unlock();
    if (wake_it) wake();
    return ChunkResult(std::in_place, std::move(out));
  }
  if (t.cancelled) return fail("request cancelled");
  if (t.finished) {
    if (t.error) return fail(*t.error);
    return ChunkResult(std::nullopt);
  }
  return std::nullopt;
}

struct Transfer : std::enable_shared_from_this<Transfer> {
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  // Counted in its core's load until it ends or goes, whichever comes first.
  void leave_load();
  std::shared_ptr<Load> load;
  std::shared_ptr<EasyPool> easy_pool;  // where `easy` goes back
  std::atomic<bool> left_load = false;

  // Fixed once built, or changed on the strand only between hops.
  std::uint64_t id = 0;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  Request request;  // method, url, headers and body of the current hop
  Clock::time_point started;
  int redirects = 0;

  // Strand only.
  Headers parsing;                         // headers of the answer being read
  bool head_done = false;                  // the final head went to the reader
  std::optional<std::string> redirect_to;  // aborted on purpose to follow this
  int redirect_status = 0;
  bool in_multi = false;
  bool idle_expired = false;
  std::optional<asio::steady_timer> idle_timer;
  Clock::time_point last_activity;

  // Shared with the reader.
  mutable std::mutex mu;
  std::string buffer;
  std::size_t peak = 0;
  bool paused = false;         // curl holds data back until resumed
  bool resume_queued = false;  // a resume is on its way to the strand
  bool cancelled = false;
  bool finished = false;
  std::optional<std::string> error;
  Waiter<HeadResult> head_waiter;
  Waiter<ChunkResult> chunk_waiter;

  // Reader side, any thread.
  std::optional<ChunkResult> try_take(const std::shared_ptr<ClientCore>& core);
  void cancel(const std::shared_ptr<ClientCore>& core);

 private:
  std::optional<ChunkResult> take_locked(std::unique_lock<std::mutex>& lock,
                                         const std::shared_ptr<ClientCore>& core);
  friend struct ClientCore;
};

struct ClientCore : std::enable_shared_from_this<ClientCore> {
  // `on_loop`: the executor's context is run by one thread alone, so it serialises the core's
  // work by itself and no strand is put around it.
  ClientCore(asio::any_io_executor executor, bool on_loop, std::shared_ptr<TlsContext> tls);
  ~ClientCore();
  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;

  // Any thread: checks the request and builds its easy handle.
  Result<std::shared_ptr<Transfer>> prepare(Request request);
  // Any thread: registers the reader of the head and starts the transfer on the strand.
  void begin(const std::shared_ptr<Transfer>& t, Waiter<HeadResult> waiter,
             asio::cancellation_slot slot);
  // Any thread: registers a reader waiting for body bytes.
  void wait_chunk(const std::shared_ptr<Transfer>& t, Waiter<ChunkResult> waiter,
                  asio::cancellation_slot slot);
  // Any thread: asks the strand to let a paused transfer go on.
  void post_resume(const std::shared_ptr<Transfer>& t);
  void post_abort(const std::shared_ptr<Transfer>& t);

  // Runs the core's work one piece at a time: a strand, or the core's loop.
  asio::any_io_executor strand;
  ProxyEnv proxy;
  // Kept-alive connections of the direct transport; on `strand` only.
  const std::unique_ptr<DirectPool> direct;
  const std::shared_ptr<Load> load = std::make_shared<Load>(0);
  const std::shared_ptr<EasyPool> easy_pool = std::make_shared<EasyPool>();

 private:
  struct Socket {
    explicit Socket(const asio::any_io_executor& ex) : descriptor(ex) {}
    asio::posix::stream_descriptor descriptor;
    std::uint64_t generation = 0;
    int want = 0;
    bool reading = false;
    bool writing = false;
  };

  // Strand only.
  void start(const std::shared_ptr<Transfer>& t);
  void abort(Transfer& t);
  void resume(Transfer& t);
  void configure_hop(Transfer& t);
  void on_socket_ready(curl_socket_t fd, std::uint64_t generation, int flag,
                       const boost::system::error_code& ec);
  void on_timer();
  void arm(curl_socket_t fd, Socket& s);
  void forget_socket(curl_socket_t fd);
  void arm_idle(Transfer& t, Clock::duration after);
  void on_idle(Transfer* t, std::uint64_t id);
  void drain_done();
  void on_done(Transfer& t, CURLcode rc);
  bool follow_redirect(Transfer& t);
  void finish(Transfer& t, std::optional<std::string> error);
  std::string describe(const Transfer& t, CURLcode rc) const;

  // curl callbacks.
  static int socket_callback(CURL* easy, curl_socket_t fd, int what, void* user, void* socketp);
  static int timer_callback(CURLM* multi, long timeout_ms, void* user);
  void arm_timer(asio::steady_timer::time_point at);
  static curl_socket_t open_socket_callback(void* user, curlsocktype purpose,
                                            curl_sockaddr* address);
  static int close_socket_callback(void* user, curl_socket_t fd);
  static std::size_t header_callback(char* data, std::size_t size, std::size_t n, void* user);
  static std::size_t write_callback(char* data, std::size_t size, std::size_t n, void* user);
  static std::size_t on_header(Transfer& t, std::string_view line);
  static std::size_t on_body(Transfer& t, const char* data, std::size_t n);

  CURLM* multi_ = nullptr;
  asio::steady_timer timer_;
  std::unordered_map<curl_socket_t, std::unique_ptr<Socket>> sockets_;
  // Connection sockets curl opened and has not closed yet (it closes them through us).
  std::unordered_set<curl_socket_t> connections_;
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active_;
  std::uint64_t next_generation_ = 1;
  bool timeout_queued_ = false;  // an immediate on_timer is on its way
  bool starting_ = false;        // in start(): a timeout due now runs as it returns
  bool due_now_ = false;         // curl asked for a timeout due now
  bool timer_waiting_ = false;   // timer_ holds a wait that has not fired
  // When curl last asked to be called; timer_ may be set earlier than that.
  asio::steady_timer::time_point timer_due_ = asio::steady_timer::time_point::max();
  bool closing_ = false;
};

// The cores of one client. Each drives its transfers on its own strand, so one strand does not
// carry every upstream call of the service. When the executor belongs to a pool with loops,
// there is one core per loop, and a request made on a loop takes that loop's core: the transfer,
// its socket events and its reader's wake-ups stay on that thread. Otherwise a request takes the
// least loaded core, the first among equals, so requests one at a time keep to the first core
// and its warm connections. Cores past the first are made when first needed.
struct Lanes {
  explicit Lanes(asio::any_io_executor ex);
  std::shared_ptr<ClientCore> pick();
  std::shared_ptr<ClientCore> core_of(std::size_t lane);

  struct Lane {
    std::once_flag made;
    std::shared_ptr<ClientCore> core;                // set once, under `made`
    std::atomic<const ClientCore*> ready = nullptr;  // `core` once it is set, for pick to read
  };
  asio::any_io_executor executor;
  std::shared_ptr<TlsContext> tls;               // shared by the cores' direct connections
  std::span<const asio::any_io_executor> loops;  // lane i runs on loops[i] when there are any
  std::unique_ptr<Lane[]> lanes;
  std::size_t count = 1;
};

}  // namespace movra_hub_core::http::detail
