// Decimal against a case table whose results come from Python's decimal module
// (core/tests/tools/gen_decimal_cases.py writes core/tests/data/decimal_cases.tsv).
#include "movra_hub_core/decimal.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace movra_hub_core {
namespace {

// One row of the table. The line number is kept so that a failure message can point at the row;
// unary rows carry a b field too, which their checks never read.
struct Case {
  int line;
  std::string op;
  std::string a;
  std::string b;
  std::string expected;
};

// The table is read once, on the first call, and shared by the tests after that. A file that
// cannot be opened gives an empty vector without a failure here; the row count in cases_of is what
// reports it.
const std::vector<Case>& all_cases() {
  static const std::vector<Case> cases = [] {
    std::vector<Case> out;
    std::ifstream in(std::string(MOVRA_TEST_DATA_DIR) + "/decimal_cases.tsv");
    std::string line;
    // n also advances on skipped and malformed rows, so it stays equal to the physical line number
    // in the file.
    for (int n = 1; std::getline(in, line); ++n) {
      if (line.empty() || line[0] == '#') continue;
      std::vector<std::string> f;
      std::size_t start = 0;
      // Neighbouring tabs give an empty field instead of being merged: "parse", three tabs and
      // "error" split into "parse", "", "" and "error". The piece after the last tab has no tab to
      // end it, so it is added after the loop.
      for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
        f.push_back(line.substr(start, tab - start));
      }
      f.push_back(line.substr(start));
      if (f.size() != 4) {
        ADD_FAILURE() << "malformed table line " << n;
        continue;
      }
      out.push_back({n, f[0], f[1], f[2], f[3]});
    }
    return out;
  }();
  return cases;
}

std::vector<Case> cases_of(const std::string& op) {
  std::vector<Case> out;
  for (const Case& c : all_cases()) {
    if (c.op == op) out.push_back(c);
  }
  // A missing or truncated table must not pass as "no failures".
  EXPECT_GE(out.size(), 30u) << "too few '" << op << "' cases in the table";
  return out;
}

// A failed operation becomes the word the table uses for it, so success and failure share one
// comparison. Comparing text also checks the scale: 0.00 and 0 differ here although they are equal
// as values.
std::string text_of(const Result<Decimal>& r) { return r ? r->to_string() : "error"; }

// A bad operand fails the test but yields zero, so the loop can go on to the remaining rows.
Decimal parsed(const std::string& text) {
  auto r = Decimal::parse(text);
  EXPECT_TRUE(r.has_value()) << "table input does not parse: " << text;
  return r.value_or(Decimal{});
}

// from_chars may stop early and still report success, so the end pointer is checked too; without
// that, "1.5x" would read as 1.5.
double read_double(const std::string& text) {
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  EXPECT_TRUE(ec == std::errc{} && ptr == text.data() + text.size())
      << "bad double in table: " << text;
  return value;
}

// run gets the raw text, because for parsing a rejected input is itself an expected result.
void check_unary(const std::string& op,
                 const std::function<Result<Decimal>(const std::string&)>& run) {
  for (const Case& c : cases_of(op)) {
    EXPECT_EQ(text_of(run(c.a)), c.expected) << op << "(\"" << c.a << "\"), table line " << c.line;
  }
}

// Both operands must parse first, so an expected "error" here stands for a failure of the
// operation itself.
void check_binary(const std::string& op, Result<Decimal> (Decimal::*run)(const Decimal&) const) {
  for (const Case& c : cases_of(op)) {
    const Decimal a = parsed(c.a);
    const Decimal b = parsed(c.b);
    EXPECT_EQ(text_of((a.*run)(b)), c.expected)
        << c.a << " " << op << " " << c.b << ", table line " << c.line;
  }
}

TEST(DecimalTable, Parse) {
  check_unary("parse", [](const std::string& s) { return Decimal::parse(s); });
}

TEST(DecimalTable, ParseSci) {
  check_unary("parse_sci", [](const std::string& s) { return Decimal::parse_sci(s); });
}

TEST(DecimalTable, FromDouble) {
  check_unary("from_double",
              [](const std::string& s) { return Decimal::from_double(read_double(s)); });
}

TEST(DecimalTable, Add) { check_binary("add", &Decimal::checked_add); }
TEST(DecimalTable, Sub) { check_binary("sub", &Decimal::checked_sub); }
TEST(DecimalTable, Mul) { check_binary("mul", &Decimal::checked_mul); }

