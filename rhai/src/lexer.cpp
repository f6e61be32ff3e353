/*
 * Turns script text into a vector of tokens in one left-to-right pass. Lexer::run skips a leading
 * `#!` line, then calls next until it yields Eof; next drops blanks and comments and picks a
 * reader by the characters at the cursor. The readers share the cursor, which moves through
 * advance so that line and column stay in step, and error_, whose first entry run returns in place
 * of the tokens. A back-tick string holding `${` comes out as pieces with ordinary tokens between
 * them, and the interp_ stack decides which `}` resumes the string.
 */
#include "lexer.hpp"

#include "utf8.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <unordered_map>

namespace rhai::detail {

namespace {

// A row is read both ways: keywords() maps text to kind for the lexer, and token_text searches
// from kind back to text.
struct Keyword {
  std::string_view text;
  Tok kind;
};

// Keywords, and the words the language keeps for later (Tok::Reserved).
constexpr Keyword kKeywords[] = {
    {"true", Tok::True},
    {"false", Tok::False},
    {"let", Tok::Let},
    {"const", Tok::Const},
    {"if", Tok::If},
    {"else", Tok::Else},
    {"switch", Tok::Switch},
    {"do", Tok::Do},
    {"while", Tok::While},
    {"until", Tok::Until},
    {"loop", Tok::Loop},
    {"for", Tok::For},
    {"in", Tok::In},
    {"continue", Tok::Continue},
    {"break", Tok::Break},
    {"return", Tok::Return},
    {"throw", Tok::Throw},
    {"try", Tok::Try},
    {"catch", Tok::Catch},
    {"fn", Tok::Fn},
    {"private", Tok::Private},
    {"this", Tok::This},
    {"global", Tok::Global},
    {"import", Tok::Import},
    {"export", Tok::Export},
    {"as", Tok::As},
    {"var", Tok::Reserved},
    {"static", Tok::Reserved},
    {"shared", Tok::Reserved},
    {"goto", Tok::Reserved},
    {"exit", Tok::Reserved},
    {"match", Tok::Reserved},
    {"case", Tok::Reserved},
    {"public", Tok::Reserved},
    {"protected", Tok::Reserved},
    {"new", Tok::Reserved},
    {"use", Tok::Reserved},
    {"with", Tok::Reserved},
    {"is", Tok::Reserved},
    {"module", Tok::Reserved},
    {"package", Tok::Reserved},
    {"super", Tok::Reserved},
    {"thread", Tok::Reserved},
    {"spawn", Tok::Reserved},
    {"go", Tok::Reserved},
    {"await", Tok::Reserved},
    {"async", Tok::Reserved},
    {"sync", Tok::Reserved},
    {"yield", Tok::Reserved},
    {"default", Tok::Reserved},
    {"void", Tok::Reserved},
    {"null", Tok::Reserved},
    {"nil", Tok::Reserved},
};

}  // namespace

// Names a kind of token, not one particular token: kinds whose text varies get a description, so
// Int and Float both give "number". The pointers are to string literals, so the caller has nothing
// to free.
const char* token_text(Tok t) {
  switch (t) {
    case Tok::Eof: return "end of script";
    case Tok::Int:
    case Tok::Float: return "number";
    case Tok::Str:
    case Tok::InterpBegin:
    case Tok::InterpMid:
    case Tok::InterpEnd: return "string";
    case Tok::Char: return "character";
    case Tok::Ident: return "identifier";
    case Tok::Reserved: return "reserved";
    case Tok::NotIn: return "!in";
    case Tok::LParen: return "(";
    case Tok::RParen: return ")";
    case Tok::LBrace: return "{";
    case Tok::RBrace: return "}";
    case Tok::LBracket: return "[";
    case Tok::RBracket: return "]";
    case Tok::MapStart: return "#{";
    case Tok::Comma: return ",";
    case Tok::Semi: return ";";
    case Tok::Colon: return ":";
    case Tok::DoubleColon: return "::";
    case Tok::Dot: return ".";
    case Tok::QDot: return "?.";
    case Tok::QBracket: return "?[";
    case Tok::Underscore: return "_";
    case Tok::Arrow: return "=>";
    case Tok::DotDot: return "..";
    case Tok::DotDotEq: return "..=";
    case Tok::Plus: return "+";
    case Tok::Minus: return "-";
    case Tok::Star: return "*";
    case Tok::Slash: return "/";
    case Tok::Percent: return "%";
    case Tok::Pow: return "**";
    case Tok::Shl: return "<<";
    case Tok::Shr: return ">>";
    case Tok::Amp: return "&";
    case Tok::Pipe: return "|";
    case Tok::Caret: return "^";
    case Tok::AndAnd: return "&&";
    case Tok::OrOr: return "||";
    case Tok::Bang: return "!";
    case Tok::Coalesce: return "??";
    case Tok::Assign: return "=";
    case Tok::EqEq: return "==";
    case Tok::NotEq: return "!=";
    case Tok::Lt: return "<";
    case Tok::Le: return "<=";
    case Tok::Gt: return ">";
    case Tok::Ge: return ">=";
    case Tok::PlusAssign: return "+=";
    case Tok::MinusAssign: return "-=";
    case Tok::StarAssign: return "*=";
    case Tok::SlashAssign: return "/=";
    case Tok::PercentAssign: return "%=";
    case Tok::PowAssign: return "**=";
    case Tok::ShlAssign: return "<<=";
    case Tok::ShrAssign: return ">>=";
    case Tok::AmpAssign: return "&=";
    case Tok::PipeAssign: return "|=";
    case Tok::CaretAssign: return "^=";
    default: break;  // a keyword
  }
  // Reserved was answered in the switch, so this search does not stop at one of the many rows that
  // share that kind.
  for (const Keyword& k : kKeywords) {
    // data() ends in a NUL only because each row's view covers a whole string literal; a view cut
    // from a longer text would break this.
    if (k.kind == t) return k.text.data();
  }
  return "?";
}

namespace {

// One lookup per name.
const std::unordered_map<std::string_view, Tok>& keywords() {
  // Built on the first call and kept. The keys are views of string literals, so they outlive the
  // map.
  static const std::unordered_map<std::string_view, Tok> k = [] {
    std::unordered_map<std::string_view, Tok> m;
    for (const Keyword& w : kKeywords) m.emplace(w.text, w.kind);
    return m;
  }();
  return k;
}

// ASCII only. A byte of a multi-byte character fails these ranges whether char is signed or not,
// so outside strings and comments it ends up in symbol as an unknown character.
bool ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }

// Punctuation and operators, longest first among those of one leading character, so the first
// that matches is the longest match. Tok::Reserved marks symbols the language keeps for later:
// they lex, so that the parser can say so, but no rule takes them.
struct Symbol {
  std::string_view text;
  Tok kind;
  bool word = false;  // a word operator: the next character must not continue a name
};

// With `<` placed before `<<=`, the input `<<=` would lex as three tokens. The static_assert below
// checks that rows of one character are adjacent, not that longer ones come first, so a new row
// needs care.
constexpr Symbol kSymbols[] = {
    {"(", Tok::LParen},
    {")", Tok::RParen},
    {"[", Tok::LBracket},
    {"]", Tok::RBracket},
    {"{", Tok::LBrace},
    {"}", Tok::RBrace},
    {"#{", Tok::MapStart},
    {"#", Tok::Reserved},
    {",", Tok::Comma},
    {";", Tok::Semi},
    {"::", Tok::DoubleColon},
    {":=", Tok::Reserved},
    {":", Tok::Colon},
    {"...", Tok::Reserved},
    {"..=", Tok::DotDotEq},
    {"..", Tok::DotDot},
    {".", Tok::Dot},
    {"?.", Tok::QDot},
    {"?[", Tok::QBracket},
    {"??", Tok::Coalesce},
    {"?", Tok::Reserved},
    {"++", Tok::Reserved},
    {"+=", Tok::PlusAssign},
    {"+", Tok::Plus},
    {"--", Tok::Reserved},
    {"->", Tok::Reserved},
    {"-=", Tok::MinusAssign},
    {"-", Tok::Minus},
    {"**=", Tok::PowAssign},
    {"**", Tok::Pow},
    {"*=", Tok::StarAssign},
    {"*", Tok::Star},
    {"/=", Tok::SlashAssign},
    {"/", Tok::Slash},
    {"%=", Tok::PercentAssign},
    {"%", Tok::Percent},
    {"<<=", Tok::ShlAssign},
    {"<<", Tok::Shl},
    {"<=", Tok::Le},
    {"<-", Tok::Reserved},
    {"<", Tok::Lt},
    {">>=", Tok::ShrAssign},
    {">>", Tok::Shr},
    {">=", Tok::Ge},
    {">", Tok::Gt},
    {"===", Tok::Reserved},
    {"==", Tok::EqEq},
    {"=>", Tok::Arrow},
    {"=", Tok::Assign},
    {"!==", Tok::Reserved},
    {"!=", Tok::NotEq},
    {"!in", Tok::NotIn, true},
    {"!", Tok::Bang},
    {"&&", Tok::AndAnd},
    {"&=", Tok::AmpAssign},
    {"&", Tok::Amp},
    {"||", Tok::OrOr},
    {"|=", Tok::PipeAssign},
    {"|", Tok::Pipe},
    {"^=", Tok::CaretAssign},
    {"^", Tok::Caret},
    {"~", Tok::Reserved},
    {"@", Tok::Reserved},
    {"$", Tok::Reserved},
};

// For each ASCII character, where its symbols start in kSymbols and how many there are.
using SymbolRange = std::pair<std::uint8_t, std::uint8_t>;
// Runs at compile time. The rows `#{` and `#` stand at 6 and 7, so '#' gets {6, 2}; a character
// without symbols keeps {0, 0}, which gives match_symbol an empty range. The 8-bit entries limit
// the table to 256 rows.
constexpr std::array<SymbolRange, 128> make_symbol_index() {
  std::array<SymbolRange, 128> ix{};
  for (std::size_t i = 0; i < std::size(kSymbols); ++i) {
    auto& [first, count] = ix[static_cast<unsigned char>(kSymbols[i].text[0])];
    // A count of zero marks the first row seen for this character; later rows only raise the
    // count.
    if (count == 0) first = static_cast<std::uint8_t>(i);
    ++count;
  }
  return ix;
}
constexpr std::array<SymbolRange, 128> kSymbolIndex = make_symbol_index();

// The index is only right when the symbols of one character stand together.
constexpr bool symbols_grouped() {
  // If `+` were moved to the end of the table, '+' would still count three rows from `++` onwards,
  // and the moved row would lie outside that range.
  for (std::size_t i = 0; i < std::size(kSymbols); ++i) {
    auto [first, count] = kSymbolIndex[static_cast<unsigned char>(kSymbols[i].text[0])];
    if (i < first || i >= std::size_t{first} + count) return false;
  }
  return true;
}
static_assert(symbols_grouped());

// Good for one run over one source, since nothing resets the cursor. The source is only viewed, so
// it must stay alive during the run; token texts are copies.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : src_(s) {}

