#include "movra_hub_core/json/value.hpp"

#include <kel_utils/json_text.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <iterator>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/strict_reader.hpp"
#include "movra_hub_core/json/writer.hpp"

namespace movra_hub_core::json {

std::string describe(Position pos) {
  if (!pos.known()) return {};
  return fmt::format(" at line {} column {}", pos.line, pos.column);
}

std::string Value::describe_unexpected() const {
  std::string out;
  switch (kind_) {
    case Kind::null: return "null";
    case Kind::boolean: return bool_ ? "boolean `true`" : "boolean `false`";
    case Kind::negative: return fmt::format("integer `{}`", number_.i);
    case Kind::unsigned_integer: return fmt::format("integer `{}`", number_.u);
    case Kind::floating:
      out = "floating point `";
      append_double(out, number_.d);
      out.push_back('`');
      return out;
    case Kind::string:
      out = "string ";
      append_string(out, text_);
      return out;
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return out;
}

namespace {

// Walks the text like a plain pointer and publishes how far the parser has read, so the
// DOM builder can tell where each value ends.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* p, const char** mark) : p_(p), mark_(mark) {}
  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    *mark_ = ++p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIterator& other) const { return p_ == other.p_; }

 private:
  const char* p_;
  const char** mark_;
};

// nlohmann's message without its "[json.exception...] " and "parse error at line L,
// column C: " prefixes (our own position is appended instead), and without the excerpt of the
// document (maybe a secret) that json_error_text drops.
std::string error_reason(std::string_view what) {
  if (const auto close = what.find("] "); close != std::string_view::npos) {
    what.remove_prefix(close + 2);
  }
  if (what.starts_with("parse error")) {
    if (const auto colon = what.find(": "); colon != std::string_view::npos) {
      what.remove_prefix(colon + 2);
    }
  }
  return kel_utils::json_error_text(what);
}

// Line and column of byte offsets into one text: the position of the last character of the
// first `offset` bytes. Offsets mostly grow, so lines are counted incrementally.
class LineCounter {
 public:
  explicit LineCounter(std::string_view text) : text_(text) {}

  Position position_of(std::size_t offset) {
    if (offset > text_.size() + 1) offset = text_.size() + 1;
    const std::size_t last = offset == 0 ? 0 : offset - 1;
    if (last < scanned_) {
      scanned_ = 0;
      line_ = 1;
      line_start_ = 0;
    }
    const std::size_t limit = std::min(last, text_.size());
    while (scanned_ < limit) {
      const void* nl = std::memchr(text_.data() + scanned_, '\n', limit - scanned_);
      if (nl == nullptr) {
        scanned_ = limit;
        break;
      }
      scanned_ = static_cast<std::size_t>(static_cast<const char*>(nl) - text_.data()) + 1;
      ++line_;
      line_start_ = scanned_;
    }
    return Position{line_, static_cast<std::uint32_t>(last - line_start_ + 1)};
  }

 private:
  std::string_view text_;
  std::size_t scanned_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
};

}  // namespace

