#pragma once
// Records (fixed sets of named fields) read from parsed JSON and written as JSON.
//
// A record is read from an object (keys matched exactly, unknown keys skipped, a repeated
// field refused) or from an array holding the fields by position, and written as an object
// of all its fields in declared order. Each record names its fields once, in a table that
// the reader, the writer and `to_value` all walk, so the array positions, the key names
// and the written order cannot drift apart:
//
//   // In the record's source file (a constexpr at namespace scope is private to the file).
//   constexpr auto kBalance = json::record<Balance>(
//       "Balance",
//       json::optional("account_id", &Balance::account_id),
//       json::defaulted("amount", &Balance::amount, json::decimal_from_string),
//       json::required("gate_used", &Balance::gate_used));
//
//   Result<Balance> Balance::from_json(const json::Value& v) { return kBalance.read(v); }
//   void write(json::Writer& w, const Balance& b) { kBalance.write(w, b); }
//   std::string to_json(const Balance& b) { return kBalance.to_text(b); }
//
// A field is one of:
// - `required`: a missing field is "missing field `<name>`"; null goes to the value rule,
//   which refuses it for most types;
// - `defaulted`: a missing field keeps the member's default; null goes to the value rule;
// - `optional` (a std::optional member): missing and null both leave it absent.
// The member's C++ type picks the value rule (see `convert` below); a converter given after
// the member replaces it for that field. A field with several accepted spellings lists them
// separated by "|" ("prompt_tokens|prompt|input"); the first is the name that error texts
// use and that the writer writes. The array form needs every field unless the table starts
// with `json::min_items(n)` after the name: then trailing fields past the n-th may be left
// off and keep their defaults. Nested records (types with from_json) are read in either
// form and written through their own `write`; std::vector<T> needs a JSON array of T.
//
// Error texts and the order of faults are fixed, because users read them (a bad
// config.json names its first fault) and logs keep them: of several faults the first in
// the document is reported, a missing field only when nothing else is wrong, and a
// repeated field stops reading there.
//
// The writer writes every field, absent ones as null, decimals as strings keeping their
// scale; `to_value` gives the same names and values as a nlohmann tree. A rule the table
// cannot state stays beside it in the record's own source: check after `read`, or write by
// hand where a field is left out when absent (SignInRequest).
#include <array>
#include <cassert>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

// Complete, not forward-declared: overload resolution of `convert` for a nlohmann::json
// target checks nlohmann's implicit conversions to every candidate type, Decimal included.
#include "movra_hub_core/decimal.hpp"
#include "movra_hub_core/json/value.hpp"
#include "movra_hub_core/json/writer.hpp"
#include "movra_hub_core/result.hpp"

namespace movra_hub_core::json {

struct ReadError {
  std::string text;  // complete, with " at line L column C" where known
  Position at;       // orders faults by place in the document
};

ReadError error_at(std::string_view message, Position pos);
// "invalid type: <what v is>, expected <expected>" at v's position.
ReadError invalid_type(const Value& v, std::string_view expected);
// "invalid value: <what v is>, expected <expected>" at v's position.
ReadError invalid_value(const Value& v, std::string_view expected);

using ConvertResult = std::optional<ReadError>;  // nullopt on success

// Value rules by target type.
// Text: a JSON string only.
ConvertResult convert(const Value& v, std::string& out);
// A JSON bool only.
ConvertResult convert(const Value& v, bool& out);
// A JSON integer exactly, also beyond 64 bits (up to the decimal's 29 digits); a number
// with a fraction or exponent through its shortest double text (0.1 is exactly 0.1, "1.50"
// is 1.5); or a JSON string in plain or scientific notation, scale kept.
ConvertResult convert(const Value& v, Decimal& out);
// Any JSON value, null included, as a tree.
ConvertResult convert(const Value& v, nlohmann::json& out);
// A decimal given only as a JSON string (plain or scientific notation).
ConvertResult decimal_from_string(const Value& v, Decimal& out);

// Integers: a JSON integer (no fraction, no exponent) within the exact range of T.
ConvertResult convert_signed(const Value& v, std::int64_t min, std::int64_t max,
                             std::string_view type_name, std::int64_t& out);
ConvertResult convert_unsigned(const Value& v, std::uint64_t max, std::string_view type_name,
                               std::uint64_t& out);

template <std::integral T>
constexpr std::string_view integer_type_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

template <std::integral T>
requires(!std::same_as<T, bool> && sizeof(T) <= 8) ConvertResult convert(const Value& v, T& out) {
  if constexpr (std::is_signed_v<T>) {
    std::int64_t n = 0;
    auto e = convert_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                            integer_type_name<T>(), n);
    if (!e) out = static_cast<T>(n);
    return e;
  } else {
    std::uint64_t n = 0;
    auto e = convert_unsigned(v, std::numeric_limits<T>::max(), integer_type_name<T>(), n);
    if (!e) out = static_cast<T>(n);
    return e;
  }
}