  // On success the vector ends with its single Eof token; on failure the caller gets the error and
  // no tokens.
  std::expected<std::vector<Token>, ParseError> run() {
    std::vector<Token> out;
    // A guess of one token per three bytes: 300 bytes reserve 104 places. A wrong guess costs only
    // memory or a reallocation.
    out.reserve(src_.size() / 3 + 4);
    // Has to come before the loop, where `#` would lex as a symbol. The line break is left for the
    // blank skipping, so the next line is still numbered 2.
    if (src_.starts_with("#!")) {
      while (i_ < src_.size() && src_[i_] != '\n') advance();
    }
    for (;;) {
      if (!error_.message.empty()) return std::unexpected(error_);
      Token t = next();
      // Readers return some token even when they fail, so error_ must be checked before the
      // token's kind means anything.
      if (!error_.message.empty()) return std::unexpected(error_);
      bool eof = t.kind == Tok::Eof;
      out.push_back(std::move(t));
      if (eof) break;
    }
    return out;
  }

 private:
  // One `${` still open; depth counts the braces opened inside it and not yet closed. In `${#{a:
  // 1}}` it rises to 1 at `#{` and drops to 0 at the first `}`, so the second `}` resumes the
  // string.
  struct Interp {
    int depth = 0;
  };

  // Gives NUL past the end, so looking ahead needs no bounds check. A NUL byte in the source looks
  // the same, which is why loops also ask at_end.
  char peek(std::size_t k = 0) const { return i_ + k < src_.size() ? src_[i_ + k] : '\0'; }
  bool at_end() const { return i_ >= src_.size(); }
  // Must not be called at the end, since it reads the current byte.
  void advance() {
    if (src_[i_] == '\n') {
      ++line_;
      col_ = 1;
    } else if ((static_cast<unsigned char>(src_[i_]) & 0xC0) != 0x80) {
      // Columns count characters, not bytes: UTF-8 continuation bytes (10xxxxxx) leave the column
      // alone, so `é` with its two bytes moves it by one.
      ++col_;
    }
    ++i_;
  }
  Position here() const { return {line_, col_}; }
  // Keeps the first error, as later ones may only follow from it. The message must not be empty,
  // because an empty one means no error.
  void fail(std::string msg, Position p) {
    if (error_.message.empty()) error_ = {std::move(msg), p};
  }

