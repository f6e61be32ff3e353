/*
 * Picks the engine, and where possible the catalog model, that serves a request. find_route()
 * walks the engines in the caller's order, drops those engine_provider() rejects, and takes the
 * first that resolves to a listed model or meets one of the two exceptions that need none. The
 * result points into the catalog and the engines, so both must outlive it.
 */
#include "movra_hub_core/server/routes/gate/utils/route.hpp"

#include <re2/re2.h>

#include "kel_utils/ascii.hpp"
#include "movra_hub_core/log.hpp"
#include "movra_hub_core/text/case.hpp"

namespace movra_hub_core::server::routes::gate::utils {

namespace {

constexpr std::string_view kLogTarget = "movra_hub_core::server::routes::gate::utils";

using entity::ai_key::EngineInfo;
using entity::ai_key::ModelInfo;
using entity::platform::Model;
using entity::platform::PlatformData;
using entity::platform::Provider;

// The engine's model for a request: its exact name, else the first pattern that finds a match
// in the lower-cased name; by level when no name is given.
const ModelInfo* resolve(const EngineInfo& engine, const std::optional<std::string>& model,
                         const std::optional<std::string>& level, std::string& lowered) {
  // A given name settles the outcome: when nothing matches it, `level` is not tried.
  if (model) {
    if (auto it = engine.models.find(*model); it != engine.models.end()) return &it->second;
    if (engine.matchers.empty()) return nullptr;
    // The caller passes the same string for each engine, so the name is lowered at most once per
    // search.
    if (lowered.empty()) lowered = text::to_lower(*model);
    for (const auto& matcher : engine.matchers) {
      // The match may lie anywhere in the name: pattern "mini" finds "Foo-Mini" after lowering. A
      // pattern that needs a capital letter cannot match.
      if (matcher.pattern && RE2::PartialMatch(lowered, *matcher.pattern)) return &matcher.model;
    }
    return nullptr;
  }
  if (level) {
    for (const auto& [name, info] : engine.models) {
      if (info.level == *level) return &info;
    }
  }
  return nullptr;
}

}  // namespace

// A provider without a format counts as "openai", in the filter below as well as in the resulting
// route.
std::string_view route_format(const Provider& provider) {
  return provider.format ? std::string_view(*provider.format) : std::string_view("openai");
}

// Null when the engine belongs to another provider than the filter names, when its provider is not
// in the catalog, or when the format differs, ignoring ASCII case.
const Provider* engine_provider(const PlatformData& catalog, const EngineInfo& engine,
                                std::optional<std::uint64_t> provider_filter,
                                const std::optional<std::string>& format_filter) {
  if (provider_filter && *provider_filter != engine.provider_id) return nullptr;
  const auto it = catalog.providers.find(engine.provider_id);
  if (it == catalog.providers.end()) return nullptr;
  if (format_filter && !kel_utils::ascii_iequals(route_format(it->second), *format_filter))
    return nullptr;
  return &it->second;
}

std::optional<RouteMatch> find_route(const PlatformData& catalog,
                                     std::span<const EngineInfo* const> engines,
                                     const std::optional<std::string>& model,
                                     std::optional<std::uint64_t> provider,
                                     const std::optional<std::string>& level,
                                     const std::optional<std::string>& format,
                                     std::string_view sub_path, bool first_engine) {
  std::string lowered;  // the model name lower-cased, worked out once when a pattern needs it
  for (const EngineInfo* engine : engines) {
    const Provider* p = engine_provider(catalog, *engine, provider, format);
    if (p == nullptr) continue;
    RouteMatch match{std::string(route_format(*p)), engine, nullptr, std::string(sub_path)};
    // Returns before any model lookup, so `match.model` stays null and callers must expect that.
    if (first_engine) return match;
    if (const ModelInfo* info = resolve(*engine, model, level, lowered)) {
      // An engine may name a model the catalog lacks. That is no match by itself: the billing
      // check below still applies, and after it the next engine is tried.
      if (auto it = catalog.models.find(info->model_id); it != catalog.models.end()) {
        match.model = &it->second;
        return match;
      }
    }
    // A partner provider named by the filter serves models the catalog does not list.
    if (p->is_unified_billing == entity::platform::provider::kUnifiedBilling && provider)
      return match;
  }
  MOVRA_DEBUG("find_route: no match for sub_path={}", sub_path);
  return std::nullopt;
}

}  // namespace movra_hub_core::server::routes::gate::utils
