#pragma once
// One pass over strict JSON text (RFC 8259) straight into a caller's tree: no tokens, no
// intermediate events. White space is space, tab, line feed and carriage return; strings are
// well-formed UTF-8 without raw control characters, with paired surrogate escapes; numbers are
// finite. It accepts exactly what the JSON layer's full parser accepts and reads the same values;
// it only answers yes or no, so a caller that needs to say why falls back to that parser.
//
// The maker builds the tree. Offsets passed to it are byte offsets just past what was read
// (a scalar, a key's closing quote, an opening or closing bracket).
//
//   struct Maker {
//     using Node = ...; using Object = ...; using Array = ...;
//     void null(Node&, std::size_t end);
//     void boolean(Node&, bool, std::size_t end);
//     void negative(Node&, std::int64_t, std::size_t end);
//     void unsigned_integer(Node&, std::uint64_t, std::size_t end);
//     void floating(Node&, double, std::string_view source, std::size_t end);
//     void string(Node&, std::string&&, std::size_t end);
//     Object begin_object(std::size_t end);
//     // Reads the member's value with read(Node&) -> bool; false stops the parse.
//     bool member(Object&, std::string&& key, std::size_t key_end, auto&& read);
//     void end_object(Node&, Object&&, std::size_t end);
//     Array begin_array(std::size_t end);
//     Node& item(Array&);
//     void end_array(Node&, Array&&, std::size_t end);
//   };
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#include "json/plain_bytes.hpp"
#include "kel_utils/utf8.hpp"
#include "movra_hub_core/json/value.hpp"

namespace movra_hub_core::json::detail {

template <class Maker>
class StrictReader {
 public:
  using Node = typename Maker::Node;

  StrictReader(std::string_view text, Maker& maker)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), make_(maker) {}

  // The whole text as one value; false when it is not exactly one JSON document.
  bool document(Node& out) {
    skip_space();
    if (!value(out, 0)) return false;
    skip_space();
    return p_ == end_;
  }

 private:
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word)
      return false;
    p_ += word.size();
    return true;
  }

  // `depth`: containers open around this value.
  bool value(Node& out, std::size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(out, depth);
      case '[': return array(out, depth);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        make_.string(out, std::move(text), offset());
        return true;
      }
      case 't':
        if (!literal("true")) return false;
        make_.boolean(out, true, offset());
        return true;
      case 'f':
        if (!literal("false")) return false;
        make_.boolean(out, false, offset());
        return true;
      case 'n':
        if (!literal("null")) return false;
        make_.null(out, offset());
        return true;
      default: return number(out);
    }
  }

  bool object(Node& out, std::size_t depth) {
    if (depth >= kMaxDepth) return false;
    ++p_;
    auto object = make_.begin_object(offset());
    skip_space();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      make_.end_object(out, std::move(object), offset());
      return true;
    }
    std::string key;
    for (;;) {
      if (p_ == end_ || *p_ != '"' || !string(key)) return false;
      const std::size_t key_end = offset();
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_space();
      if (!make_.member(object, std::move(key), key_end,
                        [&](Node& item) { return value(item, depth + 1); }))
        return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == '}') break;
      if (*p_ != ',') return false;
      ++p_;
      skip_space();
    }
    ++p_;
    make_.end_object(out, std::move(object), offset());
    return true;
  }

  bool array(Node& out, std::size_t depth) {
    if (depth >= kMaxDepth) return false;
    ++p_;
    auto array = make_.begin_array(offset());
    skip_space();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      make_.end_array(out, std::move(array), offset());
      return true;
    }
    for (;;) {
      if (!value(make_.item(array), depth + 1)) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ']') break;
      if (*p_ != ',') return false;
      ++p_;
      skip_space();
    }
    ++p_;
    make_.end_array(out, std::move(array), offset());
    return true;
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u".
  bool hex4(char32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_digit(p_[i]);
      if (d < 0) return false;
      out = out * 16 + static_cast<char32_t>(d);
    }
    p_ += 4;
    return true;
  }

  // At the opening quote; `out` is replaced by the content.
  bool string(std::string& out) {
    out.clear();
    ++p_;
    for (;;) {
      const char* run = p_;
      p_ = skip_plain_bytes(p_, end_);
      out.append(run, p_);
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
        const std::size_t n = kel_utils::utf8_sequence_length(rest, 0);
        if (n == 0) return false;
        out.append(p_, n);
        p_ += n;
        continue;
      }
      if (++p_ == end_) return false;  // after the backslash
      switch (*p_++) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          char32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            char32_t low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          kel_utils::append_utf8(out, cp);
          break;
        }
        default: return false;
      }
    }
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // An integer that fits 64 bits (signed when negative) is one; any other number is a finite
  // float.
  bool number(Node& out) {
    const char* begin = p_;
    if (p_ != end_ && *p_ == '-') ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (integral) {
      if (*begin == '-') {
        std::int64_t v = 0;
        if (std::from_chars(begin, p_, v).ec == std::errc{}) {
          make_.negative(out, v, offset());
          return true;
        }
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(begin, p_, v).ec == std::errc{}) {
          make_.unsigned_integer(out, v, offset());
          return true;
        }
      }
    }
    double d = 0.0;
    const auto [end, ec] = std::from_chars(begin, p_, d);
    if (ec != std::errc{} || end != p_) {
      const std::string copy(begin, p_);  // out of range: what the C reader rounds it to
      d = std::strtod(copy.c_str(), nullptr);
    }
    if (!std::isfinite(d)) return false;
    make_.floating(out, d, std::string_view(begin, static_cast<std::size_t>(p_ - begin)), offset());
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  Maker& make_;
};

}  // namespace movra_hub_core::json::detail
