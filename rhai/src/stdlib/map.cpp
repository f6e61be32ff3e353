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
FN(f_map_set) {
    Map& m = a[0].map_mut();
    m.insert_or_assign(a[1].as_string(), std::move(a[2]));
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
        m.erase(it);
    }
    return true;
}
FN(f_map_clear) {
    a[0].map_mut().clear();
    out = unit();
    return true;
}
// mixin takes every entry of the other map; fill_with only those whose key is missing.
template <bool Overwrite>
FN(f_merge) {
    Map& m = a[0].map_mut();
    for (auto& [k, v] : a[1].as_map()) {
        if constexpr (Overwrite)
            m.insert_or_assign(k, v);
        else
            m.emplace(k, v);
    }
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
