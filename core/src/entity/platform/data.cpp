/*
 * Turns a catalog answer into lookup tables and keeps the catalog's JSON texts ready for later
 * use. Each list is read on its own, then providers, models and fee converters are keyed by id,
 * and the converters' scripts go into the fee registry. Providers and models are also serialised
 * once here, so the two lookup methods at the end can return stored text.
 */
#include "movra_hub_core/entity/platform/data.hpp"

#include <nlohmann/json.hpp>

#include "../catalog_lists.hpp"
#include "movra_hub_core/log.hpp"

namespace movra_hub_core::entity::platform::data {

constexpr std::string_view kLogTarget = "movra_hub_core::entity::platform::data";

namespace {

template <class T>
std::vector<T> read_list(const json::Value& catalog, std::string_view name) {
  return catalog_lists::read_all_or_nothing<T>(catalog_lists::member(catalog, name), "Catalog",
                                               name, kLogTarget);
}

// By id, in list order: a later element with the same id replaces the earlier one.
template <class T>
std::unordered_map<std::uint64_t, T> by_id(std::vector<T> list) {
  std::unordered_map<std::uint64_t, T> table;
  table.reserve(list.size());
  for (T& item : list) {
    // The key is copied out first because the element is moved into the table in the next
    // statement.
    const std::uint64_t id = item.id;
    table.insert_or_assign(id, std::move(item));
  }
  return table;
}

}  // namespace

PlatformData PlatformData::from_catalog(const nlohmann::json& catalog) {
  return from_catalog(catalog_lists::to_value(catalog));
}

PlatformData PlatformData::from_catalog(const json::Value& catalog) {
  // This only logs: the build goes on, and the caller gets a PlatformData rather than an error.
  if (catalog.kind() != json::Kind::object) {
    MOVRA_WARN("Catalog emptied: the answer is not an object");
  }
  auto providers = read_list<Provider>(catalog, "providers");
  auto models = read_list<Model>(catalog, "models");
  auto converters = read_list<FeeConverter>(catalog, "fee_converters");

  PlatformData data;
  data.fee_converters = by_id(std::move(converters));
  // This replaces the process-wide script table, so it takes effect before the caller receives or
  // installs the returned data.
  FeeConverter::update_registry(data.fee_converters);
  data.providers = by_id(std::move(providers));
  data.models = by_id(std::move(models));
  for (const auto& [id, provider] : data.providers)
    data.provider_json.emplace(id, provider::to_json(provider));
  for (const auto& [id, model] : data.models) data.model_json.emplace(id, model::to_json(model));
  data.categories = read_list<std::string>(catalog, "categories");
  data.data_formats = read_list<std::string>(catalog, "data_formats");

  MOVRA_DEBUG(
      "from_catalog: providers={} models={} fee_converters={} categories={} data_formats={}",
      data.providers.size(), data.models.size(), data.fee_converters.size(), data.categories.size(),
      data.data_formats.size());
  return data;
}

// The lookup goes by id alone: a known id yields the text stored at load, whatever the other
// fields of `p` hold.
std::string PlatformData::provider_json_of(const Provider& p) const {
  const auto it = provider_json.find(p.id);
  return it != provider_json.end() ? it->second : provider::to_json(p);
}

std::string PlatformData::model_json_of(const Model& m) const {
  const auto it = model_json.find(m.id);
  return it != model_json.end() ? it->second : model::to_json(m);
}

}  // namespace movra_hub_core::entity::platform::data
