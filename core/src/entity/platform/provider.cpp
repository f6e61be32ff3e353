#include "movra_hub_core/entity/platform/provider.hpp"

#include "movra_hub_core/json/record.hpp"

namespace movra_hub_core::entity::platform::provider {

// The catalog's field order: its array form holds the fields at these positions, and fee
// scripts receive the provider written in it. `is_unified_billing` decides who pays for a
// request, so a provider without it is refused rather than given a guessed mode.
constexpr auto kProvider = json::record<Provider>(
    "Provider", json::required("id", &Provider::id),
    json::optional("developer_id", &Provider::developer_id),
    json::optional("name", &Provider::name), json::optional("name_zh", &Provider::name_zh),
    json::optional("region", &Provider::region),
    json::optional("description", &Provider::description),
    json::optional("logo_url", &Provider::logo_url),
    json::optional("homepage_url", &Provider::homepage_url),
    json::optional("doc_url", &Provider::doc_url), json::optional("format", &Provider::format),
    json::optional("base_url", &Provider::base_url), json::optional("ws_url", &Provider::ws_url),
    json::optional("headers", &Provider::headers),
    json::optional("extra_fields", &Provider::extra_fields),
    json::optional("abilities", &Provider::abilities),
    json::required("is_unified_billing", &Provider::is_unified_billing),
    json::optional("updated_at", &Provider::updated_at));

Result<Provider> Provider::from_json(const json::Value& value) { return kProvider.read(value); }

void write(json::Writer& w, const Provider& p) { kProvider.write(w, p); }

std::string to_json(const Provider& p) { return kProvider.to_text(p); }

}  // namespace movra_hub_core::entity::platform::provider
