// Conversions between numbers, characters and text: to_int, parse_int, to_hex, ...
#include "library.hpp"
#include "utf8.hpp"

#include <charconv>
#include <cmath>

namespace rhai::detail {

namespace {

// Floats are the one type left for the default case, since the table admits only numbers,
// characters and booleans.
FN(f_to_int) {
  switch (a[0].type()) {
    case Type::Int: out = a[0]; return true;
    case Type::Bool: out = Dynamic(static_cast<INT>(a[0].as_bool())); return true;
    case Type::Char: out = Dynamic(static_cast<INT>(a[0].as_char())); return true;
    default: {
      double f = a[0].as_float();
      // Casting a float outside the INT range is undefined, so the range is tested first. The test
      // is negated so that NaN, which fails each comparison, is refused too. The upper bound is
      // exclusive because 2^63 is a valid double but one more than the largest INT.
      if (!(f >= -9223372036854775808.0 && f < 9223372036854775808.0))
        return c.fail_arith("Integer overflow: to_int(" + format_float(f) + ")");
      out = Dynamic(static_cast<INT>(std::trunc(f)));
      return true;
    }
  }
}
FN(f_to_float) {
  out = Dynamic(a[0].is_int() ? static_cast<double>(a[0].as_int()) : a[0].as_float());
  return true;
}
FN(f_to_char) {
  INT v = a[0].as_int();
  // Surrogates (0xD800 to 0xDFFF) are code points but not characters, so they are refused along
  // with values past the end of Unicode.
  if (v < 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
    return c.fail_arith("Invalid character: " + std::to_string(v));
  out = Dynamic(static_cast<char32_t>(v));
  return true;
}

// The error texts are the language's own, which scripts may match on.
bool parse_int_text(Ctx& c, const std::string& text, INT radix, Dynamic& out) {
  if (radix < 2 || radix > 36)
    return c.fail_arith("Invalid radix: '" + std::to_string(radix) + "'");
  // Only the parsing uses the trimmed view; the error texts quote the argument as it was given.
  std::string_view s = trim_unicode_space(text);
  auto fail = [&](const char* why) {
    return c.fail_arith("Error parsing integer number '" + text + "': " + why);
  };
  if (s.empty()) return fail("cannot parse integer from empty string");
  bool neg = false;
  std::size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  // A sign with no digits after it, such as "-", ends here.
  if (i == s.size()) return fail("invalid digit found in string");
  std::uint64_t acc = 0;
  // The negative side reaches one further, so "-9223372036854775808" parses while the same digits
  // without the sign do not.
  const std::uint64_t limit = neg ? 9223372036854775808ull : 9223372036854775807ull;
  for (; i < s.size(); ++i) {
    char ch = s[i];
    // Letters of either case stand for 10 to 35. The 99 is above the largest radix, so other
    // characters fail the test below.
    int d = (ch >= '0' && ch <= '9')   ? ch - '0'
            : (ch >= 'a' && ch <= 'z') ? ch - 'a' + 10
            : (ch >= 'A' && ch <= 'Z') ? ch - 'A' + 10
                                       : 99;
    if (d >= radix) return fail("invalid digit found in string");
    // Tested before multiplying, so acc never passes limit. In radix 10 with acc at
    // 922337203685477580, a next digit 7 gives a bound of 922337203685477580 and passes; an 8
    // gives 922337203685477579 and fails.
    if (acc > (limit - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(radix))
      return fail(neg ? "number too small to fit in target type"
                      : "number too large to fit in target type");
    acc = acc * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
  }
  // Negated while unsigned, because an acc of 2^63 has no positive INT to negate.
  out = Dynamic(neg ? static_cast<INT>(0 - acc) : static_cast<INT>(acc));
  return true;
}

FN(f_parse_int) { return parse_int_text(c, a[0].as_string(), 10, out); }
FN(f_parse_int_radix) { return parse_int_text(c, a[0].as_string(), a[1].as_int(), out); }

// The language's float syntax: an optional sign, digits with an optional fraction and
// exponent, or inf, infinity and nan in any case. Out-of-range values round to zero or infinity.
bool read_float(std::string_view s, double& v) {
  if (s.empty()) return false;
  std::string_view body = s;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  std::string lower;
  for (char ch : body) lower += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
  if (lower == "inf" || lower == "infinity") {
    v = neg ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  if (lower == "nan") {
    v = std::nan("");
    return true;
  }
  // from_chars would take a minus sign of its own and forms such as "nan(x)", so the body must
  // start with a digit or a point. This is what refuses "--5".
  if (body.empty() || !((body[0] >= '0' && body[0] <= '9') || body[0] == '.')) return false;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v);
  // The whole body must be used up, so "1.5x" is an error. This also holds for out-of-range
  // numbers, where ptr still marks the end of the number.
  if (r.ptr != body.data() + body.size()) return false;
  if (r.ec == std::errc::result_out_of_range) {
    v = lower.find("e-") != std::string::npos ? 0.0 : HUGE_VAL;
  } else if (r.ec != std::errc()) {
    return false;
  }
  // The sign goes on last, so it also reaches zero and infinity: "-0" gives negative zero.
  if (neg) v = -v;
  return true;
}

FN(f_parse_float) {
  double v = 0;
  if (!read_float(trim_unicode_space(a[0].as_string()), v))
    return c.fail_arith("Error parsing floating-point number '" + a[0].as_string() +
                        "': invalid float literal");
  out = Dynamic(v);
  return true;
}

// The bits of the integer, so negative numbers show their two's complement.
template <int Base>
FN(f_to_radix) {
  // Base 2 needs the most room, 64 digits, so to_chars cannot run out of space and its error code
  // is not looked at. to_hex(-1) gives sixteen f digits.
  char buf[70];
  auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint64_t>(a[0].as_int()), Base);
  out = Dynamic(std::string(buf, r.ptr));
  return true;
}

const Builtin kConversion[] = {
    {"to_int", 1, {T_NUM | T_CHAR | T_BOOL}, false, f_to_int},
    {"to_float", 1, {T_NUM}, false, f_to_float},
    {"to_char", 1, {T_INT}, false, f_to_char},
    {"parse_int", 1, {T_STR}, false, f_parse_int},
    {"parse_int", 2, {T_STR, T_INT}, false, f_parse_int_radix},
    {"parse_float", 1, {T_STR}, false, f_parse_float},
    {"to_hex", 1, {T_INT}, false, f_to_radix<16>},
    {"to_octal", 1, {T_INT}, false, f_to_radix<8>},
    {"to_binary", 1, {T_INT}, false, f_to_radix<2>},
};

}  // namespace

std::span<const Builtin> conversion_library() { return kConversion; }

}  // namespace rhai::detail
