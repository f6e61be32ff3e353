/*
 * Checks to_lower in two ways: against a tab-separated data file that load_oracle turns into
 * tables indexed by code point, and against a short list of literal cases. The file gives its text
 * in hex, which is decoded to UTF-8 bytes while loading, so the tests compare plain byte strings.
 * The two tests that use the file each load it afresh and share no state.
 */
#include "movra_hub_core/text/case.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using movra_hub_core::text::to_lower;

// Surrogates are encoded like any other value, so callers have to leave them out. For example,
// U+00C9 takes the two-byte branch: 0xC0 | 3 and 0x80 | 9 give C3 89.
void append_utf8(std::string& out, char32_t cp) {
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
}

std::string from_hex_bytes(const std::string& hex) {
  std::string out;
  // Two digits make one byte, so "c389" gives two bytes; an odd last digit is dropped.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

struct Oracle {
  // An empty entry means the file lists no mapping, and the code point is then expected to stay
  // unchanged.
  std::vector<std::string> lower = std::vector<std::string>(0x110000);
  std::vector<bool> skip = std::vector<bool>(0x110000);
  std::vector<std::pair<std::string, std::string>> strings;
};

// Python's str.lower() as written by testsupport/tools/gen_case_tables.py.
Oracle load_oracle() {
  Oracle o;
  std::ifstream in(std::string(MOVRA_TEST_DATA_DIR) + "/lower_cases.tsv");
  // ASSERT_TRUE needs a function returning void, so a file that cannot be opened is recorded as a
  // failure here and the caller goes on with empty tables.
  EXPECT_TRUE(in.good());
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string kind, a, b;
    std::getline(fields, kind, '\t');
    std::getline(fields, a, '\t');
    std::getline(fields, b, '\t');
    if (kind == "cp") {
      // One code point may lower to several, written with spaces between them: "69 307" becomes
      // the bytes 69 CC 87.
      std::string lower;
      std::istringstream cps(b);
      std::string cp;
      while (cps >> cp) append_utf8(lower, static_cast<char32_t>(std::stoul(cp, nullptr, 16)));
      o.lower[std::stoul(a, nullptr, 16)] = lower;
    } else if (kind == "gap") {
      // Both ends of a gap belong to it.
      for (auto cp = std::stoul(a, nullptr, 16); cp <= std::stoul(b, nullptr, 16); ++cp)
        o.skip[cp] = true;
    } else if (kind == "str") {
      o.strings.emplace_back(from_hex_bytes(a), from_hex_bytes(b));
    }
  }
  return o;
}

TEST(ToLower, EveryCodePointAsPythonLowersIt) {
  const Oracle oracle = load_oracle();
  std::size_t checked = 0, changed = 0;
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    // Surrogates have no valid UTF-8 form, and gaps carry no expectation to compare with.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || oracle.skip[cp]) continue;
    std::string in;
    append_utf8(in, cp);
    const std::string& expected = oracle.lower[cp].empty() ? in : oracle.lower[cp];
    const std::string got = to_lower(in);
    ASSERT_EQ(got, expected) << "U+" << std::hex << static_cast<std::uint32_t>(cp);
    ++checked;
    if (got != in) ++changed;
  }
  // The oracle really covers the assigned code points and the cased ones among them.
  EXPECT_GT(checked, 280000u);
  EXPECT_GT(changed, 1400u);
}

TEST(ToLower, ContextAndMultiCharacterMappingsAsPython) {
  const Oracle oracle = load_oracle();
  // Without a minimum, an empty list would let the loop below pass with nothing compared.
  ASSERT_GE(oracle.strings.size(), 10u);
  for (const auto& [in, expected] : oracle.strings) EXPECT_EQ(to_lower(in), expected) << in;
}

TEST(ToLower, AsciiAndMixedAndMalformedInput) {
  // The last case states its length, because a string built from the literal alone would end at
  // the NUL.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"Deep", "deep"},
      {"GPT-4o-MINI_2024@X[Z]", "gpt-4o-mini_2024@x[z]"},
      {"\x7f@[`{", "\x7f@[`{"},
      {"Lite \xc3\x89T\xc3\x89", "lite \xc3\xa9t\xc3\xa9"},  // ÉTÉ
      // A stray continuation byte and a cut sequence stay as they are; the letters around
      // them are still lowered.
      {"A\x80\xc3\x89", "a\x80\xc3\xa9"},
      {"\xc3\x89Z\xe2\x82", "\xc3\xa9z\xe2\x82"},
      {std::string("N\0L", 3), std::string("n\0l", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;
}

}  // namespace