  // Returns false only for an unterminated block comment, with the error already recorded.
  bool skip_space_and_comments() {
    for (;;) {
      if (at_end()) return true;
      char c = peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        advance();
      } else if (c == '/' && peek(1) == '/') {
        while (!at_end() && peek() != '\n') advance();
      } else if (c == '/' && peek(1) == '*') {
        // Kept so that the error points to where the outermost comment opened, not to the end of
        // the script.
        Position p = here();
        advance();
        advance();
        int depth = 1;
        while (depth > 0) {
          if (at_end()) {
            fail("Comment is not terminated", p);
            return false;
          }
          if (peek() == '/' && peek(1) == '*') {
            advance();
            advance();
            ++depth;
          } else if (peek() == '*' && peek(1) == '/') {
            advance();
            advance();
            --depth;
          } else {
            advance();
          }
        }
      } else {
        return true;
      }
    }
  }

  Token make(Tok k, Position p) {
    Token t;
    t.kind = k;
    t.pos = p;
    return t;
  }

  Token next() {
    if (!skip_space_and_comments()) return {};
    // Taken after the blanks, so the position is that of the token's first character.
    Position p = here();
    if (at_end()) return make(Tok::Eof, p);
    char c = peek();
    if (c >= '0' && c <= '9') return number(p);
    if (ident_start(c)) return word(p);
    if (c == '"') return string(p);
    // Tested before symbol, which would take the `#` as a token of its own; `#{` does not match
    // here and goes on to symbol.
    if (c == '#' && (peek(1) == '#' || peek(1) == '"')) return raw_string(p);
    if (c == '`') {
      advance();
      // A line break right after the opening back-tick is not part of the text. Pieces that follow
      // an interpolation skip this step and keep theirs.
      if (peek() == '\n') {
        advance();
      } else if (peek() == '\r' && peek(1) == '\n') {
        advance();
        advance();
      }
      return backtick_piece(p, Tok::InterpBegin);
    }
    if (c == '\'') return character(p);
    return symbol(p);
  }

  // Takes no sign: `-5` lexes as Minus and then 5.
  Token number(Position p) {
    std::size_t start = i_;
    Token t = make(Tok::Int, p);
    if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X' || peek(1) == 'o' || peek(1) == 'O' ||
                          peek(1) == 'b' || peek(1) == 'B')) {
      // Setting bit 0x20 lowers an ASCII letter, so 'X' (0x58) becomes 'x' (0x78).
      char kind = static_cast<char>(peek(1) | 0x20);
      int base = kind == 'x' ? 16 : kind == 'o' ? 8 : 2;
      advance();
      advance();
      std::string digits;
      // Takes every letter and digit, valid in the base or not, so that `0b12` is one invalid
      // number instead of `0b1` followed by 2.
      while (!at_end() && (ident_char(peek()))) {
        if (peek() != '_') digits += peek();
        advance();
      }
      std::uint64_t v = 0;
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
      // Catches a prefix without digits (`0x`, `0x_`), a value over 64 bits, and a digit the base
      // lacks, at which from_chars stops short of the end.
      if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size()) {
        fail("Invalid number: " + std::string(src_.substr(start, i_ - start)), p);
        return t;
      }
      // Parsed as unsigned so that all 64-bit patterns can be written: 0xFFFFFFFFFFFFFFFF becomes
      // -1.
      t.i = static_cast<INT>(v);
      return t;
    }
    std::string text;
    bool is_float = false;
    // Appends digits to text without their underscores, which from_chars would not accept: `1_000`
    // gives "1000".
    auto digits = [&] {
      while (!at_end() && ((peek() >= '0' && peek() <= '9') || peek() == '_')) {
        if (peek() != '_') text += peek();
        advance();
      }
    };
    digits();
    // The dot belongs to the number only when a digit follows, which leaves `1..5` a range and
    // `1.abs()` a method call.
    if (peek() == '.' && peek(1) >= '0' && peek(1) <= '9') {
      is_float = true;
      text += '.';
      advance();
      digits();
    }
    if ((peek() == 'e' || peek() == 'E') &&
        ((peek(1) >= '0' && peek(1) <= '9') ||
         ((peek(1) == '+' || peek(1) == '-') && peek(2) >= '0' && peek(2) <= '9'))) {
      is_float = true;
      // Written in lower case for `E` too, since the out-of-range case below searches for "e-".
      text += 'e';
      advance();
      if (peek() == '+' || peek() == '-') {
        text += peek();
        advance();
      }
      digits();
    }
    // A letter touching the number spoils all of it: `12abc` is one error, not 12 and a name. An
    // `e` without digits after it, as in `1e`, ends here too.
    if (!at_end() && ident_char(peek())) {
      while (!at_end() && ident_char(peek())) advance();
      fail("Invalid number: " + std::string(src_.substr(start, i_ - start)), p);
      return t;
    }
    if (is_float) {
      t.kind = Tok::Float;
      auto r = std::from_chars(text.data(), text.data() + text.size(), t.f);
      // from_chars leaves t.f unset when out of range, so the value is chosen here: 1e-400 becomes
      // 0 and 1e400 infinity.
      if (r.ec == std::errc::result_out_of_range) {
        t.f = text.find("e-") != std::string::npos ? 0.0 : HUGE_VAL;
      } else if (r.ec != std::errc()) {
        fail("Invalid number: " + text, p);
      }
      return t;
    }
    auto r = std::from_chars(text.data(), text.data() + text.size(), t.i);
    // The text holds only digits by now, so what fails here is a value too large for INT. The
    // message quotes the source, underscores included.
    if (r.ec != std::errc() || r.ptr != text.data() + text.size())
      fail("Invalid number: " + std::string(src_.substr(start, i_ - start)), p);
    return t;
  }

  Token word(Position p) {
    std::size_t start = i_;
    while (!at_end() && ident_char(peek())) advance();
    std::string_view w = src_.substr(start, i_ - start);
    // Only the lone underscore is special; `_x` is an ordinary name.
    if (w == "_") return make(Tok::Underscore, p);
    auto& kw = keywords();
    auto it = kw.find(w);
    Token t = make(it != kw.end() ? it->second : Tok::Ident, p);
    // Keywords keep their spelling as well, which is what tells the Reserved words apart.
    t.text = std::string(w);
    return t;
  }

  // Reads the escape after a back-slash; returns false on error.
  bool escape(std::string& out, Position p, bool in_string, int quote_col) {
    advance();  // the back-slash
    if (at_end()) {
      fail("Open string is not terminated", p);
      return false;
    }
    char e = peek();
    // Needs exactly n digits and appends a code point, not a raw byte: `\x41` adds one byte,
    // `\xe9` the two bytes of U+00E9. Eight digits fill the 32 bits of v, so it cannot overflow.
    auto hex = [&](int n) -> bool {
      char32_t v = 0;
      for (int k = 0; k < n; ++k) {
        char h = peek();
        int d = (h >= '0' && h <= '9')   ? h - '0'
                : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                         : -1;
        if (d < 0 || at_end()) {
          fail("Invalid escape sequence", p);
          return false;
        }
        v = v * 16 + static_cast<char32_t>(d);
        advance();
      }
      // Surrogates and values above U+10FFFF have no UTF-8 form.
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
        fail("Invalid escape sequence", p);
        return false;
      }
      append_utf8(out, v);
      return true;
    };
    switch (e) {
      case '\\':
        out += '\\';
        advance();
        return true;
      case 't':
        out += '\t';
        advance();
        return true;
      case 'r':
        out += '\r';
        advance();
        return true;
      case 'n':
        out += '\n';
        advance();
        return true;
      case '"':
        out += '"';
        advance();
        return true;
      case '\'':
        out += '\'';
        advance();
        return true;
      case 'x': advance(); return hex(2);
      case 'u': advance(); return hex(4);
      case 'U': advance(); return hex(8);
      // With the opening quote in column 5, blanks in columns 1 to 5 are dropped and one in column
      // 6 is kept, so continued lines align with the string's first character. Character literals
      // pass in_string as false and fall through to the error.
      case '\n':
      case '\r':
        if (in_string) {
          // Line continuation: skip the line break and the indentation up to the
          // column of the opening quote.
          if (peek() == '\r') advance();
          if (peek() == '\n') advance();
          while (!at_end() && (peek() == ' ' || peek() == '\t') && col_ <= quote_col) advance();
          return true;
        }
        [[fallthrough]];
      default: fail("Invalid escape sequence", p); return false;
    }
  }

  Token string(Position p) {
    advance();  // opening quote
    Token t = make(Tok::Str, p);
    for (;;) {
      // A bare line break ends the string as an error; only the back-slash continuation may cross
      // lines.
      if (at_end() || peek() == '\n') {
        fail("Open string is not terminated", p);
        return t;
      }
      char c = peek();
      // Must be tested before the closing quote: `"a""b"` is one string with the text a"b.
      if (c == '"' && peek(1) == '"') {  // a doubled quote stands for one
        t.text += c;
        advance();
        advance();
        continue;
      }
      if (c == '"') {
        advance();
        return t;
      }
      if (c == '\\') {
        if (!escape(t.text, p, true, p.column)) return t;
        continue;
      }
      t.text += c;
      advance();
    }
  }

  // raw_string := "#"{n} '"' any text '"' "#"{n}, n >= 1: no escapes, lines kept as they are;
  // it ends at the first quote followed by as many "#" as it began with.
  Token raw_string(Position p) {
    std::size_t hashes = 0;
    while (peek() == '#') {
      advance();
      ++hashes;
    }
    Token t = make(Tok::Str, p);
    if (peek() != '"') {
      // Reached by input such as `##x`. The error points to where the quote was due, not to the
      // first `#`.
      fail("Expecting '\"' to begin the raw string", here());
      return t;
    }
    advance();
    for (;;) {
      if (at_end()) {
        fail("Open string is not terminated", p);
        return t;
      }
      if (peek() == '"') {
        // k passes hashes only on a full match, and is then the length of the closing mark. In
        // `##"a"#b"##` the second quote stops at k = 2 and stays text, while the last reaches 3
        // and three characters are consumed.
        std::size_t k = 1;
        while (k <= hashes && peek(k) == '#') ++k;
        if (k > hashes) {
          for (std::size_t j = 0; j < k; ++j) advance();
          return t;
        }
      }
      t.text += peek();
      advance();
    }
  }

  Token character(Position p) {
    advance();
    std::string s;
    for (;;) {
      if (at_end() || peek() == '\n') {
        fail("Open character literal is not terminated", p);
        return {};
      }
      char c = peek();
      if (c == '\'') {
        advance();
        break;
      }
      if (c == '\\') {
        if (!escape(s, p, false, 0)) return {};
        continue;
      }
      s += c;
      advance();
    }
    // Exactly one UTF-8 encoded character.
    Token t = make(Tok::Char, p);
    // Compares the length the first byte announces with the bytes read: `é` has 2 and 2, while
    // `ab` has 1 against 2 and is refused.
    if (s.empty() || utf8_sequence_length(static_cast<unsigned char>(s[0])) != s.size()) {
      fail("Invalid character literal: '" + s + "'", p);
      return t;
    }
    std::size_t pos = 0;
    t.c = utf8_decode(s, pos);
    return t;
  }

  // Reads back-tick string text up to the closing back-tick or the next "${". Two back-ticks
  // stand for one, and "\${" for a "${" that starts no interpolation.
  Token backtick_piece(Position p, Tok first_kind) {
    // A string written a${x}b${y}c between back-ticks gives InterpBegin "a", the tokens of x,
    // InterpMid "b", the tokens of y and InterpEnd "c"; the `${` and its `}` get no tokens of
    // their own. Line breaks are plain text here.
    Token t = make(first_kind, p);
    for (;;) {
      if (at_end()) {
        fail("Open string is not terminated", p);
        return t;
      }
      char c = peek();
      if (c == '`' && peek(1) == '`') {
        t.text += c;
        advance();
        advance();
        continue;
      }
      // The only use of a back-slash in these strings; elsewhere it stays as text, so `\n` is two
      // characters.
      if (c == '\\' && peek(1) == '$' && peek(2) == '{') {
        t.text += "${";
        for (int k = 0; k < 3; ++k) advance();
        continue;
      }
      if (c == '`') {
        advance();
        // A string that closes without any interpolation is a plain Str. Otherwise the entry
        // pushed at its first `${` is removed, which makes an enclosing string's entry current
        // again.
        t.kind = first_kind == Tok::InterpBegin ? Tok::Str : Tok::InterpEnd;
        if (first_kind != Tok::InterpBegin) interp_.pop_back();
        return t;
      }
      if (c == '$' && peek(1) == '{') {
        advance();
        advance();
        // Pushed once per string. A later `${` reuses the entry, whose depth is 0 again because
        // only a `}` at depth 0 gets back into the string.
        if (first_kind == Tok::InterpBegin) interp_.push_back({});
        t.kind = first_kind == Tok::InterpBegin ? Tok::InterpBegin : Tok::InterpMid;
        return t;
      }
      t.text += c;
      advance();
    }
  }

  // Punctuation and operators come from kSymbols; braces also track the interpolation a
  // back-tick string is in, since its closing "}" resumes the string.
  Token symbol(Position p) {
    if (peek() == '}' && !interp_.empty()) {
      // At depth 0 this brace closes the `${` itself, so the string goes on from here; a deeper
      // one lowers the count and lexes as an ordinary RBrace.
      if (interp_.back().depth == 0) {
        advance();
        return backtick_piece(p, Tok::InterpMid);
      }
      --interp_.back().depth;
    }
    const Symbol* s = match_symbol();
    if (!s) {
      std::string bad(1, peek());
      fail("Unknown character: '" + bad + "'", p);
      advance();
      return {};
    }
    for (std::size_t j = 0; j < s->text.size(); ++j) advance();
    // `{` and `#{` both end in a plain `}`, so both must count; otherwise the end of a map would
    // resume the string too early.
    if (!interp_.empty() && (s->kind == Tok::LBrace || s->kind == Tok::MapStart))
      ++interp_.back().depth;
    Token t = make(s->kind, p);
    // Many symbols share this kind, so the text is needed to tell which one was met.
    if (s->kind == Tok::Reserved) t.text = s->text;
    return t;
  }

  // Only looks ahead; symbol does the consuming. Null means that no symbol starts here.
  const Symbol* match_symbol() const {
    auto c = static_cast<unsigned char>(peek());
    // Bytes from 128 up lie outside the index; the unsigned cast keeps them from becoming negative
    // subscripts.
    if (c >= kSymbolIndex.size()) return nullptr;
    auto [first, count] = kSymbolIndex[c];
    for (const Symbol* s = kSymbols + first; s != kSymbols + first + count; ++s) {
      std::size_t k = 1;  // the first character is the index's
      while (k < s->text.size() && peek(k) == s->text[k]) ++k;
      // The word test keeps `!input` from lexing as `!in` and `put`: that row is refused and the
      // later `!` row matches instead.
      if (k == s->text.size() && !(s->word && ident_char(peek(k)))) return s;
    }
    return nullptr;
  }

  std::string_view src_;
  // A byte offset, while line_ and col_ count from 1 for people to read.
  std::size_t i_ = 0;
  int line_ = 1;
  int col_ = 1;
  // Innermost interpolation last; empty outside any `${`. Strings nested inside an interpolation
  // push entries of their own.
  std::vector<Interp> interp_;
  ParseError error_;
};

}  // namespace

// Each call gets a fresh Lexer, so no cursor or error carries over from one script to the next.
std::expected<std::vector<Token>, ParseError> tokenize(std::string_view src) {
  return Lexer(src).run();
}

}  // namespace rhai::detail
