// The stream client of the benchmark and the soak: opens many event streams at once and records
// when each event arrives against the send time the mock upstream stamped into it ("t=<steady
// clock ns>"; both processes read the same monotonic clock).
//
//   bench_streams --url http://127.0.0.1:<port>/v1/chat/completions [--key K] [--streams N]
//                 [--events E] [--gap-us G] [--threads T] [--rounds R]
//
// Prints one JSON line: streams asked and completed (status 200, every stamped event, [DONE]),
// the time to the first event and each event's latency as p50/p99 in milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Host, port and path are overwritten from --url in main. The events value is used twice: it is
// sent in the request body, and it is the exact count a stream must receive to pass.
struct Args {
  std::string host = "127.0.0.1";
  std::string port;
  std::string path = "/";
  std::string key;
  std::size_t streams = 1;
  std::size_t rounds = 1;
  std::uint64_t events = 1000;
  std::uint64_t gap_us = 1000;
  std::size_t threads = 2;
};

// Shared by all streams of all rounds. Each stream takes the mutex once, at its end; main reads
// without it after the workers are joined. Only successful streams add their times.
struct Results {
  std::mutex mutex;
  std::vector<double> first_ms;  // request sent -> first event
  std::vector<double> event_ms;  // stamped send -> arrival, every event
  std::size_t ok = 0;
  std::size_t failed = 0;
  std::string first_failure;
};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Decodes a chunked or plain HTTP/1.1 response body as it arrives and hands out whole events.
class Reader {
 public:
  // Takes raw bytes; appends decoded body bytes to `body_`.
  void feed(std::string_view data) {
    // Input may be cut at any byte. Whatever cannot be decoded yet stays in raw_ until the next
    // call.
    raw_.append(data);
    if (!headers_done_) {
      const auto end = raw_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      head_ = raw_.substr(0, end);
      raw_.erase(0, end + 4);
      headers_done_ = true;
      // Header names are case-insensitive, so the search uses a lowercase copy; head_ keeps its
      // original case for ok_status.
      std::string lower = head_;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      chunked_ = lower.find("transfer-encoding: chunked") != std::string::npos;
    }
    // A plain body never sets ended_, so its end shows only when the connection closes.
    if (!chunked_) {
      body_.append(raw_);
      raw_.clear();
      return;
    }
    for (;;) {
      // Zero means the next bytes are a size line or the CRLF closing the previous chunk. For
      // "5\r\nhello\r\n0\r\n": the size is 5, five bytes go to body_, the CRLF is skipped, and
      // size 0 ends the body.
      if (chunk_left_ == 0) {
        const auto eol = raw_.find("\r\n");
        if (eol == std::string::npos) return;
        if (eol == 0) {  // the CRLF after a chunk's data
          raw_.erase(0, 2);
          continue;
        }
        // The size is hexadecimal ("1a" is 26); parsing stops at the first other character, so a
        // chunk extension is ignored.
        chunk_left_ = std::strtoull(raw_.substr(0, eol).c_str(), nullptr, 16);
        raw_.erase(0, eol + 2);
        if (chunk_left_ == 0) {
          ended_ = true;
          return;
        }
      }
      // A chunk may arrive in parts: with 100 bytes left and 40 buffered, 40 are moved and 60
      // remain for later calls.
      const std::size_t n = std::min<std::size_t>(chunk_left_, raw_.size());
      if (n == 0) return;
      body_.append(raw_, 0, n);
      raw_.erase(0, n);
      chunk_left_ -= n;
    }
  }
  // Also false while the headers are incomplete, since head_ is still empty.
  bool ok_status() const { return head_.starts_with("HTTP/1.1 200"); }
  const std::string& head() const { return head_; }
  bool ended() const { return ended_; }
  // The next whole event ("...\n\n"), if any.
  bool next_event(std::string& event) {
    // The returned event excludes its blank line. A partial event stays in body_ and is found once
    // the rest has been fed.
    const auto end = body_.find("\n\n", scan_);
    if (end == std::string::npos) return false;
    event.assign(body_, scan_, end - scan_);
    scan_ = end + 2;
    // Consumed text is erased only past 64 KiB, so the remaining bytes are not shifted for every
    // event.
    if (scan_ > 65536) {
      body_.erase(0, scan_);
      scan_ = 0;
    }
    return true;
  }

 private:
  std::string raw_, head_, body_;
  // Offset in body_ of the first byte not yet handed out.
  std::size_t scan_ = 0;
  bool headers_done_ = false, chunked_ = false, ended_ = false;
  std::uint64_t chunk_left_ = 0;
};

