#include "catalog_lists.hpp"

#include <nlohmann/json.hpp>

#include "movra_hub_core/json/writer.hpp"

namespace movra_hub_core::entity::catalog_lists {

json::Value to_value(const nlohmann::json& tree) {
  // Once per catalog refresh: writing the tree and reading it back costs little next to the
  // fetch, and the readers then see exactly the rules they apply to answer texts.
  Result<json::Value> value = json::parse(json::dump(tree));
  return value ? std::move(*value) : json::Value();
}

const json::Value* member(const json::Value& object, std::string_view key) {
  if (object.kind() != json::Kind::object) return nullptr;
  const json::Value* found = nullptr;
  for (const json::Member& m : object.members()) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

std::string fault_kind(std::string_view text) {
  for (std::string_view field_fault : {"missing field `", "duplicate field `"}) {
    if (text.starts_with(field_fault)) {
      const auto close = text.find('`', field_fault.size());
      if (close != std::string_view::npos) return std::string(text.substr(0, close + 1));
    }
  }
  for (std::string_view kind : {"invalid type", "invalid value", "invalid length"}) {
    if (!text.starts_with(kind)) continue;
    // The expectation is ours and comes last, after any value the text quotes.
    std::string out(kind);
    const auto expected = text.rfind(", expected ");
    if (expected != std::string_view::npos) {
      std::string_view rest = text.substr(expected);
      if (const auto at = rest.find(" at line "); at != std::string_view::npos)
        rest = rest.substr(0, at);
      out += rest;
    }
    return out;
  }
  return "malformed";
}

}  // namespace movra_hub_core::entity::catalog_lists
