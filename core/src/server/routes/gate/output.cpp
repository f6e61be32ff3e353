/*
 * Turns the JSON text a fee script returns into a FeeOutput and works with that record: prices it,
 * merges it with another, tests it for usage and writes it back as JSON. Both run_fee_script
 * overloads go through one helper, which calls the script's main and reads its string result with
 * FeeOutput::parse; a script that fails or returns unit yields an empty record. merge folds a
 * later record into an earlier one, and to_pre_usage_json writes counts and extras as JSON for a
 * script. The overflowed flag ties these together: once merge sets it, calculate_token returns
 * zero and has_usage returns false.
 */
#include "movra_hub_core/server/routes/gate/output.hpp"

#include <kel_utils/utf8.hpp>

#include "movra_hub_core/json/record.hpp"
#include "movra_hub_core/json/writer.hpp"
#include "movra_hub_core/log.hpp"

namespace movra_hub_core::server::routes::gate::output {

constexpr std::string_view kLogTarget = "movra_hub_core::server::routes::gate::output";

// The five records a fee script's result text is read as. Counts, prices and costs also
// take the short spellings scripts write ("input", "output", "cache"); two spellings of one
// field in one object are still a repeated field. The array forms need every field, in
// this order.
constexpr auto kFeeUsage = json::record<FeeUsage>(
    "FeeUsage", json::optional("prompt_tokens|prompt|input|input_tokens", &FeeUsage::prompt_tokens),
    json::optional("completion_tokens|completion|output|output_tokens",
                   &FeeUsage::completion_tokens),
    json::optional("cache_read_tokens|cache_read|cache|cache_tokens", &FeeUsage::cache_read_tokens),
    json::optional("total_tokens|total", &FeeUsage::total_tokens));

constexpr auto kFeePrice =
    json::record<FeePrice>("FeePrice", json::optional("input_price|input", &FeePrice::input_price),
                           json::optional("output_price|output", &FeePrice::output_price),
                           json::optional("cache_price|cache", &FeePrice::cache_price));

constexpr auto kFeeCost =
    json::record<FeeCost>("FeeCost", json::optional("input_cost|input", &FeeCost::input_cost),
                          json::optional("output_cost|output", &FeeCost::output_cost),
                          json::optional("cache_cost|cache", &FeeCost::cache_cost));

constexpr auto kFeeTask = json::record<FeeTask>(
    "FeeTask", json::optional("path", &FeeTask::path), json::optional("method", &FeeTask::method),
    json::optional("interval", &FeeTask::interval), json::optional("expires", &FeeTask::expires),
    json::optional("body", &FeeTask::body));

// Every field optional: a script states only what it knows. An explicit null `extra_token`
// is absent too, so merge and to_pre_usage_json never carry a JSON null.
constexpr auto kFeeOutput = json::record<FeeOutput>(
    "FeeOutput", json::optional("usage", &FeeOutput::usage),
    json::optional("price", &FeeOutput::price), json::optional("cost", &FeeOutput::cost),
    json::optional("token", &FeeOutput::token),
    json::optional("extra_token", &FeeOutput::extra_token),
    json::optional("extra_fee", &FeeOutput::extra_fee),
    json::optional("extra_cost", &FeeOutput::extra_cost), json::optional("task", &FeeOutput::task));

Result<FeeUsage> FeeUsage::from_json(const json::Value& value) { return kFeeUsage.read(value); }

Result<FeePrice> FeePrice::from_json(const json::Value& value) { return kFeePrice.read(value); }

Result<FeeCost> FeeCost::from_json(const json::Value& value) { return kFeeCost.read(value); }

Result<FeeTask> FeeTask::from_json(const json::Value& value) { return kFeeTask.read(value); }

Result<FeeOutput> FeeOutput::from_json(const json::Value& value) { return kFeeOutput.read(value); }

Result<FeeOutput> FeeOutput::parse(std::string_view text) { return json::read<FeeOutput>(text); }

namespace {

// One term of the charge: count × price, where the result's price wins over the model's.
Result<Decimal> priced(std::uint64_t count, const std::optional<Decimal>& own,
                       const std::optional<Decimal>& model_price) {
  // Presence decides, not value: a price of zero stated by the result still wins over the model's.
  const Decimal* price = own ? &*own : (model_price ? &*model_price : nullptr);
  // A term without any price counts as zero rather than as an error, so the other terms are still
  // charged.
  if (price == nullptr) return Decimal{};
  return Decimal::from_u64(count).checked_mul(*price);
}

// Adds b into a when present; false when the sum leaves the decimal range.
bool add_into(std::optional<Decimal>& a, const std::optional<Decimal>& b) {
  // With nothing to add, an absent a stays absent instead of becoming zero.
  if (!b) return true;
  Result<Decimal> sum = a.value_or(Decimal{}).checked_add(*b);
  // a is assigned only after a successful sum, so on failure it keeps its earlier amount.
  if (!sum) return false;
  a = *sum;
  return true;
}

// Absent, zero and negative amounts all give false.
bool positive(const std::optional<Decimal>& d) { return d && *d > Decimal{}; }

}  // namespace

// Computes the charge as prompt, completion and cache-read counts times their prices, plus
// extra_fee. For example, 100 prompt at 2, 50 completion at 3, 10 cached at 1 and an extra fee of
// 5 give 200 + 150 + 10 + 5 = 365. The model may be null.
Decimal FeeOutput::calculate_token(const entity::platform::Model* model) const {
  if (overflowed) return Decimal{};
  // A positive token is the whole charge: neither counts nor extra_fee are added to it. A zero or
  // negative one falls through to the prices.
  if (positive(token)) return *token;
  std::uint64_t p = 0, c = 0, r = 0;
  if (usage) {
    p = usage->prompt_tokens.value_or(0);
    c = usage->completion_tokens.value_or(0);
    r = usage->cache_read_tokens.value_or(0);
  }
  // Takes the place of the model's prices when model is null, leaving just the prices the result
  // states itself.
  static const std::optional<Decimal> none;
  // The fallback works per price: a result that states only input_price still takes the output and
  // cache prices from the model.
  const FeePrice own = price.value_or(FeePrice{});
  Result<Decimal> in = priced(p, own.input_price, model ? model->input_price : none);
  Result<Decimal> out = priced(c, own.output_price, model ? model->output_price : none);
  Result<Decimal> cache = priced(r, own.cache_price, model ? model->cache_price : none);
  // One term out of range makes the whole charge zero; a partial sum is never returned.
  if (!in || !out || !cache) return Decimal{};
  Result<Decimal> sum = in->checked_add(*out);
  if (sum) sum = sum->checked_add(*cache);
  if (sum) sum = sum->checked_add(extra_fee.value_or(Decimal{}));
  return sum ? *sum : Decimal{};
}

// Folds a later result into this one. Completion tokens, token, extra_fee and extra_cost add up;
// the other fields are replaced when the later result states them and kept when it does not. For
// example, prompt 100 and completion 5 merged with prompt 120 and completion 7 give prompt 120 and
// completion 12.
void FeeOutput::merge(const FeeOutput& other) {
  // The flag is sticky: no later merge clears it.
  overflowed = overflowed || other.overflowed;
  if (other.usage) {
    if (!usage) {
      usage = other.usage;
    } else {
      const FeeUsage& o = *other.usage;
      if (o.prompt_tokens) usage->prompt_tokens = o.prompt_tokens;
      if (o.completion_tokens) {
        std::uint64_t sum = 0;
        // The builtin stores the wrapped sum even when it reports overflow; the flag is what keeps
        // calculate_token from pricing that number.
        if (__builtin_add_overflow(usage->completion_tokens.value_or(0), *o.completion_tokens,
                                   &sum)) {
          overflowed = true;
        }
        usage->completion_tokens = sum;
      }
      if (o.cache_read_tokens) usage->cache_read_tokens = o.cache_read_tokens;
      if (o.total_tokens) usage->total_tokens = o.total_tokens;
    }
  }
  // Price and cost are replaced as whole objects, not field by field: an earlier input_price is
  // dropped when the later price states only output_price, and pricing then falls back to the
  // model's input price.
  if (other.price) price = other.price;
  if (other.cost) cost = other.cost;
  if (other.extra_token) extra_token = other.extra_token;
  if (!add_into(extra_fee, other.extra_fee)) overflowed = true;
  if (!add_into(extra_cost, other.extra_cost)) overflowed = true;
  if (other.task) task = other.task;
  if (!add_into(token, other.token)) overflowed = true;
}

// Tells whether the record holds anything beyond zeros. A price or a cost alone does not count as
// usage.
bool FeeOutput::has_usage() const {
  if (overflowed) return false;
  if (usage) {
    // A usage object whose counts are all zero is treated like an absent one.
    auto nonzero = [](const std::optional<std::uint64_t>& n) { return n && *n != 0; };
    if (nonzero(usage->prompt_tokens) || nonzero(usage->completion_tokens) ||
        nonzero(usage->cache_read_tokens) || nonzero(usage->total_tokens)) {
      return true;
    }
  }
  // Amounts must be above zero, while extra_token and task count by mere presence.
  return positive(token) || positive(extra_fee) || positive(extra_cost) || extra_token || task;
}

// Keys are written by hand in ascending byte order, so a new field has to go in at its sorted
// place. Absent counts and amounts appear as zero; only extra_token is left out when absent.
std::string FeeOutput::to_pre_usage_json() const {
  std::uint64_t input = 0, output = 0, cache = 0, total = 0;
  if (usage) {
    input = usage->prompt_tokens.value_or(0);
    output = usage->completion_tokens.value_or(0);
    cache = usage->cache_read_tokens.value_or(0);
    // A stated total is taken as it is, even if it differs from the parts. Otherwise it is their
    // sum: input 100, output 20 and cache 30 give 150.
    if (usage->total_tokens) {
      total = *usage->total_tokens;
    } else if (__builtin_add_overflow(input, output, &total) ||
               __builtin_add_overflow(total, cache, &total)) {
      total = UINT64_MAX;  // saturate: the script sees a count, never a wrapped one
    }
  }
  std::string out;
  json::Writer w(out);
  w.begin_object()
      .field("cache", cache)
      .field("extra_cost", extra_cost.value_or(Decimal{}))
      .field("extra_fee", extra_fee.value_or(Decimal{}));
  if (extra_token) w.field("extra_token", *extra_token);
  w.field("input", input).field("output", output).field("total", total).end_object();
  return out;
}

std::string_view to_string(FeeFormat format) {
  switch (format) {
    case FeeFormat::sse: return "sse";
    case FeeFormat::json: return "json";
    case FeeFormat::raw: return "raw";
    case FeeFormat::socket: return "socket";
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return "json";
}

namespace {

// One run over `text`, the body as a script value; every reference the run made to it is gone
// when this returns.
FeeOutput run_over(const entity::platform::FeeExecutor& executor, std::string_view provider_json,
                   std::string_view model_json, const rhai::Dynamic& text, FeeFormat format,
                   std::string_view path, std::optional<std::string_view> pre_usage_json) {
  namespace fc = entity::platform::fee_converter;
  const rhai::Engine& engine = fc::engine();
  const rhai::Dynamic provider(provider_json);
  const rhai::Dynamic model(model_json);
  const rhai::Dynamic format_text(to_string(format));
  const rhai::Dynamic path_text(path);
  // Without earlier usage the script gets the text of an empty object, which it can parse like any
  // other.
  const rhai::Dynamic pre_usage(pre_usage_json.value_or("{}"));

  // Rhai functions do not see the caller's scope, so main gets these values as arguments and the
  // scope serves the top-level statements. The earlier usage is offered there under two names.
  rhai::Scope scope;
  scope.push("provider_json", provider)
      .push("model_json", model)
      .push("body", text)
      .push("format", format_text)
      .push("path", path_text)
      .push("pre_usage", pre_usage)
      .push("pre_usage_json", pre_usage);

  // A first call that cannot find a six-parameter main and has no top-level statements to run
  // could only fail: the five-parameter call is made straight away.
  bool call_five = !executor.ast.has_fn("main", 6) && !executor.ast.has_statements();
  rhai::EvalResult result;
  if (!call_five) {
    result = engine.call_fn(scope, executor.ast, "main",
                            {provider, model, text, format_text, path_text, pre_usage});
    if (!result) {
      const rhai::EvalError& e = result.error();
      // Only a missing main leads to the second call. An error inside main, or a missing function
      // of another name, ends the run with an empty result.
      if (e.kind != rhai::ErrorKind::FunctionNotFound || !e.text.starts_with("main")) {
        MOVRA_DEBUG("Fee script failed: {}", e.to_string());
        return {};
      }
      call_five = true;  // a five-parameter main, or none: the top-level statements run again
    }
  }
  if (call_five) {
    result = engine.call_fn(scope, executor.ast, "main",
                            {provider, model, text, format_text, path_text});
    if (!result) {
      MOVRA_DEBUG("Fee script failed (5-arg): {}", result.error().to_string());
      return {};
    }
  }
  // Unit means the script has nothing to report, so unlike the other empty results it is not
  // logged.
  if (result->is_unit()) return {};
  if (!result->is_string()) {
    MOVRA_DEBUG("[FeeScript] returned non-string: {}", result->to_debug());
    return {};
  }
  Result<FeeOutput> read = FeeOutput::parse(result->as_string());
  if (!read) {
    MOVRA_DEBUG("[FeeScript] JSON parse error: {} json={}", read.error(), result->as_string());
    return {};
  }
  return std::move(*read);
}

}  // namespace

FeeOutput run_fee_script(const entity::platform::FeeExecutor& executor,
                         std::string_view provider_json, std::string_view model_json,
                         std::string_view body, FeeFormat format, std::string_view path,
                         std::optional<std::string_view> pre_usage_json) {
  if (executor.ast.get() == nullptr) return {};  // a default-made handle holds no script
  // A body that is not valid UTF-8 reaches the script as empty text; the script still runs.
  const rhai::Dynamic text(kel_utils::is_valid_utf8(body) ? body : std::string_view{});
  return run_over(executor, provider_json, model_json, text, format, path, pre_usage_json);
}

FeeOutput run_fee_script(const entity::platform::FeeExecutor& executor,
                         std::string_view provider_json, std::string_view model_json,
                         std::string& body, FeeFormat format, std::string_view path,
                         std::optional<std::string_view> pre_usage_json) {
  // This overload lends the caller's string to the script instead of passing a view of it. During
  // the run body is in a moved-from state, so none of the other view arguments may point into it.
  if (executor.ast.get() == nullptr) return {};
  // Checked before the move, so an invalid body stays untouched with the caller.
  if (!kel_utils::is_valid_utf8(body)) {
    return run_over(executor, provider_json, model_json, rhai::Dynamic(std::string()), format, path,
                    pre_usage_json);
  }
  // The script holds the only reference once the run is over, so the text comes back whole.
  struct Lent {
    std::string& body;
    rhai::Dynamic text;
    // Runs after the return value is built, and also when the run throws, so the caller gets the
    // text back on either path.
    ~Lent() { body = std::move(text.string_mut()); }
  } lent{body, rhai::Dynamic(std::move(body))};
  return run_over(executor, provider_json, model_json, lent.text, format, path, pre_usage_json);
}

}  // namespace movra_hub_core::server::routes::gate::output
