/*
 * Reads JSON by recursive descent: one cursor moves forward through the text, value() calls itself
 * for nested items, and str() decodes both keys and string values. A failure at any depth comes
 * back as nullopt through each caller, so a partly built map or array is dropped.
 * register_parse_json offers this reader to scripts, where failure becomes unit. kFeeScript calls
 * it under the name parse_json, so the registration has to come before that script runs, and
 * chat_answer builds a matching input.
 */
#pragma once

// A small JSON reader for tests and benchmarks: turns a JSON text into script values the way a
// host would before handing them to a script. Not part of the library.

#include <rhai/rhai.hpp>

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace rhai_test {

class MiniJson {
 public:
  static std::optional<rhai::Dynamic> parse(std::string_view text) {
    MiniJson p(text);
    p.ws();
    auto v = p.value(0);
    p.ws();
    // One value must use up the whole text: for "1 2" the cursor stops at 2 of 3, so the result is
    // nullopt.
    if (!v || p.i_ != text.size()) return std::nullopt;
    return v;
  }

 private:
  explicit MiniJson(std::string_view s) : s_(s) {}

  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t'))
      ++i_;
  }
  bool lit(std::string_view w) {
    // substr throws if i_ is past the end, but at the end it gives an empty view, which simply
    // fails to match. The cursor moves only on a match, so callers can try one literal after
    // another.
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  std::optional<std::string> str() {
    if (i_ >= s_.size() || s_[i_] != '"') return std::nullopt;
    ++i_;
    std::string out;
    while (i_ < s_.size() && s_[i_] != '"') {
      char c = s_[i_++];
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) return std::nullopt;
      char e = s_[i_++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          // All four digits must be present before the cursor jumps over them, which keeps i_
          // within the text.
          if (i_ + 4 > s_.size()) return std::nullopt;
          // strtoul needs a terminated string and a view has no terminator, hence the copy.
          unsigned v = std::strtoul(std::string(s_.substr(i_, 4)).c_str(), nullptr, 16);
          i_ += 4;
          if (v < 0x80) {
            out += static_cast<char>(v);
          } else if (v < 0x800) {
            out += static_cast<char>(0xC0 | (v >> 6));
            out += static_cast<char>(0x80 | (v & 0x3F));
          } else {
            out += static_cast<char>(0xE0 | (v >> 12));
            out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (v & 0x3F));
          }
          break;
        }
        // Covers the escaped quote, backslash and slash, which stand for themselves.
        default: out += e; break;
      }
    }
    // The loop also ends when the text runs out, which means the closing quote is absent.
    if (i_ >= s_.size()) return std::nullopt;
    ++i_;
    return out;
  }

  std::optional<rhai::Dynamic> value(int depth) {
    // The depth limit bounds the recursion, and so the stack, on deeply nested input. The end
    // check must come before the read of s_[i_] below.
    if (depth > 512 || i_ >= s_.size()) return std::nullopt;
    char c = s_[i_];
    if (c == '{') {
      ++i_;
      rhai::Map m;
      ws();
      // The empty object is handled here because the loop insists on a key, which is also why
      // {"a":1,} is rejected.
      if (i_ < s_.size() && s_[i_] == '}') {
        ++i_;
        return rhai::Dynamic(std::move(m));
      }
      for (;;) {
        ws();
        auto k = str();
        if (!k) return std::nullopt;
        ws();
        if (!lit(":")) return std::nullopt;
        ws();
        auto v = value(depth + 1);
        if (!v) return std::nullopt;
        // A repeated key keeps its last value: {"a":1,"a":2} gives 2.
        m.insert_or_assign(std::move(*k), std::move(*v));
        ws();
        if (lit(",")) continue;
        if (lit("}")) return rhai::Dynamic(std::move(m));
        return std::nullopt;
      }
    }
    if (c == '[') {
      ++i_;
      rhai::Array a;
      ws();
      if (lit("]")) return rhai::Dynamic(std::move(a));
      for (;;) {
        ws();
        auto v = value(depth + 1);
        if (!v) return std::nullopt;
        a.push_back(std::move(*v));
        ws();
        if (lit(",")) continue;
        if (lit("]")) return rhai::Dynamic(std::move(a));
        return std::nullopt;
      }
    }
    if (c == '"') {
      auto s = str();
      if (!s) return std::nullopt;
      return rhai::Dynamic(std::move(*s));
    }
    if (lit("true")) return rhai::Dynamic(true);
    if (lit("false")) return rhai::Dynamic(false);
    if (lit("null")) return rhai::Dynamic();
    // Takes the longest run of number characters first and lets from_chars judge it. Both
    // conversions must consume the entire run, so "1-2" fails.
    std::size_t start = i_;
    bool is_float = false;
    while (i_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[i_])) || s_[i_] == '-' ||
                              s_[i_] == '+' || s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) {
      if (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E') is_float = true;
      ++i_;
    }
    std::string_view num = s_.substr(start, i_ - start);
    // An empty run means the character starts no value, such as the ] after a trailing comma in
    // [1,].
    if (num.empty()) return std::nullopt;
    if (!is_float) {
      rhai::INT v = 0;
      auto r = std::from_chars(num.data(), num.data() + num.size(), v);
      if (r.ec == std::errc() && r.ptr == num.data() + num.size()) return rhai::Dynamic(v);
    }
    // Integers that do not fit rhai::INT also arrive here and become floating-point values.
    double d = 0;
    auto r = std::from_chars(num.data(), num.data() + num.size(), d);
    if (r.ptr != num.data() + num.size()) return std::nullopt;
    return rhai::Dynamic(d);
  }

  // Only a view, so the text must outlive the parse; strings in the result are copies.
  std::string_view s_;
  std::size_t i_ = 0;
};

