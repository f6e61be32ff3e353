#pragma once
// Private to the HTTP client: one libcurl transfer (an easy handle plus what its reader sees) and
// the driver of every such transfer of a loop through one curl multi handle on one strand.
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/curl/easy_pool.hpp"
#include "http/proxy_env.hpp"
#include "http/reader.hpp"

namespace movra_hub_core::http::detail {

struct CurlDriver;

// Transfers of a driver between their start and their end.
using Load = std::atomic<int>;

// One request through curl: its easy handle, and the reader's side it hands the answer to.
struct CurlTransfer final : Reader {
  CurlTransfer() = default;
  ~CurlTransfer() override;

  // Counted in its driver's load until it ends or goes, whichever comes first.
  void leave_load();
  std::shared_ptr<Load> load;
  std::shared_ptr<EasyPool> easy_pool;  // where `easy` goes back
  std::atomic<bool> left_load = false;
  std::weak_ptr<CurlDriver> driver;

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
  std::optional<asio::steady_timer> idle_timer;
  Clock::time_point last_activity;

 private:
  void start() override;
  void wake() override;
  void stop() override;
};

// Every curl transfer of one loop, through one multi handle whose sockets and timer Asio waits
// for on the loop's strand.
struct CurlDriver : std::enable_shared_from_this<CurlDriver> {
  // `strand` runs the driver's handlers one at a time: a strand, or a loop run by one thread.
  CurlDriver(asio::any_io_executor strand, ProxyEnv proxy);
  ~CurlDriver();
  CurlDriver(const CurlDriver&) = delete;
  CurlDriver& operator=(const CurlDriver&) = delete;

  // Any thread: checks the request and builds its easy handle.
  Result<std::shared_ptr<CurlTransfer>> prepare(Request request);
  // Any thread: asks the strand to start a transfer, let a paused one go on, or end one.
  void post_start(const std::shared_ptr<CurlTransfer>& t);
  void post_resume(const std::shared_ptr<CurlTransfer>& t);
  void post_abort(const std::shared_ptr<CurlTransfer>& t);

  asio::any_io_executor strand;
  const ProxyEnv proxy;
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
  void start(const std::shared_ptr<CurlTransfer>& t);
  void abort(CurlTransfer& t);
  void resume(CurlTransfer& t);
  void on_socket_ready(curl_socket_t fd, std::uint64_t generation, int flag,
                       const boost::system::error_code& ec);
  void on_timer();
  void arm(curl_socket_t fd, Socket& s);
  void forget_socket(curl_socket_t fd);
  void arm_idle(CurlTransfer& t, Clock::duration after);
  void on_idle(CurlTransfer* t, std::uint64_t id);
  void drain_done();
  void on_done(CurlTransfer& t, CURLcode rc);
  bool follow_redirect(CurlTransfer& t);
  void finish(CurlTransfer& t, std::optional<std::string> error);
  std::string describe(const CurlTransfer& t, CURLcode rc) const;

  // curl callbacks.
  static int socket_callback(CURL* easy, curl_socket_t fd, int what, void* user, void* socketp);
  static int timer_callback(CURLM* multi, long timeout_ms, void* user);
  void arm_timer(asio::steady_timer::time_point at);
  static curl_socket_t open_socket_callback(void* user, curlsocktype purpose,
                                            curl_sockaddr* address);
  static int close_socket_callback(void* user, curl_socket_t fd);
  static std::size_t header_callback(char* data, std::size_t size, std::size_t n, void* user);
  static std::size_t write_callback(char* data, std::size_t size, std::size_t n, void* user);
  static std::size_t on_header(CurlTransfer& t, std::string_view line);
  static std::size_t on_body(CurlTransfer& t, const char* data, std::size_t n);

  CURLM* multi_ = nullptr;
  asio::steady_timer timer_;
  std::unordered_map<curl_socket_t, std::unique_ptr<Socket>> sockets_;
  // Connection sockets curl opened and has not closed yet (it closes them through us).
  std::unordered_set<curl_socket_t> connections_;
  std::unordered_map<CurlTransfer*, std::shared_ptr<CurlTransfer>> active_;
  std::uint64_t next_generation_ = 1;
  bool timeout_queued_ = false;  // an immediate on_timer is on its way
  bool starting_ = false;        // in start(): a timeout due now runs as it returns
  bool due_now_ = false;         // curl asked for a timeout due now
  bool timer_waiting_ = false;   // timer_ holds a wait that has not fired
  // When curl last asked to be called; timer_ may be set earlier than that.
  asio::steady_timer::time_point timer_due_ = asio::steady_timer::time_point::max();
  bool closing_ = false;
};

}  // namespace movra_hub_core::http::detail
