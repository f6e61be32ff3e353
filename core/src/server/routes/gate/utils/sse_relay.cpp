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
#include "movra_hub_core/server/routes/gate/task_queue.hpp"
#include "movra_hub_core/server/routes/gate/utils/partner.hpp"
#include "movra_hub_core/server/routes/gate/utils/sse.hpp"

namespace movra_hub_core::server::routes::gate::utils {

constexpr std::string_view kLogTarget = "movra_hub_core::server::routes::gate::utils";

namespace {

namespace asio = boost::asio;
using entity::platform::provider::kUnifiedBilling;
using kel_utils::AsyncChannel;

// How far the fee task may fall behind the reader before the reader waits for it.
constexpr std::size_t kEventQueue = 256;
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

BillingTask billing_task(const StreamCharge& c, std::uint8_t kind, FeeTask task) {
  return BillingTask::create(c.ai_key_id, c.engine_id, c.provider_id, c.model ? c.model->id : 0,
                             c.category, kind, c.model_code, c.api_secret, c.api_key, c.extra,
                             std::move(task));
}

asio::awaitable<void> enqueue_partner_task(std::shared_ptr<const TaskQueue> queue, BillingTask task,
                                           kel_utils::TaskCounter::Token) {
  const Result<void> done = co_await queue->enqueue(std::move(task));
  if (!done) MOVRA_WARN("Failed to enqueue partner billing task from SSE: {}", done.error());
}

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
asio::awaitable<void> charge_stream(std::shared_ptr<AsyncChannel> events, StreamCharge charge,
                                    kel_utils::TaskCounter::Token) {
  FeeOutput total;
  for (;;) {
    std::optional<std::string> data = co_await events->receive();
    if (!data) break;
    const std::string pre = total.to_pre_usage_json();
    const FeeOutput out =
        run_fee_script(*charge.executor, *charge.provider_json, *charge.model_json, *data,
                       FeeFormat::sse, charge.sub_path, pre);
    if (out.has_usage()) total.merge(out);
  }
  if (total.task) {
    BillingTask task = billing_task(charge, charge.is_unified_billing, std::move(*total.task));
    const Result<void> done = co_await charge.state.task_queue->enqueue(std::move(task));
    if (!done) MOVRA_WARN("Failed to enqueue async billing task from SSE: {}", done.error());
    co_return;
  }
  if (!total.has_usage()) co_return;
  const Decimal token = total.calculate_token(charge.model ? &*charge.model : nullptr);
  MOVRA_DEBUG("SSE fee calculated: token={} unified={} ai_key={} engine={}", token.to_string(),
              charge.is_unified_billing == kUnifiedBilling, charge.ai_key_id, charge.engine_id);
  charge.state.add_fee(charge.is_unified_billing, token, charge.ai_key_id, charge.engine_id);
}

}  // namespace

OutgoingResponse build_sse_response(StreamCharge charge, http::ResponseStream answer) {
  // The tasks outlive the request: they run on the service's workers, on the loop this request
  // arrived on when the workers have loops (the upstream transfer runs there too, so its events
  // reach the reader, the fee task and the client without waking another thread).
  asio::any_io_executor executor = charge.state.http_client.executor();
  if (const auto loop = kel_utils::IoPool::current_loop(executor)) {
    executor = kel_utils::IoPool::loops_of(executor)[*loop];
  }
  const bool partner = charge.is_unified_billing == kUnifiedBilling;
  if (partner) {
    PartnerCharge stated = read_partner_charge(answer.headers());
    if (stated.task) {
      asio::co_spawn(
          executor,
          enqueue_partner_task(charge.state.task_queue,
                               billing_task(charge, kUnifiedBilling, std::move(*stated.task)),
                               charge.state.background->enter()),
          asio::detached);
    } else if (stated.fee) {
      MOVRA_DEBUG("SSE partner fee received from header: fee={} ai_key={} engine={}",
                  stated.fee->to_string(), charge.ai_key_id, charge.engine_id);
      charge.state.add_fee(kUnifiedBilling, *stated.fee, charge.ai_key_id, charge.engine_id);
    }
  }
  if (!charge.provider_json) charge.provider_json = std::make_shared<const std::string>("null");
  if (!charge.model_json) charge.model_json = std::make_shared<const std::string>("null");

  OutgoingResponse response;
  response.status = answer.status();
  response.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  auto relay = std::make_shared<AsyncChannel>(kEventQueue);
  response.stream = std::make_unique<RelayBody>(relay);

  std::shared_ptr<AsyncChannel> fee;
  if (!partner && charge.executor) {
    fee = std::make_shared<AsyncChannel>(kEventQueue);
    MOVRA_DEBUG("build_sse_response: fee enabled for model={}", charge.model_code);
  }
  MOVRA_DEBUG("build_sse_response: pass-through for model={}", charge.model_code);
  // A stream read only for the client is not waited for at a stop; one being charged is.
  kel_utils::TaskCounter::Token token =
      fee ? charge.state.background->enter() : kel_utils::TaskCounter::Token();
  asio::co_spawn(executor, stream_upstream(std::move(answer), std::move(relay), fee, token),
                 asio::detached);
  if (fee) {
    auto* background = charge.state.background.get();
    asio::co_spawn(executor, charge_stream(std::move(fee), std::move(charge), background->enter()),
                   asio::detached);
  }
  return response;
}

}  // namespace movra_hub_core::server::routes::gate::utils
