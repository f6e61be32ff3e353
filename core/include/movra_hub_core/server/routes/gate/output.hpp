#pragma once
// What a fee script says one upstream answer costs, and the operations the gateway applies
// to it: whether it is worth charging, the charge itself, folding streamed events into a
// running total, and that total written back for the script's next call.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "movra_hub_core/decimal.hpp"
#include "movra_hub_core/entity/platform/fee_converter.hpp"
#include "movra_hub_core/entity/platform/model.hpp"
#include "movra_hub_core/json/value.hpp"
#include "movra_hub_core/result.hpp"

namespace movra_hub_core::server::routes::gate::output {

struct FeeUsage {
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
  std::optional<std::uint64_t> cache_read_tokens;
  std::optional<std::uint64_t> total_tokens;

  static Result<FeeUsage> from_json(const json::Value& value);
  bool operator==(const FeeUsage&) const = default;
};

// Prices per token; each one present overrides the model's price of the same kind.
struct FeePrice {
  std::optional<Decimal> input_price;
  std::optional<Decimal> output_price;
  std::optional<Decimal> cache_price;

  static Result<FeePrice> from_json(const json::Value& value);
  bool operator==(const FeePrice&) const = default;
};

// Carried and merged, never charged.
struct FeeCost {
  std::optional<Decimal> input_cost;
  std::optional<Decimal> output_cost;
  std::optional<Decimal> cache_cost;

  static Result<FeeCost> from_json(const json::Value& value);
  bool operator==(const FeeCost&) const = default;
};

// A follow-up poll of the upstream instead of a charge now.
struct FeeTask {
  std::optional<std::string> path;
  std::optional<std::string> method;  // only "post" in any case means POST
  std::optional<std::uint64_t> interval;
  std::optional<std::uint64_t> expires;
  std::optional<std::string> body;

  static Result<FeeTask> from_json(const json::Value& value);
  bool operator==(const FeeTask&) const = default;
};

struct FeeOutput {
  std::optional<FeeUsage> usage;
  std::optional<FeePrice> price;
  std::optional<FeeCost> cost;
  std::optional<Decimal> token;
  std::optional<nlohmann::json> extra_token;  // never a JSON null
  std::optional<Decimal> extra_fee;
  std::optional<Decimal> extra_cost;
  std::optional<FeeTask> task;
  // Set by merge when a sum left the range of its type: such a total charges nothing.
  bool overflowed = false;

  // Object form, or an array of exactly 8 values; any fault refuses the whole result.
  static Result<FeeOutput> from_json(const json::Value& value);
  static Result<FeeOutput> parse(std::string_view text);

  // The charge: `token` when above 0, else the counts at the result's prices (each falling
  // back to the model's) plus `extra_fee`. A product or sum out of the decimal range, or an
  // overflowed total, gives 0.
  Decimal calculate_token(const entity::platform::Model* model = nullptr) const;

  // Folds the newest event's result into this running total: prompt, cache and total counts,
  // prices, costs, extra_token and task are replaced; completion counts, token, extra_fee
  // and extra_cost add up.
  void merge(const FeeOutput& other);

  bool has_usage() const;

  // {"cache":..,"extra_cost":"..","extra_fee":"..","extra_token":..,"input":..,"output":..,
  //  "total":..}, compact.
  std::string to_pre_usage_json() const;

  bool operator==(const FeeOutput&) const = default;
};

// The kind of answer handed to a fee script, which sees it as "sse", "json", "raw", "socket".
enum class FeeFormat : std::uint8_t { sse = 0, json = 1, raw = 2, socket = 3 };

std::string_view to_string(FeeFormat format);

// Runs one fee script on one upstream answer (the whole body, or one event's data) and reads
// what it returns. main is called with six arguments (the last the pre-usage text, "{}" when
// absent), and with five when the script's main takes five. Never fails: a failing script,
// a limit hit, a non-text value or an unreadable text give the empty result, which charges
// nothing. A body that is not UTF-8 reaches the script as the empty text.
FeeOutput run_fee_script(const entity::platform::FeeExecutor& executor,
                         std::string_view provider_json, std::string_view model_json,
                         std::string_view body, FeeFormat format, std::string_view path,
                         std::optional<std::string_view> pre_usage_json);
// The same, with the body lent to the script instead of copied (an answer may be large) and
// handed back as it was.
FeeOutput run_fee_script(const entity::platform::FeeExecutor& executor,
                         std::string_view provider_json, std::string_view model_json,
                         std::string& body, FeeFormat format, std::string_view path,
                         std::optional<std::string_view> pre_usage_json);

}  // namespace movra_hub_core::server::routes::gate::output

namespace movra_hub_core::server::routes::gate {
using output::FeeCost;
using output::FeeFormat;
using output::FeeOutput;
using output::FeePrice;
using output::FeeTask;
using output::FeeUsage;
using output::run_fee_script;
}  // namespace movra_hub_core::server::routes::gate
