#pragma once
// Compact JSON output. Records are written field by field through `Writer`, which keeps
// the declared order; composed free values are `nlohmann::json` trees (keys in ascending
// byte order) written by `dump`. Both write numbers and strings the same way:
// - strings: `"` and `\` escaped, control characters as \b \f \n \r \t or \u00XX,
//   other UTF-8 passed through; a byte that is not part of well-formed UTF-8 becomes
//   U+FFFD so the output stays valid JSON;
// - doubles: the shortest digits that read back to the same double, in fixed notation
//   when the decimal exponent E (value = d.ddd × 10^E) is in [-5, 16), integral values
//   keeping ".0" ("1.0", "100000.0", "0.00001"); otherwise "1e16", "1.5e-14", "-2e-7";
//   NaN and infinities are written as null;
// - decimals: a JSON string of the plain text, scale kept ("12.50").
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace movra_hub_core {
class Decimal;
}

namespace movra_hub_core::json {

// Appends `text` as a JSON string, quotes included.
void append_string(std::string& out, std::string_view text);

// Appends a double by the rule above.
void append_double(std::string& out, double value);

// Appends `value` compactly; object members come in the tree's (byte) order.
void append_json(std::string& out, const nlohmann::json& value);

// `value` as compact JSON text.
std::string dump(const nlohmann::json& value);

// Appends to a caller's string; commas are placed by the writer. The caller keeps the
// structure balanced (a key before each value inside an object).
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);

  Writer& null();
  Writer& value(std::string_view text);
  Writer& value(const char* text) { return value(std::string_view(text)); }
  Writer& value(const std::string& text) { return value(std::string_view(text)); }
  Writer& value(bool flag);
  Writer& value(double number);
  Writer& value(const Decimal& number);
  // Raw JSON held as a tree.
  Writer& value(const nlohmann::json& raw);

  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Writer& value(T number) {
    if constexpr (std::is_signed_v<T>) {
      return signed_value(static_cast<std::int64_t>(number));
    } else {
      return unsigned_value(static_cast<std::uint64_t>(number));
    }
  }

  // An absent value is written as null.
  template <class T>
  Writer& value(const std::optional<T>& maybe) {
    return maybe ? value(*maybe) : null();
  }

  // key(name) then value(v): one line per field of a record.
  template <class T>
  Writer& field(std::string_view name, const T& v) {
    key(name);
    return value(v);
  }

 private:
  Writer& signed_value(std::int64_t number);
  Writer& unsigned_value(std::uint64_t number);
  Writer& open(char bracket);
  Writer& close(char bracket);
  // The comma a value needs here, if any; returns the text to append the value to.
  std::string& next_value();
  void separate() {
    if (need_comma_) out_.push_back(',');
  }

  std::string& out_;
  bool need_comma_ = false;
};

// A record's compact text through its `write(Writer&, const T&)` (found by argument lookup).
template <class T>
std::string to_text(const T& record) {
  std::string out;
  Writer w(out);
  write(w, record);
  return out;
}

}  // namespace movra_hub_core::json
