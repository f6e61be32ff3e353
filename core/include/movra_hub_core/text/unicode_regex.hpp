#pragma once
// Model patterns are Unicode-aware: \d is any decimal digit, \w any letter, mark, digit or
// connector, \s any white space, in every script. RE2 reads those classes as ASCII, so a pattern
// is rewritten into RE2's Unicode property classes before it is compiled.
#include <string>
#include <string_view>

namespace movra_hub_core::text {

// `pattern` with \d \D \w \W \s \S outside brackets, and \d \D \w \s inside them, written as
// Unicode classes. Everything else is copied as it is: other escapes (\\d stays a backslash and
// a d), \Q...\E quotes and [:name:] classes. Inside brackets \W and \S have no single-class
// Unicode form and stay ASCII; \b and \B stay ASCII word boundaries (RE2 has no other).
std::string unicode_regex(std::string_view pattern);

}  // namespace movra_hub_core::text
