// Object map functions, and to_json.
#include "library.hpp"
#include "value.hpp"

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
    if (m.insert_or_assign(key, std::move(a[2])).second) count_map_keys(a[0], key_size(key));
    if (!c.check_map_size(m.size())) return false;
    out = unit();
    return true;
}
FN(f_map_remove) {
    Map& m = a[0].map_mut();
    auto it = m.find(a[1].as_string());
    if (it == m.end()) {
        out = unit();
    } else {
        out = std::move(it->second);
        count_map_keys(a[0], -key_size(it->first));
        m.erase(it);
    }
    return true;
}
FN(f_map_clear) {
    Map& m = a[0].map_mut();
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

// Nested maps become JSON objects and unit becomes null; other values take their debug form,
// which is valid JSON for numbers, strings, booleans and arrays of them.
bool json_of(Ctx& c, const Map& m, std::string& out, int depth) {
    if (depth > kMaxValueDepth) return c.fail_too_large("Nesting of value");
    out += '{';
    bool first = true;
    for (auto& [k, v] : m) {
        if (!first) out += ',';
        first = false;
        out += Dynamic(k).to_debug();
        out += ':';
        if (v.is_map()) {
            if (!json_of(c, v.as_map(), out, depth + 1)) return false;
        } else if (v.is_unit()) {
            out += "null";
        } else if (!c.debug_of(v, out)) {
            return false;
        }
        if (!c.check_string_size(out.size())) return false;
    }
    out += '}';
    return c.check_string_size(out.size());
}
FN(f_to_json) {
    std::string s;
    if (!json_of(c, a[0].as_map(), s, 0)) return false;
    out = Dynamic(std::move(s));
    return true;
}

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
    {"to_json", 1, {T_MAP}, false, f_to_json},
};

}  // namespace

std::span<const Builtin> map_library() { return kMap; }

}  // namespace rhai::detail
