#pragma once
// Choosing where a request goes: the first of the key's engines that passes the route filters
// and serves the requested model (by exact name, else by the first pattern that matches the
// lower-cased name), or, for requests without a body, the first engine that passes the filters.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "movra_hub_core/entity/ai_key/account_cache.hpp"
#include "movra_hub_core/entity/platform/data.hpp"

namespace movra_hub_core::server::routes::gate::utils {

struct RouteMatch {
  std::string format;                        // the provider's, "openai" when it has none
  const entity::ai_key::EngineInfo* engine;  // in the account snapshot the caller holds
  const entity::platform::Model* model;      // in the catalog snapshot; nullptr when none
  std::string sub_path;
};

// The route format of `provider`.
std::string_view route_format(const entity::platform::Provider& provider);

// Steps every candidate engine must pass whatever the model: the provider filter, a provider
// present in the catalog, the format filter (ASCII case ignored). The engine's provider, or
// nullptr when the engine is skipped.
const entity::platform::Provider* engine_provider(const entity::platform::PlatformData& catalog,
                                                  const entity::ai_key::EngineInfo& engine,
                                                  std::optional<std::uint64_t> provider_filter,
                                                  const std::optional<std::string>& format_filter);

std::optional<RouteMatch> find_route(const entity::platform::PlatformData& catalog,
                                     std::span<const entity::ai_key::EngineInfo* const> engines,
                                     const std::optional<std::string>& model,
                                     std::optional<std::uint64_t> provider,
                                     const std::optional<std::string>& level,
                                     const std::optional<std::string>& format,
                                     std::string_view sub_path, bool first_engine);

}  // namespace movra_hub_core::server::routes::gate::utils
