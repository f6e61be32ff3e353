#pragma once
// A parsed JSON document as the record readers need it, which nlohmann's own tree hides:
// object members in document order with repeated keys kept, integers apart from other
// numbers (with the source text of the latter), and where in the text each value was read.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "movra_hub_core/result.hpp"

namespace movra_hub_core::json {

// 1-based line and column (in bytes) of a character of the parsed text; line 0 when unknown.
struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool known() const { return line != 0; }
  auto operator<=>(const Position&) const = default;
};

// " at line L column C", or nothing when the position is unknown.
std::string describe(Position pos);

enum class Kind : std::uint8_t {
  null,
  boolean,
  negative,          // an integer written with "-" (always in the signed 64-bit range)
  unsigned_integer,  // an integer without "-" in the unsigned 64-bit range
  floating,          // a number with a fraction or exponent, or an integer beyond 64 bits
  string,
  array,
  object,
};

struct Member;

class Value {
 public:
  Value() = default;

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::null; }
  bool is_integer() const { return kind_ == Kind::negative || kind_ == Kind::unsigned_integer; }
  bool is_number() const { return is_integer() || kind_ == Kind::floating; }

  bool as_bool() const { return bool_; }
  // For Kind::negative (zero for "-0").
  std::int64_t as_negative() const { return number_.i; }
  std::uint64_t as_unsigned() const { return number_.u; }
  double as_double() const { return number_.d; }
  // The content of a string, or the source text of a floating number ("1.50", "1e2").
  const std::string& text() const { return text_; }
  std::span<const Value> items() const { return items_; }
  std::span<const Member> members() const;

  // Where the value was read: the last character of a scalar, the opening bracket of an
  // array or object.
  Position position() const { return pos_; }
  // The closing bracket of an array or object; the same as position() for a scalar.
  Position end_position() const { return end_; }

  // For error texts: "null", "boolean `true`", "integer `5`", "floating point `1.5`",
  // "string \"abc\"", "sequence", "map".
  std::string describe_unexpected() const;

 private:
  friend class DomBuilder;
  friend class ValueMaker;

  Kind kind_ = Kind::null;
  bool bool_ = false;
  union {
    std::int64_t i;
    std::uint64_t u;
    double d;
  } number_{.u = 0};
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
  Position pos_;
  Position end_;
};

struct Member {
  std::string key;
  Position key_position;  // the key's closing quote
  Value value;
};

inline std::span<const Member> Value::members() const { return members_; }

// Nesting deeper than this is refused, so nothing that walks a value can exhaust the stack.
inline constexpr std::size_t kMaxDepth = 128;

// Parses exactly one JSON document from all of `text`; white space (space, tab, line feed,
// carriage return) may surround it, anything else after it is an error, and so is a NUL
// byte anywhere ("... unexpected NUL byte at line L column C" when it is the first fault).
// Errors read "<what> at line L column C" and quote no content of the text.
Result<Value> parse(std::string_view text);

namespace detail {
// The two halves of parse(), which tries the first and falls back to the second; tests hold them
// to the same results. The one-pass reader only tells whether the text is JSON; the event parser
// also says what is wrong and where.
std::optional<Value> parse_one_pass(std::string_view text);
Result<Value> parse_with_events(std::string_view text);
}  // namespace detail

// `value` as compact JSON text, written as dump(to_nlohmann(value)) writes it (object keys in
// byte order, the last of repeated keys winning) without building the tree. `size_hint`, when
// known (the size of the text it was read from), saves growing the text as it is written.
std::string dump(const Value& value, std::size_t size_hint = 0);

// The value as a nlohmann tree: object keys in byte order, the last of repeated keys wins.
nlohmann::json to_nlohmann(const Value& value);

}  // namespace movra_hub_core::json
