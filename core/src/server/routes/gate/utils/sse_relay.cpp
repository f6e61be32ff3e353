#include "movra_hub_core/server/routes/gate/utils/sse_relay.hpp"

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kel_utils/async_channel.hpp"
#include "kel_utils/io_pool.hpp"
#include "movra_hub_core/entity/platform/provider.hpp"
#include "movra_hub_core/log.hpp"
#include "movra_hub_core/server/routes/gate/output.hpp"
#include "movra_hub_core/server/routes/gate/utils/sse.hpp"

namespace movra_hub_core::server::routes::gate::utils {

constexpr std::string_view kLogTarget = "movra_hub_core::server::routes::gate::utils";

namespace {

namespace asio = boost::asio;
using entity::ProxyState;
using entity::platform::FeeExecutor;
using kel_utils::AsyncChannel;

// How far the fee task may fall behind the reader before the reader waits for it, in events
// and in bytes.
constexpr std::size_t kEventQueue = 256;
constexpr std::size_t kFeeQueueBytes = std::size_t{16} << 20;
// How far the client may fall behind before it is cut off: the reader never waits for it.
constexpr std::size_t kClientQueueBytes = std::size_t{16} << 20;
// An event still without its blank line past this size ends the stream: the upstream could
// otherwise fill the memory with one endless event.
constexpr std::size_t kMaxEventBytes = std::size_t{16} << 20;

// The client's body: the relayed events in arrival order. Dropping it (the client left, or the
// listener stopped) tells the reader at its next send.
class RelayBody final : public BodySource {
 public:
  explicit RelayBody(std::shared_ptr<AsyncChannel> lines) : lines_(std::move(lines)) {}
  ~RelayBody() override { lines_->close_receiving(); }

  asio::awaitable<std::optional<std::string>> next() override { return lines_->receive(); }
  bool cut_short() const override { return lines_->cut(); }

 private:
  std::shared_ptr<AsyncChannel> lines_;
};

// However the reader ends, its consumers see the end after what was queued.
struct CloseSending {
  std::shared_ptr<AsyncChannel> relay;
  std::shared_ptr<AsyncChannel> fee;
  ~CloseSending() {
    relay->close_sending();
    if (fee) fee->close_sending();
  }
};

// Cuts the upstream body into events and hands each one to the client's body (re-written) and
// to the fee task (its data). Only the fee task may hold the reader back; a client that falls
// too far behind is cut off, so the upstream is always read and charged to its end. Without a
// fee task the upstream is dropped once the client is gone. Text after the last blank line is
// neither relayed nor charged.
asio::awaitable<void> stream_upstream(http::ResponseStream answer,
                                      std::shared_ptr<AsyncChannel> relay,
                                      std::shared_ptr<AsyncChannel> fee,
                                      kel_utils::TaskCounter::Token) {
  const CloseSending closer{relay, fee};
  SseCutter cutter;
  std::vector<std::string> events;
  std::uint64_t count = 0;
  bool relaying = true;
  for (;;) {
    // A read error ends the stream as its end does.
    Result<std::optional<std::string>> chunk = co_await answer.next_chunk();
    if (!chunk || !*chunk) break;
    events.clear();
    cutter.feed(**chunk, events);
    bool oversized = cutter.pending().size() > kMaxEventBytes;
    for (std::string& event : events) {
      if (event.size() > kMaxEventBytes) {
        oversized = true;
        break;
      }
      ++count;
      auto [name, data] = split_sse_event(event);
      if (relaying) {
        switch (relay->offer(format_sse_line(name, data), kClientQueueBytes)) {
          case AsyncChannel::Offer::queued: break;
          case AsyncChannel::Offer::cut:
            MOVRA_WARN("stream_upstream: the client fell {} bytes behind; its answer is cut off",
                       kClientQueueBytes);
            relaying = false;
            break;
          case AsyncChannel::Offer::closed: relaying = false; break;
        }
      }
      if (fee) {
        const bool charging = co_await fee->send(std::move(data));
        if (!charging) fee.reset();
      }
      if (!relaying && !fee) {
        MOVRA_DEBUG("stream_upstream: {} events sent, receiver gone", count);
        co_return;  // dropping `answer` cancels the transfer
      }
    }
    if (oversized) {
      MOVRA_WARN("stream_upstream: an event of more than {} bytes ends the stream after {} events",
                 kMaxEventBytes, count);
      break;
    }
  }
  MOVRA_DEBUG("stream_upstream: {} events total, stream ended", count);
}

// Runs the fee script on the data of every event with the running total as its pre-usage, and
// once the stream is over charges the merged total, or stores the billing task it names.
asio::awaitable<void> charge_stream(std::shared_ptr<AsyncChannel> events, ProxyState state,
                                    charge::Charge c, FeeExecutor executor,
                                    kel_utils::TaskCounter::Token) {
  FeeOutput total;
  for (;;) {
    std::optional<std::string> data = co_await events->receive();
    if (!data) break;
    const std::string pre = total.to_pre_usage_json();
    const FeeOutput out = c.run_script(executor, *data, FeeFormat::sse, pre);
    if (out.has_usage()) total.merge(out);
  }
  std::optional<charge::Pending> pending = charge::charge_stream_total(state, c, total);
  if (pending) co_await charge::store(state.task_queue, std::move(*pending), charge::Path::stream);
}

}  // namespace

OutgoingResponse build_sse_response(const ProxyState& state, charge::Charge c,
                                    std::optional<FeeExecutor> fee_executor,
                                    http::ResponseStream answer) {
  // The tasks outlive the request: they run on the service's workers, on the loop this request
  // arrived on when the workers have loops (the upstream transfer runs there too, so its events
  // reach the reader, the fee task and the client without waking another thread).
  asio::any_io_executor executor = state.http_client.executor();
  if (const auto loop = kel_utils::IoPool::current_loop(executor)) {
    executor = kel_utils::IoPool::loops_of(executor)[*loop];
  }
  // A partner states the charge in the headers, taken at once; the store is not waited for.
  if (std::optional<charge::Pending> pending =
          charge::charge_stream_headers(state, c, answer.headers())) {
    asio::co_spawn(executor,
                   charge::store(state.task_queue, std::move(*pending), charge::Path::stream,
                                 state.background->enter()),
                   asio::detached);
  }

  OutgoingResponse response;
  response.status = answer.status();
  response.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  auto relay = std::make_shared<AsyncChannel>(kEventQueue);
  response.stream = std::make_unique<RelayBody>(relay);

  std::shared_ptr<AsyncChannel> fee;
  if (!c.partner() && fee_executor) {
    fee = std::make_shared<AsyncChannel>(kEventQueue, kFeeQueueBytes);
    MOVRA_DEBUG("build_sse_response: fee enabled for model={}", c.model_code);
  }
  MOVRA_DEBUG("build_sse_response: pass-through for model={}", c.model_code);
  // A stream read only for the client is not waited for at a stop; one being charged is.
  kel_utils::TaskCounter::Token token =
      fee ? state.background->enter() : kel_utils::TaskCounter::Token();
  asio::co_spawn(executor, stream_upstream(std::move(answer), std::move(relay), fee, token),
                 asio::detached);
  if (fee) {
    asio::co_spawn(executor,
                   charge_stream(std::move(fee), state, std::move(c), std::move(*fee_executor),
                                 state.background->enter()),
                   asio::detached);
  }
  return response;
}

}  // namespace movra_hub_core::server::routes::gate::utils
