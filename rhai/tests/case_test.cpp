// to_upper and to_lower against Python's str.upper() and str.lower() over every code point, as
// testsupport/tools/gen_case_tables.py wrote them down: ICU's root case mapping, full and in
// context.
#include <rhai/rhai.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string utf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// "41 301" -> the UTF-8 text of those code points; "-" -> `same`.
std::string code_points(const std::string& field, const std::string& same) {
  if (field == "-") return same;
  std::string out;
  std::istringstream cps(field);
  std::string cp;
  while (cps >> cp) out += utf8(static_cast<char32_t>(std::stoul(cp, nullptr, 16)));
  return out;
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

struct Oracle {
  // Index 0: lower case, 1: upper case; empty where the code point maps to itself.
  std::vector<std::array<std::string, 2>> cases = std::vector<std::array<std::string, 2>>(0x110000);
  std::vector<bool> skip = std::vector<bool>(0x110000);
  // Text, its lower case, its upper case.
  std::vector<std::array<std::string, 3>> strings;
};

Oracle load_oracle() {
  Oracle o;
  std::ifstream in(std::string(MOVRA_TEST_DATA_DIR) + "/case_cases.tsv");
  EXPECT_TRUE(in.good());
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string kind, a, b, c;
    std::getline(fields, kind, '\t');
    std::getline(fields, a, '\t');
    std::getline(fields, b, '\t');
    std::getline(fields, c, '\t');
    if (kind == "cp") {
      auto cp = static_cast<char32_t>(std::stoul(a, nullptr, 16));
      o.cases[cp] = {code_points(b, utf8(cp)), code_points(c, utf8(cp))};
    } else if (kind == "gap") {
      for (auto cp = std::stoul(a, nullptr, 16); cp <= std::stoul(b, nullptr, 16); ++cp)
        o.skip[cp] = true;
    } else if (kind == "str") {
      o.strings.push_back({from_hex(a), from_hex(b), from_hex(c)});
    }
  }
  return o;
}

std::string eval_case(const rhai::Engine& e, const std::string& text, const char* script) {
  rhai::Scope scope;
  scope.push("s", rhai::Dynamic(text));
  auto r = e.eval_with_scope(scope, script);
  EXPECT_TRUE(r) << r.error().to_string();
  return r && r->is_string() ? r->as_string() : std::string();
}

// Every code point in one text, one a line: a line break around each keeps the final-sigma
// context out, as Python maps each code point alone.
TEST(CaseMapping, EveryCodePointAsPythonMapsIt) {
  const Oracle oracle = load_oracle();
  std::vector<char32_t> cps;
  std::string text;
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == '\n' || oracle.skip[cp]) continue;
    cps.push_back(cp);
    text += utf8(cp) + "\n";
  }
  rhai::Engine e;
  const std::string mapped[2] = {eval_case(e, text, "s.to_lower()"),
                                 eval_case(e, text, "s.to_upper()")};
  std::size_t changed[2] = {0, 0};
  for (int which = 0; which < 2; ++which) {
    std::istringstream lines(mapped[which]);
    std::string got;
    for (char32_t cp : cps) {
      ASSERT_TRUE(std::getline(lines, got)) << "U+" << std::hex << static_cast<std::uint32_t>(cp);
      const std::string& want = oracle.cases[cp][which];
      ASSERT_EQ(got, want.empty() ? utf8(cp) : want)
          << (which ? "upper" : "lower") << " of U+" << std::hex << static_cast<std::uint32_t>(cp);
      if (got != utf8(cp)) ++changed[which];
    }
  }
  // The oracle covers the assigned code points and the cased ones among them.
  EXPECT_GT(cps.size(), 280000u);
  EXPECT_GT(changed[0], 1400u);
  EXPECT_GT(changed[1], 1400u);
}

// Final sigma in context, mappings to several characters, and the in-place forms.
TEST(CaseMapping, TextsInContextAsPythonMapsThem) {
  const Oracle oracle = load_oracle();
  ASSERT_GE(oracle.strings.size(), 12u);
  rhai::Engine e;
  for (const auto& [text, lower, upper] : oracle.strings) {
    EXPECT_EQ(eval_case(e, text, "s.to_lower()"), lower) << text;
    EXPECT_EQ(eval_case(e, text, "s.to_upper()"), upper) << text;
    EXPECT_EQ(eval_case(e, text, "s.make_lower(); s"), lower) << text;
    EXPECT_EQ(eval_case(e, text, "make_upper(s); s"), upper) << text;
  }
}

// A character maps to one character: its simple case mapping.
TEST(CaseMapping, CharactersMapToOneCharacter) {
  rhai::Engine e;
  auto r = e.eval(
      "['x'.to_upper(), 'Σ'.to_lower(), 'ß'.to_upper(), 'ǅ'.to_upper(), 'Ω'.to_lower(), '1'.to_upper()]");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->to_debug(), "['X', 'σ', 'ß', 'Ǆ', 'ω', '1']");
}

}  // namespace
