#pragma once
// Reading records (fixed sets of named fields) from parsed JSON.
//
// A record is read from an object (keys matched exactly, unknown keys skipped, a repeated
// field refused) or from an array holding the fields by position. A record type `T`
// provides `static Result<T> from_json(const json::Value&)`, written with a RecordSpec
// and one RecordReader call per field:
//
//   Result<Engine> Engine::from_json(const json::Value& v) {
//     static const json::RecordSpec spec("Engine", {"id", "provider_id", "name"});
//     json::RecordReader r(v, spec);
//     Engine e;
//     r.required(0, e.id);
//     r.required(1, e.provider_id);
//     r.optional(2, e.name);
//     return r.finish(std::move(e));
//   }
//
// The field's C++ type picks the value rule (see `convert` below); a converter passed as
// the last argument replaces it for one field (e.g. `decimal_from_string`). Nested
// records (types with from_json) accept both forms; std::vector<T> is a list and needs a
// JSON array of T. Of several faults the first in the document is reported, a missing
// field only when nothing else is wrong.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// Complete, not forward-declared: overload resolution of `convert` for a nlohmann::json
// target checks nlohmann's implicit conversions to every candidate type, Decimal included.
#include "movra_hub_core/decimal.hpp"
#include "movra_hub_core/json/value.hpp"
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
// A JSON integer exactly; a number with a fraction or exponent through its shortest
// decimal text (0.1 is exactly 0.1); or a JSON string in plain or scientific notation.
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
  requires(!std::same_as<T, bool> && sizeof(T) <= 8)
ConvertResult convert(const Value& v, T& out) {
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
class RecordSpec {
 public:
  static constexpr std::size_t kMaxFields = 32;

  RecordSpec(std::string_view name, std::initializer_list<std::string_view> fields);
  RecordSpec(std::string_view name, std::initializer_list<std::string_view> fields,
             std::size_t min_items);

  std::size_t size() const { return names_.size(); }
  const std::string& field_name(std::size_t i) const { return names_[i]; }
  // "struct <name>": the expectation when the value is neither object nor array.
  const std::string& expecting() const { return expecting_; }

  // Field index of a key, or size() when the key names no field.
  std::size_t find(std::string_view key) const;

 private:
  friend class RecordReader;
  std::string expecting_;
  std::string expecting_len_;  // "struct <name> with N elements"
  std::vector<std::string> names_;
  std::vector<std::pair<std::string, std::size_t>> keys_;  // every spelling
  std::size_t min_items_;
};

class RecordReader {
 public:
  RecordReader(const Value& v, const RecordSpec& spec);

  // The field must be given; null is left to the value rule (most refuse it).
  template <class T, class Conv = ByType>
  void required(std::size_t field, T& out, Conv conv = {}) {
    if (const Value* v = take(field, true)) keep(conv(*v, out));
  }

  // A missing field leaves `out` as it is (the record's default); null is left to the
  // value rule.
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
