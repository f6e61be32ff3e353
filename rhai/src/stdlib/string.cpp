// String functions. Positions and lengths count characters, not bytes (see slice.hpp); functions
// that change the string in place are declared mutating in the table, so a variable given as
// the first argument, or the object of a method call, is changed.
#include "library.hpp"
#include "utf8.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>

#include <algorithm>

namespace rhai::detail {

namespace {

// A string or a character as text.
std::string text(const Dynamic& d) {
  if (d.is_string()) return d.as_string();
  std::string s;
  append_utf8(s, d.as_char());
  return s;
}

// Gives the string argument its new text; the function's result is unit.
bool set_text(Dynamic* a, std::string r, Dynamic& out) {
  a[0].string_mut() = std::move(r);
  out = unit();
  return true;
}

FN(f_str_len) {
  out = Dynamic(to_i(utf8_length(a[0].as_string())));
  return true;
}
FN(f_str_bytes) {
  out = Dynamic(to_i(a[0].as_string().size()));
  return true;
}
FN(f_str_is_empty) {
  out = Dynamic(a[0].as_string().empty());
  return true;
}
FN(f_str_contains) {
  out = Dynamic(a[0].as_string().find(text(a[1])) != std::string::npos);
  return true;
}
FN(f_starts_with) {
  out = Dynamic(a[0].as_string().starts_with(a[1].as_string()));
  return true;
}
FN(f_ends_with) {
  out = Dynamic(a[0].as_string().ends_with(a[1].as_string()));
  return true;
}
FN(f_trim) {
  std::string& s = a[0].string_mut();
  std::string_view t = trim_unicode_space(s);
  if (t.size() != s.size()) s = std::string(t);
  out = unit();
  return true;
}

// The character position of a byte offset found by a search, or -1 when nothing was found.
Dynamic found_at(const std::string& s, std::size_t byte) {
  if (byte == std::string::npos) return Dynamic(INT{-1});
  return Dynamic(to_i(utf8_length(std::string_view(s).substr(0, byte))));
}

FN(f_index_of) {
  const std::string& s = a[0].as_string();
  out = found_at(s, s.find(text(a[1])));
  return true;
}
FN(f_index_of_from) {
  const std::string& s = a[0].as_string();
  INT start = a[2].as_int();
  std::size_t len = utf8_length(s);
  if (start >= 0 && static_cast<std::uint64_t>(start) >= len) {
    out = Dynamic(INT{-1});
    return true;
  }
  out = found_at(s, s.find(text(a[1]), utf8_offset(s, clamp_position(start, len))));
  return true;
}

template <SliceArgs Args>
std::string sub_chars(const Dynamic* a) {
  const std::string& s = a[0].as_string();
  Span span = Args(a, utf8_length(s));
  return std::string(utf8_sub(s, span.begin, span.end));
}

template <SliceArgs Args>
FN(f_sub_string) {
  out = Dynamic(sub_chars<Args>(a));
  return true;
}
template <SliceArgs Args>
FN(f_crop) {
  return set_text(a, sub_chars<Args>(a), out);
}

// Full Unicode case mapping by ICU's root rules (no language's special rules), as the gateway
// lower-cases: one character may become several (ß to SS), a capital sigma ending a word becomes
// a final sigma. ASCII text takes a shortcut.
bool case_map(Ctx& c, const std::string& s, bool upper, std::string& out) {
  if (std::all_of(s.begin(), s.end(),
                  [](char ch) { return static_cast<unsigned char>(ch) < 0x80; })) {
    out = s;
    for (char& ch : out)
      if (upper ? (ch >= 'a' && ch <= 'z') : (ch >= 'A' && ch <= 'Z')) ch ^= 0x20;
    return true;
  }
  // ICU measures text in 32-bit lengths.
  if (s.size() > static_cast<std::size_t>(INT32_MAX)) return c.fail_too_large("Length of string");
  out.clear();
  out.reserve(s.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  icu::StringPiece text(s.data(), static_cast<int32_t>(s.size()));
  if (upper)
    icu::CaseMap::utf8ToUpper("", 0, text, sink, nullptr, status);
  else
    icu::CaseMap::utf8ToLower("", 0, text, sink, nullptr, status);
  if (U_FAILURE(status)) out = s;
  return c.check_string_size(out.size());
}
// A character maps to one character: the simple mapping (ß stays ß).
template <bool Upper>
Dynamic char_case(const Dynamic& ch) {
  auto u = static_cast<UChar32>(ch.as_char());
  return Dynamic(static_cast<char32_t>(Upper ? u_toupper(u) : u_tolower(u)));
}

template <bool Upper>
FN(f_to_case) {
  if (a[0].is_char()) {
    out = char_case<Upper>(a[0]);
    return true;
  }
  std::string r;
  if (!case_map(c, a[0].as_string(), Upper, r)) return false;
  out = Dynamic(std::move(r));
  return true;
}
template <bool Upper>
FN(f_make_case) {
  if (a[0].is_char()) {
    a[0] = char_case<Upper>(a[0]);
    out = unit();
    return true;
  }
  std::string r;
  if (!case_map(c, a[0].as_string(), Upper, r)) return false;
  return set_text(a, std::move(r), out);
}

// Stops once the result passes `limit` bytes: a short pattern and a long replacement multiply.
std::string replace_all(const std::string& s, const std::string& find, const std::string& with,
                        std::size_t limit) {
  std::string r;
  if (find.empty()) {
    // Like splitting on an empty pattern: the replacement goes between every character.
    r = with;
    std::size_t p = 0;
    while (p < s.size() && r.size() <= limit) {
      std::size_t b = p;
      utf8_decode(s, p);
      r.append(s, b, p - b);
      r += with;
    }
    return r;
  }
  std::size_t i = 0;
  while (r.size() <= limit) {
    std::size_t k = s.find(find, i);
    if (k == std::string::npos) break;
    r.append(s, i, k - i);
    r += with;
    i = k + find.size();
  }
  r.append(s, i);
  return r;
}
FN(f_replace) {
  std::size_t limit = c.eng.max_string_size != 0 ? c.eng.max_string_size : SIZE_MAX;
  std::string r = replace_all(a[0].as_string(), text(a[1]), text(a[2]), limit);
  if (!c.check_string_size(r.size())) return false;
  return set_text(a, std::move(r), out);
}
FN(f_str_remove) {
  return set_text(a, replace_all(a[0].as_string(), text(a[1]), "", SIZE_MAX), out);
}
FN(f_str_clear) {
  a[0].string_mut().clear();
  out = unit();
  return true;
}
FN(f_str_truncate) {
  INT n = a[1].as_int();
  std::string& s = a[0].string_mut();
  if (n <= 0)
    s.clear();
  else
    s.resize(utf8_offset(s, static_cast<std::size_t>(n)));
  out = unit();
  return true;
}
FN(f_str_pad) {
  INT target = a[1].as_int();
  std::string pad = text(a[2]);
  std::size_t have = utf8_length(a[0].as_string());
  if (target <= 0 || static_cast<std::uint64_t>(target) <= have || pad.empty()) {
    out = unit();
    return true;
  }
  std::size_t pad_len = utf8_length(pad);
  std::string r = a[0].as_string();
  while (have < static_cast<std::size_t>(target)) {
    if (!c.check_string_size(r.size() + pad.size())) return false;
    r += pad;
    have += pad_len;
  }
  if (have > static_cast<std::size_t>(target))
    r.resize(utf8_offset(r, static_cast<std::size_t>(target)));
  return set_text(a, std::move(r), out);
}
FN(f_str_append) {
  std::string& s = a[0].string_mut();
  if (!c.text_of(a[1], s)) return false;
  if (!c.check_string_size(s.size())) return false;
  out = unit();
  return true;
}
FN(f_str_get) {
  const std::string& s = a[0].as_string();
  std::size_t i = 0;
  out = normalize_index(a[1].as_int(), utf8_length(s), i) ? Dynamic(utf8_char_at(s, i)) : unit();
  return true;
}
FN(f_str_set) {
  std::size_t i = 0;
  if (normalize_index(a[1].as_int(), utf8_length(a[0].as_string()), i))
    utf8_set_char(a[0].string_mut(), i, a[2].as_char());
  out = unit();
  return true;
}
// pop() takes the last character off (unit when empty); pop(n) the last n, as a string.
FN(f_str_pop) {
  std::string& s = a[0].string_mut();
  if (s.empty()) {
    out = unit();
    return true;
  }
  std::size_t b = utf8_char_start(s, s.size() - 1);
  std::size_t p = b;
  out = Dynamic(utf8_decode(s, p));
  s.resize(b);
  return true;
}
FN(f_str_pop_n) {
  INT n = a[1].as_int();
  std::string& s = a[0].string_mut();
  std::size_t len = utf8_length(s);
  std::size_t keep = n <= 0                                 ? len
                     : static_cast<std::uint64_t>(n) >= len ? 0
                                                            : len - static_cast<std::size_t>(n);
  std::size_t b = utf8_offset(s, keep);
  out = Dynamic(s.substr(b));
  s.resize(b);
  return true;
}
// Functions that cut a string into many values add them one by one under the array size and
// memory limits: one call could otherwise build far more than either allows before returning.
struct Parts {
  Ctx& c;
  Array items;
  bool add(Dynamic v) {
    if (!c.check_array_size(items.size() + 1)) return false;
    items.push_back(std::move(v));
    return true;
  }
  bool finish(Dynamic& out) {
    if (!c.check_array_size(items.size())) return false;
    out = Dynamic(std::move(items));
    return true;
  }
};

// The characters of the whole string, or of the part the arguments select.
bool chars_of(Ctx& c, std::string_view s, Dynamic& out) {
  Parts r{c, {}};
  std::size_t p = 0;
  while (p < s.size())
    if (!r.add(Dynamic(utf8_decode(s, p)))) return false;
  return r.finish(out);
}
FN(f_chars) { return chars_of(c, a[0].as_string(), out); }
template <SliceArgs Args>
FN(f_chars_part) {
  const std::string& s = a[0].as_string();
  Span span = Args(a, utf8_length(s));
  return chars_of(c, utf8_sub(s, span.begin, span.end), out);
}
FN(f_split_ws) {
  const std::string& s = a[0].as_string();
  Parts r{c, {}};
  std::size_t p = 0, start = std::string::npos;
  while (p < s.size()) {
    std::size_t b = p;
    char32_t ch = utf8_decode(s, p);
    if (is_unicode_space(ch)) {
      if (start != std::string::npos) {
        if (!r.add(Dynamic(s.substr(start, b - start)))) return false;
        start = std::string::npos;
      }
    } else if (start == std::string::npos) {
      start = b;
    }
  }
  if (start != std::string::npos && !r.add(Dynamic(s.substr(start)))) return false;
  return r.finish(out);
}
// At most `limit` parts; the last holds the rest of the string.
bool split_text(Ctx& c, const std::string& s, const std::string& sep, std::size_t limit,
                Dynamic& out) {
  Parts r{c, {}};
  if (sep.empty()) {
    // Every character on its own, with empty texts at both ends.
    if (!r.add(Dynamic(std::string()))) return false;
    std::size_t p = 0;
    while (p < s.size()) {
      if (r.items.size() + 1 >= limit) {
        if (!r.add(Dynamic(s.substr(p)))) return false;
        return r.finish(out);
      }
      std::size_t b = p;
      utf8_decode(s, p);
      if (!r.add(Dynamic(s.substr(b, p - b)))) return false;
    }
    if (!r.add(Dynamic(std::string()))) return false;
    return r.finish(out);
  }
  std::size_t i = 0;
  for (;;) {
    if (r.items.size() + 1 >= limit) break;
    std::size_t k = s.find(sep, i);
    if (k == std::string::npos) break;
    if (!r.add(Dynamic(s.substr(i, k - i)))) return false;
    i = k + sep.size();
  }
  if (!r.add(Dynamic(s.substr(i)))) return false;
  return r.finish(out);
}
// As split_text, from the end: the parts come last first, and the last holds the start.
bool split_text_rev(Ctx& c, const std::string& s, const std::string& sep, std::size_t limit,
                    Dynamic& out) {
  Parts r{c, {}};
  std::size_t e = s.size();
  if (sep.empty()) {
    if (!r.add(Dynamic(std::string()))) return false;
    while (e > 0) {
      if (r.items.size() + 1 >= limit) break;
      std::size_t b = utf8_char_start(s, e - 1);
      if (!r.add(Dynamic(s.substr(b, e - b)))) return false;
      e = b;
    }
    if (!r.add(Dynamic(s.substr(0, e)))) return false;
    return r.finish(out);
  }
  while (r.items.size() + 1 < limit && e >= sep.size()) {
    std::size_t k = s.rfind(sep, e - sep.size());
    if (k == std::string::npos) break;
    if (!r.add(Dynamic(s.substr(k + sep.size(), e - k - sep.size())))) return false;
    e = k;
  }
  if (!r.add(Dynamic(s.substr(0, e)))) return false;
  return r.finish(out);
}
// The most parts to make: at least one.
std::size_t part_limit(INT n) { return n < 1 ? 1 : static_cast<std::size_t>(n); }

FN(f_split) { return split_text(c, a[0].as_string(), text(a[1]), SIZE_MAX, out); }
FN(f_splitn) { return split_text(c, a[0].as_string(), text(a[1]), part_limit(a[2].as_int()), out); }
FN(f_split_rev) { return split_text_rev(c, a[0].as_string(), text(a[1]), SIZE_MAX, out); }
FN(f_split_rev_n) {
  return split_text_rev(c, a[0].as_string(), text(a[1]), part_limit(a[2].as_int()), out);
}
FN(f_split_at) {
  const std::string& s = a[0].as_string();
  std::size_t b = utf8_offset(s, clamp_position(a[1].as_int(), utf8_length(s)));
  out = Dynamic(Array{Dynamic(s.substr(0, b)), Dynamic(s.substr(b))});
  return true;
}

const Builtin kString[] = {
    {"len", 1, {T_STR}, false, f_str_len},
    {"bytes", 1, {T_STR}, false, f_str_bytes},
    {"is_empty", 1, {T_STR}, false, f_str_is_empty},
    {"contains", 2, {T_STR, T_TEXT}, false, f_str_contains},
    {"starts_with", 2, {T_STR, T_STR}, false, f_starts_with},
    {"ends_with", 2, {T_STR, T_STR}, false, f_ends_with},
    {"trim", 1, {T_STR}, true, f_trim},
    {"index_of", 2, {T_STR, T_TEXT}, false, f_index_of},
    {"index_of", 3, {T_STR, T_TEXT, T_INT}, false, f_index_of_from},
    {"sub_string", 2, {T_STR, T_INT}, false, f_sub_string<from_start>},
    {"sub_string", 3, {T_STR, T_INT, T_INT}, false, f_sub_string<start_length>},
    {"sub_string", 2, {T_STR, T_RANGE}, false, f_sub_string<in_range>},
    {"crop", 2, {T_STR, T_INT}, true, f_crop<from_start>},
    {"crop", 3, {T_STR, T_INT, T_INT}, true, f_crop<start_length>},
    {"crop", 2, {T_STR, T_RANGE}, true, f_crop<in_range>},
    {"to_upper", 1, {T_TEXT}, false, f_to_case<true>},
    {"to_lower", 1, {T_TEXT}, false, f_to_case<false>},
    {"make_upper", 1, {T_TEXT}, true, f_make_case<true>},
    {"make_lower", 1, {T_TEXT}, true, f_make_case<false>},
    {"replace", 3, {T_STR, T_TEXT, T_TEXT}, true, f_replace},
    {"remove", 2, {T_STR, T_TEXT}, true, f_str_remove},
    {"clear", 1, {T_STR}, true, f_str_clear},
    {"truncate", 2, {T_STR, T_INT}, true, f_str_truncate},
    {"pad", 3, {T_STR, T_INT, T_TEXT}, true, f_str_pad},
    {"append", 2, {T_STR, T_ANY}, true, f_str_append},
    {"get", 2, {T_STR, T_INT}, false, f_str_get},
    {"chars", 1, {T_STR}, false, f_chars},
    {"chars", 2, {T_STR, T_INT}, false, f_chars_part<from_start>},
    {"chars", 3, {T_STR, T_INT, T_INT}, false, f_chars_part<start_length>},
    {"chars", 2, {T_STR, T_RANGE}, false, f_chars_part<in_range>},
    {"to_chars", 1, {T_STR}, false, f_chars},
    {"split", 1, {T_STR}, false, f_split_ws},
    {"split", 2, {T_STR, T_TEXT}, false, f_split},
    {"split", 3, {T_STR, T_TEXT, T_INT}, false, f_splitn},
    {"split", 2, {T_STR, T_INT}, false, f_split_at},
    {"split_rev", 2, {T_STR, T_TEXT}, false, f_split_rev},
    {"split_rev", 3, {T_STR, T_TEXT, T_INT}, false, f_split_rev_n},
    {"set", 3, {T_STR, T_INT, T_CHAR}, true, f_str_set},
    {"pop", 1, {T_STR}, true, f_str_pop},
    {"pop", 2, {T_STR, T_INT}, true, f_str_pop_n},
};

}  // namespace

std::span<const Builtin> string_library() { return kString; }

}  // namespace rhai::detail
