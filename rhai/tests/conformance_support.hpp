/*
 * Runs one script through an engine and checks the outcome against an expectation string. The
 * first character of that string picks the check: `?` skips the case, `!` wants an error, and
 * other text is compared with the debug form of the value. The kind of an error is turned into its
 * name so that the tables can spell it as plain text. The engine comes in by const reference, so
 * the caller decides how it is set up and may share it between cases.
 */
#pragma once

#include <rhai/rhai.hpp>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

namespace rhai_test {

// One script and what it must give:
//   "<debug form of the value>"          the result, as to_debug prints it
//   "!Kind"                              an error of that kind
//   "!Kind=<text>"                       an error of that kind with exactly that to_string text
//   "?<reason>"                          deliberately left for later: the case is skipped
struct Case {
  const char* name;
  const char* script;
  const char* expect;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `Case`. Without it a parameter would be printed as raw bytes.
inline std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

// These spellings are what the tables write after `!`, so renaming one breaks the cases that use
// it.
inline const char* kind_name(rhai::ErrorKind k) {
  using rhai::ErrorKind;
  switch (k) {
    case ErrorKind::Parsing: return "Parsing";
    case ErrorKind::VariableNotFound: return "VariableNotFound";
    case ErrorKind::FunctionNotFound: return "FunctionNotFound";
    case ErrorKind::InFunctionCall: return "InFunctionCall";
    case ErrorKind::UnboundThis: return "UnboundThis";
    case ErrorKind::MismatchDataType: return "MismatchDataType";
    case ErrorKind::IndexingType: return "IndexingType";
    case ErrorKind::ArrayBounds: return "ArrayBounds";
    case ErrorKind::StringBounds: return "StringBounds";
    case ErrorKind::For: return "For";
    case ErrorKind::AssignmentToConstant: return "AssignmentToConstant";
    case ErrorKind::NonPureMethodCallOnConstant: return "NonPureMethodCallOnConstant";
    case ErrorKind::DotExpr: return "DotExpr";
    case ErrorKind::Arithmetic: return "Arithmetic";
    case ErrorKind::Runtime: return "Runtime";
    case ErrorKind::TooManyOperations: return "TooManyOperations";
    case ErrorKind::StackOverflow: return "StackOverflow";
    case ErrorKind::DataTooLarge: return "DataTooLarge";
    case ErrorKind::Terminated: return "Terminated";
  }
  return "?";
}

inline void check_case(const rhai::Engine& engine, const Case& c) {
  std::string_view expect = c.expect;
  if (expect.starts_with("?")) {
    // This leaves before `eval`, so the script of a skipped case is not even parsed.
    GTEST_SKIP() << "left for later: " << expect.substr(1);
  }
  auto r = engine.eval(c.script);
  if (expect.starts_with("!")) {
    std::string_view want = expect.substr(1);
    // With no `=`, `find` gives `npos` and `substr` takes the rest, so `!Parsing` yields
    // `Parsing`.
    std::string_view kind = want.substr(0, want.find('='));
    // The ASSERT form returns on failure, which keeps `r.error()` below from being read on a
    // result that holds a value.
    ASSERT_FALSE(r) << c.script << "\n gave " << r->to_debug();
    EXPECT_EQ(kind_name(r.error().kind), kind) << c.script << "\n error: " << r.error().to_string();
    // Only the first `=` splits, so the expected text may itself contain `=`.
    if (auto eq = want.find('='); eq != std::string_view::npos) {
      EXPECT_EQ(r.error().to_string(), want.substr(eq + 1)) << c.script;
    }
    return;
  }
  ASSERT_TRUE(r) << c.script << "\n error: " << r.error().to_string();
  EXPECT_EQ(r->to_debug(), expect) << c.script;
}

}  // namespace rhai_test
