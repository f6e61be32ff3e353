/*
 * Turns values into compact JSON text by appending to a caller's string, with no whitespace and no
 * intermediate tree. The free functions each append one complete value, and append_json recurses
 * through them for a whole nlohmann tree. Writer builds text call by call on top of the same
 * functions, so both routes format strings and numbers alike. Its calls share one output string
 * and the need_comma_ flag, which carries the separator state from one call to the next. Callers
 * pair the begin and end calls themselves and give a key before each value inside an object.
 */
#include "movra_hub_core/json/writer.hpp"

#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "json/plain_bytes.hpp"
#include "movra_hub_core/decimal.hpp"
#include "movra_hub_core/json/utf8.hpp"

namespace movra_hub_core::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

template <std::integral T>
void append_integer(std::string& out, T number) {
  // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so to_chars
  // cannot run out of room. It writes no terminator, hence the append up to res.ptr.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, number);
  out.append(buf, res.ptr);
}

}  // namespace

// Only what JSON requires is escaped; other characters pass through as UTF-8 (never as
// \u escapes), so a text written here keeps its bytes and golden texts compare exactly.
void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // Copy the longest run that needs no attention in one go.
    const std::size_t run = static_cast<std::size_t>(
        detail::skip_plain_bytes(text.data() + i, text.data() + text.size()) - text.data());
    out.append(text.data() + i, run - i);
    i = run;
    if (i == text.size()) break;

    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence_length(text, i);
      // Only one byte is skipped, so a valid character right after the stray byte is still copied
      // whole.
      if (n == 0) {
        out.append("\xEF\xBF\xBD");  // U+FFFD for a stray byte
        ++i;
      } else {
        out.append(text.data() + i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
    ++i;
  }
  out.push_back('"');
}

// One layout for every double written, in records, composed values and error texts alike
// ("floating point `100.0`"), so the same number always reads the same.
void append_double(std::string& out, double value) {
  // Infinity and NaN have no JSON form, and their text has no 'e' for the split below to find.
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  // Shortest round-trip digits in scientific form, e.g. "-1.2345e+02", then laid out anew.
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e_at = sci.find('e');
  // Shortest round-trip output has at most 17 significant digits, so the digits without their
  // point fit.
  char digits[24];
  std::size_t n = 0;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits[n++] = c;
  }
  int exp = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  // from_chars takes a leading '-' but rejects '+', so "+02" has to lose its sign first.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

  // The point falls after exp + 1 digits. 100.0 gives digits "1" and exp 2, so two zeros are
  // padded and ".0" is added; 123.45 gives "12345" and is split as "123.45". The ".0" matters:
  // without it the text would read back as an integer.
  if (exp >= 0 && exp < 16) {
    const auto int_len = static_cast<std::size_t>(exp) + 1;
    if (n <= int_len) {
      out.append(digits, n);
      out.append(int_len - n, '0');
      out.append(".0");
    } else {
      out.append(digits, int_len);
      out.push_back('.');
      out.append(digits + int_len, n - int_len);
    }
  } else if (exp < 0 && exp >= -5) {
    out.append("0.");
    // For 0.00012 the digits are "12" and exp is -4, so three zeros go between the point and the
    // digits.
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits, n);
  } else {
    // Very large or small numbers keep an exponent, without '+' or padding zeros: 1e16, 1.5e-7.
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, n - 1);
    }
    out.push_back('e');
    char exp_buf[8];
    const auto exp_res = std::to_chars(exp_buf, exp_buf + sizeof exp_buf, exp);
    out.append(exp_buf, exp_res.ptr);
  }
}

void append_json(std::string& out, const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::object: {
      out.push_back('{');
      bool first = true;
      // The default object_t is a std::map, so keys come out sorted and unique, whatever order
      // they were inserted in.
      for (const auto& [k, v] : value.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, k);
        out.push_back(':');
        append_json(out, v);
      }
      out.push_back('}');
      return;
    }
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& v : value.get_ref<const nlohmann::json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        append_json(out, v);
      }
      out.push_back(']');
      return;
    }
    case T::string: append_string(out, value.get_ref<const std::string&>()); return;
    case T::boolean: out.append(value.get<bool>() ? "true" : "false"); return;
    case T::number_integer: append_integer(out, value.get<std::int64_t>()); return;
    case T::number_unsigned: append_integer(out, value.get<std::uint64_t>()); return;
    case T::number_float: append_double(out, value.get<double>()); return;
    // Binary values never come from JSON text; discarded values are parse leftovers.
    case T::null:
    case T::binary:
    case T::discarded: out.append("null"); return;
  }
}

std::string dump(const nlohmann::json& value) {
  std::string out;
  append_json(out, value);
  return out;
}

Writer& Writer::begin_object() { return open('{'); }
Writer& Writer::end_object() { return close('}'); }
Writer& Writer::begin_array() { return open('['); }
Writer& Writer::end_array() { return close(']'); }

Writer& Writer::key(std::string_view name) {
  separate();
  append_string(out_, name);
  out_.push_back(':');
  // The value that follows belongs to this key, so no comma may come between the colon and it.
  need_comma_ = false;
  return *this;
}

Writer& Writer::null() {
  next_value().append("null");
  return *this;
}

Writer& Writer::value(std::string_view text) {
  append_string(next_value(), text);
  return *this;
}

Writer& Writer::value(bool flag) {
  next_value().append(flag ? "true" : "false");
  return *this;
}

Writer& Writer::value(double number) {
  append_double(next_value(), number);
  return *this;
}

// Written as a JSON string rather than a number, so a reader that holds numbers as doubles cannot
// round it.
Writer& Writer::value(const Decimal& number) {
  // Plain decimal text holds only digits, "-" and ".": nothing to escape.
  next_value().append("\"").append(number.to_string()).append("\"");
  return *this;
}

// The tree is formatted anew by append_json, so its doubles and strings get the same layout as
// directly written ones.
Writer& Writer::value(const nlohmann::json& raw) {
  append_json(next_value(), raw);
  return *this;
}

Writer& Writer::signed_value(std::int64_t number) {
  append_integer(next_value(), number);
  return *this;
}

Writer& Writer::unsigned_value(std::uint64_t number) {
  append_integer(next_value(), number);
  return *this;
}

Writer& Writer::open(char bracket) {
  separate();
  out_.push_back(bracket);
  need_comma_ = false;
  return *this;
}

// No separator comes before a closing bracket. The finished container then counts as a value of
// its parent, so whatever follows it needs a comma, even when the container was empty.
Writer& Writer::close(char bracket) {
  out_.push_back(bracket);
  need_comma_ = true;
  return *this;
}

// Marks the value as written before its text exists, so the caller must append exactly one value
// to the returned string.
std::string& Writer::next_value() {
  separate();
  need_comma_ = true;
  return out_;
}

}  // namespace movra_hub_core::json
