#include "movra_hub_core/decimal.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

namespace movra_hub_core {
namespace {

using u128 = Decimal::Mantissa;

constexpr std::int64_t kMaxIntegerDigits = 29;   // 2^96 - 1 has 29 digits
constexpr std::uint32_t kMaxDigitsPerStep = 19;  // 10^19 < 2^64

constexpr std::array<u128, 39> make_powers() {
  std::array<u128, 39> p{};
  p[0] = 1;
  for (std::size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
  return p;
}
constexpr std::array<u128, 39> kPow10 = make_powers();

// Unsigned 256-bit integer, just wide enough for a 96x96-bit product or a mantissa
// scaled by 10^28, so every intermediate result is exact before rounding.
struct U256 {
  std::array<std::uint64_t, 4> w{};  // least significant limb first

  bool fits96() const { return w[3] == 0 && w[2] == 0 && (w[1] >> 32) == 0; }
  u128 low128() const { return (u128{w[1]} << 64) | w[0]; }
  bool odd() const { return (w[0] & 1) != 0; }

  // this = this * k + a; callers keep the result below 2^256.
  void mul_add(std::uint64_t k, std::uint64_t a) {
    u128 carry = a;
    for (auto& limb : w) {
      u128 t = u128{limb} * k + carry;
      limb = static_cast<std::uint64_t>(t);
      carry = t >> 64;
    }
  }
  // this /= d; returns the remainder.
  std::uint64_t div(std::uint64_t d) {
    u128 rem = 0;
    for (std::size_t i = w.size(); i-- > 0;) {
      u128 cur = (rem << 64) | w[i];
      w[i] = static_cast<std::uint64_t>(cur / d);
      rem = cur % d;
    }
    return static_cast<std::uint64_t>(rem);
  }
};

U256 mul(u128 a, u128 b) {
  const std::uint64_t x[2] = {static_cast<std::uint64_t>(a), static_cast<std::uint64_t>(a >> 64)};
  const std::uint64_t y[2] = {static_cast<std::uint64_t>(b), static_cast<std::uint64_t>(b >> 64)};
  U256 r;
  for (int i = 0; i < 2; ++i) {
    u128 carry = 0;
    for (int j = 0; j < 2; ++j) {
      u128 t = u128{x[i]} * y[j] + r.w[i + j] + carry;
      r.w[i + j] = static_cast<std::uint64_t>(t);
      carry = t >> 64;
    }
    r.w[i + 2] = static_cast<std::uint64_t>(carry);
  }
  return r;
}

int compare(const U256& a, const U256& b) {
  for (std::size_t i = a.w.size(); i-- > 0;) {
    if (a.w[i] != b.w[i]) return a.w[i] < b.w[i] ? -1 : 1;
  }
  return 0;
}

U256 add(const U256& a, const U256& b) {
  U256 r;
  u128 carry = 0;
  for (std::size_t i = 0; i < r.w.size(); ++i) {
    u128 t = u128{a.w[i]} + b.w[i] + carry;
    r.w[i] = static_cast<std::uint64_t>(t);
    carry = t >> 64;
  }
  return r;
}

// a - b with a >= b.
U256 sub(const U256& a, const U256& b) {
  U256 r;
  std::uint64_t borrow = 0;
  for (std::size_t i = 0; i < r.w.size(); ++i) {
    std::uint64_t d = a.w[i] - b.w[i];
    std::uint64_t next = (a.w[i] < b.w[i] || d < borrow) ? 1 : 0;
    r.w[i] = d - borrow;
    borrow = next;
  }
  return r;
}

// An exact value on its way to a Decimal: q is the value truncated at scale t, rd the
// first digit cut off and sticky whether anything non-zero follows it. Keeping the cut
// digits this way makes every rounding a single rounding of the exact value.
struct Pending {
  U256 q;
  std::int64_t t = 0;
  std::uint32_t rd = 0;
  bool sticky = false;

  void drop(std::uint32_t k) {  // 1 <= k <= 19
    const auto below = static_cast<std::uint64_t>(kPow10[k - 1]);
    std::uint64_t r = q.div(static_cast<std::uint64_t>(kPow10[k]));
    sticky = sticky || rd != 0 || r % below != 0;
    rd = static_cast<std::uint32_t>(r / below);
    t -= k;
  }
};

// Rounds half to even at the largest scale (at most 28) whose mantissa fits 96 bits.
Result<Decimal> settle(Pending p, bool negative) {
  while (p.t > Decimal::kMaxScale) {
    p.drop(static_cast<std::uint32_t>(
        std::min<std::int64_t>(p.t - Decimal::kMaxScale, kMaxDigitsPerStep)));
  }
  for (;;) {
    U256 r = p.q;
    if (p.rd > 5 || (p.rd == 5 && (p.sticky || p.q.odd()))) r.mul_add(1, 1);
    if (r.fits96())
      return Decimal::from_parts(r.low128(), negative, static_cast<std::uint32_t>(p.t));
    if (p.t == 0) return fail("decimal overflow");
    p.drop(1);
  }
}

// Parts of a number in text: sign, digits before and after the point, power of ten.
struct Text {
  bool negative = false;
  std::string_view int_digits;
  std::string_view frac_digits;
  std::int64_t exponent = 0;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t count_digits(std::string_view s, std::size_t from) {
  std::size_t i = from;
  while (i < s.size() && is_digit(s[i])) ++i;
  return i - from;
}

// [+-] digits [. digits] | [+-] . digits
bool read_plain(std::string_view s, Text& out) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    out.negative = s[i] == '-';
    ++i;
  }
  std::size_t n = count_digits(s, i);
  out.int_digits = s.substr(i, n);
  i += n;
  if (i < s.size() && s[i] == '.') {
    ++i;
    n = count_digits(s, i);
    out.frac_digits = s.substr(i, n);
    i += n;
  }
  return i == s.size() && (!out.int_digits.empty() || !out.frac_digits.empty());
}

// <plain> (e|E) [+-] digits
bool read_sci(std::string_view s, Text& out) {
  std::size_t e = s.find_first_of("eE");
  if (e == std::string_view::npos || !read_plain(s.substr(0, e), out)) return false;
  std::string_view exp = s.substr(e + 1);
  bool exp_negative = false;
  if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
    exp_negative = exp[0] == '-';
    exp.remove_prefix(1);
  }
  if (exp.empty() || count_digits(exp, 0) != exp.size()) return false;
  // Beyond this bound every exponent gives the same result (overflow or zero), so
  // saturating keeps the arithmetic below safe for any text length.
  constexpr std::int64_t kExponentBound = 1'000'000'000'000;
  std::int64_t value = 0;
  for (char c : exp) value = std::min(value * 10 + (c - '0'), kExponentBound);
  out.exponent = exp_negative ? -value : value;
  return true;
}

Result<Decimal> from_text(const Text& x) {
  const std::string_view a = x.int_digits;
  const std::string_view b = x.frac_digits;
  auto digit = [&](std::size_t i) -> std::uint32_t {
    return static_cast<std::uint32_t>((i < a.size() ? a[i] : b[i - a.size()]) - '0');
  };
  const std::size_t n = a.size() + b.size();
  std::size_t lead = 0;
  while (lead < n && digit(lead) == 0) ++lead;

  // value = digits[lead..n) * 10^e
  const std::int64_t e = x.exponent - static_cast<std::int64_t>(b.size());
  const auto significant = static_cast<std::int64_t>(n - lead);
  const std::int64_t scale =
      std::min<std::int64_t>(std::max<std::int64_t>(-e, 0), Decimal::kMaxScale);
  if (significant == 0) return Decimal::from_parts(0, false, static_cast<std::uint32_t>(scale));
  if (significant + e > kMaxIntegerDigits) return fail("decimal overflow");

  // Digits kept at `scale`; at most 29 + 28, so q stays far below 2^256.
  const std::int64_t keep = significant + e + scale;
  Pending p;
  p.t = scale;
  if (keep < 0) {
    p.sticky = true;
  } else {
    const std::size_t end = lead + static_cast<std::size_t>(std::min(keep, significant));
    for (std::size_t i = lead; i < end; ++i) p.q.mul_add(10, digit(i));
    for (std::int64_t i = significant; i < keep; ++i) p.q.mul_add(10, 0);
    if (end < n) p.rd = digit(end);
    for (std::size_t i = end + 1; i < n && !p.sticky; ++i) p.sticky = digit(i) != 0;
  }
  return settle(p, x.negative);
}

struct Aligned {
  U256 x;
  U256 y;
  std::uint32_t scale;
};

// Both magnitudes at the larger scale; exact since 2^96 * 10^28 < 2^256.
Aligned align(const Decimal& a, const Decimal& b) {
  const std::uint32_t t = std::max(a.scale(), b.scale());
  return {mul(a.mantissa(), kPow10[t - a.scale()]), mul(b.mantissa(), kPow10[t - b.scale()]), t};
}

Result<Decimal> add_signed(const Decimal& a, const Decimal& b, bool b_negative) {
  const Aligned v = align(a, b);
  const bool a_negative = a.is_negative();
  Pending p;
  p.t = v.scale;
  bool negative = a_negative;
  if (a_negative == b_negative) {
    p.q = add(v.x, v.y);
  } else if (compare(v.x, v.y) >= 0) {
    p.q = sub(v.x, v.y);
  } else {
    p.q = sub(v.y, v.x);
    negative = b_negative;
  }
  return settle(p, negative);
}

}  // namespace