template <class T>
concept JsonRecord = requires(const Value& v) {
  { T::from_json(v) } -> std::same_as<Result<T>>;
};

// A nested record, in object or array form.
template <JsonRecord T>
ConvertResult convert(const Value& v, T& out) {
  Result<T> read = T::from_json(v);
  if (!read) return ReadError{std::move(read.error()), v.position()};
  out = std::move(*read);
  return std::nullopt;
}

// A list: a JSON array whose every item reads as T; one bad item fails the list.
template <class T>
ConvertResult convert(const Value& v, std::vector<T>& out) {
  if (v.kind() != Kind::array) return invalid_type(v, "a sequence");
  std::vector<T> items;
  items.reserve(v.items().size());
  for (const Value& item : v.items()) {
    T x{};
    if (auto e = convert(item, x)) return e;
    items.push_back(std::move(x));
  }
  out = std::move(items);
  return std::nullopt;
}

// The default converter of a field: `convert` for its type.
struct ByType {
  template <class T>
  ConvertResult operator()(const Value& v, T& out) const {
    return convert(v, out);
  }
};

// Names and shape of a record. Each entry of `fields` is a field's JSON key in declared
// order; a field with several accepted spellings lists them separated by "|", the first
// being the name used in error texts ("prompt_tokens|prompt|input"). The array form takes
// from `min_items` up to all fields (trailing fields left off keep their defaults).
// A literal value: a record's table builds its spec at compile time, and reading looks
// keys up without touching the heap. Records use it through their table; a RecordReader on
// a spec of its own serves one-off shapes (the list answer's "items" or "data").
class RecordSpec {
 public:
  static constexpr std::size_t kMaxFields = 32;
  static constexpr std::size_t kMaxKeys = 64;  // spellings of all fields together

  constexpr RecordSpec(std::string_view name, std::initializer_list<std::string_view> fields)
      : RecordSpec(name, fields, fields.size()) {}

  constexpr RecordSpec(std::string_view name, std::initializer_list<std::string_view> fields,
                       std::size_t min_items)
      : name_(name), size_(fields.size()), min_items_(min_items) {
    assert(fields.size() <= kMaxFields && min_items <= fields.size());
    std::size_t index = 0;
    for (std::string_view field : fields) {
      names_[index] = field.substr(0, field.find('|'));
      while (true) {
        const std::size_t bar = field.find('|');
        assert(key_count_ < kMaxKeys);
        keys_[key_count_++] = Key{field.substr(0, bar), static_cast<std::uint8_t>(index)};
        if (bar == std::string_view::npos) break;
        field.remove_prefix(bar + 1);
      }
      ++index;
    }
  }

  std::string_view name() const { return name_; }
  std::size_t size() const { return size_; }
  std::size_t min_items() const { return min_items_; }
  std::string_view field_name(std::size_t i) const { return names_[i]; }

  // Field index of a key, or size() when the key names no field.
  std::size_t find(std::string_view key) const {
    for (std::size_t k = 0; k < key_count_; ++k) {
      if (keys_[k].spelling == key) return keys_[k].field;
    }
    return size_;
  }

