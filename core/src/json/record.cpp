#include "movra_hub_core/json/record.hpp"

#include <cassert>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "movra_hub_core/decimal.hpp"

namespace movra_hub_core::json {

ReadError error_at(std::string_view message, Position pos) {
  return ReadError{std::string(message) + describe(pos), pos};
}

// A value of the wrong JSON kind is an "invalid type", one of the right kind that the
// target cannot hold an "invalid value": the split tells a mistyped file from a bad number.
ReadError invalid_type(const Value& v, std::string_view expected) {
  return error_at(fmt::format("invalid type: {}, expected {}", v.describe_unexpected(), expected),
                  v.position());
}

ReadError invalid_value(const Value& v, std::string_view expected) {
  return error_at(fmt::format("invalid value: {}, expected {}", v.describe_unexpected(), expected),
                  v.position());
}

// No value is coerced from another kind (5 is no string, "5" no integer, 1 no boolean): a
// mistyped field is reported, not guessed. Decimals alone take numbers and strings alike,
// as amounts come both ways.
ConvertResult convert(const Value& v, std::string& out) {
  if (v.kind() != Kind::string) return invalid_type(v, "a string");
  out = v.text();
  return std::nullopt;
}

ConvertResult convert(const Value& v, bool& out) {
  if (v.kind() != Kind::boolean) return invalid_type(v, "a boolean");
  out = v.as_bool();
  return std::nullopt;
}

namespace {

constexpr std::string_view kDecimalExpected = "a decimal number";

ConvertResult decimal_from_text(const Value& v, Decimal& out) {
  Result<Decimal> d = Decimal::parse_sci(v.text());
  if (!d) return invalid_value(v, kDecimalExpected);
  out = *d;
  return std::nullopt;
}

}  // namespace

ConvertResult convert(const Value& v, Decimal& out) {
  switch (v.kind()) {
    case Kind::negative: out = Decimal::from_i64(v.as_negative()); return std::nullopt;
    case Kind::unsigned_integer: out = Decimal::from_u64(v.as_unsigned()); return std::nullopt;
    case Kind::floating: {
      // An integer beyond 64 bits still has an exact value: read its digits, never the
      // double that lost the low ones. Only a fraction or an exponent takes the double rule.
      const std::string& source = v.text();
      Result<Decimal> d = source.find_first_of(".eE") == std::string::npos
                              ? Decimal::parse(source)
                              : Decimal::from_double(v.as_double());
      if (!d) return invalid_value(v, kDecimalExpected);
      out = *d;
      return std::nullopt;
    }
    case Kind::string: return decimal_from_text(v, out);
    default: return invalid_type(v, kDecimalExpected);
  }
}

ConvertResult decimal_from_string(const Value& v, Decimal& out) {
  if (v.kind() != Kind::string) return invalid_type(v, "a decimal number in a string");
  return decimal_from_text(v, out);
}

ConvertResult convert(const Value& v, nlohmann::json& out) {
  out = to_nlohmann(v);
  return std::nullopt;
}

// An integer beyond 64 bits was parsed as a floating number, so it is a type fault here,
// like 1.0 and 1e2: a count or an id is never read through a double.
ConvertResult convert_signed(const Value& v, std::int64_t min, std::int64_t max,
                             std::string_view type_name, std::int64_t& out) {
  if (v.kind() == Kind::negative) {
    if (v.as_negative() < min) return invalid_value(v, type_name);
    out = v.as_negative();
    return std::nullopt;
  }
  if (v.kind() == Kind::unsigned_integer) {
    if (v.as_unsigned() > static_cast<std::uint64_t>(max)) return invalid_value(v, type_name);
    out = static_cast<std::int64_t>(v.as_unsigned());
    return std::nullopt;
  }
  return invalid_type(v, type_name);
}

ConvertResult convert_unsigned(const Value& v, std::uint64_t max, std::string_view type_name,
                               std::uint64_t& out) {
  if (v.kind() == Kind::negative) {
    // "-0" is zero.
    if (v.as_negative() != 0) return invalid_value(v, type_name);
    out = 0;
    return std::nullopt;
  }
  if (v.kind() == Kind::unsigned_integer) {
    if (v.as_unsigned() > max) return invalid_value(v, type_name);
    out = v.as_unsigned();
    return std::nullopt;
  }
  return invalid_type(v, type_name);
}

RecordReader::RecordReader(const Value& v, const RecordSpec& spec) : value_(v), spec_(spec) {
  if (v.kind() == Kind::object) {
    for (const Member& m : v.members()) {
      const std::size_t i = spec.find(m.key);
      if (i == spec.size()) continue;
      if (slots_[i] != nullptr) {
        // Reading stops here: what follows in the document is not looked at. The repeat is
        // refused rather than letting the last one win, so two readers of one text never
        // disagree on its value.
        keep(error_at(fmt::format("duplicate field `{}`", spec.field_name(i)), m.key_position));
        return;
      }
      slots_[i] = &m.value;
    }
    return;
  }
  if (v.kind() == Kind::array) {
    const std::size_t n = v.items().size();
    if (n < spec.min_items()) {
      keep(error_at(fmt::format("invalid length {}, expected struct {} with {} elements", n,
                                spec.name(), spec.size()),
                    v.end_position()));
    } else if (n > spec.size()) {
      keep(error_at(fmt::format("invalid length {}, expected fewer elements in array", n),
                    v.end_position()));
    }
    for (std::size_t i = 0; i < n && i < spec.size(); ++i) slots_[i] = &v.items()[i];
    return;
  }
  keep(invalid_type(v, fmt::format("struct {}", spec.name())));
}

const Value* RecordReader::take(std::size_t field, bool required) {
  const Value* v = slots_[field];
  if (v == nullptr && required && !missing_ && value_.kind() == Kind::object) {
    missing_ =
        error_at(fmt::format("missing field `{}`", spec_.field_name(field)), value_.end_position());
  }
  return v;
}

void RecordReader::keep(ConvertResult error) {
  if (error && (!error_ || error->at < error_->at)) error_ = std::move(error);
}

}  // namespace movra_hub_core::json