// SAX handler building a Value tree.
class DomBuilder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  DomBuilder(std::string_view text, const char** mark) : text_(text), mark_(mark), lines_(text) {}

  bool null() {
    Value& v = scalar(here());
    v.kind_ = Kind::null;
    return true;
  }
  bool boolean(bool flag) {
    Value& v = scalar(here());
    v.kind_ = Kind::boolean;
    v.bool_ = flag;
    return true;
  }
  bool number_integer(number_integer_t n) {
    Value& v = scalar(number_end());
    v.kind_ = Kind::negative;
    v.number_.i = n;
    return true;
  }
  bool number_unsigned(number_unsigned_t n) {
    Value& v = scalar(number_end());
    v.kind_ = Kind::unsigned_integer;
    v.number_.u = n;
    return true;
  }
  bool number_float(number_float_t d, const string_t& source) {
    Value& v = scalar(number_end());
    v.kind_ = Kind::floating;
    v.number_.d = d;
    v.text_ = source;
    return true;
  }
  bool string(string_t& s) {
    Value& v = scalar(here());
    v.kind_ = Kind::string;
    v.text_ = std::move(s);
    return true;
  }
  bool binary(binary_t&) { return false; }  // not produced by JSON text

  bool start_object(std::size_t) { return open(Kind::object); }
  bool key(string_t& k) {
    stack_.back()->members_.push_back(Member{std::move(k), position_of(here()), Value{}});
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Kind::array); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t offset, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = error_reason(ex.what()) + describe(position_of(offset));
    error_offset_ = offset;
    return false;
  }

  Value take_root() { return std::move(root_); }
  std::string take_error() { return std::move(error_); }
  // Bytes read when the parser reported its fault (the faulty byte included); 0 when the
  // fault was the builder's own.
  std::size_t error_offset() const { return error_offset_; }

  Position position_of(std::size_t offset) { return lines_.position_of(offset); }

 private:
  std::size_t here() const { return static_cast<std::size_t>(*mark_ - text_.data()); }

  // A number is only known to end when the character after it has been read; step back
  // over that character (numbers always end with a digit).
  std::size_t number_end() const {
    std::size_t off = here();
    if (off > 0 && (text_[off - 1] < '0' || text_[off - 1] > '9')) --off;
    return off;
  }

  // Where the next value goes: the root, the next array item, or the member whose key
  // was just read.
  Value& slot() {
    if (stack_.empty()) return root_;
    Value* top = stack_.back();
    if (top->kind_ == Kind::array) return top->items_.emplace_back();
    return top->members_.back().value;
  }

  Value& scalar(std::size_t end_offset) {
    Value& v = slot();
    v.pos_ = v.end_ = position_of(end_offset);
    return v;
  }

  bool open(Kind kind) {
    if (stack_.size() >= kMaxDepth) {
      error_ = "recursion limit exceeded" + describe(position_of(here()));
      return false;
    }
    // Pointers into a parent's vector stay valid: a parent gains no element while a
    // child is open.
    Value& v = slot();
    v.kind_ = kind;
    v.pos_ = position_of(here());
    stack_.push_back(&v);
    return true;
  }

  bool close() {
    stack_.back()->end_ = position_of(here());
    stack_.pop_back();
    return true;
  }

  std::string_view text_;
  const char** mark_;
  Value root_;
  std::vector<Value*> stack_;
  std::string error_;
  std::size_t error_offset_ = 0;
  LineCounter lines_;
};

// Builds a Value from the one-pass reader, with the positions the SAX builder records.
class ValueMaker {
 public:
  using Node = Value;
  using Object = Value;
  using Array = Value;

  explicit ValueMaker(std::string_view text) : lines_(text) {}

  void null(Value& out, std::size_t end) { scalar(out, Kind::null, end); }
  void boolean(Value& out, bool flag, std::size_t end) {
    scalar(out, Kind::boolean, end);
    out.bool_ = flag;
  }
  void negative(Value& out, std::int64_t n, std::size_t end) {
    scalar(out, Kind::negative, end);
    out.number_.i = n;
  }
  void unsigned_integer(Value& out, std::uint64_t n, std::size_t end) {
    scalar(out, Kind::unsigned_integer, end);
    out.number_.u = n;
  }
  void floating(Value& out, double d, std::string_view source, std::size_t end) {
    scalar(out, Kind::floating, end);
    out.number_.d = d;
    out.text_.assign(source);
  }
  void string(Value& out, std::string&& text, std::size_t end) {
    scalar(out, Kind::string, end);
    out.text_ = std::move(text);
  }
  Value begin_object(std::size_t end) { return open(Kind::object, end); }
  template <class Read>
  bool member(Value& object, std::string&& key, std::size_t key_end, Read&& read) {
    // Objects mostly have a few members: room for four at once spares the first regrowths.
    if (object.members_.empty()) object.members_.reserve(4);
    Member& m =
        object.members_.emplace_back(Member{std::move(key), lines_.position_of(key_end), Value{}});
    return read(m.value);
  }
  void end_object(Value& out, Value&& object, std::size_t end) {
    close(out, std::move(object), end);
  }
  Value begin_array(std::size_t end) { return open(Kind::array, end); }
  Value& item(Value& array) { return array.items_.emplace_back(); }
  void end_array(Value& out, Value&& array, std::size_t end) { close(out, std::move(array), end); }

 private:
  void scalar(Value& out, Kind kind, std::size_t end) {
    out.kind_ = kind;
    out.pos_ = out.end_ = lines_.position_of(end);
  }
  Value open(Kind kind, std::size_t end) {
    Value v;
    v.kind_ = kind;
    v.pos_ = lines_.position_of(end);
    return v;
  }
  void close(Value& out, Value&& container, std::size_t end) {
    container.end_ = lines_.position_of(end);
    out = std::move(container);
  }

  LineCounter lines_;
};

// Well-formed text, by far the common case, is read in one pass; text that pass refuses goes
// through the full parser, which says what is wrong and where.
Result<Value> parse(std::string_view text) {
  if (auto value = detail::parse_one_pass(text)) return std::move(*value);
  return detail::parse_with_events(text);
}

std::optional<Value> detail::parse_one_pass(std::string_view text) {
  ValueMaker maker(text);
  Value root;
  if (!StrictReader<ValueMaker>(text, maker).document(root)) return std::nullopt;
  return root;
}

