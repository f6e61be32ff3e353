#include "movra_hub_core/entity/platform/provider.hpp"

#include "movra_hub_core/json/record.hpp"

namespace movra_hub_core::entity::platform::provider {

Result<Provider> Provider::from_json(const json::Value& value) {
  static const json::RecordSpec spec(
      "Provider", {"id", "developer_id", "name", "name_zh", "region", "description", "logo_url",
                   "homepage_url", "doc_url", "format", "base_url", "ws_url", "headers",
                   "extra_fields", "abilities", "is_unified_billing", "updated_at"});
  json::RecordReader r(value, spec);
  Provider p;
  r.required(0, p.id);
  r.optional(1, p.developer_id);
  r.optional(2, p.name);
  r.optional(3, p.name_zh);
  r.optional(4, p.region);
  r.optional(5, p.description);
  r.optional(6, p.logo_url);
  r.optional(7, p.homepage_url);
  r.optional(8, p.doc_url);
  r.optional(9, p.format);
  r.optional(10, p.base_url);
  r.optional(11, p.ws_url);
  r.optional(12, p.headers);
  r.optional(13, p.extra_fields);
  r.optional(14, p.abilities);
  r.required(15, p.is_unified_billing);
  r.optional(16, p.updated_at);
  return r.finish(std::move(p));
}

void write(json::Writer& w, const Provider& p) {
  w.begin_object()
      .field("id", p.id)
      .field("developer_id", p.developer_id)
      .field("name", p.name)
      .field("name_zh", p.name_zh)
      .field("region", p.region)
      .field("description", p.description)
      .field("logo_url", p.logo_url)
      .field("homepage_url", p.homepage_url)
      .field("doc_url", p.doc_url)
      .field("format", p.format)
      .field("base_url", p.base_url)
      .field("ws_url", p.ws_url)
      .field("headers", p.headers)
      .field("extra_fields", p.extra_fields)
      .field("abilities", p.abilities)
      .field("is_unified_billing", p.is_unified_billing)
      .field("updated_at", p.updated_at)
      .end_object();
}

std::string to_json(const Provider& p) { return json::to_text(p); }

}  // namespace movra_hub_core::entity::platform::provider
