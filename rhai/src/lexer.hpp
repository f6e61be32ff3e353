// The lexer: splits a script into tokens with their positions. Back-tick strings come out in
// pieces around their ${...} parts, so the parser sees the interpolated code as tokens.
#pragma once

#include <rhai/rhai.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace rhai::detail {

enum class Tok : std::uint8_t {
  Eof,
  Int,
  Float,
  Str,
  Char,
  Ident,
  Reserved,     // a reserved word or symbol; text holds it
  InterpBegin,  // text of a back-tick string up to the first "${"
  InterpMid,    // text between a "}" closing an interpolation and the next "${"
  InterpEnd,    // text after the last interpolation up to the closing back-tick
  // keywords
  True,
  False,
  Let,
  Const,
  If,
  Else,
  Switch,
  Do,
  While,
  Until,
  Loop,
  For,
  In,
  NotIn,
  Continue,
  Break,
  Return,
  Throw,
  Try,
  Catch,
  Fn,
  Private,
  This,
  Global,
  Import,
  Export,
  As,
  // punctuation
  LParen,
  RParen,
  LBrace,
  RBrace,
  LBracket,
  RBracket,
  MapStart,  // #{
  Comma,
  Semi,
  Colon,
  DoubleColon,
  Dot,
  QDot,      // ?.
  QBracket,  // ?[
  Underscore,
  Arrow,  // =>
  DotDot,
  DotDotEq,
  // operators
  Plus,
  Minus,
  Star,
  Slash,
  Percent,
  Pow,
  Shl,
  Shr,
  Amp,
  Pipe,
  Caret,
  AndAnd,
  OrOr,
  Bang,
  Coalesce,  // ??
  Assign,
  EqEq,
  NotEq,
  Lt,
  Le,
  Gt,
  Ge,
  PlusAssign,
  MinusAssign,
  StarAssign,
  SlashAssign,
  PercentAssign,
  PowAssign,
  ShlAssign,
  ShrAssign,
  AmpAssign,
  PipeAssign,
  CaretAssign,
};

struct Token {
  Tok kind = Tok::Eof;
  Position pos;
  std::string text;  // identifiers, strings, reserved words
  INT i = 0;
  FLOAT f = 0;
  char32_t c = 0;
};

// Splits the whole script into tokens; fails on the first lexical error.
std::expected<std::vector<Token>, ParseError> tokenize(std::string_view src);

const char* token_text(Tok t);

}  // namespace rhai::detail
