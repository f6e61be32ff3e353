#include "movra_hub_core/entity/platform/model.hpp"

#include "movra_hub_core/json/record.hpp"

namespace movra_hub_core::entity::platform::model {

Result<Model> Model::from_json(const json::Value& value) {
  static const json::RecordSpec spec(
      "Model", {"id", "provider_id", "developer_id", "category", "fee_converter_id", "code",
                "matches", "description", "context_window", "input_price", "output_price",
                "cache_price", "extra_price", "level", "updated_at"});
  json::RecordReader r(value, spec);
  Model m;
  r.required(0, m.id);
  r.optional(1, m.provider_id);
  r.optional(2, m.developer_id);
  r.optional(3, m.category);
  r.optional(4, m.fee_converter_id);
  r.optional(5, m.code);
  r.optional(6, m.matches);
  r.optional(7, m.description);
  r.optional(8, m.context_window);
  r.optional(9, m.input_price);
  r.optional(10, m.output_price);
  r.optional(11, m.cache_price);
  r.optional(12, m.extra_price);
  r.optional(13, m.level);
  r.optional(14, m.updated_at);
  return r.finish(std::move(m));
}

void write(json::Writer& w, const Model& m) {
  w.begin_object()
      .field("id", m.id)
      .field("provider_id", m.provider_id)
      .field("developer_id", m.developer_id)
      .field("category", m.category)
      .field("fee_converter_id", m.fee_converter_id)
      .field("code", m.code)
      .field("matches", m.matches)
      .field("description", m.description)
      .field("context_window", m.context_window)
      .field("input_price", m.input_price)
      .field("output_price", m.output_price)
      .field("cache_price", m.cache_price)
      .field("extra_price", m.extra_price)
      .field("level", m.level)
      .field("updated_at", m.updated_at)
      .end_object();
}

std::string to_json(const Model& m) { return json::to_text(m); }

}  // namespace movra_hub_core::entity::platform::model
