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

#include "kel_utils/ascii.hpp"
#include "kel_utils/utf8.hpp"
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
// script's main cost. It reads strict JSON exactly as the JSON layer does (RFC 8259: white space
// is space, tab, line feed and carriage return; strings are well-formed UTF-8 without raw control
// characters, with paired surrogate escapes; numbers finite), the last of repeated keys winning.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // The whole text as one value, or nothing when it is not exactly one JSON document.
  std::optional<Dynamic> document() {
    Dynamic out;
    skip_space();
    if (!value(out, 0)) return std::nullopt;
    skip_space();
    if (p_ != end_) return std::nullopt;
    return out;
  }

 private:
  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word)
      return false;
    p_ += word.size();
    return true;
  }

  // `depth`: containers open around this value.
  bool value(Dynamic& out, std::size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(out, depth);
      case '[': return array(out, depth);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = Dynamic(std::move(text));
        return true;
      }
      case 't': out = Dynamic(true); return literal("true");
      case 'f': out = Dynamic(false); return literal("false");
      case 'n': out = Dynamic(); return literal("null");
      default: return number(out);
    }
  }

  bool object(Dynamic& out, std::size_t depth) {
    // The same nesting bound as the JSON layer: deeper values would strain every recursive
    // walk over them (text forms, comparison, release).
    if (depth >= json::kMaxDepth) return false;
    ++p_;
    rhai::Map map;
    skip_space();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      out = Dynamic(std::move(map));
      return true;
    }
    std::string key;
    for (;;) {
      if (p_ == end_ || *p_ != '"' || !string(key)) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_space();
      Dynamic item;
      if (!value(item, depth + 1)) return false;
      map.insert_or_assign(std::move(key), std::move(item));
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == '}') break;
      if (*p_ != ',') return false;
      ++p_;
      skip_space();
    }
    ++p_;
    out = Dynamic(std::move(map));
    return true;
  }

  bool array(Dynamic& out, std::size_t depth) {
    if (depth >= json::kMaxDepth) return false;
    ++p_;
    rhai::Array items;
    skip_space();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      out = Dynamic(std::move(items));
      return true;
    }
    for (;;) {
      if (!value(items.emplace_back(), depth + 1)) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ']') break;
      if (*p_ != ',') return false;
      ++p_;
      skip_space();
    }
    ++p_;
    out = Dynamic(std::move(items));
    return true;
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u".
  bool hex4(char32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_digit(p_[i]);
      if (d < 0) return false;
      out = out * 16 + static_cast<char32_t>(d);
    }
    p_ += 4;
    return true;
  }

  // At the opening quote; `out` is replaced by the content.
  bool string(std::string& out) {
    out.clear();
    ++p_;
    for (;;) {
      const char* run = p_;
      while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20 &&
             static_cast<unsigned char>(*p_) < 0x80)
        ++p_;
      out.append(run, p_);
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
        const std::size_t n = kel_utils::utf8_sequence_length(rest, 0);
        if (n == 0) return false;
        out.append(p_, n);
        p_ += n;
        continue;
      }
      if (++p_ == end_) return false;  // after the backslash
      switch (*p_++) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          char32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            char32_t low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          kel_utils::append_utf8(out, cp);
          break;
        }
        default: return false;
      }
    }
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // An integer that fits 64 bits is one (above the signed range: a float); any other number is
  // a finite float.
  bool number(Dynamic& out) {
    const char* begin = p_;
    if (p_ != end_ && *p_ == '-') ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (integral) {
      if (*begin == '-') {
        std::int64_t v = 0;
        if (std::from_chars(begin, p_, v).ec == std::errc{}) {
          out = Dynamic(static_cast<rhai::INT>(v));
          return true;
        }
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(begin, p_, v).ec == std::errc{}) {
          out = v > static_cast<std::uint64_t>(std::numeric_limits<rhai::INT>::max())
                    ? Dynamic(static_cast<double>(v))
                    : Dynamic(static_cast<rhai::INT>(v));
          return true;
        }
      }
    }
    double d = 0.0;
    const auto [end, ec] = std::from_chars(begin, p_, d);
    if (ec != std::errc{} || end != p_) {
      const std::string copy(begin, p_);  // out of range: what the C reader rounds it to
      d = std::strtod(copy.c_str(), nullptr);
    }
    if (!std::isfinite(d)) return false;
    out = Dynamic(d);
    return true;
  }

  const char* p_;
  const char* end_;
};

// The whole text as one JSON document, or unit. A byte order mark (JSON text has none) or a NUL
// byte makes it no document.
Dynamic parse_json_text(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos)
    return Dynamic();
  try {
    std::optional<Dynamic> doc = JsonReader(text).document();
    return doc ? std::move(*doc) : Dynamic();
  } catch (...) {  // nothing may escape a native
    return Dynamic();
  }
}

void register_natives(rhai::Engine& e) {
  e.register_fn("parse_json", {ArgType::String}, [](std::span<Dynamic> a) -> EvalResult {
    return parse_json_text(a[0].as_string());
  });
  e.register_fn("trim", {ArgType::String}, [](std::span<Dynamic> a) -> EvalResult {
    return Dynamic(trim_unicode_space(a[0].as_string()));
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