 private:
  struct Key {
    std::string_view spelling;
    std::uint8_t field = 0;
  };

  std::string_view name_;
  std::size_t size_ = 0;
  std::size_t min_items_ = 0;
  std::size_t key_count_ = 0;
  std::array<std::string_view, kMaxFields> names_{};
  std::array<Key, kMaxKeys> keys_{};
};

class RecordReader {
 public:
  RecordReader(const Value& v, const RecordSpec& spec);

  // The field must be given; null is left to the value rule (most refuse it).
  template <class T, class Conv = ByType>
  void required(std::size_t field, T& out, Conv conv = {}) {
    if (const Value* v = take(field, true)) keep(conv(*v, out));
  }

  // A missing field leaves `out` as it is (the record's default); null is left to the value
  // rule.
  template <class T, class Conv = ByType>
  void defaulted(std::size_t field, T& out, Conv conv = {}) {
    if (const Value* v = take(field, false)) keep(conv(*v, out));
  }

  // A missing field and null both leave the field absent.
  template <class T, class Conv = ByType>
  void optional(std::size_t field, std::optional<T>& out, Conv conv = {}) {
    const Value* v = take(field, false);
    if (v == nullptr || v->is_null()) {
      out.reset();
      return;
    }
    T x{};
    if (auto e = conv(*v, x)) {
      keep(std::move(e));
    } else {
      out = std::move(x);
    }
  }

  bool failed() const { return error_.has_value() || missing_.has_value(); }

  // The record, or the first fault found.
  template <class T>
  Result<T> finish(T record) {
    if (error_) return fail(std::move(error_->text));
    if (missing_) return fail(std::move(missing_->text));
    return record;
  }

 private:
  const Value* take(std::size_t field, bool required);
  void keep(ConvertResult error);

  const Value& value_;
  const RecordSpec& spec_;
  const Value* slots_[RecordSpec::kMaxFields] = {};
  std::optional<ReadError> error_;
  std::optional<ReadError> missing_;
};

// ---- Field tables ----

enum class Presence : std::uint8_t { required, defaulted, optional };

// One row of a record's table: the JSON key(s), the member, how a missing field is taken
// and the value rule. Made by `required`, `defaulted` and `optional` below.
template <class T, class M, class Conv, Presence P>
struct Field {
  using record_type = T;

  std::string_view keys;
  M T::*member;
  Conv conv;

  void read(RecordReader& r, std::size_t index, T& out) const {
    if constexpr (P == Presence::required) {
      r.required(index, out.*member, conv);
    } else if constexpr (P == Presence::defaulted) {
      r.defaulted(index, out.*member, conv);
    } else {
      r.optional(index, out.*member, conv);
    }
  }
};

template <class T, class M, class Conv = ByType>
constexpr Field<T, M, Conv, Presence::required> required(std::string_view keys, M T::*member,
                                                         Conv conv = {}) {
  return {keys, member, conv};
}

template <class T, class M, class Conv = ByType>
constexpr Field<T, M, Conv, Presence::defaulted> defaulted(std::string_view keys, M T::*member,
                                                           Conv conv = {}) {
  return {keys, member, conv};
}

// `conv` reads the value inside the optional.
template <class T, class M, class Conv = ByType>
constexpr Field<T, std::optional<M>, Conv, Presence::optional> optional(std::string_view keys,
                                                                        std::optional<M> T::*member,
                                                                        Conv conv = {}) {
  return {keys, member, conv};
}

struct MinItems {
  std::size_t count;
};

// The array form may stop after `count` fields.
constexpr MinItems min_items(std::size_t count) { return {count}; }