Result<Value> detail::parse_with_events(std::string_view text) {
  // nlohmann skips a byte order mark; JSON text does not allow one.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return fail("expected value" + describe(Position{1, 1}));
  }
  const char* mark = text.data();
  DomBuilder builder(text, &mark);
  const bool ok = nlohmann::json::sax_parse(TrackingIterator(text.data(), &mark),
                                            TrackingIterator(text.data() + text.size(), &mark),
                                            &builder, nlohmann::json::input_format_t::json,
                                            /*strict=*/true, /*ignore_comments=*/false);
  // nlohmann's lexer takes a NUL byte for the end of the input, so "{}" + NUL + anything
  // would read as "{}" (and a config or stored value could hide content behind one). The
  // parser never reads past the first NUL: when that is where it stopped, whether it then
  // saw a whole document or not, the NUL is the first fault. A fault before it stands.
  const std::size_t stop =
      ok ? static_cast<std::size_t>(mark - text.data()) : builder.error_offset();
  if (stop > 0 && stop <= text.size() && text[stop - 1] == '\0') {
    return fail("syntax error while parsing value - unexpected NUL byte" +
                describe(builder.position_of(stop)));
  }
  if (!ok) {
    std::string error = builder.take_error();
    return fail(error.empty() ? std::string("invalid JSON") : std::move(error));
  }
  return builder.take_root();
}

namespace {

void append_members(std::string& out, std::span<const Member* const> members);

void append_value(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Kind::null: out.append("null"); return;
    case Kind::boolean: out.append(value.as_bool() ? "true" : "false"); return;
    case Kind::negative: out.append(fmt::format_int(value.as_negative()).c_str()); return;
    case Kind::unsigned_integer: out.append(fmt::format_int(value.as_unsigned()).c_str()); return;
    case Kind::floating: append_double(out, value.as_double()); return;
    case Kind::string: append_string(out, value.text()); return;
    case Kind::array: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        append_value(out, item);
      }
      out.push_back(']');
      return;
    }
    case Kind::object: {
      // Keys in byte order, the last of repeated keys winning: a stable sort keeps repeats in
      // document order, so the last of each run is the one written. Small objects, nearly all
      // of them, are sorted in place on the stack.
      const auto members = value.members();
      constexpr std::size_t kSmall = 16;
      if (members.size() <= kSmall) {
        std::array<const Member*, kSmall> sorted;
        std::size_t n = 0;
        for (const Member& m : members) {
          std::size_t i = n++;
          for (; i > 0 && m.key < sorted[i - 1]->key; --i) sorted[i] = sorted[i - 1];
          sorted[i] = &m;
        }
        append_members(out, std::span(sorted.data(), n));
        return;
      }
      std::vector<const Member*> sorted;
      sorted.reserve(members.size());
      for (const Member& m : members) sorted.push_back(&m);
      std::ranges::stable_sort(sorted, {},
                               [](const Member* m) -> std::string_view { return m->key; });
      append_members(out, sorted);
      return;
    }
  }
}

// Members sorted by key, repeats in document order: the last of each run is written.
void append_members(std::string& out, std::span<const Member* const> members) {
  out.push_back('{');
  bool first = true;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1]->key == members[i]->key) continue;
    if (!first) out.push_back(',');
    first = false;
    append_string(out, members[i]->key);
    out.push_back(':');
    append_value(out, members[i]->value);
  }
  out.push_back('}');
}

}  // namespace

std::string dump(const Value& value, std::size_t size_hint) {
  std::string out;
  out.reserve(size_hint);
  append_value(out, value);
  return out;
}

nlohmann::json to_nlohmann(const Value& value) {
  switch (value.kind()) {
    case Kind::null: return nullptr;
    case Kind::boolean: return value.as_bool();
    case Kind::negative: return value.as_negative();
    case Kind::unsigned_integer: return value.as_unsigned();
    case Kind::floating: return value.as_double();
    case Kind::string: return value.text();
    case Kind::array: {
      nlohmann::json out = nlohmann::json::array();
      auto& items = out.get_ref<nlohmann::json::array_t&>();
      items.reserve(value.items().size());
      for (const Value& item : value.items()) items.push_back(to_nlohmann(item));
      return out;
    }
    case Kind::object: {
      nlohmann::json out = nlohmann::json::object();
      auto& members = out.get_ref<nlohmann::json::object_t&>();
      for (const Member& m : value.members()) members[m.key] = to_nlohmann(m.value);
      return out;
    }
  }
  return nullptr;
}

}  // namespace movra_hub_core::json
