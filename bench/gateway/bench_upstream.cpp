// The mock upstream of the stream runs, the soak and the fault run, never the bottleneck: one
// coroutine per keep-alive connection on a few threads, no allocation-heavy parsing.
//
//   bench_upstream [--threads N] [--task-interval S] [--job-fee F]
//
// Prints "http://127.0.0.1:<port>" and serves until its standard input closes. A POST body
//   - with "stream":true: an event stream of "bench_events" (1000) chat chunks, one every
//     "bench_gap_us" (1000) microseconds on a fixed schedule, each carrying its send time as
//     "t=<steady clock ns>" in its content, then a usage chunk (10 prompt tokens, one completion
//     token per event) and [DONE];
//   - naming "bench-hang": never answered (the connection is held until the peer closes it);
//   - naming "bench-huge": "bench_mb" (1024) MiB in one answer: with "stream":true a usage
//     event and then one event that never ends, else one JSON text of that size;
//   - naming model "u-chat": a completion whose billing is a task, "x-movra-task-path:
//     /jobs/<n>" due after --task-interval (5) seconds; GET /jobs/<n> answers
//     "x-movra-usage-fee: <--job-fee>" (0.25);
//   - else a chat completion with usage 19 prompt and 10 completion tokens.
// GET /stats answers what was answered so far as JSON (plain, streams, events, tasks, the polls
// of each job, hangs).
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view kCompletion =
    R"({"id":"chatcmpl-bench","object":"chat.completion","created":1,"model":"m-a","choices":[{"index":0,"message":{"role":"assistant","content":"Hello world"},"finish_reason":"stop"}],"usage":{"prompt_tokens":19,"completion_tokens":10,"total_tokens":29}})";

struct Settings {
  std::uint64_t task_interval = 5;
  std::string job_fee = "0.25";
};

