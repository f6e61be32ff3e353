// UTF-8 helpers shared by the lexer, the operators and the string library. Script strings are
// byte strings holding UTF-8; positions a script sees count characters (Unicode scalar values),
// so every index goes through here. Input is trusted to be UTF-8 (scripts and host values are);
// a truncated sequence at the end decodes from the bytes that are there instead of reading past.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rhai::detail {

// Bytes of the sequence that starts with this lead byte (1 to 4).
constexpr std::size_t utf8_sequence_length(unsigned char lead) {
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

std::size_t utf8_length(std::string_view s);
// Decodes the character at byte `pos` and moves `pos` past it.
char32_t utf8_decode(std::string_view s, std::size_t& pos);
char32_t utf8_char_at(std::string_view s, std::size_t index);
// The byte offset where the character holding byte `pos` starts.
std::size_t utf8_char_start(std::string_view s, std::size_t pos);
// Byte offset of character `index`, or s.size() when past the end.
std::size_t utf8_offset(std::string_view s, std::size_t index);
void utf8_set_char(std::string& s, std::size_t index, char32_t c);
// The characters [begin, end) of s; positions past the end are the end.
std::string_view utf8_sub(std::string_view s, std::size_t begin, std::size_t end);
void append_utf8(std::string& out, char32_t c);

// White space as Unicode defines it (White_Space property), which `trim`, `split` and the
// number parsers skip.
bool is_unicode_space(char32_t ch);
std::string_view trim_unicode_space(std::string_view s);

}  // namespace rhai::detail