Decimal Decimal::from_i64(std::int64_t value) {
  Decimal d;
  // Unsigned negation keeps INT64_MIN defined.
  d.mantissa_ =
      value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  d.negative_ = value < 0;
  return d;
}

Decimal Decimal::from_u64(std::uint64_t value) {
  Decimal d;
  d.mantissa_ = value;
  return d;
}

Result<Decimal> Decimal::from_parts(Mantissa mantissa, bool negative, std::uint32_t scale) {
  if (mantissa >> 96 != 0) return fail("decimal overflow");
  if (scale > kMaxScale) return fail("decimal scale out of range");
  Decimal d;
  d.mantissa_ = mantissa;
  d.scale_ = scale;
  d.negative_ = negative && mantissa != 0;
  return d;
}

Result<Decimal> Decimal::parse(std::string_view text) {
  Text x;
  if (!read_plain(text, x)) return fail("invalid decimal text");
  return from_text(x);
}

Result<Decimal> Decimal::parse_sci(std::string_view text) {
  Text x;
  if (read_plain(text, x)) return from_text(x);
  x = Text{};
  if (!read_sci(text, x)) return fail("invalid decimal text");
  return from_text(x);
}

Result<Decimal> Decimal::from_double(double value) {
  if (!std::isfinite(value)) return fail("decimal from a non-finite double");
  // Scientific form: the plain shortest form of a large integral double may spell out all
  // of its exact digits ("75867805806006632448") instead of the shortest ones.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc{}) return fail("decimal from double: conversion failed");
  return parse_sci(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

Result<Decimal> Decimal::checked_add(const Decimal& other) const {
  return add_signed(*this, other, other.is_negative());
}

Result<Decimal> Decimal::checked_sub(const Decimal& other) const {
  return add_signed(*this, other, !other.is_negative() && !other.is_zero());
}

Result<Decimal> Decimal::checked_mul(const Decimal& other) const {
  Pending p;
  p.q = mul(mantissa_, other.mantissa_);
  p.t = static_cast<std::int64_t>(scale_) + other.scale_;
  return settle(p, is_negative() != other.is_negative());
}

std::string Decimal::to_string() const {
  char digits[40];
  std::size_t n = 0;
  Mantissa m = mantissa_;
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(m % 10));
    m /= 10;
  } while (m != 0);
  while (n <= scale_) digits[n++] = '0';  // at least one digit before the point

  std::string out;
  out.reserve(n + 2);
  if (is_negative()) out.push_back('-');
  for (std::size_t i = n; i-- > 0;) {
    out.push_back(digits[i]);
    if (i == scale_ && i != 0) out.push_back('.');
  }
  return out;
}

double Decimal::to_double() const {
  const std::string text = to_string();
  double value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

bool operator==(const Decimal& a, const Decimal& b) { return (a <=> b) == 0; }

std::weak_ordering operator<=>(const Decimal& a, const Decimal& b) {
  const bool a_negative = a.is_negative();
  if (a_negative != b.is_negative())
    return a_negative ? std::weak_ordering::less : std::weak_ordering::greater;
  int c;
  if (a.scale_ == b.scale_) {
    c = a.mantissa_ < b.mantissa_ ? -1 : (a.mantissa_ > b.mantissa_ ? 1 : 0);
  } else {
    const Aligned v = align(a, b);
    c = compare(v.x, v.y);
  }
  if (a_negative) c = -c;
  return c < 0 ? std::weak_ordering::less
               : (c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent);
}

}  // namespace movra_hub_core
