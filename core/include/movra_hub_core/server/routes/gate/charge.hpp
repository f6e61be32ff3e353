#pragma once
// Where a request is charged. An answer owes nothing, a fee now, or a job to poll for its fee
// later (a billing task). A partner-billed (unified) provider states which in its answer
// headers; for any other provider the fee script of the route's model reads the answer. One
// decision serves the plain answer, the stream (its headers at once, its merged events at the
// end) and the billing-task poll. They differ only where a partner's headers state both a job
// and a fee: on a fresh answer the job wins, at a poll the fee wins (and a fee that does not
// read still ends the job).
//
// Every fee script run for a charge and every fee added to the account (ProxyState::add_fee,
// under the provider's billing kind) is here; a job becomes a BillingTask carrying the request's
// ids and engine credentials.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <kel_utils/task_counter.hpp>

#include "movra_hub_core/decimal.hpp"
#include "movra_hub_core/entity/platform/fee_converter.hpp"
#include "movra_hub_core/entity/platform/provider.hpp"
#include "movra_hub_core/entity/state.hpp"
#include "movra_hub_core/http/types.hpp"
#include "movra_hub_core/server/routes/gate/output.hpp"
#include "movra_hub_core/server/routes/gate/task_queue.hpp"

namespace movra_hub_core::server::routes::gate::charge {

// What a partner's answer headers state. A header counts only when its value is visible ASCII.
struct PartnerHeaders {
  // "x-movra-task-path", with "x-movra-task-method", "x-movra-task-interval" and
  // "x-movra-task-expires" (unsigned decimals: an unreadable one is absent); no body.
  std::optional<output::FeeTask> task;
  bool fee_stated = false;     // "x-movra-usage-fee" is there
  std::optional<Decimal> fee;  // ... and reads as a decimal
};

PartnerHeaders read_partner_headers(const http::Headers& headers);

// What an answer owes.
struct Due {
  enum class Kind : std::uint8_t {
    nothing,
    fee,       // `fee`, charged now
    task,      // `task`, polled for the fee later
    void_fee,  // a partner stated a fee that does not read: nothing is charged
  };
  Kind kind = Kind::nothing;
  bool partner = false;  // stated by a partner's headers rather than worked out by a fee script
  Decimal fee;
  output::FeeTask task;
};

// A fresh answer's headers: the job wins; an unreadable fee is ignored.
Due answer_due(PartnerHeaders stated);
// A poll's answer headers: the fee wins, and a stated fee ends the job even when unreadable.
Due poll_due(PartnerHeaders stated);
// A fee script's result (a stream's merged total): its job, else its usage priced with the
// route model's prices where the script set none; nothing without usage.
Due script_due(const output::FeeOutput& result, const entity::platform::Model* model);

// A poll's next round as `next` asks for it: its path and method when given, its interval
// (raised to at least 1) when given. The lifetime and the body stay the first job's.
void follow(task_queue::BillingTask& task, const output::FeeTask& next);

// Whose answer is charged: the request's own, or a billing task's poll.
enum class Source : std::uint8_t { request, poll };

// Who is charged and what the fee script reads, built once: from the request's route (its key,
// engine, provider and route model), or from a billing task being polled. It points into the
// snapshot pair it holds, so a stream's tasks keep it after the request ends without copying
// the catalog's records.
struct Charge {
  std::shared_ptr<const entity::SnapshotPair> snapshots;  // what the pointers point into
  const entity::ai_key::EngineInfo* engine = nullptr;     // the request's; none at a poll
  const entity::platform::Provider* provider = nullptr;
  const entity::platform::Model* model = nullptr;  // the route's catalog model, if any
  std::string provider_json;                       // as the fee scripts read them
  std::string model_json;                          // "null" without a route model
  std::string category;                            // the route filter's, empty when none
  std::string model_code;  // the model named in the request body, empty when none
  std::string sub_path;    // the route's, or the poll's path: the path the fee script sees
  bool model_bearing = false;
  // A poll's: the billing kind its task was made under, which a later catalog does not change.
  std::optional<std::uint8_t> polled_billing;

  // A poll of `task` under the catalog of `snapshots`, which holds the task's provider.
  static Charge of_poll(const task_queue::BillingTask& task,
                        std::shared_ptr<const entity::SnapshotPair> snapshots,
                        const entity::platform::Provider& provider,
                        const entity::platform::Model* model);

  // The provider's billing kind, or the polled task's.
  std::uint8_t billing() const {
    return polled_billing ? *polled_billing : provider->is_unified_billing;
  }
  bool partner() const { return billing() == entity::platform::provider::kUnifiedBilling; }
  // The fee script of the route model's fee converter; the base script without one.
  entity::platform::FeeExecutor fee_script() const;
  // The one place a fee script runs for a charge: `script` over `body`, which is lent to it
  // (an answer may be large) and handed back as it was.
  output::FeeOutput run_script(const entity::platform::FeeExecutor& script, std::string& body,
                               output::FeeFormat format,
                               std::optional<std::string_view> pre_usage_json) const;
  // The one place a billing task is made: this request's job `task`.
  task_queue::BillingTask billing_task(output::FeeTask task) const;
};

// The one decision: a partner's headers state the charge; for any other provider
// `run_script()` gives the fee script's result (std::nullopt when no script is run), called
// only then.
template <class RunScript>
Due decide(const Charge& charge, Source source, const http::Headers& headers,
           RunScript&& run_script) {
  if (charge.partner()) {
    PartnerHeaders stated = read_partner_headers(headers);
    return source == Source::request ? answer_due(std::move(stated)) : poll_due(std::move(stated));
  }
  const std::optional<output::FeeOutput> result = run_script();
  return result ? script_due(*result, charge.model) : Due{};
}

// Which answer is charged. Each keeps its records' texts and log target.
enum class Path : std::uint8_t { plain, stream };

// A job the charge left to store.
struct Pending {
  task_queue::BillingTask task;
  bool partner;
};

// A successful plain answer: its fee is added now, or its job handed back to be stored. The
// fee script runs only for a request with a body, and is lent the answer's body.
std::optional<Pending> charge_answer(const entity::ProxyState& state, const Charge& charge,
                                     const http::Headers& headers, std::string& body);
// A stream's headers: what a partner states there is charged at once (a script reads the
// events instead).
std::optional<Pending> charge_stream_headers(const entity::ProxyState& state, const Charge& charge,
                                             const http::Headers& headers);
// A stream once it is over: the merged total of its events' script results.
std::optional<Pending> charge_stream_total(const entity::ProxyState& state, const Charge& charge,
                                           const output::FeeOutput& total);
// What a poll's successful answer owes; the poll decides what becomes of its task.
Due poll_answer_due(const Charge& charge, const http::Headers& headers, std::string& body);
// Adds the fee a poll ended with to the account, under the task's ids and billing kind.
void settle_poll(const entity::ProxyState& state, const task_queue::BillingTask& task,
                 const Due& due);

// Stores a job; a failure is logged at warn level and forgotten. `held` keeps a stopping
// service waiting for it.
boost::asio::awaitable<void> store(std::shared_ptr<const task_queue::TaskQueue> queue,
                                   Pending pending, Path path,
                                   kel_utils::TaskCounter::Token held = {});

}  // namespace movra_hub_core::server::routes::gate::charge
