#pragma once
// Fee converters: the catalog's fee scripts, the one script engine of the process with the
// native functions scripts call, the built-in base fee script, and the process-wide registry
// from converter id to compiled script.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <rhai/rhai.hpp>

#include "movra_hub_core/json/value.hpp"
#include "movra_hub_core/result.hpp"

namespace movra_hub_core::entity::platform::fee_converter {

// A shared handle to one compiled script; immutable, cheap to copy, valid as long as held.
struct FeeExecutor {
  rhai::AST ast;
};

struct FeeConverter {
  std::uint64_t id = 0;
  std::optional<std::string> fee_spec;  // Rhai source

  // Object ({"id":..,"fee_spec":..}, a missing id is 0) or array of at most 2 values.
  static Result<FeeConverter> from_json(const json::Value& value);

  // Compiles every converter's script (outside the lock) and replaces the registry whole.
  // A blank script takes the base script silently; one that does not compile, with a warning.
  static void update_registry(const std::unordered_map<std::uint64_t, FeeConverter>& converters);

  // The converter's compiled script, or the base script for no id or an unknown one.
  static FeeExecutor get_executor(std::optional<std::uint64_t> id);

  bool operator==(const FeeConverter&) const = default;
};

// A new engine with the fee-script settings and native functions.
rhai::Engine build_engine();

// The process's one engine, built on first use.
const rhai::Engine& engine();

// The base fee script, compiled once (the no-fee fallback when it does not compile).
const FeeExecutor& base_executor();

// The base fee script's source.
std::string_view base_fee_script();

// JSON to a script value: null is unit, integers beyond i64 are floats, objects are maps.
rhai::Dynamic json_to_dynamic(const json::Value& value);

}  // namespace movra_hub_core::entity::platform::fee_converter

namespace movra_hub_core::entity::platform {
using fee_converter::FeeConverter;
using fee_converter::FeeExecutor;
}  // namespace movra_hub_core::entity::platform
