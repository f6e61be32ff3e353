/*
 * Converts between character positions and byte offsets, and encodes or decodes single characters.
 * Counting and seeking only look for bytes that start a character and decode nothing. Reading,
 * replacing and slicing by index first go through utf8_offset, which scans from the front, so
 * their cost grows with the position.
 */
#include "utf8.hpp"

namespace rhai::detail {

namespace {
// Bytes after the lead byte have the top bits 10.
bool is_continuation(char ch) { return (static_cast<unsigned char>(ch) & 0xC0) == 0x80; }
}  // namespace

std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (char ch : s)
    if (!is_continuation(ch)) ++n;
  return n;
}

// Needs pos below s.size(). The lead byte gives its low bits and later bytes six each: C3 A9 gives
// 3, then 3 << 6 | 0x29, which is E9.
char32_t utf8_decode(std::string_view s, std::size_t& pos) {
  auto b = static_cast<unsigned char>(s[pos]);
  std::size_t len = utf8_sequence_length(b);
  if (pos + len > s.size()) len = s.size() - pos;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k)
    c = (c << 6) | (static_cast<unsigned char>(s[pos + k]) & 0x3F);
  pos += len;
  return c;
}

std::size_t utf8_char_start(std::string_view s, std::size_t pos) {
  while (pos > 0 && is_continuation(s[pos])) --pos;
  return pos;
}

std::size_t utf8_offset(std::string_view s, std::size_t index) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!is_continuation(s[i])) {
      if (n == index) return i;
      ++n;
    }
  }
  return s.size();
}

char32_t utf8_char_at(std::string_view s, std::size_t index) {
  std::size_t off = utf8_offset(s, index);
  return utf8_decode(s, off);
}

// The index must name an existing character. The new encoding may differ in length, so later bytes
// can shift.
void utf8_set_char(std::string& s, std::size_t index, char32_t c) {
  std::size_t off = utf8_offset(s, index);
  std::size_t end = off;
  utf8_decode(s, end);
  std::string enc;
  append_utf8(enc, c);
  s.replace(off, end - off, enc);
}

std::string_view utf8_sub(std::string_view s, std::size_t begin, std::size_t end) {
  std::size_t b = utf8_offset(s, begin);
  // Counts on from b instead of rescanning; begin must not exceed end, as the subtraction is
  // unsigned.
  std::size_t e = b + utf8_offset(s.substr(b), end - begin);
  return s.substr(b, e - b);
}

// U+20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_unicode_space(char32_t ch) {
  return (ch >= 0x09 && ch <= 0x0D) || ch == 0x20 || ch == 0x85 || ch == 0xA0 || ch == 0x1680 ||
         (ch >= 0x2000 && ch <= 0x200A) || ch == 0x2028 || ch == 0x2029 || ch == 0x202F ||
         ch == 0x205F || ch == 0x3000;
}

std::string_view trim_unicode_space(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t p = b;
    if (!is_unicode_space(utf8_decode(s, p))) break;
    b = p;
  }
  std::size_t e = s.size();
  // Stopping at b leaves an empty view when the text is only white space.
  while (e > b) {
    std::size_t start = e - 1;
    while (start > b && is_continuation(s[start])) --start;
    std::size_t p = start;
    if (!is_unicode_space(utf8_decode(s, p))) break;
    e = start;
  }
  return s.substr(b, e - b);
}

}  // namespace rhai::detail