// Runs one request on its own connection and records the outcome once at the end. The reference
// parameters must outlive the coroutine, which holds because main joins the workers before they go
// out of scope.
asio::awaitable<void> one_stream(const Args& args, const std::string& request, Results& results) {
  std::vector<double> events;
  // Reserved up front so that reallocation does not disturb the timing.
  events.reserve(args.events);
  double first = -1;
  bool done = false;
  std::string failure;
  try {
    tcp::socket socket(co_await asio::this_coro::executor);
    // The host must be a numeric IP address; make_address throws on a name, which the catch below
    // records as a failure.
    co_await socket.async_connect(
        {asio::ip::make_address(args.host), static_cast<unsigned short>(std::stoi(args.port))},
        asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    // Taken after the connect, so the time to the first event leaves out connection setup.
    const std::int64_t sent = now_ns();
    co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
    Reader reader;
    std::string event;
    char buffer[16384];
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = co_await socket.async_read_some(
          asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      // Taken before decoding, so parsing time is not counted. Events that arrive in one read
      // share this arrival time.
      const std::int64_t at = now_ns();
      if (n) reader.feed(std::string_view(buffer, n));
      while (reader.next_event(event)) {
        // The offset 3 skips the quote and "t="; strtoll then stops at the closing quote.
        if (const auto t = event.find("\"t="); t != std::string::npos) {
          const std::int64_t stamp = std::strtoll(event.c_str() + t + 3, nullptr, 10);
          if (first < 0) first = static_cast<double>(at - sent) / 1e6;
          events.push_back(static_cast<double>(at - stamp) / 1e6);
        } else if (event.find("[DONE]") != std::string::npos) {
          done = true;
        }
      }
      // Checked after the events are drained, so data that came before the close still counts. End
      // of file arrives in ec, not as an exception.
      if (ec || reader.ended()) break;
    }
    if (!reader.ok_status())
      failure = "status: " + reader.head().substr(0, reader.head().find('\r'));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // The count must match exactly: a missing event fails the stream, and so does an extra one.
  if (failure.empty() && (!done || events.size() != args.events)) {
    failure =
        "incomplete: " + std::to_string(events.size()) + " events, done=" + std::to_string(done);
  }
  // No co_await follows, so the lock is never held across a suspension.
  std::lock_guard lock(results.mutex);
  if (failure.empty()) {
    ++results.ok;
    results.first_ms.push_back(first);
    results.event_ms.insert(results.event_ms.end(), events.begin(), events.end());
  } else {
    if (results.failed++ == 0) results.first_failure = failure;
  }
}

// Picks by rank and reorders v: for 4 values and p = 0.50, k is 2, the third smallest. The min
// keeps k inside the vector, and an empty vector gives -1.
double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return -1;
  const std::size_t k =
      std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  std::string url;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--url")
      url = v;
    else if (k == "--key")
      args.key = v;
    else if (k == "--streams")
      args.streams = std::stoul(v);
    else if (k == "--rounds")
      args.rounds = std::stoul(v);
    else if (k == "--events")
      args.events = std::stoull(v);
    else if (k == "--gap-us")
      args.gap_us = std::stoull(v);
    else if (k == "--threads")
      args.threads = std::stoul(v);
    else {
      std::cerr << "bench_streams: unknown argument " << k << "\n";
      return 2;
    }
  }
  // http://host:port/path
  const auto host_at = url.find("://") + 3;
  const auto path_at = url.find('/', host_at);
  const std::string authority = url.substr(host_at, path_at - host_at);
  args.host = authority.substr(0, authority.find(':'));
  args.port = authority.substr(authority.find(':') + 1);
  args.path = path_at == std::string::npos ? "/" : url.substr(path_at);

  const std::string body = R"({"model":"m-a","stream":true,"bench_events":)" +
                           std::to_string(args.events) + R"(,"bench_gap_us":)" +
                           std::to_string(args.gap_us) +
                           R"(,"messages":[{"role":"user","content":"Say something."}]})";
  std::string request = "POST " + args.path + " HTTP/1.1\r\nHost: " + authority +
                        "\r\nContent-Type: application/json\r\nAccept: text/event-stream\r\n";
  if (!args.key.empty()) request += "Authorization: Bearer " + args.key + "\r\n";
  // "Connection: close" asks the server to close after the answer, which is what ends a body that
  // is not chunked.
  request +=
      "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;

  Results results;
  const auto begin = std::chrono::steady_clock::now();
  for (std::size_t round = 0; round < args.rounds; ++round) {
    // Each round gets a new context, because one whose run() has finished would need a restart.
    // All streams are queued before the workers start, so run() finds work at once.
    asio::io_context io;
    for (std::size_t i = 0; i < args.streams; ++i) {
      asio::co_spawn(io, one_stream(args, request, results), asio::detached);
    }
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < args.threads; ++i) workers.emplace_back([&] { io.run(); });
    for (auto& w : workers) w.join();
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  nlohmann::json out = {{"streams", args.streams * args.rounds},
                        {"ok", results.ok},
                        {"failed", results.failed},
                        {"events", results.event_ms.size()},
                        {"wall_s", wall},
                        {"ttfe_p50_ms", percentile(results.first_ms, 0.50)},
                        {"ttfe_p99_ms", percentile(results.first_ms, 0.99)},
                        {"event_p50_ms", percentile(results.event_ms, 0.50)},
                        {"event_p99_ms", percentile(results.event_ms, 0.99)}};
  if (!results.first_failure.empty()) out["first_failure"] = results.first_failure;
  std::cout << out.dump() << std::endl;
  // A single failed stream makes the exit status 1, so a calling script can detect it without
  // reading the JSON.
  return results.failed == 0 ? 0 : 1;
}
