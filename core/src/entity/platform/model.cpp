#include "movra_hub_core/entity/platform/model.hpp"

#include "movra_hub_core/json/record.hpp"

namespace movra_hub_core::entity::platform::model {

// The catalog's field order: its array form holds the fields at these positions, and fee
// scripts receive the model written in it. Prices are read from a JSON number or string
// and written as strings keeping their scale, so a script sees exact digits, never a double.
constexpr auto kModel = json::record<Model>(
    "Model", json::required("id", &Model::id), json::optional("provider_id", &Model::provider_id),
    json::optional("developer_id", &Model::developer_id),
    json::optional("category", &Model::category),
    json::optional("fee_converter_id", &Model::fee_converter_id),
    json::optional("code", &Model::code), json::optional("matches", &Model::matches),
    json::optional("description", &Model::description),
    json::optional("context_window", &Model::context_window),
    json::optional("input_price", &Model::input_price),
    json::optional("output_price", &Model::output_price),
    json::optional("cache_price", &Model::cache_price),
    json::optional("extra_price", &Model::extra_price), json::optional("level", &Model::level),
    json::optional("updated_at", &Model::updated_at));

Result<Model> Model::from_json(const json::Value& value) { return kModel.read(value); }

void write(json::Writer& w, const Model& m) { kModel.write(w, m); }

std::string to_json(const Model& m) { return kModel.to_text(m); }

}  // namespace movra_hub_core::entity::platform::model
