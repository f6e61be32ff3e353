// The gateway in front of a provider that misbehaves on purpose: answers cut short, codings that
// decode to gigabytes, header values longer than a client's answer can carry. Whatever the
// provider does, the client gets an answer in time, memory stays bounded, and a charge is made
// only for an answer the client got.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gateway_support.hpp"
#include "movra_hub_core/http/client.hpp"
#include "movra_test/cleared_env.hpp"
#include "movra_test/encode.hpp"
#include "movra_test/raw_upstream.hpp"
#include "movra_test/tls_server.hpp"

namespace gateway_test {
namespace {

namespace asio = boost::asio;
using movra_hub_core::Decimal;
using movra_test::RawPeer;
using movra_test::RawUpstream;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr std::string_view kUsage =
    R"({"id":"c1","object":"chat.completion","choices":[],"usage":{"prompt_tokens":19,"completion_tokens":10,"total_tokens":29}})";
// 19 input tokens at 0.000002 and 10 output tokens at 0.000008, for key 11's model m-a.
constexpr std::string_view kUsageFee = "0.000118";
constexpr std::string_view kChat = R"({"model":"m-a","messages":[]})";

// Heap bytes in use (under AddressSanitizer, whose quarantine keeps freed memory resident), else
// the resident set.
std::size_t memory_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
#endif
}

// The most memory in use above what was in use when it started, sampled every millisecond.
class PeakMemory {
 public:
  PeakMemory()
      : base_(memory_in_use()), sampler_([this] {
          while (!done_) {
            peak_ = std::max(peak_.load(), memory_in_use());
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  ~PeakMemory() { stop(); }
  std::size_t above_base() {
    stop();
    return peak_ > base_ ? peak_ - base_ : 0;
  }

 private:
  void stop() {
    done_ = true;
    if (sampler_.joinable()) sampler_.join();
  }
  std::size_t base_;
  std::atomic<std::size_t> peak_{0};
  std::atomic<bool> done_{false};
  std::thread sampler_;
};

// What a client got: the status, how many events (blank lines) and bytes of body, the body's
// first bytes, and whether curl failed.
struct Received {
  int status = 0;
  std::size_t events = 0;
  std::size_t bytes = 0;
  std::string start;
  std::string error;
};

class HostileGatewayTest : public ::testing::Test {
 protected:
  HostileGatewayTest() : ca_(dir_.path(), "trusted") {
    ::setenv("SSL_CERT_FILE", ca_.ca_file().c_str(), 1);
  }

  // Posts a chat request with curl, a reader in a process of its own, keeping only counts.
  Received post(Gateway& gw, std::string_view path, std::string_view body = kChat) {
    const std::string head_file = (dir_.path() / "head").string();
    const std::string command =
        "curl -sS -N --max-time 120 -o - -D " + head_file +
        " -H 'Authorization: Bearer sk-real-eleven' -H 'Content-Type: application/json'"
        " --data-binary '" +
        std::string(body) + "' " + gw.url(path);
    FILE* out = ::popen(command.c_str(), "r");
    Received got;
    std::string piece(1 << 16, '\0');
    char last = 0;
    for (;;) {
      const std::size_t n = std::fread(piece.data(), 1, piece.size(), out);
      if (n == 0) break;
      const std::string_view read(piece.data(), n);
      if (last == '\n' && read.front() == '\n') ++got.events;
      for (std::size_t at = read.find("\n\n"); at != std::string_view::npos;
           at = read.find("\n\n", at + 1)) {
        ++got.events;
      }
      last = read.back();
      if (got.start.size() < 256) got.start += read.substr(0, 256 - got.start.size());
      got.bytes += n;
    }
    if (::pclose(out) != 0) got.error = "curl failed";
    std::ifstream head(head_file);
    std::string version;
    head >> version >> got.status;
    return got;
  }

  static Decimal fee_of_key_11(Gateway& gw) {
    std::lock_guard lock(gw.state->account_fee->mutex);
    const auto& keys = gw.state->account_fee->value.keys;
    auto it = keys.find(11);
    return it == keys.end() ? Decimal() : it->second.self_token;
  }
  static Decimal wait_for_fee(Gateway& gw, std::chrono::milliseconds wait = 3s) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (fee_of_key_11(gw).is_zero() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    return fee_of_key_11(gw);
  }

  movra_test::ClearedEnv env_{movra_test::kHttpClientVariables};
  movra_test::TempDir dir_;
  movra_test::TestCa ca_;
};

// An answer cut off by the provider's close, plain or streamed, over http or https, reaches the
// client at once: a plain one as what was read (nothing, here), a stream with the events before
// the cut, charged for them.
TEST_F(HostileGatewayTest, AnAnswerCutShortReachesTheClientAtOnceAndAStreamIsCharged) {
  const std::string event = "data: " + std::string(kUsage) + "\n\n";
  const std::string chunk_of_event =
      (std::ostringstream() << std::hex << event.size()).str() + "\r\n" + event + "\r\n";
  struct Case {
    const char* name;
    bool tls;
    bool stream;
  };
  const Case cases[] = {
      {"plain over http", false, false},
      {"plain over https", true, false},
      {"stream over http", false, true},
      {"stream over https", true, true},
  };
  const auto leaf = ca_.issue("leaf", {"IP:127.0.0.1"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawUpstream upstream(
        [&](RawPeer& peer) {
          if (!peer.read_request()) return;
          peer.write(
              std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: ") +
              (c.stream ? "text/event-stream" : "application/json") + "\r\n\r\n" +
              (c.stream ? chunk_of_event : "5\r\n{\"a\":\r\n"));
          peer.drop();  // no last chunk, no TLS goodbye
        },
        c.tls ? std::optional(leaf) : std::nullopt);
    Gateway gw(true, upstream.url(""));
    ASSERT_TRUE(gw.refreshed);
    const auto started = std::chrono::steady_clock::now();
    const Received got = post(gw, "/v1/chat/completions");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(got.status, 200) << got.error;
    if (c.stream) {
      EXPECT_EQ(got.events, 1u) << got.start;
      EXPECT_EQ(wait_for_fee(gw).to_string(), kUsageFee);
    } else {
      EXPECT_EQ(got.bytes, 0u) << "a body that could not be read is empty";
      EXPECT_TRUE(fee_of_key_11(gw).is_zero());
    }
  }
}

constexpr std::size_t kMiB = std::size_t{1} << 20;

// What each coding's answer gave: the client's view and the most memory held meanwhile.
struct Decoded {
  std::string coding;
  Received got;
  std::size_t held = 0;
};

// Serves the answer whose plain body `piece` makes (the n-th piece into its argument, false at
// the last), in each coding, to a chat request through a whole gateway.
class CompressedAnswerTest : public HostileGatewayTest {
 protected:
  std::vector<Decoded> each_coding(std::string_view content_type,
                                   const std::function<bool(std::string&, std::size_t)>& piece) {
    std::vector<Decoded> results;
    for (const char* coding : {"gzip", "deflate", "br", "zstd"}) {
      std::size_t n = 0;
      const std::string encoded =
          movra_test::encode(coding, [&](std::string& out) { return piece(out, n++); });
      RawUpstream upstream([&](RawPeer& peer) {
        if (!peer.read_request()) return;
        peer.write(std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + std::string(content_type) +
                   "\r\nContent-Encoding: " + coding +
                   "\r\nContent-Length: " + std::to_string(encoded.size()) + "\r\n\r\n" + encoded);
        peer.client_closed(60s);
      });
      Gateway gw(true, upstream.url(""));
      EXPECT_TRUE(gw.refreshed);
      PeakMemory peak;
      Received got = post(gw, "/v1/chat/completions");
      const std::size_t held = peak.above_base();
      std::cout << coding << ": " << got.bytes << " bytes relayed, at most " << (held >> 20)
                << " MiB held\n";
      results.push_back({coding, std::move(got), held});
    }
    return results;
  }
  const std::string filler_ = std::string(kMiB, 'x');
};

// A small compressed plain answer that decodes past the read limit is refused with a 502, not
// held in memory whole.
TEST_F(CompressedAnswerTest, APlainBombEndsInA502) {
  const std::size_t pieces = (movra_hub_core::http::kReadAllLimit >> 20) + 1;
  for (const Decoded& d : each_coding("application/json", [&](std::string&out, std::size_t n) {
         out.assign(kMiB, '\0');
         return n + 1 < pieces;
       })) {
    SCOPED_TRACE(d.coding);
    EXPECT_EQ(d.got.status, 502) << d.got.error;
    EXPECT_THAT(d.got.start, HasSubstr("larger than 256 MiB"));
  }
}

// A stream is decoded a slice at a time as it is relayed: one endless event ends the stream at
// the event bound, and memory stays bounded whatever the coding multiplies.
TEST_F(CompressedAnswerTest, OneEndlessEventEndsTheStreamWithinBounds) {
  for (const Decoded& d : each_coding("text/event-stream", [&](std::string&out, std::size_t n) {
         out = n == 0 ? "data: " + filler_ : filler_;
         return n + 1 < 96;
       })) {
    SCOPED_TRACE(d.coding);
    EXPECT_EQ(d.got.status, 200) << d.got.error;
    EXPECT_EQ(d.got.events, 0u);
    EXPECT_LT(d.held, 64 * kMiB);
  }
}

// Many large events decoded from a small body reach a reading client whole, without the relay
// ever holding more than a few mebibytes.
TEST_F(CompressedAnswerTest, ManyLargeEventsReachTheClientWhole) {
  constexpr std::size_t kEvents = 48;
  for (const Decoded& d : each_coding("text/event-stream", [&](std::string&out, std::size_t n) {
         out = "data: " + filler_ + "\n\n";
         return n + 1 < kEvents;
       })) {
    SCOPED_TRACE(d.coding);
    EXPECT_EQ(d.got.status, 200) << d.got.error;
    EXPECT_EQ(d.got.error, "");
    EXPECT_EQ(d.got.events, kEvents);
    EXPECT_EQ(d.got.bytes, kEvents * (kMiB + 8)) << "every event whole";
    EXPECT_LT(d.held, 64 * kMiB);
  }
}

// A header value longer than the client's answer can carry is dropped, so the client gets the
// answer it is charged for; one that fits is passed on.
TEST_F(HostileGatewayTest, AHeaderTooLongToRelayIsDroppedAndTheAnswerCharged) {
  struct Case {
    std::size_t size;
    bool relayed;
  };
  for (const Case c :
       {Case{65533, true}, Case{65534, false}, Case{65536, false}, Case{66000, false}}) {
    SCOPED_TRACE(c.size);
    RawUpstream upstream([&](RawPeer& peer) {
      while (peer.read_request()) {
        peer.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Long: " +
                   std::string(c.size, 'v') + "\r\nContent-Length: " +
                   std::to_string(kUsage.size()) + "\r\n\r\n" + std::string(kUsage));
      }
    });
    Gateway gw(true, upstream.url(""));
    ASSERT_TRUE(gw.refreshed);
    movra_hub_core::http::Client client(gw.pool.executor());
    movra_hub_core::http::Request r;
    r.method = "POST";
    r.url = gw.url("/v1/chat/completions");
    r.headers = {{"Authorization", "Bearer sk-real-eleven"}};
    r.body = std::string(kChat);
    auto answer = movra_test::run(gw.pool.executor(), client.send(r));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status(), 200);
    EXPECT_EQ(movra_hub_core::http::find_header(answer->headers(), "X-Long").has_value(),
              c.relayed);
    EXPECT_EQ(movra_test::run(gw.pool.executor(), answer->read_all()).value_or(""), kUsage);
    EXPECT_EQ(fee_of_key_11(gw).to_string(), kUsageFee);
  }
}

}  // namespace
}  // namespace gateway_test