struct Counters {
  std::atomic<std::uint64_t> plain{0}, streams{0}, events{0}, tasks{0}, hangs{0};
  std::mutex mutex;
  std::map<std::uint64_t, std::uint64_t> polls;  // job number -> polls answered
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The unsigned number after `"key":` in `body`, or `fallback`.
std::uint64_t number_after(std::string_view body, std::string_view key, std::uint64_t fallback) {
  const std::string quoted = "\"" + std::string(key) + "\":";
  const auto at = body.find(quoted);
  if (at == std::string_view::npos) return fallback;
  return std::strtoull(std::string(body.substr(at + quoted.size(), 24)).c_str(), nullptr, 10);
}

std::string head(int status, std::string_view type, std::size_t length,
                 std::string_view extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
         "\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(length) + "\r\n" + std::string(extra) + "\r\n";
}

std::string chunk(std::string_view data) {
  char size[24];
  const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out(size, static_cast<std::size_t>(n));
  out.append(data);
  out.append("\r\n");
  return out;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

asio::awaitable<void> stream(tcp::socket& socket, std::string_view body, Counters& counters) {
  const std::uint64_t events = number_after(body, "bench_events", 1000);
  const auto gap = std::chrono::microseconds(number_after(body, "bench_gap_us", 1000));
  co_await asio::async_write(socket,
                             asio::buffer(std::string_view(
                                 "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                 "Cache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n\r\n")),
                             asio::use_awaitable);
  asio::steady_timer timer(socket.get_executor());
  const auto start = std::chrono::steady_clock::now();
  std::string out;
  for (std::uint64_t i = 0; i < events; ++i) {
    timer.expires_at(start + gap * static_cast<std::int64_t>(i));
    co_await timer.async_wait(asio::use_awaitable);
    out = chunk(
        R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1,"model":"m-a","choices":[{"index":0,"delta":{"content":"t=)" +
        std::to_string(now_ns()) + R"("},"finish_reason":null}]})" + "\n\n");
    co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
    counters.events.fetch_add(1, std::memory_order_relaxed);
  }
  out =
      chunk(
          R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1,"model":"m-a","choices":[],"usage":{"prompt_tokens":10,"completion_tokens":)" +
          std::to_string(events) + R"(,"total_tokens":)" + std::to_string(10 + events) + "}}\n\n") +
      chunk("data: [DONE]\n\n") + "0\r\n\r\n";
  co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
  counters.streams.fetch_add(1, std::memory_order_relaxed);
}

// "bench-huge": `mb` MiB of one answer as fast as the peer takes it, chunked (no length known
// in advance). As an event stream: one usage event, then a single event that never ends; else
// one JSON text of that size. The peer may stop reading and close at any point.
asio::awaitable<void> huge(tcp::socket& socket, std::string_view body) {
  const std::uint64_t mb = number_after(body, "bench_mb", 1024);
  const bool event = body.find("\"stream\":true") != std::string_view::npos;
  std::string out = std::string("HTTP/1.1 200 OK\r\nContent-Type: ") +
                    (event ? "text/event-stream" : "application/json") +
                    "\r\nTransfer-Encoding: chunked\r\n\r\n";
  out += event ? chunk(R"(data: {"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":1}})"
                       "\n\ndata: ")
               : chunk(R"({"usage":{"prompt_tokens":19,"completion_tokens":10},"pad":")");
  co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
  const std::string mib = chunk(std::string(std::size_t{1} << 20, 'x'));
  for (std::uint64_t i = 0; i < mb; ++i) {
    co_await asio::async_write(socket, asio::buffer(mib), asio::use_awaitable);
  }
  out = event ? chunk("\n\n") : chunk("\"}");
  out += "0\r\n\r\n";
  co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
}

asio::awaitable<void> connection(tcp::socket socket, const Settings& settings, Counters& counters) {
  socket.set_option(tcp::no_delay(true));
  std::string buffer;
  try {
    for (;;) {
      const std::size_t end = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer),
                                                              "\r\n\r\n", asio::use_awaitable);
      const std::string headers = lower(std::string_view(buffer).substr(0, end));
      std::size_t length = 0;
      if (const auto at = headers.find("\r\ncontent-length:"); at != std::string::npos) {
        length = std::strtoull(headers.c_str() + at + 17, nullptr, 10);
      }
      if (buffer.size() < end + length) {
        co_await asio::async_read(socket, asio::dynamic_buffer(buffer),
                                  asio::transfer_exactly(end + length - buffer.size()),
                                  asio::use_awaitable);
      }
      const std::string_view request(buffer);
      const std::string_view target = request.substr(
          request.find(' ') + 1, request.find(' ', request.find(' ') + 1) - request.find(' ') - 1);
      const std::string_view body = request.substr(end, length);
      const bool close = headers.find("\r\nconnection: close") != std::string::npos;

      std::string answer;
      if (target.starts_with("/stats")) {
        nlohmann::json polls = nlohmann::json::object();
        {
          std::lock_guard lock(counters.mutex);
          for (const auto& [job, n] : counters.polls) polls[std::to_string(job)] = n;
        }
        const std::string json =
            nlohmann::json{{"plain", counters.plain.load()},   {"streams", counters.streams.load()},
                           {"events", counters.events.load()}, {"tasks", counters.tasks.load()},
                           {"hangs", counters.hangs.load()},   {"polls", polls}}
                .dump();
        answer = head(200, "application/json", json.size()) + json;
      } else if (target.starts_with("/jobs/")) {
        const std::uint64_t job = std::strtoull(std::string(target.substr(6)).c_str(), nullptr, 10);
        {
          std::lock_guard lock(counters.mutex);
          ++counters.polls[job];
        }
        answer =
            head(200, "application/json", 2, "x-movra-usage-fee: " + settings.job_fee + "\r\n") +
            "{}";
      } else if (body.find("bench-hang") != std::string_view::npos) {
        counters.hangs.fetch_add(1);
        char byte;
        co_await socket.async_read_some(asio::buffer(&byte, 1), asio::use_awaitable);
        co_return;
      } else if (body.find("bench-huge") != std::string_view::npos) {
        co_await huge(socket, body);
      } else if (body.find("\"stream\":true") != std::string_view::npos) {
        co_await stream(socket, body, counters);
      } else if (body.find("\"u-chat\"") != std::string_view::npos) {
        const std::uint64_t job = counters.tasks.fetch_add(1) + 1;
        answer = head(200, "application/json", kCompletion.size(),
                      "x-movra-task-path: /jobs/" + std::to_string(job) +
                          "\r\nx-movra-task-interval: " + std::to_string(settings.task_interval) +
                          "\r\n") +
                 std::string(kCompletion);
      } else {
        answer = head(200, "application/json", kCompletion.size()) + std::string(kCompletion);
        counters.plain.fetch_add(1, std::memory_order_relaxed);
      }
      if (!answer.empty())
        co_await asio::async_write(socket, asio::buffer(answer), asio::use_awaitable);
      buffer.erase(0, end + length);
      if (close) co_return;
    }
  } catch (const std::exception&) {
    // The peer went away; nothing to answer.
  }
}

asio::awaitable<void> accept(tcp::acceptor& acceptor, const Settings& settings,
                             Counters& counters) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    asio::co_spawn(acceptor.get_executor(), connection(std::move(socket), settings, counters),
                   asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  std::size_t threads = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--threads")
      threads = std::stoul(argv[i + 1]);
    else if (k == "--task-interval")
      settings.task_interval = std::stoull(argv[i + 1]);
    else if (k == "--job-fee")
      settings.job_fee = argv[i + 1];
    else {
      std::cerr << "bench_upstream: unknown argument " << k << "\n";
      return 2;
    }
  }
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  acceptor.listen(4096);
  Counters counters;
  asio::co_spawn(io, accept(acceptor, settings, counters), asio::detached);
  std::cout << "http://127.0.0.1:" << acceptor.local_endpoint().port() << std::endl;
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < threads; ++i) workers.emplace_back([&] { io.run(); });
  std::string line;
  while (std::getline(std::cin, line)) {}
  io.stop();
  for (auto& w : workers) w.join();
  return 0;
}
