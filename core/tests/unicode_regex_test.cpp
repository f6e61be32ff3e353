// Model patterns read \d, \w and \s in every script, and leave what is not a class escape alone.
#include "movra_hub_core/text/unicode_regex.hpp"

#include <re2/re2.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace movra_hub_core::text {
namespace {

struct Case {
  const char* pattern;
  std::vector<const char*> match;
  std::vector<const char*> no_match;
};

// Compiled as the account snapshot compiles them, searched unanchored.
TEST(UnicodeRegex, ClassEscapesMatchEveryScriptAndNothingElseChanges) {
  // The rows put class escapes alone, negated, inside brackets, and where they are only text. In
  // the `lit` row the first backslash escapes the second, leaving d a plain letter; between \Q and
  // \E nothing is an escape; in `[]\d]` the leading ] is a member, so the second one closes the
  // class. Superscript two is not a decimal digit, so \d must refuse it.
  const std::vector<Case> cases = {
      {R"(^e2e-mini-\d+$)",
       {"e2e-mini-42", "e2e-mini-٤٢", "e2e-mini-４２", "e2e-mini-४२"},
       {"e2e-mini-", "e2e-mini-x", "e2e-mini-²"}},
      {R"(^m-\w+$)", {"m-über", "m-模型", "m-a_b", "m-é"}, {"m-a b", "m--", "m-"}},
      {R"(^a\sb$)", {"a b", "a\u00a0b", "a\u3000b", "a\tb"}, {"ab", "a_b"}},
      {R"(^x[\d_]+$)", {"x٤_2", "x__"}, {"x-", "xa"}},
      {R"(^y\D$)", {"yé", "y-"}, {"y٣", "y3"}},
      {R"(^z[^\d]$)", {"za", "zé"}, {"z٣", "z3"}},
      {R"(^w\W$)", {"w-", "w "}, {"wé", "w模"}},
      {R"(^v\S$)", {"vé"}, {"v\u3000", "v "}},
      {R"(^q[\w-]+$)", {"q-ü-1"}, {"q!"}},
      {R"(^lit\\d$)", {"lit\\d"}, {"lit5"}},
      {R"(^\Q\d+\E$)", {"\\d+"}, {"5"}},
      {R"(^c[]\d]$)", {"c]", "c٣"}, {"cx"}},
      {R"(^p[[:digit:]\d]$)", {"p7", "p٧"}, {"px"}},
      {R"(gpt-4\.\d)", {"my-gpt-4.1-mini"}, {"gpt-4x1"}},
  };
  for (const Case& c : cases) {
    re2::RE2::Options options;
    // RE2's own logging is off because the assertion below reports the error, with the pattern
    // before and after rewriting.
    options.set_log_errors(false);
    const re2::RE2 re(unicode_regex(c.pattern), options);
    ASSERT_TRUE(re.ok()) << c.pattern << " -> " << unicode_regex(c.pattern) << ": " << re.error();
    for (const char* name : c.match) {
      // PartialMatch finds a match anywhere, so `gpt-4\.\d` matches inside "my-gpt-4.1-mini"; the
      // other rows anchor themselves with ^ and $.
      EXPECT_TRUE(re2::RE2::PartialMatch(name, re)) << c.pattern << " should match " << name;
    }
    for (const char* name : c.no_match) {
      EXPECT_FALSE(re2::RE2::PartialMatch(name, re)) << c.pattern << " should not match " << name;
    }
  }
}

TEST(UnicodeRegex, TextWithoutClassEscapesIsCopiedAsItIs) {
  for (const char* p : {"^m-b-.*", R"(a\.b\+c)", R"(\pN\p{Greek}\x{41})", "[abc]", "(?i)GPT",
                        R"(\bword\b)", "trailing\\"}) {
    // The texts are compared without compiling them, which lets the list include a lone trailing
    // backslash that RE2 would reject.
    EXPECT_EQ(unicode_regex(p), p);
  }
}

}  // namespace
}  // namespace movra_hub_core::text