TEST(DecimalTable, Compare) {
  for (const Case& c : cases_of("cmp")) {
    const Decimal a = parsed(c.a);
    const Decimal b = parsed(c.b);
    const auto ab = a <=> b;
    const std::string got = ab < 0 ? "<" : (ab > 0 ? ">" : "=");
    EXPECT_EQ(got, c.expected) << c.a << " <=> " << c.b << ", table line " << c.line;
    // The other operators and the reverse order must agree.
    EXPECT_EQ(a == b, c.expected == "=") << c.a << " == " << c.b;
    EXPECT_EQ(b < a, c.expected == ">") << c.b << " < " << c.a;
  }
}

TEST(DecimalTable, ToDouble) {
  for (const Case& c : cases_of("to_double")) {
    // Exact equality is meant: the conversion must give the very double the table names, with no
    // tolerance for the last bit.
    EXPECT_EQ(parsed(c.a).to_double(), read_double(c.expected)) << c.a << ", table line " << c.line;
  }
}

TEST(Decimal, IntegersAreExactAtScaleZero) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kUMax = std::numeric_limits<std::uint64_t>::max();
  for (std::int64_t v :
       {kMin, kMin + 1, std::int64_t{-1}, std::int64_t{0}, std::int64_t{7}, kMax}) {
    const Decimal d = Decimal::from_i64(v);
    EXPECT_EQ(d.to_string(), std::to_string(v));
    EXPECT_EQ(d.scale(), 0u);
    EXPECT_EQ(d.is_negative(), v < 0);
  }
  EXPECT_EQ(Decimal::from_u64(kUMax).to_string(), std::to_string(kUMax));
  EXPECT_EQ(Decimal::from_u64(kUMax).mantissa(), kUMax);
  // The magnitude of the smallest int64 is 2^63, which int64 cannot hold. The 1 is therefore added
  // after widening to Mantissa, where kMax + 1 does not overflow.
  EXPECT_EQ(Decimal::from_i64(kMin).mantissa(), static_cast<Decimal::Mantissa>(kMax) + 1);
}

TEST(Decimal, FromPartsChecksRange) {
  // The largest mantissa is 2^96 - 1, a 29-digit number, so at the highest scale one digit is left
  // before the point.
  const Decimal::Mantissa max = (static_cast<Decimal::Mantissa>(1) << 96) - 1;
  const auto top = Decimal::from_parts(max, true, Decimal::kMaxScale);
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->to_string(), "-7.9228162514264337593543950335");
  EXPECT_EQ(*top, *Decimal::parse("-7.9228162514264337593543950335"));

  // Each call breaks one limit by a single step and keeps the other parts valid, so a rejection
  // can be traced to that limit.
  EXPECT_FALSE(Decimal::from_parts(max + 1, false, 0).has_value());
  EXPECT_FALSE(Decimal::from_parts(1, false, Decimal::kMaxScale + 1).has_value());

  // Zero loses its sign but keeps its scale: the text is "0.00", yet it equals the default zero of
  // scale 0.
  const auto negative_zero = Decimal::from_parts(0, true, 2);
  ASSERT_TRUE(negative_zero.has_value());
  EXPECT_EQ(negative_zero->to_string(), "0.00");
  EXPECT_FALSE(negative_zero->is_negative());
  EXPECT_EQ(*negative_zero, Decimal{});
}

TEST(Decimal, ParseKeepsScaleAndMantissa) {
  const auto fee = Decimal::parse("0.750");
  ASSERT_TRUE(fee.has_value());
  EXPECT_EQ(fee->mantissa(), 750u);
  EXPECT_EQ(fee->scale(), 3u);
  // Multiplying adds the scales, 0 + 3, and multiplies the mantissas, 1000 * 1. The trailing zeros
  // stay, so the result is 1.000 and is not reduced to 1.
  const auto product = Decimal::parse("1000")->checked_mul(*Decimal::parse("0.001"));
  ASSERT_TRUE(product.has_value());
  EXPECT_EQ(product->scale(), 3u);
  EXPECT_EQ(product->mantissa(), 1000u);
  EXPECT_TRUE(Decimal::parse("-0.00")->is_zero());
  EXPECT_EQ(Decimal{}.to_string(), "0");
}

}  // namespace
}  // namespace movra_hub_core
