/*
 * Implements the built-in functions that scripts call on numbers, strings, arrays, maps and
 * ranges, and the lookup that finds them by name. The bodies share one signature: they read
 * arguments from `a`, put the result in `out`, and return false once an error has been raised
 * through the context `c`. kTable ties each script name to its bodies by argument count and
 * accepted types; table() indexes those rows once, and find_builtins() hands a name's overloads to
 * the caller. Bodies read their arguments without testing types beyond what their row accepts, so
 * a body and its row have to change together. Functions that modify work on `a[0]` in place, while
 * callbacks, equality tests, size limits and step counting go through `c`.
 */
#include "builtins.hpp"
#include "eval.hpp"
#include "ops.hpp"
#include "utf8.hpp"
#include "value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>

namespace rhai::detail {

namespace {

// The signature shared by the built-ins, so that a body can be stored in a kTable row. The
// parameters are marked as possibly unused because some bodies, such as f_pi, need just `out`. A
// false return must follow an error already raised through `c`; a lookup that finds nothing is no
// error and gives unit, false or -1 with a true return.
#define FN(name) bool name([[maybe_unused]] Ctx& c, [[maybe_unused]] Dynamic* a, Dynamic& out)

// The script value for "nothing": the result of functions called for their effect, and of lookups
// that miss.
Dynamic unit() { return Dynamic(); }
INT to_i(std::size_t n) { return static_cast<INT>(n); }

// ---- general ----

FN(f_type_of) {
    out = Dynamic(std::string(a[0].type_name()));
    return true;
}
FN(f_to_string) {
    std::string s;
    if (!c.text_of(a[0], s)) return false;
    out = Dynamic(std::move(s));
    return true;
}
FN(f_to_debug) {
    std::string s;
    if (!c.debug_of(a[0], s)) return false;
    out = Dynamic(std::move(s));
    return true;
}
// The text is made even when no hook is installed, so a value whose conversion fails raises the
// same error either way.
FN(f_print) {
    std::string s;
    if (!c.text_of(a[0], s)) return false;
    if (c.eng.print_hook) c.eng.print_hook(s);
    out = unit();
    return true;
}
FN(f_debug) {
    std::string s;
    if (!c.debug_of(a[0], s)) return false;
    if (c.eng.debug_hook) c.eng.debug_hook(s);
    out = unit();
    return true;
}
FN(f_is_def_fn) {
    INT n = a[1].as_int();
    // The sign test has to come before the cast: a count of -1 would otherwise turn into a huge
    // unsigned number. A negative count answers false.
    out = Dynamic(n >= 0 && c.script.find_fn(a[0].as_string(), static_cast<std::size_t>(n)));
    return true;
}
// Makes a function pointer from a name after checking its form alone: not empty, no leading digit,
// and just ASCII letters, digits, `_` and `$`. Whether such a function exists is not looked up
// here, so "foo1" gives a pointer, while "1foo" and "a-b" raise function-not-found.
FN(f_fn_ctor) {
    const std::string& s = a[0].as_string();
    bool ok = !s.empty() && !(s[0] >= '0' && s[0] <= '9');
    for (char ch : s)
        ok = ok && ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                    (ch >= '0' && ch <= '9') || ch == '_' || ch == '$');
    if (!ok) return c.fail(EvalError::function_not_found(s));
    out = Dynamic::fn_ptr(s);
    return true;
}
FN(f_fn_name) {
    out = Dynamic(a[0].fn_name());
    return true;
}

// ---- numbers ----

FN(f_to_int) {
    switch (a[0].type()) {
        case Type::Int: out = a[0]; return true;
        case Type::Bool: out = Dynamic(static_cast<INT>(a[0].as_bool())); return true;
        case Type::Char: out = Dynamic(static_cast<INT>(a[0].as_char())); return true;
        default: {
            double f = a[0].as_float();
            // The bounds are -2^63 and 2^63, both exact as doubles; the upper one is excluded
            // because the largest integer is 2^63 - 1. Writing the test as a negated "in range"
            // also catches NaN, for which each comparison is false. Without it the cast below
            // would be undefined.
            if (!(f >= -9223372036854775808.0 && f < 9223372036854775808.0))
                return c.fail_arith("Integer overflow: to_int(" + format_float(f) + ")");
            // Drops the fraction towards zero: 2.9 gives 2 and -2.9 gives -2.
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
    // Accepts just Unicode scalar values: up to 0x10FFFF, without the surrogates 0xD800 to 0xDFFF,
    // which stand for no character and have no valid UTF-8 form.
    if (v < 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
        return c.fail_arith("Invalid character: " + std::to_string(v));
    out = Dynamic(static_cast<char32_t>(v));
    return true;
}

// Reads an optional sign and then digits in the given radix, with Unicode space around them
// ignored. Letters of either case are the digits from 10 up, so "fF" in radix 16 is 15 * 16 + 15 =
// 255. There are no prefixes or separators: "0x10" in radix 16 fails at the `x`. Errors quote the
// untrimmed text.
bool parse_int_text(Ctx& c, const std::string& text, INT radix, Dynamic& out) {
    if (radix < 2 || radix > 36)
        return c.fail_arith("Invalid radix: '" + std::to_string(radix) + "'");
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
    // A sign with no digit after it is an error; without this test "-" would skip the loop and
    // read as 0.
    if (i == s.size()) return fail("invalid digit found in string");
    std::uint64_t acc = 0;
    // The magnitude is gathered unsigned, and the negative side may go one further, so the
    // smallest integer can be read without overflowing on the way.
    const std::uint64_t limit = neg ? 9223372036854775808ull : 9223372036854775807ull;
    for (; i < s.size(); ++i) {
        char ch = s[i];
        int d = (ch >= '0' && ch <= '9')   ? ch - '0'
                : (ch >= 'a' && ch <= 'z') ? ch - 'a' + 10
                : (ch >= 'A' && ch <= 'Z') ? ch - 'A' + 10
                                           : 99;
        // A character that is no digit got 99, which is above the largest radix of 36, so this one
        // test rejects both foreign characters and digits too big for the radix.
        if (d >= radix) return fail("invalid digit found in string");
        // Tests before multiplying whether acc * radix + d would pass the limit. For
        // "9223372036854775808" the last step has acc = 922337203685477580 and d = 8; (limit - 8)
        // / 10 is 922337203685477579, which is less than acc, so it fails. With a leading minus
        // the limit is one higher, the quotient equals acc, and the number is accepted.
        if (acc > (limit - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(radix))
            return fail(neg ? "number too small to fit in target type"
                            : "number too large to fit in target type");
        acc = acc * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    }
    // Negates while still unsigned, where wrapping is defined; a magnitude of 2^63 thus becomes
    // the smallest integer, which a signed negation could not produce.
    out = Dynamic(neg ? static_cast<INT>(0 - acc) : static_cast<INT>(acc));
    return true;
}

FN(f_parse_int) { return parse_int_text(c, a[0].as_string(), 10, out); }
FN(f_parse_int_radix) { return parse_int_text(c, a[0].as_string(), a[1].as_int(), out); }

// Reads a whole text as a float, without regard to locale; false when it is not one. The sign is
// taken off first because std::from_chars does not accept a leading `+`, and it is put back at the
// end. The caller trims the text.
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
    // The special names are compared in lower case and must match in full, so "-Infinity" is read
    // and "infx" is not.
    if (lower == "inf" || lower == "infinity") {
        v = neg ? -HUGE_VAL : HUGE_VAL;
        return true;
    }
    if (lower == "nan") {
        v = std::nan("");
        return true;
    }
    // After the sign a digit or a point has to follow. This keeps out a second sign, as in "+-5",
    // which from_chars would otherwise read as -5.
    if (body.empty() || !((body[0] >= '0' && body[0] <= '9') || body[0] == '.')) return false;
    auto r = std::from_chars(body.data(), body.data() + body.size(), v);
    // from_chars stops at the first character it can't use; text left over, as in "1.5x", makes
    // the whole input invalid.
    if (r.ptr != body.data() + body.size()) return false;
    // from_chars leaves `v` unwritten on a range error, so a value has to be chosen here: "1e999"
    // becomes infinity and "1e-999" becomes zero.
    if (r.ec == std::errc::result_out_of_range) {
        v = lower.find("e-") != std::string::npos ? 0.0 : HUGE_VAL;
    } else if (r.ec != std::errc()) {
        return false;
    }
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

// A float loses its sign. The smallest integer has no positive counterpart in 64 bits, so it
// raises an error where `-v` would overflow.
FN(f_abs) {
    if (a[0].is_float()) {
        out = Dynamic(std::fabs(a[0].as_float()));
        return true;
    }
    INT v = a[0].as_int();
    if (v == INT64_MIN) return c.fail_arith("Negation overflow: -" + std::to_string(v));
    out = Dynamic(v < 0 ? -v : v);
    return true;
}
// Gives -1, 0 or 1 as an integer for floats too; both zeros give 0. NaN needs its own error
// because it fails both comparisons and would come out as 0.
FN(f_sign) {
    if (a[0].is_float()) {
        double f = a[0].as_float();
        if (std::isnan(f)) return c.fail_arith("Sign of NaN is undefined");
        out = Dynamic(static_cast<INT>(f > 0 ? 1 : f < 0 ? -1 : 0));
        return true;
    }
    INT v = a[0].as_int();
    out = Dynamic(static_cast<INT>(v > 0 ? 1 : v < 0 ? -1 : 0));
    return true;
}
// Widens an integer to a double. Above 2^53 not each integer has an exact double, so nearby large
// integers can become equal.
double as_f(const Dynamic& d) { return d.is_int() ? static_cast<double>(d.as_int()) : d.as_float(); }
// Two integers are compared as integers, which keeps the type and full precision; as soon as one
// is a float, both are compared as doubles and the result is a float: min(1, 2.5) gives 1.0. When
// either is NaN the comparison is false and std::min returns the first argument; f_max follows the
// same rules.
FN(f_min) {
    if (a[0].is_int() && a[1].is_int())
        out = Dynamic(std::min(a[0].as_int(), a[1].as_int()));
    else
        out = Dynamic(std::min(as_f(a[0]), as_f(a[1])));
    return true;
}
FN(f_max) {
    if (a[0].is_int() && a[1].is_int())
        out = Dynamic(std::max(a[0].as_int(), a[1].as_int()));
    else
        out = Dynamic(std::max(as_f(a[0]), as_f(a[1])));
    return true;
}

// One body for the one-argument maths functions, with the function to apply as a template
// argument. The d_ wrappers below are needed because the standard functions are overloaded for
// several types, and each wrapper gives one plain function of double to name in the table.
template <double (*F)(double)>
FN(f_math) {
    out = Dynamic(F(as_f(a[0])));
    return true;
}
double d_floor(double x) { return std::floor(x); }
double d_ceil(double x) { return std::ceil(x); }
// Halves go away from zero: 2.5 gives 3 and -2.5 gives -3.
double d_round(double x) { return std::round(x); }
double d_trunc(double x) { return std::trunc(x); }
// The fraction keeps the sign of its number, because it is what truncation takes off: -1.25 gives
// -0.25.
double d_fract(double x) { return x - std::trunc(x); }
double d_sqrt(double x) { return std::sqrt(x); }
double d_exp(double x) { return std::exp(x); }
double d_ln(double x) { return std::log(x); }
double d_log10(double x) { return std::log10(x); }
double d_sin(double x) { return std::sin(x); }
double d_cos(double x) { return std::cos(x); }
double d_tan(double x) { return std::tan(x); }
double d_asin(double x) { return std::asin(x); }
double d_acos(double x) { return std::acos(x); }
double d_atan(double x) { return std::atan(x); }
double d_sinh(double x) { return std::sinh(x); }
double d_cosh(double x) { return std::cosh(x); }
double d_tanh(double x) { return std::tanh(x); }
double d_deg(double x) { return x * 180.0 / M_PI; }
double d_rad(double x) { return x * M_PI / 180.0; }

// The second argument is the base, by log_b(x) = ln(x) / ln(b). The quotient is rounded, so an
// exact power need not give an exact whole number.
FN(f_log_base) {
    out = Dynamic(std::log(as_f(a[0])) / std::log(as_f(a[1])));
    return true;
}
FN(f_pi) {
    out = Dynamic(M_PI);
    return true;
}
FN(f_e) {
    out = Dynamic(M_E);
    return true;
}
FN(f_is_nan) {
    out = Dynamic(std::isnan(a[0].as_float()));
    return true;
}
FN(f_is_finite) {
    out = Dynamic(std::isfinite(a[0].as_float()));
    return true;
}
FN(f_is_infinite) {
    out = Dynamic(std::isinf(a[0].as_float()));
    return true;
}
FN(f_is_odd) {
    // The lowest bit answers for negative numbers too, where `% 2` would give -1 for -3.
    out = Dynamic((a[0].as_int() & 1) != 0);
    return true;
}
FN(f_is_even) {
    out = Dynamic((a[0].as_int() & 1) == 0);
    return true;
}
FN(f_is_zero) {
    out = Dynamic(a[0].is_int() ? a[0].as_int() == 0 : a[0].as_float() == 0.0);
    return true;
}
// Writes the digits of an unsigned number in lower case. Base 2 needs the most room, 64 digits,
// which fits in the 70 bytes; to_chars writes no terminating zero, so the end comes from `r.ptr`.
// Callers cast first, so negative numbers show their two's complement bits: -1 in base 16 is
// sixteen `f`.
std::string radix_text(std::uint64_t v, int base) {
    char buf[70];
    auto r = std::to_chars(buf, buf + sizeof buf, v, base);
    return std::string(buf, r.ptr);
}
FN(f_to_hex) {
    out = Dynamic(radix_text(static_cast<std::uint64_t>(a[0].as_int()), 16));
    return true;
}
FN(f_to_octal) {
    out = Dynamic(radix_text(static_cast<std::uint64_t>(a[0].as_int()), 8));
    return true;
}
FN(f_to_binary) {
    out = Dynamic(radix_text(static_cast<std::uint64_t>(a[0].as_int()), 2));
    return true;
}

// ---- strings ----

std::string text(const Dynamic& d) {
    if (d.is_string()) return d.as_string();
    std::string s;
    append_utf8(s, d.as_char());
    return s;
}

// Counts characters, where f_str_bytes counts bytes: "é" written as one code point has length 1
// and 2 bytes.
FN(f_str_len) {
    out = Dynamic(to_i(utf8_length(a[0].as_string())));
    return true;
}
FN(f_str_bytes) {
    out = Dynamic(to_i(a[0].as_string().size()));
    return true;
}
FN(f_str_is_empty) {
    out = Dynamic(a[0].as_string().empty());
    return true;
}
FN(f_str_contains) {
    out = Dynamic(a[0].as_string().find(text(a[1])) != std::string::npos);
    return true;
}
FN(f_starts_with) {
    out = Dynamic(a[0].as_string().starts_with(a[1].as_string()));
    return true;
}
FN(f_ends_with) {
    out = Dynamic(a[0].as_string().ends_with(a[1].as_string()));
    return true;
}
FN(f_trim) {
    std::string& s = a[0].string_mut();
    std::string_view t = trim_unicode_space(s);
    // `t` is a view into `s`, so the trimmed text is copied to a string of its own before it is
    // assigned. An equal size means nothing was trimmed, and the string is left alone.
    if (t.size() != s.size()) s = std::string(t);
    out = unit();
    return true;
}

std::size_t char_to_byte_index(const std::string& s, std::size_t chars) {
    return utf8_offset(s, chars);
}
// Counts the characters before a byte position, to turn what std::string::find reports into a
// script position. In "éa" the `a` is at byte 2, and the result is 1. The byte must begin a
// character.
INT byte_to_char_index(const std::string& s, std::size_t byte) {
    return to_i(utf8_length(std::string_view(s).substr(0, byte)));
}

FN(f_index_of) {
    const std::string& s = a[0].as_string();
    std::size_t pos = s.find(text(a[1]));
    out = Dynamic(pos == std::string::npos ? INT{-1} : byte_to_char_index(s, pos));
    return true;
}
// Looks for the text from a character position on. A negative start counts from the end and stops
// at the beginning; a start at or past the end answers -1 at once, even for an empty pattern. The
// result counts from the beginning of the string, not from the start given: "a" in "abcabc" from 1
// is found at 3.
FN(f_index_of_from) {
    const std::string& s = a[0].as_string();
    INT start = a[2].as_int();
    std::size_t len = utf8_length(s);
    std::size_t from;
    if (start < 0) {
        INT k = static_cast<INT>(len) + start;
        from = k < 0 ? 0 : static_cast<std::size_t>(k);
    } else if (static_cast<std::uint64_t>(start) >= len) {
        out = Dynamic(INT{-1});
        return true;
    } else {
        from = static_cast<std::size_t>(start);
    }
    std::size_t pos = s.find(text(a[1]), char_to_byte_index(s, from));
    out = Dynamic(pos == std::string::npos ? INT{-1} : byte_to_char_index(s, pos));
    return true;
}

// The common cut behind sub_string and crop: up to `len` characters from `start`, with a negative
// start counted from the end. For "hello", start -3 and length 2, `n` is 5, the offset is 2 and
// the result is "ll". A start past the end, or a length of 0 or less, gives an empty string.
std::string sub_chars(const std::string& s, INT start, INT len) {
    if (s.empty() || len <= 0) return {};
    std::size_t n = utf8_length(s);
    std::size_t offset;
    if (start < 0) {
        // Adds 1 before negating and 1 after, since `-start` would overflow for the smallest
        // integer. A distance greater than the length begins at 0.
        std::uint64_t abs = static_cast<std::uint64_t>(-(start + 1)) + 1;
        offset = abs > n ? 0 : n - static_cast<std::size_t>(abs);
    } else if (static_cast<std::uint64_t>(start) >= n) {
        return {};
    } else {
        offset = static_cast<std::size_t>(start);
    }
    // Compares with what is left instead of adding offset and length, so the INT64_MAX that
    // callers pass for "to the end" can't overflow.
    std::size_t count = static_cast<std::uint64_t>(len) > n - offset ? n - offset
                                                                     : static_cast<std::size_t>(len);
    std::size_t b = utf8_offset(s, offset);
    std::size_t e = utf8_offset(s, offset + count);
    return s.substr(b, e - b);
}

FN(f_sub_string2) {
    out = Dynamic(sub_chars(a[0].as_string(), a[1].as_int(), INT64_MAX));
    return true;
}
FN(f_sub_string3) {
    out = Dynamic(sub_chars(a[0].as_string(), a[1].as_int(), a[2].as_int()));
    return true;
}
// Turns the range into a start and a length, and lets sub_chars clip it. An inclusive end is moved
// up by one first: on "hello", 1..3 has length 2 and gives "el", while 1..=3 has length 3 and
// gives "ell". A reversed range such as 3..1 gets length 0.
FN(f_sub_string_range) {
    INT s = a[1].range_start(), e = a[1].range_end();
    if (a[1].type() == Type::RangeInclusive && e < INT64_MAX) ++e;
    out = Dynamic(sub_chars(a[0].as_string(), s, std::max<INT>(e - s, 0)));
    return true;
}
// The cut is made as a string of its own first, because it is read from the same string it then
// replaces.
FN(f_crop2) {
    std::string r = sub_chars(a[0].as_string(), a[1].as_int(), INT64_MAX);
    a[0].string_mut() = std::move(r);
    out = unit();
    return true;
}
FN(f_crop3) {
    std::string r = sub_chars(a[0].as_string(), a[1].as_int(), a[2].as_int());
    a[0].string_mut() = std::move(r);
    out = unit();
    return true;
}

// Maps case by fixed distances for ASCII, Latin-1, basic Greek and basic Cyrillic letters; other
// characters pass through unchanged. Each character becomes exactly one character, so the
// character count stays the same, and f_to_upper and f_to_lower rely on this when they map a
// single character.
std::string case_map(std::string_view s, bool upper) {
    std::string r;
    r.reserve(s.size());
    std::size_t p = 0;
    while (p < s.size()) {
        char32_t ch = utf8_decode(s, p);
        if (upper) {
            // In these blocks the small letters lie 32 above their capitals: `é` 0xE9 becomes `É`
            // 0xC9. The exceptions inside the ranges are the division sign 0xF7, which is no
            // letter, and the final sigma 0x3C2, since 0x3A2 is not an assigned character.
            if (ch >= 'a' && ch <= 'z') ch -= 32;
            else if ((ch >= 0xE0 && ch <= 0xFE && ch != 0xF7)) ch -= 32;
            else if (ch >= 0x3B1 && ch <= 0x3C9 && ch != 0x3C2) ch -= 32;
            else if (ch >= 0x430 && ch <= 0x44F) ch -= 32;
        } else {
            // The reverse of the mapping above, with the matching gaps: the multiplication sign
            // 0xD7 and the unassigned 0x3A2 are left as they are.
            if (ch >= 'A' && ch <= 'Z') ch += 32;
            else if ((ch >= 0xC0 && ch <= 0xDE && ch != 0xD7)) ch += 32;
            else if (ch >= 0x391 && ch <= 0x3A9 && ch != 0x3A2) ch += 32;
            else if (ch >= 0x410 && ch <= 0x42F) ch += 32;
        }
        append_utf8(r, ch);
    }
    return r;
}
FN(f_to_upper) {
    // A character gives a character back: it is mapped as a one-character string, and the result
    // is decoded again.
    if (a[0].is_char()) {
        std::string r = case_map(text(a[0]), true);
        std::size_t p = 0;
        out = Dynamic(utf8_decode(r, p));
        return true;
    }
    out = Dynamic(case_map(a[0].as_string(), true));
    return true;
}
FN(f_to_lower) {
    if (a[0].is_char()) {
        std::string r = case_map(text(a[0]), false);
        std::size_t p = 0;
        out = Dynamic(utf8_decode(r, p));
        return true;
    }
    out = Dynamic(case_map(a[0].as_string(), false));
    return true;
}
FN(f_make_upper) {
    std::string r = case_map(a[0].as_string(), true);
    a[0].string_mut() = std::move(r);
    out = unit();
    return true;
}
FN(f_make_lower) {
    std::string r = case_map(a[0].as_string(), false);
    a[0].string_mut() = std::move(r);
    out = unit();
    return true;
}

// Replaces matches from left to right without overlap, and does not search the inserted text
// again. Replacing "aa" by "b" in "aaa" gives "ba": the search goes on at byte 2, where one `a` is
// left.
std::string replace_all(const std::string& s, const std::string& find, const std::string& with) {
    if (find.empty()) {
        // Like splitting on an empty pattern: the replacement goes between every character.
        std::string r = with;
        // The replacement also stands at both ends, since `r` began with one copy: "ab" with "-"
        // gives "-a-b-". Decoding just moves `p` on, so that whole characters are copied and not
        // single bytes.
        std::size_t p = 0;
        while (p < s.size()) {
            std::size_t b = p;
            utf8_decode(s, p);
            r.append(s, b, p - b);
            r += with;
        }
        return r;
    }
    std::string r;
    std::size_t i = 0;
    for (;;) {
        std::size_t k = s.find(find, i);
        if (k == std::string::npos) break;
        r.append(s, i, k - i);
        r += with;
        // Skips the whole match. The empty pattern was handled above; here it would match at the
        // same place for ever.
        i = k + find.size();
    }
    r.append(s, i);
    return r;
}
FN(f_replace) {
    std::string r = replace_all(a[0].as_string(), text(a[1]), text(a[2]));
    // The limit is tested before the result is stored, so on failure the script's string keeps its
    // old value.
    if (!c.check_string_size(r.size())) return false;
    a[0].string_mut() = std::move(r);
    out = unit();
    return true;
}
FN(f_str_remove) {
    std::string r = replace_all(a[0].as_string(), text(a[1]), "");
    a[0].string_mut() = std::move(r);
    out = unit();
    return true;
}
FN(f_str_clear) {
    a[0].string_mut().clear();
    out = unit();
    return true;
}
// Keeps the first `n` characters. The count is turned into a byte offset so that a multi-byte
// character is not cut in half; zero or less empties the string.
FN(f_str_truncate) {
    INT n = a[1].as_int();
    std::string& s = a[0].string_mut();
    if (n <= 0) s.clear();
    else s.resize(utf8_offset(s, static_cast<std::size_t>(n)));
    out = unit();
    return true;
}
// Appends the padding until the string has `target` characters, then cuts what is over. "ab"
// padded to 4 with "xyz" grows to "abxyz" with 5 characters and is cut to "abxy". The work is done
// on a copy, so a failed size check leaves the string as it was.
FN(f_str_pad) {
    INT target = a[1].as_int();
    std::string pad = text(a[2]);
    std::size_t have = utf8_length(a[0].as_string());
    // An empty padding must leave here, because the loop below would never reach its target with
    // it.
    if (target <= 0 || static_cast<std::uint64_t>(target) <= have || pad.empty()) {
        out = unit();
        return true;
    }
    std::size_t pad_len = utf8_length(pad);
    std::string r = a[0].as_string();
    while (have < static_cast<std::size_t>(target)) {
        // Tested before each step, so a huge target stops at the size limit and not when memory
        // runs out.
        if (!c.check_string_size(r.size() + pad.size())) return false;
        r += pad;
        have += pad_len;
    }
    if (have > static_cast<std::size_t>(target)) r.resize(utf8_offset(r, static_cast<std::size_t>(target)));
    a[0].string_mut() = std::move(r);
    out = unit();
    return true;
}
// Any value can be appended: text_of writes its text straight onto the end of the target, the same
// text that print would show.
FN(f_str_append) {
    std::string& s = a[0].string_mut();
    if (!c.text_of(a[1], s)) return false;
    if (!c.check_string_size(s.size())) return false;
    out = unit();
    return true;
}
FN(f_str_get) {
    const std::string& s = a[0].as_string();
    INT i = a[1].as_int();
    std::size_t n = utf8_length(s);
    // Makes a negative index count from the end; one still negative afterwards lay before the
    // beginning. Outside the string the result is unit, not an error.
    if (i < 0) i += static_cast<INT>(n);
    if (i < 0 || static_cast<std::uint64_t>(i) >= n) {
        out = unit();
        return true;
    }
    out = Dynamic(utf8_char_at(s, static_cast<std::size_t>(i)));
    return true;
}
FN(f_chars) {
    const std::string& s = a[0].as_string();
    Array r;
    std::size_t p = 0;
    while (p < s.size()) r.push_back(Dynamic(utf8_decode(s, p)));
    out = Dynamic(std::move(r));
    return true;
}

// The last step of the split functions that can produce many parts: the array limit is checked on
// the finished list before it becomes the result.
bool finish_split(Ctx& c, Array&& parts, Dynamic& out) {
    if (!c.check_array_size(parts.size())) return false;
    out = Dynamic(std::move(parts));
    return true;
}
// Splits into words at Unicode white space. `start` is the byte where the current word began, or
// npos between words, so runs of spaces and spaces at either end give no empty parts: "  ab  c "
// gives "ab" and "c".
FN(f_split_ws) {
    const std::string& s = a[0].as_string();
    Array r;
    std::size_t p = 0, start = std::string::npos;
    while (p < s.size()) {
        std::size_t b = p;
        char32_t ch = utf8_decode(s, p);
        if (is_unicode_space(ch)) {
            if (start != std::string::npos) {
                r.push_back(Dynamic(s.substr(start, b - start)));
                start = std::string::npos;
            }
        } else if (start == std::string::npos) {
            start = b;
        }
    }
    // A word that runs to the end of the text has no space after it to close it in the loop.
    if (start != std::string::npos) r.push_back(Dynamic(s.substr(start)));
    return finish_split(c, std::move(r), out);
}
// Splits at each separator, keeping empty parts: "a,,b" gives "a", "" and "b", and an empty text
// gives one empty part. `limit` stops the splitting early and leaves the rest in one piece.
Array split_text(const std::string& s, const std::string& sep, std::size_t limit) {
    Array r;
    if (sep.empty()) {
        // Every character on its own, with empty texts at both ends.
        r.push_back(Dynamic(std::string()));
        std::size_t p = 0;
        while (p < s.size()) {
            // With the limit nearly used up, the rest goes in unsplit. For "abc" and limit 3 the
            // parts are "", "a" and then "bc".
            if (r.size() + 1 >= limit) {
                r.push_back(Dynamic(s.substr(p)));
                return r;
            }
            std::size_t b = p;
            utf8_decode(s, p);
            r.push_back(Dynamic(s.substr(b, p - b)));
        }
        r.push_back(Dynamic(std::string()));
        return r;
    }
    std::size_t i = 0;
    for (;;) {
        // Leaves room for the final part, which the line after the loop adds: "a,b,c" with limit 2
        // takes "a", stops, and ends with "b,c".
        if (r.size() + 1 >= limit) break;
        std::size_t k = s.find(sep, i);
        if (k == std::string::npos) break;
        r.push_back(Dynamic(s.substr(i, k - i)));
        i = k + sep.size();
    }
    r.push_back(Dynamic(s.substr(i)));
    return r;
}
FN(f_split) { return finish_split(c, split_text(a[0].as_string(), text(a[1]), SIZE_MAX), out); }
FN(f_splitn) {
    INT n = a[2].as_int();
    // Has to be handled before the cast, where a negative count would turn into a huge limit.
    if (n <= 0) {
        out = Dynamic(Array{});
        return true;
    }
    return finish_split(c, split_text(a[0].as_string(), text(a[1]), static_cast<std::size_t>(n)),
                        out);
}
// Cuts a string in two at a character position and gives both halves, either of which may be
// empty. A negative position counts from the end, and positions outside go to the nearer end:
// "hello" at -2 gives "hel" and "lo".
FN(f_split_at) {
    const std::string& s = a[0].as_string();
    INT i = a[1].as_int();
    std::size_t n = utf8_length(s);
    std::size_t at;
    if (i < 0) {
        INT k = static_cast<INT>(n) + i;
        at = k < 0 ? 0 : static_cast<std::size_t>(k);
    } else {
        at = static_cast<std::uint64_t>(i) > n ? n : static_cast<std::size_t>(i);
    }
    std::size_t b = utf8_offset(s, at);
    out = Dynamic(Array{Dynamic(s.substr(0, b)), Dynamic(s.substr(b))});
    return true;
}

// ---- arrays ----

// Position for insert/extract-style functions: negative counts from the end, past the end
// clamps to the end.
std::size_t clamp_pos(INT i, std::size_t len) {
    // For 5 items, -2 gives 3, -9 gives 0 and 9 gives 5. The result can equal `len`, which is a
    // place to insert but not an item to read, so callers that read must test for it.
    if (i < 0) {
        INT k = static_cast<INT>(len) + i;
        return k < 0 ? 0 : static_cast<std::size_t>(k);
    }
    return static_cast<std::uint64_t>(i) > len ? len : static_cast<std::size_t>(i);
}

FN(f_arr_len) {
    out = Dynamic(to_i(a[0].as_array().size()));
    return true;
}
FN(f_arr_is_empty) {
    out = Dynamic(a[0].as_array().empty());
    return true;
}
// Adds the value as a single item, so a pushed array becomes nested; f_append adds the items of an
// array one by one. The limit is tested before the array grows.
FN(f_push) {
    Array& v = a[0].array_mut();
    if (!c.check_array_size(v.size() + 1)) return false;
    v.push_back(std::move(a[1]));
    out = unit();
    return true;
}
FN(f_append) {
    Array& v = a[0].array_mut();
    if (a[1].is_array()) {
        const Array& w = a[1].as_array();
        if (!c.check_array_size(v.size() + w.size())) return false;
        v.insert(v.end(), w.begin(), w.end());
    } else {
        if (!c.check_array_size(v.size() + 1)) return false;
        v.push_back(std::move(a[1]));
    }
    out = unit();
    return true;
}
FN(f_pop) {
    Array& v = a[0].array_mut();
    if (v.empty()) {
        out = unit();
    } else {
        out = std::move(v.back());
        v.pop_back();
    }
    return true;
}
// Takes the first item. The items behind it each move one place down, so the cost grows with the
// array, unlike f_pop.
FN(f_shift) {
    Array& v = a[0].array_mut();
    if (v.empty()) {
        out = unit();
    } else {
        out = std::move(v.front());
        v.erase(v.begin());
    }
    return true;
}
FN(f_insert) {
    Array& v = a[0].array_mut();
    if (!c.check_array_size(v.size() + 1)) return false;
    std::size_t at = clamp_pos(a[1].as_int(), v.size());
    v.insert(v.begin() + static_cast<std::ptrdiff_t>(at), std::move(a[2]));
    out = unit();
    return true;
}
FN(f_arr_remove) {
    Array& v = a[0].array_mut();
    INT i = a[1].as_int();
    if (i < 0) i += static_cast<INT>(v.size());
    if (i < 0 || static_cast<std::uint64_t>(i) >= v.size()) {
        out = unit();
        return true;
    }
    out = std::move(v[static_cast<std::size_t>(i)]);
    // By now `i` lies between 0 and size - 1, so it can serve directly as the iterator distance.
    v.erase(v.begin() + i);
    return true;
}
FN(f_reverse) {
    Array& v = a[0].array_mut();
    std::reverse(v.begin(), v.end());
    out = unit();
    return true;
}
FN(f_arr_clear) {
    a[0].array_mut().clear();
    out = unit();
    return true;
}
// Keeps the first `n` items, while f_chop keeps the last `n`: on [1, 2, 3, 4, 5] with 2, truncate
// leaves [1, 2] and chop leaves [4, 5]. In both, a count of 0 or less empties the array and one at
// or above its size changes nothing.
FN(f_arr_truncate) {
    INT n = a[1].as_int();
    Array& v = a[0].array_mut();
    if (n <= 0) v.clear();
    else if (static_cast<std::uint64_t>(n) < v.size()) v.resize(static_cast<std::size_t>(n));
    out = unit();
    return true;
}
FN(f_chop) {
    INT n = a[1].as_int();
    Array& v = a[0].array_mut();
    if (n <= 0) v.clear();
    else if (static_cast<std::uint64_t>(n) < v.size())
        v.erase(v.begin(), v.end() - n);
    out = unit();
    return true;
}
// Lengthens the array to `n` items with copies of the value; a longer array is not shortened. The
// requested size is checked first, so a huge `n` fails before memory is taken.
FN(f_arr_pad) {
    INT n = a[1].as_int();
    if (n > 0) {
        if (!c.check_array_size(static_cast<std::size_t>(n))) return false;
        Array& v = a[0].array_mut();
        if (static_cast<std::uint64_t>(n) > v.size()) v.resize(static_cast<std::size_t>(n), a[2]);
    }
    out = unit();
    return true;
}
// Copies up to `len` items from `start`, which clamp_pos places inside the array. From [1, 2, 3,
// 4, 5], start -2 and length 10 give position 3 with 2 items left, so the result is [4, 5].
Array extract_part(const Array& v, INT start, INT len) {
    std::size_t b = clamp_pos(start, v.size());
    if (len <= 0 || b >= v.size()) return {};
    std::size_t n = static_cast<std::uint64_t>(len) > v.size() - b ? v.size() - b
                                                                 : static_cast<std::size_t>(len);
    return Array(v.begin() + static_cast<std::ptrdiff_t>(b),
                 v.begin() + static_cast<std::ptrdiff_t>(b + n));
}
FN(f_extract2) {
    out = Dynamic(extract_part(a[0].as_array(), a[1].as_int(), INT64_MAX));
    return true;
}
FN(f_extract3) {
    out = Dynamic(extract_part(a[0].as_array(), a[1].as_int(), a[2].as_int()));
    return true;
}
FN(f_extract_range) {
    INT s = a[1].range_start(), e = a[1].range_end();
    if (a[1].type() == Type::RangeInclusive && e < INT64_MAX) ++e;
    out = Dynamic(extract_part(a[0].as_array(), s, std::max<INT>(e - s, 0)));
    return true;
}
// Replaces `len` items from a position with the items of another array, which may be of a
// different size. A length of 0 or less makes it a plain insertion, and a length past the end is
// cut to what is left.
FN(f_splice) {
    Array& v = a[0].array_mut();
    std::size_t b = clamp_pos(a[1].as_int(), v.size());
    INT len = a[2].as_int();
    std::size_t n = len <= 0 ? 0
                    : static_cast<std::uint64_t>(len) > v.size() - b
                        ? v.size() - b
                        : static_cast<std::size_t>(len);
    const Array& w = a[3].as_array();
    // The size is worked out before anything is erased, so a refusal leaves the array whole. With
    // 5 items, 2 replaced and 3 put in, it is 5 - 2 + 3 = 6; `n` is at most the size, so the
    // subtraction can't wrap.
    if (!c.check_array_size(v.size() - n + w.size())) return false;
    v.erase(v.begin() + static_cast<std::ptrdiff_t>(b),
            v.begin() + static_cast<std::ptrdiff_t>(b + n));
    v.insert(v.begin() + static_cast<std::ptrdiff_t>(b), w.begin(), w.end());
    out = unit();
    return true;
}
// Cuts the array in two: the items before the position stay in it, and the rest are returned. [1,
// 2, 3] at 1 leaves [1] and returns [2, 3].
FN(f_arr_split) {
    Array& v = a[0].array_mut();
    std::size_t at = clamp_pos(a[1].as_int(), v.size());
    Array tail(v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
    v.resize(at);
    out = Dynamic(std::move(tail));
    return true;
}
FN(f_arr_get) {
    const Array& v = a[0].as_array();
    INT i = a[1].as_int();
    if (i < 0) i += static_cast<INT>(v.size());
    out = (i < 0 || static_cast<std::uint64_t>(i) >= v.size()) ? unit() : v[static_cast<std::size_t>(i)];
    return true;
}
// An index outside the array is ignored without an error; the array is opened for writing once the
// index is known to be good.
FN(f_arr_set) {
    INT i = a[1].as_int();
    std::size_t len = a[0].as_array().size();
    if (i < 0) i += static_cast<INT>(len);
    if (i >= 0 && static_cast<std::uint64_t>(i) < len)
        a[0].array_mut()[static_cast<std::size_t>(i)] = std::move(a[2]);
    out = unit();
    return true;
}
// Stops at the first equal item. A comparison can itself fail, and that error ends the search.
FN(f_arr_contains) {
    for (const Dynamic& e : a[0].as_array()) {
        bool eq = false;
        if (!c.equals(e, a[1], eq)) return false;
        if (eq) {
            out = Dynamic(true);
            return true;
        }
    }
    out = Dynamic(false);
    return true;
}

// A callback that answers yes or no must return a real bool; 1, "" or unit raise a type mismatch
// and are not read as true or false.
bool truthy_result(Ctx& c, const Dynamic& r, bool& v) {
    if (!r.is_bool()) return c.fail(EvalError::mismatch("bool", std::string(r.type_name())));
    v = r.as_bool();
    return true;
}

// Lets scripts name a callback by a string as well as by a function pointer. The name is not
// checked here, so a wrong one shows up at the first call, and not at all for an empty array.
Dynamic fn_arg(const Dynamic& f) { return f.is_string() ? Dynamic::fn_ptr(f.as_string()) : f; }

// Calls the predicate/mapper with (item, index), or (item) when it takes one parameter.
bool call_item(Ctx& c, const Dynamic& fp, const Dynamic& item, std::size_t i, Dynamic& r) {
    Dynamic args[2] = {item, Dynamic(to_i(i))};
    return c.call_fn_ptr_flex(fp, args, 2, r, Position{});
}

FN(f_arr_index_of) {
    const Array& v = a[0].as_array();
    for (std::size_t i = 0; i < v.size(); ++i) {
        bool eq = false;
        if (!c.equals(v[i], a[1], eq)) return false;
        if (eq) {
            out = Dynamic(to_i(i));
            return true;
        }
    }
    out = Dynamic(INT{-1});
    return true;
}
FN(f_arr_index_of_fn) {
    Dynamic fp = fn_arg(a[1]);
    // The items are copied by value, here and in the other callback functions, because script code
    // runs between the steps: size and indexes then stay fixed whatever that code does.
    const Array v = a[0].as_array();
    for (std::size_t i = 0; i < v.size(); ++i) {
        Dynamic r;
        bool hit = false;
        if (!call_item(c, fp, v[i], i, r) || !truthy_result(c, r, hit)) return false;
        if (hit) {
            out = Dynamic(to_i(i));
            return true;
        }
    }
    out = Dynamic(INT{-1});
    return true;
}
FN(f_map) {
    Dynamic fp = fn_arg(a[1]);
    const Array v = a[0].as_array();
    Array r;
    r.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        Dynamic x;
        if (!call_item(c, fp, v[i], i, x)) return false;
        r.push_back(std::move(x));
    }
    out = Dynamic(std::move(r));
    return true;
}
// Keeps the items for which the predicate is true, in their order, in a new array; the source is
// not written to.
FN(f_filter) {
    Dynamic fp = fn_arg(a[1]);
    const Array v = a[0].as_array();
    Array r;
    for (std::size_t i = 0; i < v.size(); ++i) {
        Dynamic x;
        bool keep = false;
        if (!call_item(c, fp, v[i], i, x) || !truthy_result(c, x, keep)) return false;
        if (keep) r.push_back(v[i]);
    }
    out = Dynamic(std::move(r));
    return true;
}
// Sorts the items into kept and removed, leaves the first group in the array and returns the
// second. With "is even" on [1, 2, 3, 4], retain leaves [2, 4] and returns [1, 3], and drain does
// the opposite. The array is written after the last call, so a failing predicate leaves this
// function's changes undone.
bool retain_or_drain(Ctx& c, Dynamic* a, Dynamic& out, bool retain) {
    Dynamic fp = fn_arg(a[1]);
    const Array v = a[0].as_array();
    Array kept, removed;
    for (std::size_t i = 0; i < v.size(); ++i) {
        Dynamic x;
        bool hit = false;
        if (!call_item(c, fp, v[i], i, x) || !truthy_result(c, x, hit)) return false;
        ((hit == retain) ? kept : removed).push_back(v[i]);
    }
    a[0].array_mut() = std::move(kept);
    out = Dynamic(std::move(removed));
    return true;
}
FN(f_retain) { return retain_or_drain(c, a, out, true); }
FN(f_drain) { return retain_or_drain(c, a, out, false); }
FN(f_for_each) {
    Dynamic fp = fn_arg(a[1]);
    const Array v = a[0].as_array();
    for (std::size_t i = 0; i < v.size(); ++i) {
        Dynamic x;
        if (!call_item(c, fp, v[i], i, x)) return false;
    }
    out = unit();
    return true;
}
// Stops at the first answer that settles the question: a true one for some, a false one for all.
// On an empty array no call is made, so some gives false and all gives true.
bool some_all(Ctx& c, Dynamic* a, Dynamic& out, bool want_all) {
    Dynamic fp = fn_arg(a[1]);
    const Array v = a[0].as_array();
    for (std::size_t i = 0; i < v.size(); ++i) {
        Dynamic x;
        bool hit = false;
        if (!call_item(c, fp, v[i], i, x) || !truthy_result(c, x, hit)) return false;
        if (hit != want_all) {
            out = Dynamic(!want_all);
            return true;
        }
    }
    out = Dynamic(want_all);
    return true;
}
FN(f_some) { return some_all(c, a, out, false); }
FN(f_all) { return some_all(c, a, out, true); }
FN(f_find) {
    Dynamic fp = fn_arg(a[1]);
    const Array v = a[0].as_array();
    for (std::size_t i = 0; i < v.size(); ++i) {
        Dynamic x;
        bool hit = false;
        if (!call_item(c, fp, v[i], i, x) || !truthy_result(c, x, hit)) return false;
        if (hit) {
            out = v[i];
            return true;
        }
    }
    out = unit();
    return true;
}
// Returns the first callback result that is not unit, where f_find returns the item itself. A
// false result therefore counts as found.
FN(f_find_map) {
    Dynamic fp = fn_arg(a[1]);
    const Array v = a[0].as_array();
    for (std::size_t i = 0; i < v.size(); ++i) {
        Dynamic x;
        if (!call_item(c, fp, v[i], i, x)) return false;
        if (!x.is_unit()) {
            out = std::move(x);
            return true;
        }
    }
    out = unit();
    return true;
}
// Folds the items into one value by calling the function with (accumulator, item, index) and
// feeding its result into the next call. Without a start value the first call sees unit as the
// accumulator, not the first item. An empty array returns the start value.
bool reduce_impl(Ctx& c, Dynamic* a, Dynamic acc, Dynamic& out, bool reverse) {
    Dynamic fp = fn_arg(a[1]);
    const Array v = a[0].as_array();
    for (std::size_t k = 0; k < v.size(); ++k) {
        // Going backwards, the callback still gets the item's own index: for 3 items it sees 2, 1,
        // 0.
        std::size_t i = reverse ? v.size() - 1 - k : k;
        Dynamic args[3] = {std::move(acc), v[i], Dynamic(to_i(i))};
        Dynamic r;
        if (!c.call_fn_ptr_flex(fp, args, 3, r, Position{})) return false;
        acc = std::move(r);
    }
    out = std::move(acc);
    return true;
}
FN(f_reduce) { return reduce_impl(c, a, Dynamic(), out, false); }
FN(f_reduce_init) { return reduce_impl(c, a, a[2], out, false); }
FN(f_reduce_rev) { return reduce_impl(c, a, Dynamic(), out, true); }
FN(f_reduce_rev_init) { return reduce_impl(c, a, a[2], out, true); }

// Stable merge sort that stays in bounds whatever the comparer answers.
template <typename Less>
bool merge_sort(Array& v, Less less) {
    // Works bottom-up: sorted runs of width 1, 2, 4 and so on are merged in pairs into `tmp`,
    // which is then swapped in. [3, 1, 2] becomes [1, 3, 2] at width 1 and [1, 2, 3] at width 2.
    // Index limits come from `mid` and `hi` alone, never from the comparer, and a failed
    // comparison stops the sort part way, so callers pass a copy.
    std::size_t n = v.size();
    Array tmp(n);
    for (std::size_t width = 1; width < n; width *= 2) {
        for (std::size_t lo = 0; lo < n; lo += 2 * width) {
            std::size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
            std::size_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi) {
                bool lt = false;
                // Asks whether the right item is strictly less than the left one. On a tie the
                // left one is taken first, which is what makes the sort stable.
                if (!less(v[j], v[i], lt)) return false;
                tmp[k++] = lt ? v[j++] : v[i++];
            }
            while (i < mid) tmp[k++] = v[i++];
            while (j < hi) tmp[k++] = v[j++];
        }
        v.swap(tmp);
    }
    return true;
}

// Ranks values by type for sorting mixed arrays. Floats share the rank of integers so that numbers
// are ordered by value; the other ranks follow the order of the Type enumerators, so reordering
// those changes how mixed arrays sort.
int type_rank(const Dynamic& d) {
    return d.is_float() ? static_cast<int>(Type::Int) : static_cast<int>(d.type());
}

// The order used by sort without a comparer: by type rank first, then by the script's own `<`. An
// error inside the operator ends the sort. When the operator gives no bool result, neither value
// is less, and the stable sort keeps the two in their order.
bool natural_less(Ctx& c, const Dynamic& x, const Dynamic& y, bool& lt) {
    int rx = type_rank(x), ry = type_rank(y);
    if (rx != ry) {
        lt = rx < ry;
        return true;
    }
    Dynamic a = x, b = y, r;
    OpResult res = binary_op(c, Op::Lt, a, b, r);
    if (res == OpResult::Failed) return false;
    lt = res == OpResult::Done && r.is_bool() && r.as_bool();
    return true;
}

FN(f_sort) {
    Array v = a[0].as_array();
    if (!merge_sort(v, [&](const Dynamic& x, const Dynamic& y, bool& lt) {
            return natural_less(c, x, y, lt);
        }))
        return false;
    a[0].array_mut() = std::move(v);
    out = unit();
    return true;
}
FN(f_sort_fn) {
    Dynamic fp = fn_arg(a[1]);
    Array v = a[0].as_array();
    // The comparer returns a negative integer when its first argument belongs before its second;
    // zero and positive both mean "not before". Because merge_sort asks about the right item
    // first, the script function gets the later item as its first argument. Any other result type,
    // a bool included, is an error.
    if (!merge_sort(v, [&](const Dynamic& x, const Dynamic& y, bool& lt) {
            Dynamic args[2] = {x, y};
            Dynamic r;
            if (!c.call_fn_ptr(fp, args, 2, r, Position{})) return false;
            if (r.is_int()) {
                lt = r.as_int() < 0;
                return true;
            }
            return c.fail(EvalError::mismatch("i64", std::string(r.type_name())));
        }))
        return false;
    a[0].array_mut() = std::move(v);
    out = unit();
    return true;
}
// Drops an item equal to the last one kept, so just neighbouring repeats go: [1, 1, 2, 1] becomes
// [1, 2, 1]. Sorting first brings equal items together.
FN(f_dedup) {
    const Array& v = a[0].as_array();
    Array r;
    for (const Dynamic& e : v) {
        if (!r.empty()) {
            bool eq = false;
            if (!c.equals(r.back(), e, eq)) return false;
            if (eq) continue;
        }
        r.push_back(e);
    }
    a[0].array_mut() = std::move(r);
    out = unit();
    return true;
}
FN(f_dedup_fn) {
    Dynamic fp = fn_arg(a[1]);
    const Array v = a[0].as_array();
    Array r;
    for (const Dynamic& e : v) {
        if (!r.empty()) {
            // The function gets the last item kept and the current one, not the two original
            // neighbours; after a drop, the same kept item is compared with the next one.
            Dynamic args[2] = {r.back(), e};
            Dynamic x;
            bool same = false;
            if (!c.call_fn_ptr(fp, args, 2, x, Position{}) || !truthy_result(c, x, same))
                return false;
            if (same) continue;
        }
        r.push_back(e);
    }
    a[0].array_mut() = std::move(r);
    out = unit();
    return true;
}

// ---- maps ----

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
// Goes through the map in the same order as f_keys, so with an unchanged map the two arrays match
// position by position.
FN(f_values) {
    Array r;
    r.reserve(a[0].as_map().size());
    for (auto& [k, v] : a[0].as_map()) r.push_back(v);
    out = Dynamic(std::move(r));
    return true;
}
// A missing key gives unit, which looks the same as a key that holds unit; f_map_contains tells
// the two apart.
FN(f_map_get) {
    const Map& m = a[0].as_map();
    auto it = m.find(a[1].as_string());
    out = it == m.end() ? unit() : it->second;
    return true;
}
FN(f_map_set) {
    Map& m = a[0].map_mut();
    m.insert_or_assign(a[1].as_string(), std::move(a[2]));
    // Checked after the write, because replacing the value of an existing key does not make the
    // map bigger.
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
// Values from the second map win over existing ones, while f_fill_with adds just the keys that are
// missing. With {a: 1} and {a: 2, b: 3}, mixin gives {a: 2, b: 3} and fill_with gives {a: 1, b:
// 3}.
FN(f_mixin) {
    Map& m = a[0].map_mut();
    for (auto& [k, v] : a[1].as_map()) m.insert_or_assign(k, v);
    if (!c.check_map_size(m.size())) return false;
    out = unit();
    return true;
}
FN(f_fill_with) {
    Map& m = a[0].map_mut();
    for (auto& [k, v] : a[1].as_map()) m.emplace(k, v);
    if (!c.check_map_size(m.size())) return false;
    out = unit();
    return true;
}

// Appends a map as JSON text to `out`, calling itself for maps held directly as values. Unit
// becomes null, and the remaining values use their debug text. `out` is shared by all levels, so
// after a failure it holds a partial text that the caller must drop.
bool json_of(Ctx& c, const Map& m, std::string& out, int depth) {
    // Limits the recursion so that deeply nested maps end in a script error and do not exhaust the
    // native stack. The lambda builds the error in place because c.fail takes a finished one.
    if (depth > kMaxValueDepth) return c.fail([] {
        EvalError e;
        e.kind = ErrorKind::DataTooLarge;
        e.text = "Nesting of value";
        return e;
    }());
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
        // Tested after each entry, so a large map stops soon after passing the limit and not once
        // the whole text is built.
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

// ---- ranges ----

FN(f_range2) {
    out = Dynamic::range(a[0].as_int(), a[1].as_int(), false);
    return true;
}
// Builds the stepped numbers as an array, with the end left out: (0, 10, 3) gives 0, 3, 6, 9 and
// (5, 0, -2) gives 5, 3, 1. A step that leads away from the end gives an empty array; a step of 0
// would never finish, so it is refused.
FN(f_range3) {
    INT from = a[0].as_int(), to = a[1].as_int(), step = a[2].as_int();
    if (step == 0) return c.fail_arith("step value cannot be zero");
    Array r;
    for (INT i = from; step > 0 ? i < to : i > to;) {
        // The size limit and the step count are consulted for each number, since one short call
        // can ask for a huge array.
        if (!c.check_array_size(r.size() + 1) || !c.tick(Position{})) return false;
        r.push_back(Dynamic(i));
        // Near the limits of the integer type the next number may not exist. The builtin then
        // stores a wrapped value, and leaving here keeps it from being taken as the next item.
        if (__builtin_add_overflow(i, step, &i)) break;
    }
    out = Dynamic(std::move(r));
    return true;
}
FN(f_range_contains) {
    INT v = a[1].as_int();
    INT s = a[0].range_start(), e = a[0].range_end();
    out = Dynamic(v >= s && (a[0].type() == Type::RangeInclusive ? v <= e : v < e));
    return true;
}
FN(f_range_len) {
    INT s = a[0].range_start(), e = a[0].range_end();
    // Makes an inclusive end exclusive, so 1..=3 has length 4 - 1 = 3; the largest integer stays
    // as it is, because adding 1 would overflow.
    if (a[0].type() == Type::RangeInclusive) e = e == INT64_MAX ? e : e + 1;
    out = Dynamic(e > s ? e - s : INT{0});
    return true;
}
FN(f_range_is_empty) {
    INT s = a[0].range_start(), e = a[0].range_end();
    // Compares the ends directly, with no arithmetic that could overflow: 3..=3 holds one number,
    // and 3..3 holds none.
    out = Dynamic(a[0].type() == Type::RangeInclusive ? s > e : s >= e);
    return true;
}

#undef FN

// Each row gives the script name, the argument count, the types accepted for each argument, a flag
// and the body. The flag is true exactly for the bodies that open `a[0]` for writing, so a new
// function has to set it to match. A name may have several rows, which table() keeps in this
// order; for index_of on arrays the T_FN row stands before the wider T_ANY row and should stay
// there.
const Builtin kTable[] = {
    {"type_of", 1, {T_ANY}, false, f_type_of},
    {"to_string", 1, {T_ANY}, false, f_to_string},
    {"to_debug", 1, {T_ANY}, false, f_to_debug},
    {"print", 1, {T_ANY}, false, f_print},
    {"debug", 1, {T_ANY}, false, f_debug},
    {"is_def_fn", 2, {T_STR, T_INT}, false, f_is_def_fn},
    {"Fn", 1, {T_STR}, false, f_fn_ctor},
    {"name", 1, {T_FN}, false, f_fn_name},

    {"to_int", 1, {T_NUM | T_CHAR | T_BOOL}, false, f_to_int},
    {"to_float", 1, {T_NUM}, false, f_to_float},
    {"to_char", 1, {T_INT}, false, f_to_char},
    {"parse_int", 1, {T_STR}, false, f_parse_int},
    {"parse_int", 2, {T_STR, T_INT}, false, f_parse_int_radix},
    {"parse_float", 1, {T_STR}, false, f_parse_float},
    {"abs", 1, {T_NUM}, false, f_abs},
    {"sign", 1, {T_NUM}, false, f_sign},
    {"min", 2, {T_NUM, T_NUM}, false, f_min},
    {"max", 2, {T_NUM, T_NUM}, false, f_max},
    {"floor", 1, {T_FLOAT}, false, f_math<d_floor>},
    {"ceiling", 1, {T_FLOAT}, false, f_math<d_ceil>},
    {"round", 1, {T_FLOAT}, false, f_math<d_round>},
    {"int", 1, {T_FLOAT}, false, f_math<d_trunc>},
    {"fraction", 1, {T_FLOAT}, false, f_math<d_fract>},
    {"sqrt", 1, {T_FLOAT}, false, f_math<d_sqrt>},
    {"exp", 1, {T_FLOAT}, false, f_math<d_exp>},
    {"ln", 1, {T_FLOAT}, false, f_math<d_ln>},
    {"log", 1, {T_FLOAT}, false, f_math<d_log10>},
    {"log", 2, {T_FLOAT, T_FLOAT}, false, f_log_base},
    {"sin", 1, {T_FLOAT}, false, f_math<d_sin>},
    {"cos", 1, {T_FLOAT}, false, f_math<d_cos>},
    {"tan", 1, {T_FLOAT}, false, f_math<d_tan>},
    {"asin", 1, {T_FLOAT}, false, f_math<d_asin>},
    {"acos", 1, {T_FLOAT}, false, f_math<d_acos>},
    {"atan", 1, {T_FLOAT}, false, f_math<d_atan>},
    {"sinh", 1, {T_FLOAT}, false, f_math<d_sinh>},
    {"cosh", 1, {T_FLOAT}, false, f_math<d_cosh>},
    {"tanh", 1, {T_FLOAT}, false, f_math<d_tanh>},
    {"to_degrees", 1, {T_FLOAT}, false, f_math<d_deg>},
    {"to_radians", 1, {T_FLOAT}, false, f_math<d_rad>},
    {"PI", 0, {}, false, f_pi},
    {"E", 0, {}, false, f_e},
    {"is_nan", 1, {T_FLOAT}, false, f_is_nan},
    {"is_finite", 1, {T_FLOAT}, false, f_is_finite},
    {"is_infinite", 1, {T_FLOAT}, false, f_is_infinite},
    {"is_odd", 1, {T_INT}, false, f_is_odd},
    {"is_even", 1, {T_INT}, false, f_is_even},
    {"is_zero", 1, {T_NUM}, false, f_is_zero},
    {"to_hex", 1, {T_INT}, false, f_to_hex},
    {"to_octal", 1, {T_INT}, false, f_to_octal},
    {"to_binary", 1, {T_INT}, false, f_to_binary},

    {"len", 1, {T_STR}, false, f_str_len},
    {"bytes", 1, {T_STR}, false, f_str_bytes},
    {"is_empty", 1, {T_STR}, false, f_str_is_empty},
    {"contains", 2, {T_STR, T_TEXT}, false, f_str_contains},
    {"starts_with", 2, {T_STR, T_STR}, false, f_starts_with},
    {"ends_with", 2, {T_STR, T_STR}, false, f_ends_with},
    {"trim", 1, {T_STR}, true, f_trim},
    {"index_of", 2, {T_STR, T_TEXT}, false, f_index_of},
    {"index_of", 3, {T_STR, T_TEXT, T_INT}, false, f_index_of_from},
    {"sub_string", 2, {T_STR, T_INT}, false, f_sub_string2},
    {"sub_string", 3, {T_STR, T_INT, T_INT}, false, f_sub_string3},
    {"sub_string", 2, {T_STR, T_RANGE}, false, f_sub_string_range},
    {"crop", 2, {T_STR, T_INT}, true, f_crop2},
    {"crop", 3, {T_STR, T_INT, T_INT}, true, f_crop3},
    {"to_upper", 1, {T_TEXT}, false, f_to_upper},
    {"to_lower", 1, {T_TEXT}, false, f_to_lower},
    {"make_upper", 1, {T_STR}, true, f_make_upper},
    {"make_lower", 1, {T_STR}, true, f_make_lower},
    {"replace", 3, {T_STR, T_TEXT, T_TEXT}, true, f_replace},
    {"remove", 2, {T_STR, T_TEXT}, true, f_str_remove},
    {"clear", 1, {T_STR}, true, f_str_clear},
    {"truncate", 2, {T_STR, T_INT}, true, f_str_truncate},
    {"pad", 3, {T_STR, T_INT, T_TEXT}, true, f_str_pad},
    {"append", 2, {T_STR, T_ANY}, true, f_str_append},
    {"get", 2, {T_STR, T_INT}, false, f_str_get},
    {"chars", 1, {T_STR}, false, f_chars},
    {"to_chars", 1, {T_STR}, false, f_chars},
    {"split", 1, {T_STR}, false, f_split_ws},
    {"split", 2, {T_STR, T_TEXT}, false, f_split},
    {"split", 3, {T_STR, T_TEXT, T_INT}, false, f_splitn},
    {"split", 2, {T_STR, T_INT}, false, f_split_at},

    {"len", 1, {T_ARRAY}, false, f_arr_len},
    {"is_empty", 1, {T_ARRAY}, false, f_arr_is_empty},
    {"push", 2, {T_ARRAY, T_ANY}, true, f_push},
    {"append", 2, {T_ARRAY, T_ANY}, true, f_append},
    {"pop", 1, {T_ARRAY}, true, f_pop},
    {"shift", 1, {T_ARRAY}, true, f_shift},
    {"insert", 3, {T_ARRAY, T_INT, T_ANY}, true, f_insert},
    {"remove", 2, {T_ARRAY, T_INT}, true, f_arr_remove},
    {"reverse", 1, {T_ARRAY}, true, f_reverse},
    {"clear", 1, {T_ARRAY}, true, f_arr_clear},
    {"truncate", 2, {T_ARRAY, T_INT}, true, f_arr_truncate},
    {"chop", 2, {T_ARRAY, T_INT}, true, f_chop},
    {"pad", 3, {T_ARRAY, T_INT, T_ANY}, true, f_arr_pad},
    {"extract", 2, {T_ARRAY, T_INT}, false, f_extract2},
    {"extract", 3, {T_ARRAY, T_INT, T_INT}, false, f_extract3},
    {"extract", 2, {T_ARRAY, T_RANGE}, false, f_extract_range},
    {"splice", 4, {T_ARRAY, T_INT, T_INT, T_ARRAY}, true, f_splice},
    {"split", 2, {T_ARRAY, T_INT}, true, f_arr_split},
    {"get", 2, {T_ARRAY, T_INT}, false, f_arr_get},
    {"set", 3, {T_ARRAY, T_INT, T_ANY}, true, f_arr_set},
    {"contains", 2, {T_ARRAY, T_ANY}, false, f_arr_contains},
    {"index_of", 2, {T_ARRAY, T_FN}, false, f_arr_index_of_fn},
    {"index_of", 2, {T_ARRAY, T_ANY}, false, f_arr_index_of},
    {"map", 2, {T_ARRAY, T_FNLIKE}, false, f_map},
    {"filter", 2, {T_ARRAY, T_FNLIKE}, false, f_filter},
    {"retain", 2, {T_ARRAY, T_FNLIKE}, true, f_retain},
    {"drain", 2, {T_ARRAY, T_FNLIKE}, true, f_drain},
    {"for_each", 2, {T_ARRAY, T_FNLIKE}, false, f_for_each},
    {"some", 2, {T_ARRAY, T_FNLIKE}, false, f_some},
    {"all", 2, {T_ARRAY, T_FNLIKE}, false, f_all},
    {"find", 2, {T_ARRAY, T_FNLIKE}, false, f_find},
    {"find_map", 2, {T_ARRAY, T_FNLIKE}, false, f_find_map},
    {"reduce", 2, {T_ARRAY, T_FNLIKE}, false, f_reduce},
    {"reduce", 3, {T_ARRAY, T_FNLIKE, T_ANY}, false, f_reduce_init},
    {"reduce_rev", 2, {T_ARRAY, T_FNLIKE}, false, f_reduce_rev},
    {"reduce_rev", 3, {T_ARRAY, T_FNLIKE, T_ANY}, false, f_reduce_rev_init},
    {"sort", 1, {T_ARRAY}, true, f_sort},
    {"sort", 2, {T_ARRAY, T_FNLIKE}, true, f_sort_fn},
    {"dedup", 1, {T_ARRAY}, true, f_dedup},
    {"dedup", 2, {T_ARRAY, T_FNLIKE}, true, f_dedup_fn},

    {"len", 1, {T_MAP}, false, f_map_len},
    {"is_empty", 1, {T_MAP}, false, f_map_is_empty},
    {"contains", 2, {T_MAP, T_STR}, false, f_map_contains},
    {"keys", 1, {T_MAP}, false, f_keys},
    {"values", 1, {T_MAP}, false, f_values},
    {"get", 2, {T_MAP, T_STR}, false, f_map_get},
    {"set", 3, {T_MAP, T_STR, T_ANY}, true, f_map_set},
    {"remove", 2, {T_MAP, T_STR}, true, f_map_remove},
    {"clear", 1, {T_MAP}, true, f_map_clear},
    {"mixin", 2, {T_MAP, T_MAP}, true, f_mixin},
    {"fill_with", 2, {T_MAP, T_MAP}, true, f_fill_with},
    {"to_json", 1, {T_MAP}, false, f_to_json},

    {"range", 2, {T_INT, T_INT}, false, f_range2},
    {"range", 3, {T_INT, T_INT, T_INT}, false, f_range3},
    {"contains", 2, {T_RANGE, T_INT}, false, f_range_contains},
    {"len", 1, {T_RANGE}, false, f_range_len},
    {"is_empty", 1, {T_RANGE}, false, f_range_is_empty},
};

// Groups the rows by name, once, on the first call; C++ makes the initialisation of a local static
// safe between threads. The map holds pointers into kTable, which lives as long as the program, so
// they stay valid.
const std::unordered_map<std::string_view, std::vector<const Builtin*>>& table() {
    static const auto t = [] {
        std::unordered_map<std::string_view, std::vector<const Builtin*>> m;
        for (const Builtin& b : kTable) m[b.name].push_back(&b);
        return m;
    }();
    return t;
}

}  // namespace

// Returns the overloads of a name in table order, or null when there is no such built-in. Choosing
// among them by argument count and type is left to the caller. The list belongs to the static map,
// which is not changed after it is built, so the pointer can be kept.
const std::vector<const Builtin*>* find_builtins(std::string_view name) {
    auto& t = table();
    auto it = t.find(name);
    return it == t.end() ? nullptr : &it->second;
}

// Marks names that have no row in kTable and need separate treatment by the caller; here that is
// `call`.
Special special_function(std::string_view name) {
    if (name == "call") return Special::Call;
    return Special::None;
}

}  // namespace rhai::detail
