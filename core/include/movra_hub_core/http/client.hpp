#pragma once
// Outbound HTTP client, called from coroutines. Two transports behind one interface, chosen per
// request: a request no proxy setting applies to goes straight to its origin over our own
// HTTP/1.1 client (Beast, with Asio's OpenSSL stream for https) on the caller's loop, through a
// keep-alive pool per loop and origin; a request a proxy setting applies to, or a URL that
// client does not take (user info in it, "." or ".." segments, bytes outside printable ASCII),
// goes through libcurl's multi interface driven by Asio.
//
// send() resolves once the final answer's status and headers are in; the body then streams
// through ResponseStream with back-pressure (the transfer pauses while about 1 MiB waits unread).
// Redirects are followed here, only within the same origin (scheme, host and port), at most 10
// times; a redirect to another origin, or one more after ten, comes back as the 3xx answer itself.
// 303 turns any method but HEAD into GET, so does 301/302 for POST (body, Content-Length and
// Content-Type dropped); 307/308 keep method and body.
//
// Proxies come from the environment (http_proxy, https_proxy, all_proxy, no_proxy, in either
// letter case), read when the Client is created. TLS peers are verified against the system store
// (OpenSSL's default paths, so SSL_CERT_FILE names another), with the host name, TLS 1.2 or
// later. On the direct transport an idle kept-alive connection that the server closed, or that
// received bytes nobody asked for, is dropped before it can carry a request. A request that fails
// on a kept-alive connection before any answer byte (interim ones included) goes once more on a
// new connection only when it is GET, HEAD or OPTIONS, or when none of it was sent: a POST that
// may have reached the server is never sent twice. Decoded bodies are handed on in slices of at
// most 64 KiB, waited for like reads.
// Failures (refused, DNS, TLS, time-outs, malformed answers, cancellation) are error texts.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "movra_hub_core/http/types.hpp"
#include "movra_hub_core/result.hpp"

namespace movra_hub_core::http {

struct Request {
  std::string method = "GET";
  std::string url;  // http or https
  // Sent as given, in order, and nothing else besides Host, Accept (unless given) and the
  // Content-Length of the body; a Content-Length or Transfer-Encoding given here is replaced.
  Headers headers;
  // Sent as is. POST, PUT and PATCH always carry a Content-Length, even 0.
  std::string body;
  // No limit unless set. total: connect, send, wait and the whole body read;
  // idle: nothing received for that long while waiting for the answer or its body.
  std::optional<std::chrono::milliseconds> total_timeout;
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> idle_timeout;
  // Ask for compressed answers and decode them (gzip, deflate, br, zstd). The answer's headers
  // stay as received (Content-Encoding, Content-Length of the encoded body).
  bool decompress = false;
};

// What ResponseStream::read_all() takes at most: a small compressed answer can decode to many
// gigabytes. Past it the transfer is cancelled and the read fails with kBodyTooLarge.
inline constexpr std::size_t kReadAllLimit = std::size_t{256} << 20;
inline constexpr std::string_view kBodyTooLarge = "the answer is larger than the read limit";

namespace detail {
struct Lanes;
struct LoopClients;
class Reader;
}  // namespace detail

// The body of an answer. Move-only; destroying it cancels the transfer. One reader at a time;
// cancel() may be called from any thread.
class ResponseStream {
 public:
  ResponseStream(ResponseStream&& other) noexcept;
  ResponseStream& operator=(ResponseStream&& other) noexcept;
  ~ResponseStream();

  std::uint16_t status() const { return status_; }
  // The final answer's headers, in wire order.
  const Headers& headers() const { return headers_; }

  // The body bytes received since the last call (never empty), nullopt at the end of the body.
  // Cancelling the awaiting coroutine (Asio cancellation) cancels the transfer.
  boost::asio::awaitable<Result<std::optional<std::string>>> next_chunk();
  // The rest of the body, at most `limit` bytes (else it fails with kBodyTooLarge).
  boost::asio::awaitable<Result<std::string>> read_all(std::size_t limit = kReadAllLimit);

  // Ends the transfer now and frees its buffers; a pending or later read fails.
  void cancel();

  // Most body bytes held unread at once so far (diagnostics and tests of back-pressure).
  std::size_t peak_buffered_bytes() const;

 private:
  friend class Client;
  ResponseStream(std::shared_ptr<detail::LoopClients> loop, std::shared_ptr<detail::Reader> reader,
                 std::uint16_t status, Headers headers);

  std::shared_ptr<detail::LoopClients> loop_;  // the loop's clients, kept while it is read
  std::shared_ptr<detail::Reader> reader_;     // either transport's
  std::uint16_t status_ = 0;
  Headers headers_;
};

// Cheap to copy; copies share the same connection pools. Safe to use from any thread.
class Client {
 public:
  // Which transports a client's requests may take.
  enum class Transports {
    Both,         // direct when no proxy setting applies, else libcurl
    LibcurlOnly,  // every request through libcurl (the platform API client)
  };
  explicit Client(boost::asio::any_io_executor executor, Transports transports = Transports::Both);

  // The executor the client was made with (the service's workers), for work that outlives a
  // request, such as the relay of a streamed answer.
  boost::asio::any_io_executor executor() const;

  // Completes when the final answer's status and headers are in (or on failure). Cancelling the
  // awaiting coroutine (Asio cancellation) cancels the request.
  boost::asio::awaitable<Result<ResponseStream>> send(Request request) const;

 private:
  std::shared_ptr<detail::Lanes> lanes_;
  bool direct_ = true;
};

}  // namespace movra_hub_core::http
