#include "movra_hub_core/http/client.hpp"

#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/curl/driver.hpp"
#include "http/h1/exchange.hpp"
#include "http/loops.hpp"
#include "http/proxy_env.hpp"
#include "http/request.hpp"
#include "http/url.hpp"
#include "movra_hub_core/log.hpp"

namespace movra_hub_core::http {

namespace {

constexpr std::string_view kLogTarget = "movra_hub_core::http::client";

// Names the transport of an origin in the debug log, once per origin and transport.
void note_transport(std::string_view origin, std::string_view transport) {
  if (!log::logger()->should_log(spdlog::level::debug)) return;
  static std::mutex mu;
  static std::unordered_set<std::string> seen;
  std::string key = std::string(transport) + " " + std::string(origin);
  {
    std::lock_guard lock(mu);
    if (!seen.insert(key).second) return;
  }
  MOVRA_DEBUG("upstream {}: {}", origin, transport);
}

}  // namespace

namespace asio = boost::asio;
using detail::ChunkResult;
using detail::HeadResult;
using detail::Waiter;

Client::Client(asio::any_io_executor executor, Transports transports)
    : lanes_(std::make_shared<detail::Lanes>(std::move(executor))),
      direct_(transports == Transports::Both) {
  lanes_->pick();  // the first lane, made now as before
}

asio::any_io_executor Client::executor() const { return lanes_->executor; }

namespace {

// Starts `reader`'s request and waits for the head of its answer.
asio::awaitable<HeadResult> await_head(detail::Reader& reader) {
  // Named rather than written inside the co_await: g++ 12 destroys a capturing lambda temporary
  // of a co_await expression twice.
  auto initiation = [r = &reader](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::any_io_executor ex = asio::get_associated_executor(handler);
    r->begin(Waiter<HeadResult>{std::move(ex), std::move(handler)}, slot);
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(HeadResult)>(
      initiation, asio::use_awaitable);
}

}  // namespace

asio::awaitable<Result<ResponseStream>> Client::send(Request request) const {
  auto loop = lanes_->pick();
  std::shared_ptr<detail::Reader> reader;
  if (auto target = direct_ ? detail::target_of(request.url) : std::nullopt;
      target && !detail::proxy_applies(loop->proxy, *target)) {
    if (auto bad = detail::check_request(request)) co_return fail(std::move(*bad));
    note_transport(target->origin, "direct HTTP/1.1 client");
    reader = detail::h1_request(loop, std::move(request), std::move(*target));
  } else {
    if (log::logger()->should_log(spdlog::level::debug)) {
      const auto origin = detail::origin_of(request.url);
      if (origin)
        note_transport(origin->scheme + "://" + origin->host + ":" + origin->port, "libcurl");
    }
    auto prepared = loop->curl->prepare(std::move(request));
    if (!prepared) co_return fail(std::move(prepared.error()));
    reader = std::move(*prepared);
  }
  HeadResult head = co_await await_head(*reader);
  if (!head) co_return fail(std::move(head.error()));
  co_return ResponseStream(std::move(loop), std::move(reader), head->status,
                           std::move(head->headers));
}

ResponseStream::ResponseStream(std::shared_ptr<detail::LoopClients> loop,
                               std::shared_ptr<detail::Reader> reader, std::uint16_t status,
                               Headers headers)
    : loop_(std::move(loop)),
      reader_(std::move(reader)),
      status_(status),
      headers_(std::move(headers)) {}

ResponseStream::ResponseStream(ResponseStream&& other) noexcept = default;

ResponseStream& ResponseStream::operator=(ResponseStream&& other) noexcept {
  if (this != &other) {
    cancel();
    loop_ = std::move(other.loop_);
    reader_ = std::move(other.reader_);
    status_ = other.status_;
    headers_ = std::move(other.headers_);
  }
  return *this;
}

ResponseStream::~ResponseStream() { cancel(); }

void ResponseStream::cancel() {
  if (reader_) reader_->cancel();
}

std::size_t ResponseStream::peak_buffered_bytes() const {
  return reader_ ? reader_->peak_buffered() : 0;
}

asio::awaitable<ChunkResult> ResponseStream::next_chunk() {
  if (!reader_) co_return fail("the response stream was moved away");
  if (auto ready = reader_->try_take()) co_return std::move(*ready);
  auto initiation = [r = reader_.get()](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::any_io_executor ex = asio::get_associated_executor(handler);
    r->wait_chunk(Waiter<ChunkResult>{std::move(ex), std::move(handler)}, slot);
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(ChunkResult)>(
      initiation, asio::use_awaitable);
}

// A large body is gathered in blocks of its own and joined once at the end, each block freed as
// it is copied: one text grown by doubling would hold the old and the new copy at once, twice
// the body at its peak. Blocks are above malloc's mapping threshold, so a freed one goes back to
// the system at once.
asio::awaitable<Result<std::string>> ResponseStream::read_all(std::size_t limit) {
  constexpr std::size_t kBlock = std::size_t{8} << 20;
  std::string all;  // the whole body while it fits one block, then the block being filled
  std::vector<std::string> filled;
  std::size_t total = 0;
  for (;;) {
    ChunkResult chunk = co_await next_chunk();
    if (!chunk) co_return fail(std::move(chunk.error()));
    if (!*chunk) break;
    std::string& piece = **chunk;
    total += piece.size();
    if (total > limit) {
      cancel();
      co_return fail(std::string(kBodyTooLarge));
    }
    if (all.empty()) {
      all = std::move(piece);
    } else if (all.size() + piece.size() <= kBlock) {
      all += piece;
    } else {
      filled.push_back(std::move(all));
      all = std::move(piece);
      all.reserve(kBlock);
    }
  }
  if (filled.empty()) co_return all;
  std::string joined;
  joined.reserve(total);
  for (std::string& block : filled) {
    joined += block;
    std::string().swap(block);
  }
  joined += all;
  co_return joined;
}

}  // namespace movra_hub_core::http
