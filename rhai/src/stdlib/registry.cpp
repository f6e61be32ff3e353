// The standard library by name: the tables of every area joined once, in a fixed order. A name
// may have several entries (other arities or parameter types); the first whose types match the
// arguments is called, so within one table a more specific entry stands before a general one.
#include "library.hpp"

#include <unordered_map>
#include <unordered_set>

namespace rhai::detail {

namespace {

using Index = std::unordered_map<std::string_view, std::vector<const Builtin*>>;

const Index& index() {
  static const Index t = [] {
    Index m;
    for (auto library : {general_library(), conversion_library(), math_library(), bits_library(),
                         string_library(), array_library(), map_library(), range_library()})
      for (const Builtin& b : library) m[b.name].push_back(&b);
    return m;
  }();
  return t;
}

}  // namespace

const std::vector<const Builtin*>* find_builtins(std::string_view name) {
  auto& t = index();
  auto it = t.find(name);
  return it == t.end() ? nullptr : &it->second;
}

bool is_property_getter(std::string_view name) {
  static const std::unordered_set<std::string_view> getters = {
      // strings and arrays
      "len",
      "bytes",
      "is_empty",
      "chars",
      // ranges
      "start",
      "end",
      "is_inclusive",
      "is_exclusive",
      // numbers
      "is_odd",
      "is_even",
      "is_zero",
      "floor",
      "ceiling",
      "round",
      "int",
      "fraction",
      "is_nan",
      "is_finite",
      "is_infinite",
      // bit-fields
      "bits",
      // function pointers
      "name",
      "is_anonymous",
  };
  return getters.contains(name);
}

Special special_function(std::string_view name) {
  if (name == "call") return Special::Call;
  if (name == "curry") return Special::Curry;
  return Special::None;
}

}  // namespace rhai::detail
