#include "parser.hpp"

#include "builtins.hpp"

#include <algorithm>

namespace rhai::detail {

namespace {

// Binding strength of binary operators; 0 for tokens that are none.
int precedence(Tok t) {
  switch (t) {
    case Tok::Coalesce: return 10;
    case Tok::OrOr:
    case Tok::Pipe:
    case Tok::Caret: return 30;
    case Tok::AndAnd:
    case Tok::Amp: return 60;
    case Tok::EqEq:
    case Tok::NotEq: return 90;
    case Tok::In:
    case Tok::NotIn: return 110;
    case Tok::Lt:
    case Tok::Le:
    case Tok::Gt:
    case Tok::Ge: return 130;
    case Tok::DotDot:
    case Tok::DotDotEq: return 140;
    case Tok::Plus:
    case Tok::Minus: return 150;
    case Tok::Star:
    case Tok::Slash:
    case Tok::Percent: return 180;
    case Tok::Pow: return 190;
    case Tok::Shl:
    case Tok::Shr: return 210;
    default: return 0;
  }
}

Op binary_op_of(Tok t) {
  switch (t) {
    case Tok::Plus: return Op::Add;
    case Tok::Minus: return Op::Sub;
    case Tok::Star: return Op::Mul;
    case Tok::Slash: return Op::Div;
    case Tok::Percent: return Op::Mod;
    case Tok::Pow: return Op::Pow;
    case Tok::Shl: return Op::Shl;
    case Tok::Shr: return Op::Shr;
    case Tok::Amp: return Op::BitAnd;
    case Tok::Pipe: return Op::BitOr;
    case Tok::Caret: return Op::BitXor;
    case Tok::EqEq: return Op::Eq;
    case Tok::NotEq: return Op::Ne;
    case Tok::Lt: return Op::Lt;
    case Tok::Le: return Op::Le;
    case Tok::Gt: return Op::Gt;
    case Tok::Ge: return Op::Ge;
    default: return Op::None;
  }
}

}  // namespace

// expr := unary { binary_op unary }
NodePtr Parser::parse_expr() {
  Depth d(*this, cur().pos);
  NodePtr lhs = parse_unary();
  return parse_binary(1, std::move(lhs));
}

// Precedence climbing: operators bind left to right, except "**", which binds to the right.
NodePtr Parser::parse_binary(int min_prec, NodePtr lhs) {
  for (;;) {
    Tok t = cur().kind;
    int prec = precedence(t);
    if (prec == 0 || prec < min_prec) return lhs;
    Position p = take().pos;
    if ((t == Tok::DotDot || t == Tok::DotDotEq) && closes_expression()) {
      if (t == Tok::DotDotEq) fail("Expecting the end of the inclusive range", cur().pos);
      lhs = make_binary(t, p, std::move(lhs), constant(Dynamic(INT64_MAX), p));
      continue;
    }
    NodePtr rhs = parse_unary();
    for (;;) {
      Tok nt = cur().kind;
      int np = precedence(nt);
      if (np == 0) break;
      bool right = nt == Tok::Pow;
      if (np > prec || (right && np == prec)) {
        Depth d(*this, cur().pos);
        rhs = parse_binary(np, std::move(rhs));
      } else {
        break;
      }
    }
    lhs = make_binary(t, p, std::move(lhs), std::move(rhs));
  }
}

// &&, ||, ?? and ranges are nodes of their own; `in` becomes a call of contains (its operands
// swapped at run time); every other operator is a call of the operator function of its name.
NodePtr Parser::make_binary(Tok t, Position p, NodePtr a, NodePtr b) {
  NodePtr n;
  switch (t) {
    case Tok::AndAnd: n = node(NK::And, p); break;
    case Tok::OrOr: n = node(NK::Or, p); break;
    case Tok::Coalesce: n = node(NK::Coalesce, p); break;
    case Tok::In:
    case Tok::NotIn:
      n = node(NK::In, p);
      n->flag = t == Tok::NotIn;
      n->name = "contains";
      calls_.push_back(n.get());
      break;
    case Tok::DotDot:
    case Tok::DotDotEq:
      n = node(NK::Range, p);
      n->flag = t == Tok::DotDotEq;
      break;
    default:
      n = node(NK::Binary, p);
      n->op = binary_op_of(t);
      n->name = op_name(n->op);
      calls_.push_back(n.get());
      break;
  }
  n->kids.push_back(std::move(a));
  n->kids.push_back(std::move(b));
  return n;
}

// open_range := (".." | "..=") [expr of a higher precedence than ranges]
// A range without a start starts at 0; one without an end (before a token that closes what holds
// it: `s[2..]`, `f(2..)`) ends at the largest integer, so that positions past the end are clamped.
NodePtr Parser::parse_open_range() {
  Position p = cur().pos;
  Tok t = take().kind;
  NodePtr end;
  if (closes_expression()) {
    if (t == Tok::DotDotEq) fail("Expecting the end of the inclusive range", cur().pos);
    end = constant(Dynamic(INT64_MAX), p);
  } else {
    Depth d(*this, cur().pos);
    NodePtr e = parse_unary();
    end = parse_binary(precedence(Tok::DotDot) + 1, std::move(e));
  }
  return make_binary(t, p, constant(Dynamic(INT{0}), p), std::move(end));
}

// unary := ("-" | "+" | "!") unary | open_range | postfix
// A minus before a number literal folds into the literal.
NodePtr Parser::parse_unary() {
  Position p = cur().pos;
  if (is(Tok::DotDot) || is(Tok::DotDotEq)) return parse_open_range();
  if (is(Tok::Minus) || is(Tok::Plus) || is(Tok::Bang)) {
    Depth d(*this, p);
    Tok t = take().kind;
    NodePtr e = parse_unary();
    if (t == Tok::Minus && e->kind == NK::Const) {
      if (e->value.is_int() && e->value.as_int() != INT64_MIN) {
        e->value = Dynamic(-e->value.as_int());
        e->pos = p;
        return e;
      }
      if (e->value.is_float()) {
        e->value = Dynamic(-e->value.as_float());
        e->pos = p;
        return e;
      }
    }
    auto n = node(NK::Unary, p);
    n->op = t == Tok::Minus ? Op::Neg : t == Tok::Plus ? Op::Plus : Op::Not;
    n->name = op_name(n->op);
    n->kids.push_back(std::move(e));
    calls_.push_back(n.get());
    return n;
  }
  return parse_postfix(parse_primary());
}

// args := [expr {"," expr} [","]] close
std::vector<NodePtr> Parser::parse_args(Tok close) {
  std::vector<NodePtr> args;
  while (!is(close)) {
    args.push_back(parse_expr());
    if (!accept(Tok::Comma)) break;
  }
  if (!is(close)) {
    if (is(Tok::Eof)) fail("Script is incomplete", cur().pos);
    fail(std::string("Expecting '") + token_text(close) + "' to close the arguments list",
         cur().pos);
  }
  take();
  return args;
}

// postfix := primary { ("." | "?.") name ["(" args ")"] | ("[" | "?[") expr "]" }
NodePtr Parser::parse_postfix(NodePtr e) {
  // Once a chain has "?." or "?[", a unit anywhere after it ends the chain with unit.
  bool optional = false;
  for (;;) {
    if (is(Tok::Dot) || is(Tok::QDot)) {
      optional = take().kind == Tok::QDot || optional;
      Position p = cur().pos;
      if (!is(Tok::Ident)) {
        if (is(Tok::Reserved)) fail("'" + cur().text + "' is a reserved keyword", p);
        fail("Expecting name of a property", p);
      }
      std::string name = take().text;
      if (name == "is_shared" && is(Tok::LParen) && peek().kind == Tok::RParen) {
        take();
        take();
        auto n = node(NK::IsShared, p);
        n->kids.push_back(std::move(e));
        e = std::move(n);
      } else if (is(Tok::LParen)) {
        take();
        auto n = node(NK::MethodCall, p);
        n->name = std::move(name);
        n->flag = optional;
        n->special = special_function(n->name);
        n->kids.push_back(std::move(e));
        for (auto& a : parse_args(Tok::RParen)) n->kids.push_back(std::move(a));
        calls_.push_back(n.get());
        e = std::move(n);
      } else {
        auto n = node(NK::Prop, p);
        n->name = std::move(name);
        n->flag = optional;
        n->kids.push_back(std::move(e));
        e = std::move(n);
      }
    } else if (is(Tok::LBracket) || is(Tok::QBracket)) {
      optional = cur().kind == Tok::QBracket || optional;
      Position p = take().pos;
      auto n = node(NK::Index, p);
      n->flag = optional;
      n->kids.push_back(std::move(e));
      n->kids.push_back(parse_expr());
      expect(Tok::RBracket, "to close the index");
      e = std::move(n);
    } else {
      return e;
    }
  }
}

// primary := number | string | char | "true" | "false" | interpolation | "(" [expr] ")"
//          | "[" args | map | block_expr | anon_fn | "this" | jump | "global" "::" name | ident
NodePtr Parser::parse_primary() {
  if (NodePtr e = parse_block_expr()) return e;
  Position p = cur().pos;
  switch (cur().kind) {
    case Tok::Int: return constant(Dynamic(take().i), p);
    case Tok::Float: return constant(Dynamic(take().f), p);
    case Tok::Str: return constant(Dynamic(take().text), p);
    case Tok::Char: return constant(Dynamic(take().c), p);
    case Tok::True: take(); return constant(Dynamic(true), p);
    case Tok::False: take(); return constant(Dynamic(false), p);
    case Tok::InterpBegin: return parse_interpolation();
    case Tok::LParen: {
      take();
      if (accept(Tok::RParen)) return constant(Dynamic(), p);
      NodePtr e = parse_expr();
      expect(Tok::RParen, "for a matching ( in this expression");
      return e;
    }
    case Tok::LBracket: {
      take();
      auto n = node(NK::ArrayLit, p);
      n->kids = parse_args(Tok::RBracket);
      return n;
    }
    case Tok::MapStart: return parse_map();
    case Tok::Pipe:
    case Tok::OrOr: return parse_anon_fn();
    case Tok::This: take(); return node(NK::This, p);
    case Tok::Break:
    case Tok::Continue:
    case Tok::Return:
    case Tok::Throw: return parse_jump();
    case Tok::Global: {
      take();
      expect(Tok::DoubleColon, "after 'global'");
      if (!is(Tok::Ident)) fail("Expecting name of a variable", cur().pos);
      auto n = node(NK::GlobalVar, p);
      n->name = take().text;
      return n;
    }
    case Tok::Ident: return parse_ident();
    case Tok::Reserved: fail("'" + cur().text + "' is a reserved keyword", p);
    case Tok::Eof: fail("Script is incomplete", p);
    default: break;
  }
  fail(std::string("Unexpected '") + token_text(cur().kind) + "'", p);
}

// ident := name ["(" args ")"]
// A name is a local when one is visible, a variable a closure captures, or else a variable of
// the caller's scope, looked up at run time (see variable()). is_def_var(name) becomes a node of
// its own that remembers the locals visible here; is_shared(x) one that looks at the variable.
NodePtr Parser::parse_ident() {
  Position p = cur().pos;
  std::string name = take().text;
  if (is(Tok::LParen)) {
    take();
    auto n = node(NK::Call, p);
    n->name = std::move(name);
    n->kids = parse_args(Tok::RParen);
    if (n->name == "is_def_var" && n->kids.size() == 1) {
      n->kind = NK::IsDefVar;
      for (auto& l : fc_->locals) n->names.push_back(l.name);
      for (auto& c : fc_->captures) n->names.push_back(c.name);
      return n;
    }
    if (n->name == "is_shared" && n->kids.size() == 1) {
      n->kind = NK::IsShared;
      return n;
    }
    n->special = special_function(n->name);
    calls_.push_back(n.get());
    return n;
  }
  if (is(Tok::Bang) && peek().kind == Tok::LParen)
    fail("Calling a function in the caller's scope is not supported", cur().pos);
  if (is(Tok::DoubleColon)) fail("Modules are not supported", cur().pos);
  if (is_function_keyword(name)) fail("'" + name + "' is a reserved keyword", p);
  return variable(*fc_, name, p);
}

// map := "#{" [key ":" expr {"," key ":" expr} [","]] "}"
// key := name | string | keyword
NodePtr Parser::parse_map() {
  Position p = take().pos;
  auto n = node(NK::MapLit, p);
  while (!is(Tok::RBrace)) {
    Position kp = cur().pos;
    std::string key;
    if (is(Tok::Ident) || is(Tok::Str)) {
      key = take().text;
    } else if (is(Tok::InterpBegin)) {
      fail("Interpolated strings cannot be used as property names", kp);
    } else if (is(Tok::Eof)) {
      fail("Script is incomplete", kp);
    } else if (is(Tok::Reserved) || (cur().kind >= Tok::True && cur().kind <= Tok::As)) {
      key = cur().text.empty() ? token_text(cur().kind) : cur().text;
      take();
    } else {
      fail("Expecting name of a property", kp);
    }
    if (std::find(n->names.begin(), n->names.end(), key) != n->names.end())
      fail("Duplicated property '" + key + "' for object map literal", kp);
    expect(Tok::Colon, "to follow the property in this object map literal");
    n->names.push_back(std::move(key));
    n->kids.push_back(parse_expr());
    if (!accept(Tok::Comma)) break;
  }
  expect(Tok::RBrace, "to end this object map literal");
  return n;
}

// interpolation := text_begin block_body {text_mid block_body} text_end
// The lexer cuts a back-tick string at each "${" and its closing "}"; each part between is a
// block with its own locals.
NodePtr Parser::parse_interpolation() {
  Position p = cur().pos;
  auto n = node(NK::Interp, p);
  Token t = take();
  if (!t.text.empty()) n->kids.push_back(constant(Dynamic(std::move(t.text)), p));
  for (;;) {
    Depth d(*this, cur().pos);
    auto block = node(NK::Block, cur().pos);
    {
      LocalScope scope(*this, LocalScope::Block);
      parse_block_body(*block, Tok::InterpMid, false);
    }
    n->kids.push_back(std::move(block));
    Token piece = take();
    if (!piece.text.empty()) n->kids.push_back(constant(Dynamic(std::move(piece.text)), piece.pos));
    if (piece.kind == Tok::InterpEnd) return n;
  }
}

// anon_fn := ("||" | "|" [name {"," name} [","]] "|") statement
// The body becomes a function of its own. Variables of the enclosing contexts that it names are
// captured: they become its first parameters, in slots after its own locals, and the expression
// makes a pointer carrying them (NK::Closure); without captures the pointer is a constant.
NodePtr Parser::parse_anon_fn() {
  Position p = cur().pos;
  auto def = std::make_unique<FnDef>();
  def->pos = p;
  def->is_anon = true;
  def->name = "anon$" + std::to_string(anon_counter_++);
  if (!accept(Tok::OrOr)) {
    take();  // |
    while (!is(Tok::Pipe)) {
      std::string param = var_name("a parameter");
      def->params.push_back(param);
      if (!accept(Tok::Comma)) break;
    }
    expect(Tok::Pipe, "to close the parameters list of an anonymous function");
  }
  FnCtx ctx(def->params, fc_);
  {
    FnScope scope(*this, ctx);
    def->body = parse_stmt();
  }
  def->capture_base = ctx.max_slots;
  def->captures = ctx.captures.size();
  def->num_slots = ctx.max_slots + static_cast<int>(ctx.captures.size());
  std::vector<std::string> params;
  auto made = node(NK::Closure, p);
  made->name = def->name;
  for (std::size_t k = 0; k < ctx.captures.size(); ++k) {
    Capture& c = ctx.captures[k];
    for (Node* use : c.uses) use->slot = def->capture_base + static_cast<int>(k);
    params.push_back(c.name);
    made->kids.push_back(std::move(c.source));
  }
  params.insert(params.end(), def->params.begin(), def->params.end());
  def->params = std::move(params);
  out_.fns.push_back(std::move(def));
  if (made->kids.empty()) return constant(Dynamic::fn_ptr(std::move(made->name)), p);
  return made;
}

}  // namespace rhai::detail