namespace detail {

template <class V>
inline constexpr bool is_optional = false;
template <class V>
inline constexpr bool is_optional<std::optional<V>> = true;

template <class V>
inline constexpr bool is_vector = false;
template <class V>
inline constexpr bool is_vector<std::vector<V>> = true;

template <class F>
inline constexpr bool is_field = false;
template <class T, class M, class Conv, Presence P>
inline constexpr bool is_field<Field<T, M, Conv, P>> = true;

// A nested record through its own `write` (found by argument lookup), anything else
// through the writer's value rule.
template <class V>
void write_value(Writer& w, const V& v) {
  if constexpr (is_optional<V>) {
    if (v) {
      write_value(w, *v);
    } else {
      w.null();
    }
  } else if constexpr (is_vector<V>) {
    w.begin_array();
    for (const auto& item : v) write_value(w, item);
    w.end_array();
  } else if constexpr (requires { write(w, v); }) {
    write(w, v);
  } else {
    w.value(v);
  }
}

// The writer's forms as a tree: decimals as their text, absent values as null.
template <class V>
nlohmann::json tree_value(const V& v) {
  if constexpr (is_optional<V>) {
    return v ? tree_value(*v) : nlohmann::json(nullptr);
  } else if constexpr (std::same_as<V, Decimal>) {
    return v.to_string();
  } else {
    return nlohmann::json(v);
  }
}

}  // namespace detail

template <class F>
concept RecordField = detail::is_field<F>;

// A record's table: its name for error texts, the array form's shortest length and the
// fields in declared order. Made by `record` below, as a constexpr value.
template <class T, RecordField... F>
class Record {
 public:
  static_assert((std::same_as<typename F::record_type, T> && ...),
                "every field must be a member of the record");
  static_assert(sizeof...(F) <= RecordSpec::kMaxFields);

  constexpr Record(std::string_view name, std::size_t min_items, F... fields)
      : spec_(name, {fields.keys...}, min_items), fields_(fields...) {}

  const RecordSpec& spec() const { return spec_; }

  // The record from an object or an array, or the first fault (see the top of this file).
  Result<T> read(const Value& v) const {
    RecordReader r(v, spec_);
    T record{};
    std::apply(
        [&](const F&... f) {
          std::size_t i = 0;
          (f.read(r, i++, record), ...);
        },
        fields_);
    return r.finish(std::move(record));
  }

  // {"<name>":<value>,...}: every field in declared order, absent ones as null.
  void write(Writer& w, const T& record) const {
    w.begin_object();
    std::apply(
        [&](const F&... f) {
          std::size_t i = 0;
          ((w.key(spec_.field_name(i++)), detail::write_value(w, record.*f.member)), ...);
        },
        fields_);
    w.end_object();
  }

  std::string to_text(const T& record) const {
    std::string out;
    Writer w(out);
    write(w, record);
    return out;
  }

  // The same names and values as `write`, as a tree (keys in byte order).
  nlohmann::json to_value(const T& record) const {
    nlohmann::json out = nlohmann::json::object();
    std::apply(
        [&](const F&... f) {
          std::size_t i = 0;
          ((out[std::string(spec_.field_name(i++))] = detail::tree_value(record.*f.member)), ...);
        },
        fields_);
    return out;
  }

 private:
  RecordSpec spec_;
  std::tuple<F...> fields_;
};

// Every field needed in the array form.
template <class T, RecordField... F>
constexpr Record<T, F...> record(std::string_view name, F... fields) {
  return Record<T, F...>(name, sizeof...(F), fields...);
}

template <class T, RecordField... F>
constexpr Record<T, F...> record(std::string_view name, MinItems min, F... fields) {
  return Record<T, F...>(name, min.count, fields...);
}

// Parses `text` and reads one T from it.
template <JsonRecord T>
Result<T> read(std::string_view text) {
  Result<Value> v = parse(text);
  if (!v) return fail(std::move(v.error()));
  return T::from_json(*v);
}

// Reads a JSON array of T, all or nothing.
template <class T>
Result<std::vector<T>> read_list(const Value& v) {
  std::vector<T> out;
  if (auto e = convert(v, out)) return fail(std::move(e->text));
  return out;
}

}  // namespace movra_hub_core::json
