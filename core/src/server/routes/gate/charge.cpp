/*
 * Works out what an upstream answer costs and books it. Partner headers or the fee script yield a
 * Due; a fee is added to the proxy state at once, while a job becomes a Pending that the caller
 * hands to `store` for the task queue. Streams are charged in two steps, by their headers and by
 * their total. Polled jobs are evaluated with poll_answer_due and booked separately with
 * settle_poll.
 */
#include "movra_hub_core/server/routes/gate/charge.hpp"

#include <algorithm>
#include <utility>

#include "kel_utils/ascii.hpp"
#include "movra_hub_core/log.hpp"

namespace movra_hub_core::server::routes::gate::charge {

namespace {

using entity::platform::provider::kUnifiedBilling;

// A value with characters outside visible ASCII is treated like a missing header. The result is a
// view into the headers and must not outlive them.
std::optional<std::string_view> visible(const http::Headers& headers, std::string_view name) {
  const auto value = http::find_header(headers, name);
  if (!value || !kel_utils::is_visible_ascii(*value)) return std::nullopt;
  return value;
}

// A charge's records read as those of the answer it belongs to, under that answer's target.
constexpr std::string_view target_of(Path path) {
  return path == Path::plain ? "movra_hub_core::server::routes::gate::models::create"
                             : "movra_hub_core::server::routes::gate::utils";
}

// The streamed answer's records name it.
constexpr std::string_view prefix_of(Path path) { return path == Path::stream ? "SSE " : ""; }
constexpr std::string_view suffix_of(Path path) { return path == Path::stream ? " from SSE" : ""; }

}  // namespace

// The path makes the job: without it the method, interval and expiry headers are ignored.
PartnerHeaders read_partner_headers(const http::Headers& headers) {
  PartnerHeaders stated;
  if (const auto path = visible(headers, "x-movra-task-path")) {
    output::FeeTask task;
    task.path = std::string(*path);
    if (const auto method = visible(headers, "x-movra-task-method"))
      task.method = std::string(*method);
    if (const auto v = visible(headers, "x-movra-task-interval"))
      task.interval = kel_utils::parse_unsigned_decimal(*v);
    if (const auto v = visible(headers, "x-movra-task-expires"))
      task.expires = kel_utils::parse_unsigned_decimal(*v);
    stated.task = std::move(task);
  }
  if (const auto fee = visible(headers, "x-movra-usage-fee")) {
    // Set before parsing, so that poll_due can tell an unreadable fee from none. A header "abc"
    // leaves fee_stated true and `fee` empty.
    stated.fee_stated = true;
    if (Result<Decimal> d = Decimal::parse(*fee)) stated.fee = *d;
  }
  return stated;
}

// For a first answer a job outranks a fee, and an unreadable fee counts as no statement at all.
Due answer_due(PartnerHeaders stated) {
  if (stated.task) return Due{Due::Kind::task, true, Decimal(), *std::move(stated.task)};
  if (stated.fee) return Due{Due::Kind::fee, true, *stated.fee, {}};
  return Due{Due::Kind::nothing, true, Decimal(), {}};
}

// For a polled job the order is reversed: a stated fee closes the matter even beside a new job.
// With a job and the fee "abc", this gives void_fee where answer_due gives the job.
Due poll_due(PartnerHeaders stated) {
  if (stated.fee_stated) {
    return stated.fee ? Due{Due::Kind::fee, true, *stated.fee, {}}
                      : Due{Due::Kind::void_fee, true, Decimal(), {}};
  }
  if (stated.task) return Due{Due::Kind::task, true, Decimal(), *std::move(stated.task)};
  return Due{Due::Kind::nothing, true, Decimal(), {}};
}

// Marks its results as not from a partner, which selects the log text later. The model may be null
// and is passed on as such.
Due script_due(const output::FeeOutput& result, const entity::platform::Model* model) {
  if (result.task) return Due{Due::Kind::task, false, Decimal(), *result.task};
  if (result.has_usage()) return Due{Due::Kind::fee, false, result.calculate_token(model), {}};
  return Due{};
}

// Takes over only what the answer states, so an omitted field keeps its value from the previous
// round. A new expiry is not taken over.
void follow(task_queue::BillingTask& task, const output::FeeTask& next) {
  if (next.path) task.path = *next.path;
  if (next.method) task.method = *next.method;
  // An interval of 0 is raised to 1, so the stored wait is at least one second.
  if (next.interval) task.interval_secs = std::max<std::uint64_t>(*next.interval, 1);
}

// Provider and model are kept as plain pointers, so they should belong to the given snapshot,
// which the charge holds on to. The engine is not set here; the ids for booking come from the task
// in settle_poll.
Charge Charge::of_poll(const task_queue::BillingTask& task,
                       std::shared_ptr<const entity::SnapshotPair> snapshots,
                       const entity::platform::Provider& provider,
                       const entity::platform::Model* model) {
  const auto& catalog = *snapshots->platform_data;
  Charge charge;
  charge.provider = &provider;
  charge.model = model;
  charge.polled_billing = task.is_unified_billing;
  charge.provider_json = catalog.provider_json_of(provider);
  // Without a model the script still receives valid JSON, the literal null.
  charge.model_json = model ? catalog.model_json_of(*model) : std::string("null");
  charge.sub_path = task.path;
  // Moved last, after the catalog reads above; the charge then shares ownership of that data.
  charge.snapshots = std::move(snapshots);
  return charge;
}

entity::platform::FeeExecutor Charge::fee_script() const {
  return entity::platform::FeeConverter::get_executor(model ? model->fee_converter_id
                                                            : std::nullopt);
}

output::FeeOutput Charge::run_script(const entity::platform::FeeExecutor& script, std::string& body,
                                     output::FeeFormat format,
                                     std::optional<std::string_view> pre_usage_json) const {
  return output::run_fee_script(script, provider_json, model_json, body, format, sub_path,
                                pre_usage_json);
}

// Reads engine and provider without a check, so both must be set. A missing model is recorded as
// id 0.
task_queue::BillingTask Charge::billing_task(output::FeeTask task) const {
  return task_queue::BillingTask::create(
      engine->ai_key_id, engine->engine_id, provider->id, model ? model->id : 0, category,
      billing(), model_code, engine->api_secret, engine->api_key, engine->extra, std::move(task));
}

namespace {

// Charges a request's `due` now when it is a fee; a job is handed back to be stored.
std::optional<Pending> settle(const entity::ProxyState& state, const Charge& charge, Due due,
                              Path path) {
  // The log macros take their target from this name in scope, so it has to be declared before they
  // are used.
  const std::string_view kLogTarget = target_of(path);
  switch (due.kind) {
    case Due::Kind::fee:
      if (due.partner) {
        MOVRA_DEBUG("{}partner fee received from header: fee={} ai_key={} engine={}",
                    prefix_of(path), due.fee.to_string(), charge.engine->ai_key_id,
                    charge.engine->engine_id);
      } else {
        MOVRA_DEBUG("{}fee calculated: token={} unified={} ai_key={} engine={}", prefix_of(path),
                    due.fee.to_string(), charge.partner(), charge.engine->ai_key_id,
                    charge.engine->engine_id);
      }
      // Partner fees and computed fees are booked alike; the branch above only changes the log
      // line.
      state.add_fee(charge.billing(), due.fee, charge.engine->ai_key_id, charge.engine->engine_id);
      return std::nullopt;
    // Storing needs an await, which this plain function cannot do, so the job goes back to the
    // caller.
    case Due::Kind::task: return Pending{charge.billing_task(std::move(due.task)), due.partner};
    case Due::Kind::nothing:
    case Due::Kind::void_fee: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Pending> charge_answer(const entity::ProxyState& state, const Charge& charge,
                                     const http::Headers& headers, std::string& body) {
  // The script is passed as a callback, leaving `decide` to run it only when its result is wanted.
  // An answer that is not model_bearing yields no script output.
  Due due = decide(charge, Source::request, headers, [&]() -> std::optional<output::FeeOutput> {
    if (!charge.model_bearing) return std::nullopt;
    return charge.run_script(charge.fee_script(), body, output::FeeFormat::json, std::nullopt);
  });
  return settle(state, charge, std::move(due), Path::plain);
}

// Only headers are at hand at this point, so the script callback returns nothing. Script-based
// cost is charged later through charge_stream_total.
std::optional<Pending> charge_stream_headers(const entity::ProxyState& state, const Charge& charge,
                                             const http::Headers& headers) {
  Due stated =
      decide(charge, Source::request, headers, [] { return std::optional<output::FeeOutput>(); });
  return settle(state, charge, std::move(stated), Path::stream);
}

// Skips `decide`: partner headers play no part here, only the total gathered by the script.
std::optional<Pending> charge_stream_total(const entity::ProxyState& state, const Charge& charge,
                                           const output::FeeOutput& total) {
  return settle(state, charge, script_due(total, charge.model), Path::stream);
}

// Unlike charge_answer, the script callback does not test model_bearing. Nothing is booked here;
// the caller looks at the result first.
Due poll_answer_due(const Charge& charge, const http::Headers& headers, std::string& body) {
  return decide(charge, Source::poll, headers, [&] {
    return std::optional(
        charge.run_script(charge.fee_script(), body, output::FeeFormat::json, std::nullopt));
  });
}

// Does not look at due.kind, so the caller must pass only a due that ends the job. Billing mode
// and ids come from the task as it was stored.
void settle_poll(const entity::ProxyState& state, const task_queue::BillingTask& task,
                 const Due& due) {
  constexpr std::string_view kLogTarget = "movra_hub_core::server::routes::gate::task_queue";
  if (due.partner) {
    MOVRA_INFO("[TaskQueue] Partner task {} completed (fee: {}) — recording usage & fee", task.id,
               due.fee.to_string());
  } else {
    MOVRA_INFO("[TaskQueue] Task {} completed successfully (token: {}) — recording fee", task.id,
               due.fee.to_string());
  }
  state.add_fee(task.is_unified_billing, due.fee, task.ai_key_id, task.engine_id);
}

// All parameters are taken by value and live in the coroutine frame. The unnamed token is never
// read; it is held until the store has finished, then released with the frame.
boost::asio::awaitable<void> store(std::shared_ptr<const task_queue::TaskQueue> queue,
                                   Pending pending, Path path, kel_utils::TaskCounter::Token) {
  const std::string_view kLogTarget = target_of(path);
  const Result<void> stored = co_await queue->enqueue(std::move(pending.task));
  // A failed store is logged and not tried again here.
  if (!stored) {
    MOVRA_WARN("Failed to enqueue {} billing task{}: {}", pending.partner ? "partner" : "async",
               suffix_of(path), stored.error());
  }
}

}  // namespace movra_hub_core::server::routes::gate::charge
