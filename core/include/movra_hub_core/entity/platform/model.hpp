#pragma once
// A model served by a provider, as the platform catalog lists it.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "movra_hub_core/decimal.hpp"
#include "movra_hub_core/json/value.hpp"
#include "movra_hub_core/json/writer.hpp"
#include "movra_hub_core/result.hpp"

namespace movra_hub_core::entity::platform::model {

struct Model {
  std::uint64_t id = 0;
  std::optional<std::uint64_t> provider_id;
  std::optional<std::uint64_t> developer_id;
  // "chat" when absent.
  std::optional<std::string> category;
  std::optional<std::uint64_t> fee_converter_id;
  // The model name clients send; a model without one is never routed.
  std::optional<std::string> code;
  // Regular expression for further client model names.
  std::optional<std::string> matches;
  std::optional<std::string> description;
  std::optional<std::int32_t> context_window;
  // Prices per token: JSON numbers or strings when read, strings when written.
  std::optional<Decimal> input_price;
  std::optional<Decimal> output_price;
  std::optional<Decimal> cache_price;
  std::optional<nlohmann::json> extra_price;
  std::optional<std::string> level;
  std::optional<std::int64_t> updated_at;

  // Object form (only `id` required) or an array of all 15 fields.
  static Result<Model> from_json(const json::Value& value);

  bool operator==(const Model&) const = default;
};

// Every field in declared order, absent ones as null, prices as strings keeping their scale.
void write(json::Writer& w, const Model& m);
std::string to_json(const Model& m);

}  // namespace movra_hub_core::entity::platform::model

namespace movra_hub_core::entity::platform {
using model::Model;
}
