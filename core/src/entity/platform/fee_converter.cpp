#include "movra_hub_core/entity/platform/fee_converter.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "json/strict_reader.hpp"
#include "kel_utils/ascii.hpp"
#include "movra_hub_core/json/record.hpp"
#include "movra_hub_core/log.hpp"

namespace movra_hub_core::entity::platform::fee_converter {

constexpr std::string_view kLogTarget = "movra_hub_core::entity::platform::fee_converter";

namespace {

// Sandbox bounds. The base script spends about 130 operations on a line of a streamed event
// and a fixed few on a JSON answer, so no answer it charges comes near the operation bound;
// a catalog script that loops for ever stops within a second or so. The wall-time bound only
// catches scripts whose few operations are each very expensive (re-parsing a huge body).
constexpr std::uint64_t kMaxOperations = 10'000'000;
constexpr std::chrono::milliseconds kMaxRunTime{30'000};

using kel_utils::trim_unicode_space;

// Byte offset of character `chars` (clamped to the end).
std::size_t char_offset(std::string_view s, rhai::INT chars) {
  std::size_t i = 0;
  for (rhai::INT n = 0; n < chars && i < s.size(); ++n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

// A float as a standard float reader takes it: sign, digits, fraction, exponent, "inf",
// "infinity", "nan"; anything else is 0.0.
double parse_float_text(std::string_view text) {
  std::string_view t = trim_unicode_space(text);
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty() || t[0] == '+' || t[0] == '-') return 0.0;
  double v = 0.0;
  if (kel_utils::ascii_iequals(t, "inf") || kel_utils::ascii_iequals(t, "infinity")) {
    v = std::numeric_limits<double>::infinity();
  } else if (kel_utils::ascii_iequals(t, "nan")) {
    v = std::numeric_limits<double>::quiet_NaN();
  } else {
    for (char c : t) {
      if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'))
        return 0.0;
    }
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (end != t.data() + t.size()) return 0.0;
    if (ec == std::errc::result_out_of_range) {
      std::string copy(t);
      v = std::strtod(copy.c_str(), nullptr);  // the infinity or zero it rounds to
    } else if (ec != std::errc{}) {
      return 0.0;
    }
  }
  return negative ? -v : v;
}

// (a + b) without signed overflow: wraps as two's complement.
rhai::INT wrapping_add(rhai::INT a, rhai::INT b) {
  return static_cast<rhai::INT>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

rhai::INT non_negative_mod(rhai::INT a, rhai::INT m) { return ((a % m) + m) % m; }

using rhai::ArgType;
using rhai::Dynamic;
using rhai::EvalResult;

// Builds script values straight from the JSON text, with no intermediate tree and no token
// copies: parse_json runs once or twice per charged answer or stream event, so this is the base
// script's main cost. It reads strict JSON exactly as the JSON layer does, the last of repeated
// keys winning; an integer above the script's integer range is a float.
struct ScriptValueMaker {
  using Node = Dynamic;
  using Object = rhai::Map;
  using Array = rhai::Array;

  void null(Dynamic& out, std::size_t) { out = Dynamic(); }
  void boolean(Dynamic& out, bool flag, std::size_t) { out = Dynamic(flag); }
  void negative(Dynamic& out, std::int64_t v, std::size_t) {
    out = Dynamic(static_cast<rhai::INT>(v));
  }
  void unsigned_integer(Dynamic& out, std::uint64_t v, std::size_t) {
    out = v > static_cast<std::uint64_t>(std::numeric_limits<rhai::INT>::max())
              ? Dynamic(static_cast<double>(v))
              : Dynamic(static_cast<rhai::INT>(v));
  }
  void floating(Dynamic& out, double d, std::string_view, std::size_t) { out = Dynamic(d); }
  void string(Dynamic& out, std::string&& text, std::size_t) { out = Dynamic(std::move(text)); }
  rhai::Map begin_object(std::size_t) { return {}; }
  template <class Read>
  bool member(rhai::Map& map, std::string&& key, std::size_t, Read&& read) {
    Dynamic item;
    if (!read(item)) return false;
    map.insert_or_assign(std::move(key), std::move(item));
    return true;
  }
  void end_object(Dynamic& out, rhai::Map&& map, std::size_t) { out = Dynamic(std::move(map)); }
  rhai::Array begin_array(std::size_t) { return {}; }
  Dynamic& item(rhai::Array& items) { return items.emplace_back(); }
  void end_array(Dynamic& out, rhai::Array&& items, std::size_t) {
    out = Dynamic(std::move(items));
  }
};

// The whole text as one JSON document, or unit. A byte order mark (JSON text has none) or a NUL
// byte makes it no document.
Dynamic parse_json_text(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos)
    return Dynamic();
  try {
    ScriptValueMaker maker;
    Dynamic doc;
    if (!json::detail::StrictReader<ScriptValueMaker>(text, maker).document(doc)) return Dynamic();
    return doc;
  } catch (...) {  // nothing may escape a native
    return Dynamic();
  }
}

void register_natives(rhai::Engine& e) {
  e.register_fn("parse_json", {ArgType::String}, [](std::span<Dynamic> a) -> EvalResult {
    return parse_json_text(a[0].as_string());
  });
  e.register_fn("trim", {ArgType::String}, [](std::span<Dynamic> a) -> EvalResult {
    const std::string_view s = a[0].as_string();
    const std::string_view trimmed = trim_unicode_space(s);
    // Nothing to trim (a whole answer, mostly): the same text, shared rather than copied.
    if (trimmed.size() == s.size()) return a[0];
    return Dynamic(trimmed);
  });
  e.register_fn("starts_with", {ArgType::String, ArgType::String},
                [](std::span<Dynamic> a) -> EvalResult {
                  return Dynamic(a[0].as_string().starts_with(a[1].as_string()));
                });
  e.register_fn("sub_string", {ArgType::String, ArgType::Int},
                [](std::span<Dynamic> a) -> EvalResult {
                  std::string_view s = a[0].as_string();
                  return Dynamic(s.substr(char_offset(s, std::max<rhai::INT>(a[1].as_int(), 0))));
                });
  e.register_fn("sub_string", {ArgType::String, ArgType::Int, ArgType::Int},
                [](std::span<Dynamic> a) -> EvalResult {
                  std::string_view s = a[0].as_string();
                  std::size_t b = char_offset(s, std::max<rhai::INT>(a[1].as_int(), 0));
                  std::string_view rest = s.substr(b);
                  std::size_t n = char_offset(rest, std::max<rhai::INT>(a[2].as_int(), 0));
                  return Dynamic(rest.substr(0, n));
                });
  e.register_fn("join", {ArgType::Array, ArgType::String}, [](std::span<Dynamic> a) -> EvalResult {
    std::string out;
    bool first = true;
    for (const Dynamic& item : a[0].as_array()) {
      if (!first) out += a[1].as_string();
      first = false;
      if (item.is_string()) {
        out += item.as_string();
      } else {
        out += item.to_string();
      }
    }
    return Dynamic(std::move(out));
  });
  e.register_fn("parse_float", {ArgType::String}, [](std::span<Dynamic> a) -> EvalResult {
    return Dynamic(parse_float_text(a[0].as_string()));
  });
  e.register_fn("to_float", {ArgType::Int}, [](std::span<Dynamic> a) -> EvalResult {
    return Dynamic(static_cast<double>(a[0].as_int()));
  });
  e.register_fn("to_float", {ArgType::Float},
                [](std::span<Dynamic> a) -> EvalResult { return a[0]; });
  e.register_fn("to_float", {ArgType::String}, [](std::span<Dynamic> a) -> EvalResult {
    return Dynamic(parse_float_text(a[0].as_string()));
  });
  e.register_fn("now", {}, [](std::span<Dynamic>) -> EvalResult {
    const std::time_t t = std::time(nullptr);
    return Dynamic(static_cast<rhai::INT>(t > 0 ? t : 0));
  });
  e.register_fn("hour_of_day", {ArgType::Int, ArgType::Int},
                [](std::span<Dynamic> a) -> EvalResult {
                  const rhai::INT q = wrapping_add(a[0].as_int(), a[1].as_int()) / 3600;
                  return Dynamic(non_negative_mod(q, 24));
                });
  e.register_fn("day_of_week", {ArgType::Int, ArgType::Int},
                [](std::span<Dynamic> a) -> EvalResult {
                  const rhai::INT d = wrapping_add(a[0].as_int(), a[1].as_int()) / 86400;
                  return Dynamic(non_negative_mod(non_negative_mod(d, 7) + 3, 7));
                });
}

struct Registry {
  std::shared_mutex mutex;
  std::unordered_map<std::uint64_t, FeeExecutor> map;
};

Registry& registry() {
  static Registry r;
  return r;
}

bool blank(std::string_view s) { return trim_unicode_space(s).empty(); }

}  // namespace

rhai::Dynamic json_to_dynamic(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::null: return Dynamic();
    case json::Kind::boolean: return Dynamic(v.as_bool());
    case json::Kind::negative: return Dynamic(static_cast<rhai::INT>(v.as_negative()));
    case json::Kind::unsigned_integer:
      if (v.as_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<rhai::INT>::max())) {
        return Dynamic(static_cast<double>(v.as_unsigned()));
      }
      return Dynamic(static_cast<rhai::INT>(v.as_unsigned()));
    case json::Kind::floating: return Dynamic(v.as_double());
    case json::Kind::string: return Dynamic(v.text());
    case json::Kind::array: {
      rhai::Array items;
      items.reserve(v.items().size());
      for (const json::Value& item : v.items()) items.push_back(json_to_dynamic(item));
      return Dynamic(std::move(items));
    }
    case json::Kind::object: {
      rhai::Map map;
      for (const json::Member& m : v.members())
        map.insert_or_assign(m.key, json_to_dynamic(m.value));
      return Dynamic(std::move(map));
    }
  }
  return Dynamic();
}

rhai::Engine build_engine() {
  rhai::Engine e;
  e.set_max_expr_depths(128, 32);
  e.set_max_call_levels(64);
  e.set_max_operations(kMaxOperations);
  e.set_max_run_time(kMaxRunTime);
  register_natives(e);
  return e;
}

const rhai::Engine& engine() {
  static const rhai::Engine e = build_engine();
  return e;
}

const FeeExecutor& base_executor() {
  static const FeeExecutor base = [] {
    auto ast = engine().compile(base_fee_script());
    if (!ast) ast = engine().compile("fn main(p,m,b,f,pt) { () }");
    return FeeExecutor{std::move(*ast)};
  }();
  return base;
}

// Nothing is required: a missing id reads as 0, and the array form may stop after any field
// (an empty array is id 0 without a script, which charges by the base script).
constexpr auto kFeeConverter = json::record<FeeConverter>(
    "FeeConverter", json::min_items(0), json::defaulted("id", &FeeConverter::id),
    json::optional("fee_spec", &FeeConverter::fee_spec));

Result<FeeConverter> FeeConverter::from_json(const json::Value& value) {
  return kFeeConverter.read(value);
}

void FeeConverter::update_registry(
    const std::unordered_map<std::uint64_t, FeeConverter>& converters) {
  const rhai::Engine& e = engine();
  const FeeExecutor& base = base_executor();
  std::unordered_map<std::uint64_t, FeeExecutor> map;
  map.reserve(converters.size());
  for (const auto& [id, converter] : converters) {
    if (converter.fee_spec && !blank(*converter.fee_spec)) {
      auto ast = e.compile(*converter.fee_spec);
      if (ast) {
        MOVRA_DEBUG("FeeConverter {}: script compiled OK", id);
        map.insert_or_assign(id, FeeExecutor{std::move(*ast)});
        continue;
      }
      MOVRA_WARN("FeeConverter {}: compile error \u2013 {}, using default", id,
                 ast.error().to_string());
    }
    map.insert_or_assign(id, base);
  }
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  r.map.swap(map);
  lock.unlock();
  // The old map (now in `map`) is released here, outside the lock.
}

FeeExecutor FeeConverter::get_executor(std::optional<std::uint64_t> id) {
  if (id) {
    Registry& r = registry();
    std::shared_lock lock(r.mutex);
    auto it = r.map.find(*id);
    if (it != r.map.end()) return it->second;
  }
  return base_executor();
}

}  // namespace movra_hub_core::entity::platform::fee_converter
