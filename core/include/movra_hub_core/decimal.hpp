#pragma once
// Exact decimal numbers for money and fees: a 96-bit unsigned mantissa, a sign and a
// scale of 0 to 28 (value = ±mantissa / 10^scale). The scale is part of the value's text
// ("1.50" stays "1.50") but not of its numeric value (10.00 == 10).
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "movra_hub_core/result.hpp"

namespace movra_hub_core {

class Decimal {
 public:
  static constexpr std::uint32_t kMaxScale = 28;

  // The mantissa's type (unsigned __int128); __extension__ keeps -Wpedantic quiet about it.
  __extension__ typedef unsigned __int128 Mantissa;

  // Zero with scale 0.
  constexpr Decimal() = default;

  // Exact: every 64-bit integer fits in 96 bits.
  static Decimal from_i64(std::int64_t value);
  static Decimal from_u64(std::uint64_t value);

  // Fails when the mantissa needs more than 96 bits or scale > 28.
  static Result<Decimal> from_parts(Mantissa mantissa, bool negative, std::uint32_t scale);

  // Plain notation only: optional sign, digits, optional "." and digits
  // ("12", "-0.50", "+3.", ".5"; no spaces, exponent or other characters). The scale is the
  // number of fraction digits; when that exceeds 28 or the mantissa would not fit, the value
  // is rounded half to even at the largest scale that fits. An integer part that does not
  // fit is an error ("decimal overflow").
  static Result<Decimal> parse(std::string_view text);

  // Plain notation, and when that fails, scientific notation with "e" or "E"
  // ("2.5e-3" is 0.0025, "1E+2" is 100 with scale 0). Digits beyond what fits are rounded
  // half to even as in parse.
  static Result<Decimal> parse_sci(std::string_view text);

  // The double's shortest round-trip digits, read as by parse_sci: 0.1 gives exactly 0.1,
  // 12.5 has scale 1, 1e20 scale 0, 1e-30 rounds to zero at scale 28.
  // NaN, infinities and values beyond the range are errors.
  static Result<Decimal> from_double(double value);

  // Checked arithmetic. A sum keeps the larger scale of its operands; a product's scale is
  // the sum of the scales. When the exact result does not fit, the scale is lowered with
  // rounding half to even; when even scale 0 does not fit, the result is an error.
  Result<Decimal> checked_add(const Decimal& other) const;
  Result<Decimal> checked_sub(const Decimal& other) const;
  Result<Decimal> checked_mul(const Decimal& other) const;

  // Plain notation, as many fraction digits as the scale, "-" only when the value is not zero.
  std::string to_string() const;

  // Nearest double (for display and for handing amounts to scripts).
  double to_double() const;

  Mantissa mantissa() const { return mantissa_; }
  std::uint32_t scale() const { return scale_; }
  bool is_negative() const { return negative_ && mantissa_ != 0; }
  bool is_zero() const { return mantissa_ == 0; }

  // By numeric value: 10.00 == 10, -0 == 0.
  friend bool operator==(const Decimal& a, const Decimal& b);
  friend std::weak_ordering operator<=>(const Decimal& a, const Decimal& b);

 private:
  Mantissa mantissa_ = 0;    // < 2^96
  std::uint32_t scale_ = 0;  // <= 28
  bool negative_ = false;
};

}  // namespace movra_hub_core
