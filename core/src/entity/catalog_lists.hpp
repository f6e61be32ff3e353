#pragma once
// Lists inside the platform's catalog answers, read all or nothing: one malformed element
// empties the whole list. That is logged once (list name, element index and the kind of fault,
// never a value: account elements carry secrets), so a broken catalog is not silent.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "movra_hub_core/json/record.hpp"
#include "movra_hub_core/json/value.hpp"
#include "movra_hub_core/log.hpp"

namespace movra_hub_core::entity::catalog_lists {

// The answer body as the record readers take it. A tree that does not write as JSON gives null.
json::Value to_value(const nlohmann::json& tree);

// The member `key` of an object (the last one when repeated), or nullptr (also when `object`
// is not an object).
const json::Value* member(const json::Value& object, std::string_view key);

// A reader's error text reduced to its kind and expectation ("missing field `name`",
// "invalid type, expected u64"), without the value it quotes or its position.
std::string fault_kind(std::string_view error_text);

// The items of `list` read as T. A missing member, null or a non-array gives an empty list
// without a message; a failing element gives an empty list and the warning
// "<owner> list <name> emptied: element <i> is malformed (<kind>)", logged under `log_target`.
template <class T>
std::vector<T> read_all_or_nothing(const json::Value* list, std::string_view owner,
                                   std::string_view name, std::string_view log_target) {
  if (list == nullptr || list->kind() != json::Kind::array) return {};
  std::vector<T> out;
  out.reserve(list->items().size());
  std::size_t index = 0;
  for (const json::Value& item : list->items()) {
    T x{};
    if (auto error = json::convert(item, x)) {
      const std::string_view kLogTarget = log_target;
      MOVRA_WARN("{} list {} emptied: element {} is malformed ({})", owner, name, index,
                 fault_kind(error->text));
      return {};
    }
    out.push_back(std::move(x));
    ++index;
  }
  return out;
}

}  // namespace movra_hub_core::entity::catalog_lists