// Registers `parse_json(text)` the way a host does: unit when the text is not JSON.
inline void register_parse_json(rhai::Engine& e) {
  e.register_fn("parse_json", {rhai::ArgType::String},
                [](std::span<rhai::Dynamic> a) -> rhai::EvalResult {
                  auto v = MiniJson::parse(a[0].as_string());
                  // The JSON text null gives unit as well, so a script cannot tell it from a
                  // failed parse.
                  return v ? std::move(*v) : rhai::Dynamic();
                });
}

// A fee-style script: reads the usage of an answer and builds a JSON text by interpolation.
inline constexpr const char* kFeeScript = R"(
// Usage of one answer, or () when there is none.
fn usage_of(data) {
    if type_of(data) != "map" { return (); }
    if data.contains("usage") && data.usage != () { return data.usage; }
    if data.contains("prompt_tokens") || data.contains("input_tokens") { return data; }
    ()
}

fn pick(m, names) {
    for n in names {
        if m.contains(n) { return m[n]; }
    }
    0
}

fn main(provider_json, model_json, body, format, path) {
    let s = body;
    s.trim();
    if s == "" { return (); }
    if format == "raw" {
        return `{"usage":{"input":1,"output":0,"cache":0,"total":1}}`;
    }
    let data = parse_json(s);
    let usage = usage_of(data);
    if usage == () {
        if data != () && data.contains("id") && data.contains("status") && path != "" {
            let st = data.status;
            if st == "queued" || st == "in_progress" || st == "pending" {
                return `{"task":{"path":"${path}/${data.id}","method":"get","interval":3,"expires":1800}}`;
            }
        }
        return ();
    }
    let input = pick(usage, ["prompt_tokens", "input_tokens"]);
    let output = pick(usage, ["completion_tokens", "output_tokens"]);
    let cache = 0;
    if usage.contains("prompt_tokens_details") {
        cache = usage.prompt_tokens_details?.cached_tokens ?? 0;
    }
    let total = if usage.contains("total_tokens") { usage.total_tokens } else { input + output };
    `{"usage":{"input":${input},"output":${output},"cache":${cache},"total":${total}}}`
}
)";

// A typical chat-completion answer of about 1 KB.
inline std::string chat_answer(int prompt_tokens = 19, int completion_tokens = 10) {
  std::string content(600, 'x');
  // With the default arguments the total is 29, and kFeeScript reads input 19, output 10 and cache
  // 4 from this text.
  return R"({"id":"chatcmpl-abc123","object":"chat.completion","created":1677858242,)"
         R"("model":"gpt-4o-mini","choices":[{"index":0,"message":{"role":"assistant","content":")" +
         content + R"("},"logprobs":null,"finish_reason":"stop"}],"usage":{"prompt_tokens":)" +
         std::to_string(prompt_tokens) + R"(,"completion_tokens":)" +
         std::to_string(completion_tokens) + R"(,"total_tokens":)" +
         std::to_string(prompt_tokens + completion_tokens) +
         R"(,"prompt_tokens_details":{"cached_tokens":4}},"system_fingerprint":"fp_44709d6fcb"})";
}

}  // namespace rhai_test
