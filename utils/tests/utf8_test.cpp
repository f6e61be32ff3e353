#include <gtest/gtest.h>

#include <string>

#include "kel_utils/utf8.hpp"

namespace {

TEST(Utf8, FirstInvalidOffset) {
  const std::pair<std::string_view, std::optional<std::size_t>> cases[] = {
      {"", std::nullopt},
      {"plain ascii", std::nullopt},
      {"\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e", std::nullopt},  // é € 𝄞
      {"\xed\x9f\xbf", std::nullopt},                            // U+D7FF, last before surrogates
      {"\xef\xbf\xbf", std::nullopt},                            // U+FFFF
      {"\xf4\x8f\xbf\xbf", std::nullopt},                        // U+10FFFF
      {"\x80", 0},                                               // lone continuation byte
      {"a\xc0\xaf", 1},                                          // overlong '/'
      {"\xc1\xbf", 0},
      {"\xe0\x80\xaf", 0},      // overlong three-byte form
      {"\xf0\x8f\xbf\xbf", 0},  // overlong four-byte form
      {"\xed\xa0\x80", 0},      // surrogate half
      {"ab\xe2\x82", 2},        // cut short at the end
      {"\xc3\xa9\xe2\x82"
       "a",
       2},                      // cut short before ASCII
      {"\xf4\x90\x80\x80", 0},  // past U+10FFFF
      {"\xf5\x80\x80\x80", 0},
      {"ok\xff", 2},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(kel_utils::utf8_error_offset(text), want)
        << testing::PrintToString(std::string(text));
  }
}

// The ASCII run before a fault may be any length, so the fault is found at every offset and
// through every alignment of the eight-byte scan.
TEST(Utf8, FaultAfterAnyRunOfAscii) {
  const std::pair<std::string_view, std::size_t> tails[] = {
      {"\x80", 0}, {"\xc3\xa9\xff", 2}, {"\xe2\x82", 0}, {"\xed\xa0\x80", 0}};
  for (std::size_t run = 0; run < 40; ++run) {
    const std::string ascii(run, 'a');
    EXPECT_EQ(kel_utils::utf8_error_offset(ascii), std::nullopt) << run;
    EXPECT_EQ(kel_utils::utf8_error_offset(ascii + "\xc3\xa9" + ascii), std::nullopt) << run;
    for (const auto& [tail, at] : tails) {
      EXPECT_EQ(kel_utils::utf8_error_offset(ascii + std::string(tail) + ascii), run + at)
          << run << " " << testing::PrintToString(std::string(tail));
    }
  }
}

}  // namespace
