#pragma once
// An upstream AI provider as the platform catalog lists it.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "movra_hub_core/json/value.hpp"
#include "movra_hub_core/json/writer.hpp"
#include "movra_hub_core/result.hpp"

namespace movra_hub_core::entity::platform::provider {

// Billing mode of a provider that the platform bills itself (partner billing).
inline constexpr std::uint8_t kUnifiedBilling = 2;

struct Provider {
  std::uint64_t id = 0;
  std::optional<std::uint64_t> developer_id;
  std::optional<std::string> name;
  std::optional<std::string> name_zh;
  std::optional<std::int8_t> region;
  std::optional<std::string> description;
  std::optional<std::string> logo_url;
  std::optional<std::string> homepage_url;
  std::optional<std::string> doc_url;
  // API format; "openai" when absent.
  std::optional<std::string> format;
  // Upstream base URL template.
  std::optional<std::string> base_url;
  std::optional<std::string> ws_url;
  // Upstream header name -> value template.
  std::optional<nlohmann::json> headers;
  std::optional<nlohmann::json> extra_fields;
  // For a unified-billing provider: the categories its engines serve.
  std::optional<nlohmann::json> abilities;
  std::uint8_t is_unified_billing = 0;
  std::optional<std::int64_t> updated_at;

  // Object form (`id` and `is_unified_billing` required) or an array of all 17 fields.
  static Result<Provider> from_json(const json::Value& value);

  bool operator==(const Provider&) const = default;
};

// Every field in declared order, absent ones as null.
void write(json::Writer& w, const Provider& p);
std::string to_json(const Provider& p);

}  // namespace movra_hub_core::entity::platform::provider

namespace movra_hub_core::entity::platform {
using provider::Provider;
}
