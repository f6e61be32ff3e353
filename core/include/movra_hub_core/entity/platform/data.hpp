#pragma once
// The catalog snapshot: the platform's providers, models and fee converters by id, and the
// category and data-format names the route filters accept. Immutable once built; shared by
// reference (see entity/state.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "movra_hub_core/entity/platform/fee_converter.hpp"
#include "movra_hub_core/entity/platform/model.hpp"
#include "movra_hub_core/entity/platform/provider.hpp"
#include "movra_hub_core/json/value.hpp"

namespace movra_hub_core::entity::platform::data {

struct PlatformData {
  std::unordered_map<std::uint64_t, Provider> providers;
  std::unordered_map<std::uint64_t, Model> models;
  std::unordered_map<std::uint64_t, FeeConverter> fee_converters;
  std::vector<std::string> categories;    // catalog order
  std::vector<std::string> data_formats;  // catalog order
  // Unix seconds at which the refresh installed it; absent when built.
  std::optional<std::int64_t> loaded_at;

  // Each provider and model as the fee scripts see it (compact JSON), written once per catalog
  // by from_catalog rather than for every answer; the *_json_of accessors write one that is not
  // here.
  std::unordered_map<std::uint64_t, std::string> provider_json;
  std::unordered_map<std::uint64_t, std::string> model_json;
  std::string provider_json_of(const Provider& provider) const;
  std::string model_json_of(const Model& model) const;

  // Never fails: a member that is missing or not an array, or holds one malformed element,
  // gives an empty list (with a warning naming the list and the element for the latter); a
  // later duplicate id replaces an earlier one. Replaces the process's fee-script registry with
  // the new converters (also when there are none) before returning.
  static PlatformData from_catalog(const nlohmann::json& catalog);
  static PlatformData from_catalog(const json::Value& catalog);
};

}  // namespace movra_hub_core::entity::platform::data

namespace movra_hub_core::entity::platform {
using data::PlatformData;
}
