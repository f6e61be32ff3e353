// Object map functions, and to_json.
#include "library.hpp"
#include "value.hpp"

#include <cmath>

namespace rhai::detail {

namespace {

FN(f_map_len) {
  out = Dynamic(to_i(a[0].as_map().size()));
  return true;
}
FN(f_map_is_empty) {
  out = Dynamic(a[0].as_map().empty());
  return true;
}
FN(f_map_contains) {
  out = Dynamic(a[0].as_map().contains(a[1].as_string()));
  return true;
}
FN(f_keys) {
  Array r;
  r.reserve(a[0].as_map().size());
  for (auto& [k, v] : a[0].as_map()) r.push_back(Dynamic(k));
  out = Dynamic(std::move(r));
  return true;
}
FN(f_values) {
  Array r;
  r.reserve(a[0].as_map().size());
  for (auto& [k, v] : a[0].as_map()) r.push_back(v);
  out = Dynamic(std::move(r));
  return true;
}
// A missing key gives unit, the same as a key that holds unit; contains tells the two apart.
FN(f_map_get) {
  const Map& m = a[0].as_map();
  auto it = m.find(a[1].as_string());
  out = it == m.end() ? unit() : it->second;
  return true;
}
// Functions that add or remove keys keep the map's key count (count_map_keys) for its memory.
std::ptrdiff_t key_size(const std::string& k) { return static_cast<std::ptrdiff_t>(k.size()); }

FN(f_map_set) {
  Map& m = a[0].map_mut();
  const std::string& key = a[1].as_string();
  // Replacing the value of an existing key adds no key text, so only a real insertion is counted.
  if (m.insert_or_assign(key, std::move(a[2])).second) count_map_keys(a[0], key_size(key));
  if (!c.check_map_size(m.size())) return false;
  out = unit();
  return true;
}
// Removing a key that is not there is no error: the map stays as it is and the result is unit.
FN(f_map_remove) {
  Map& m = a[0].map_mut();
  auto it = m.find(a[1].as_string());
  if (it == m.end()) {
    out = unit();
  } else {
    out = std::move(it->second);
    // The key's size has to be read before erase, which destroys the entry that the iterator
    // points to.
    count_map_keys(a[0], -key_size(it->first));
    m.erase(it);
  }
  return true;
}
FN(f_map_clear) {
  Map& m = a[0].map_mut();
  // The key sizes are summed while the entries still exist; after clear there would be nothing
  // left to subtract.
  std::ptrdiff_t keys = 0;
  for (const auto& entry : m) keys += key_size(entry.first);
  count_map_keys(a[0], -keys);
  m.clear();
  out = unit();
  return true;
}
// mixin takes every entry of the other map; fill_with only those whose key is missing.
template <bool Overwrite>
FN(f_merge) {
  // Both forms copy entries, leaving the other map as it was, and count only keys that are new.
  // Merging {a: 2, bb: 3} into {a: 1} leaves a at 2 for mixin and at 1 for fill_with; either way
  // added is 2, the length of "bb".
  Map& m = a[0].map_mut();
  std::ptrdiff_t added = 0;
  for (auto& [k, v] : a[1].as_map()) {
    bool inserted = false;
    if constexpr (Overwrite)
      inserted = m.insert_or_assign(k, v).second;
    else
      inserted = m.emplace(k, v).second;
    if (inserted) added += key_size(k);
  }
  count_map_keys(a[0], added);
  if (!c.check_map_size(m.size())) return false;
  out = unit();
  return true;
}

// JSON text of a string: quotes, back-slashes and control characters escaped, the rest as is.
void json_string(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (static_cast<unsigned char>(ch) < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[(ch >> 4) & 0xF];
          out += kHex[ch & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// Compact JSON: maps become objects (keys in their order), arrays arrays, unit null; a number
// that JSON cannot hold (NaN, infinity) is null too. Characters, and values JSON has no form for
// (function pointers, ranges), become strings of their text.
bool json_of(Ctx& c, const Dynamic& v, std::string& out, int depth) {
  // Each level of arrays and maps is one more recursive call, so this bound also limits the use of
  // the native stack. The outermost value has depth 0.
  if (depth > kMaxValueDepth) return c.fail_too_large("Nesting of value");
  switch (v.type()) {
    case Type::Unit: out += "null"; break;
    case Type::Float:
      // Finite floats fall through and are written like integers and booleans, without quotes.
      if (!std::isfinite(v.as_float())) {
        out += "null";
        break;
      }
      [[fallthrough]];
    case Type::Bool:
    case Type::Int:
      // out may already hold something like "[1,", so the number's text has to be added to it, not
      // replace it.
      if (!c.text_of(v, out)) return false;
      break;
    case Type::String: json_string(out, v.as_string()); break;
    case Type::Array: {
      out += '[';
      bool first = true;
      for (const Dynamic& e : v.as_array()) {
        if (!first) out += ',';
        first = false;
        if (!json_of(c, e, out, depth + 1)) return false;
      }
      out += ']';
      break;
    }
    case Type::Map: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.as_map()) {
        if (!first) out += ',';
        first = false;
        json_string(out, k);
        out += ':';
        if (!json_of(c, e, out, depth + 1)) return false;
      }
      out += '}';
      break;
    }
    default: {
      // Built apart from out because the text must still be escaped and quoted.
      std::string text;
      if (!c.text_of(v, text)) return false;
      json_string(out, text);
    }
  }
  // Checked after each value against all the text so far, so a large nested value stops the work
  // early instead of after the whole text is built.
  return c.check_string_size(out.size());
}
FN(f_to_json) {
  std::string s;
  if (!json_of(c, a[0], s, 0)) return false;
  out = Dynamic(std::move(s));
  return true;
}

// The flag is true for exactly the functions that change their first argument. to_json accepts a
// map or an array at the top; other types reach json_of only as values inside them.
const Builtin kMap[] = {
    {"len", 1, {T_MAP}, false, f_map_len},
    {"is_empty", 1, {T_MAP}, false, f_map_is_empty},
    {"contains", 2, {T_MAP, T_STR}, false, f_map_contains},
    {"keys", 1, {T_MAP}, false, f_keys},
    {"values", 1, {T_MAP}, false, f_values},
    {"get", 2, {T_MAP, T_STR}, false, f_map_get},
    {"set", 3, {T_MAP, T_STR, T_ANY}, true, f_map_set},
    {"remove", 2, {T_MAP, T_STR}, true, f_map_remove},
    {"clear", 1, {T_MAP}, true, f_map_clear},
    {"mixin", 2, {T_MAP, T_MAP}, true, f_merge<true>},
    {"fill_with", 2, {T_MAP, T_MAP}, true, f_merge<false>},
    {"to_json", 1, {T_MAP | T_ARRAY}, false, f_to_json},
};

}  // namespace

std::span<const Builtin> map_library() { return kMap; }

}  // namespace rhai::detail
