#include "parser.hpp"

namespace rhai::detail {

namespace {

Op assign_op(Tok t) {
  switch (t) {
    case Tok::PlusAssign: return Op::Add;
    case Tok::MinusAssign: return Op::Sub;
    case Tok::StarAssign: return Op::Mul;
    case Tok::SlashAssign: return Op::Div;
    case Tok::PercentAssign: return Op::Mod;
    case Tok::PowAssign: return Op::Pow;
    case Tok::ShlAssign: return Op::Shl;
    case Tok::ShrAssign: return Op::Shr;
    case Tok::AmpAssign: return Op::BitAnd;
    case Tok::PipeAssign: return Op::BitOr;
    case Tok::CaretAssign: return Op::BitXor;
    default: return Op::None;
  }
}

// Statements that end in a block need no ";" after them.
bool self_terminated(const Node& n) {
  switch (n.kind) {
    case NK::Block:
    case NK::If:
    case NK::Switch:
    case NK::While:
    case NK::Loop:
    case NK::For:
    case NK::Try:
    case NK::Nop: return true;
    default: return false;
  }
}

}  // namespace

// block_body := { ";" | statement (";" | <end> | <after a statement ending in a block>) }
// up to `end`, not taken. Function definitions are allowed at the top level only.
void Parser::parse_block_body(Node& block, Tok end, bool top_level) {
  auto done = [&] { return is(end) || (end == Tok::InterpMid && is(Tok::InterpEnd)); };
  while (!done()) {
    if (is(Tok::Eof)) fail("Script is incomplete", cur().pos);
    if (accept(Tok::Semi)) continue;
    if (top_level && (is(Tok::Fn) || (is(Tok::Private) && peek().kind == Tok::Fn))) {
      parse_fn_def();
      continue;
    }
    NodePtr s = parse_stmt();
    bool self_term = self_terminated(*s);
    block.kids.push_back(std::move(s));
    if (done()) break;
    if (accept(Tok::Semi)) continue;
    if (self_term) continue;
    if (is(Tok::Eof)) fail("Script is incomplete", cur().pos);
    fail("Expecting ';' to terminate this statement", cur().pos);
  }
}

// block := "{" block_body "}"
NodePtr Parser::parse_block() {
  Position p = cur().pos;
  if (!is(Tok::LBrace)) {
    if (is(Tok::Eof)) fail("Script is incomplete", p);
    fail("Expecting '{' to start a statement block", p);
  }
  take();
  Depth d(*this, p);
  auto block = node(NK::Block, p);
  LocalScope scope(*this, LocalScope::Block);
  parse_block_body(*block, Tok::RBrace, false);
  take();
  return block;
}

// fn_def := ["private"] "fn" name "(" [name { "," name } [","]] ")" block
// A name and arity may be defined once; functions see their parameters and nothing outside.
void Parser::parse_fn_def() {
  accept(Tok::Private);
  Position p = take().pos;  // fn
  if (fc_->in_fn || depth_ != 0) fail("Functions can only be defined at global level", p);
  auto def = std::make_unique<FnDef>();
  def->pos = p;
  if (!is(Tok::Ident) || is_function_keyword(cur().text)) {
    if (is(Tok::Reserved) || is(Tok::Ident))
      fail("'" + cur().text + "' is a reserved keyword", cur().pos);
    fail("Expecting a name for the function", cur().pos);
  }
  def->name = take().text;
  expect(Tok::LParen, "to begin the parameters list");
  while (!is(Tok::RParen)) {
    Position pp = cur().pos;
    std::string param = var_name("a parameter");
    for (auto& existing : def->params)
      if (existing == param)
        fail("Duplicated parameter '" + param + "' for function '" + def->name + "'", pp);
    def->params.push_back(param);
    if (!accept(Tok::Comma)) break;
  }
  expect(Tok::RParen, "to close the parameters list");
  for (auto& f : out_.fns)
    if (!f->is_anon && f->name == def->name && f->params.size() == def->params.size())
      fail("Function '" + def->name + "' with " + std::to_string(def->params.size()) +
               " parameters already exists",
           p);
  FnCtx ctx(def->params);
  {
    FnScope scope(*this, ctx);
    def->body = parse_block();
  }
  def->num_slots = ctx.max_slots;
  out_.fns.push_back(std::move(def));
}

// statement := let_stmt | block_expr | try_stmt | jump
//            | expr [("=" | "+=" | "-=" | ...) expr]
NodePtr Parser::parse_stmt() {
  if (NodePtr e = parse_block_expr()) return e;
  Position p = cur().pos;
  switch (cur().kind) {
    case Tok::Let:
    case Tok::Const: return parse_let();
    case Tok::Try: return parse_try();
    case Tok::Fn:
    case Tok::Private: fail("Functions can only be defined at global level", p);
    case Tok::Import:
    case Tok::Export: fail("Modules are not supported", p);
    case Tok::Break:
    case Tok::Continue:
    case Tok::Return:
    case Tok::Throw: return parse_jump();
    default: break;
  }
  NodePtr e = parse_expr();
  if (is(Tok::Assign) || assign_op(cur().kind) != Op::None) {
    Op op = assign_op(cur().kind);
    Position ap = take().pos;
    check_assign_target(*e, ap);
    auto n = node(NK::Assign, ap);
    n->op = op;
    n->kids.push_back(std::move(e));
    n->kids.push_back(parse_expr());
    return n;
  }
  return e;
}

// jump := "break" [expr] | "continue" | ("return" | "throw") [expr]
// Statements, and expressions too wherever a value is expected: `x ?? continue`, `=> break`.
NodePtr Parser::parse_jump() {
  Position p = cur().pos;
  Tok t = take().kind;
  bool is_break = t == Tok::Break;
  if ((is_break || t == Tok::Continue) && fc_->loop_depth == 0)
    fail(std::string("'") + (is_break ? "break" : "continue") + "' must be used inside a loop", p);
  NK kind = is_break             ? NK::Break
            : t == Tok::Continue ? NK::Continue
            : t == Tok::Return   ? NK::Return
                                 : NK::Throw;
  auto n = node(kind, p);
  if (kind != NK::Continue && !closes_expression()) n->kids.push_back(parse_expr());
  return n;
}

// Only a variable, `this`, or a chain of properties and indexes on one can be assigned to, and
// not a constant: refused here, before the script runs.
void Parser::check_assign_target(const Node& t, Position p) {
  const Node* n = &t;
  while (n->kind == NK::Prop || n->kind == NK::Index) {
    if (n->flag) fail("Assignment to an unsupported left-hand side expression", p);
    n = n->kids[0].get();
  }
  switch (n->kind) {
    case NK::Local:
      if (n->flag) fail("Cannot assign to a constant: " + n->name, p);
      return;
    case NK::ScopeVar:
    case NK::This: return;
    case NK::GlobalVar: fail("Cannot assign to a constant: " + n->name, p);
    default: fail("Assignment to an unsupported left-hand side expression", p);
  }
}

// let_stmt := ("let" | "const") name ["=" expr]
// The value is parsed before the name is declared, so `let x = x` reads the outer x. Variables
// of the top level, outside any block, are handed to the caller's scope after a run.
NodePtr Parser::parse_let() {
  bool constant = is(Tok::Const);
  Position p = take().pos;
  std::string name = var_name("a variable");
  auto n = node(NK::Let, p);
  n->flag = constant;
  if (accept(Tok::Assign)) n->kids.push_back(parse_expr());
  n->name = name;
  n->slot = declare(name, constant);
  if (!fc_->in_fn && block_level_ == 0)
    out_.top_vars.push_back({std::move(name), n->slot, constant});
  return n;
}

// block_expr := block | if_expr | switch_expr | while_expr | loop_expr | do_expr | for_expr
// Statements that are expressions too; null when the next token starts none of them.
NodePtr Parser::parse_block_expr() {
  switch (cur().kind) {
    case Tok::LBrace: return parse_block();
    case Tok::If: return parse_if();
    case Tok::Switch: return parse_switch();
    case Tok::While: return parse_while();
    case Tok::Loop: return parse_loop();
    case Tok::Do: return parse_do();
    case Tok::For: return parse_for();
    default: return nullptr;
  }
}

// if_expr := "if" expr block ["else" (if_expr | block)]
NodePtr Parser::parse_if() {
  Position p = take().pos;
  auto n = node(NK::If, p);
  n->kids.push_back(parse_expr());
  n->kids.push_back(parse_block());
  if (accept(Tok::Else)) {
    if (is(Tok::If)) {
      Depth d(*this, cur().pos);
      n->kids.push_back(parse_if());
    } else {
      n->kids.push_back(parse_block());
    }
  }
  return n;
}

// A loop's body, where break and continue are allowed.
NodePtr Parser::loop_body() {
  ++fc_->loop_depth;
  struct Leave {
    int& depth;
    ~Leave() { --depth; }
  } leave{fc_->loop_depth};
  return parse_block();
}

// while_expr := "while" expr block
NodePtr Parser::parse_while() {
  Position p = take().pos;
  auto n = node(NK::While, p);
  n->kids.push_back(parse_expr());
  n->kids.push_back(loop_body());
  return n;
}

// loop_expr := "loop" block
NodePtr Parser::parse_loop() {
  Position p = take().pos;
  auto n = node(NK::Loop, p);
  n->kids.push_back(loop_body());
  return n;
}

// do_expr := "do" block ("while" | "until") expr
NodePtr Parser::parse_do() {
  Position p = take().pos;
  auto n = node(NK::Do, p);
  n->kids.push_back(loop_body());
  if (is(Tok::Until)) {
    n->flag = true;
  } else if (!is(Tok::While)) {
    fail("Expecting 'while' or 'until' after the body of 'do'", cur().pos);
  }
  take();
  n->kids.push_back(parse_expr());
  return n;
}

// for_expr := "for" (name | "(" name "," name ")") "in" expr block
// The second name counts the rounds from 0.
NodePtr Parser::parse_for() {
  Position p = take().pos;
  auto n = node(NK::For, p);
  std::string item, counter;
  if (accept(Tok::LParen)) {
    item = var_name("a variable");
    expect(Tok::Comma, "after the iteration variable");
    counter = var_name("a variable");
    expect(Tok::RParen, "to close the iteration variables");
  } else {
    item = var_name("a variable");
  }
  expect(Tok::In, "after the iteration variable");
  n->kids.push_back(parse_expr());
  LocalScope scope(*this, LocalScope::Names);
  n->slot = declare(item, false);
  if (!counter.empty()) n->slot2 = declare(counter, false);
  n->kids.push_back(loop_body());
  return n;
}

// try_stmt := "try" block "catch" ["(" name ")"] block
NodePtr Parser::parse_try() {
  Position p = take().pos;
  auto n = node(NK::Try, p);
  n->kids.push_back(parse_block());
  expect(Tok::Catch, "for the 'try' statement");
  LocalScope scope(*this, LocalScope::Names);
  if (accept(Tok::LParen)) {
    std::string v = var_name("the error variable");
    expect(Tok::RParen, "to enclose the catch variable");
    n->slot = declare(v, false);
  }
  n->kids.push_back(parse_block());
  return n;
}

// switch_expr := "switch" expr "{" [switch_case {"," switch_case} [","]] "}"
// switch_case := ("_" | patterns ["if" expr]) "=>" expr
// The comma after a case may be left out when its body is a block; "_" comes last.
NodePtr Parser::parse_switch() {
  Position p = take().pos;
  auto n = node(NK::Switch, p);
  n->kids.push_back(parse_expr());
  n->sw = std::make_unique<SwitchData>();
  expect(Tok::LBrace, "to start a switch block");
  while (!is(Tok::RBrace)) {
    if (is(Tok::Eof)) fail("Script is incomplete", cur().pos);
    if (n->sw->default_body) fail("Wildcard case must be the last", cur().pos);
    SwitchCase c;
    bool wildcard = accept(Tok::Underscore);
    if (!wildcard) parse_switch_patterns(c);
    if (accept(Tok::If)) {
      if (wildcard) fail("Wildcard case cannot have a condition", cur().pos);
      c.guard = parse_expr();
    }
    expect(Tok::Arrow, "in this switch case");
    NodePtr body = parse_expr();
    bool block_body = self_terminated(*body);
    if (wildcard) {
      n->sw->default_body = std::move(body);
    } else {
      c.body = std::move(body);
      n->sw->cases.push_back(std::move(c));
    }
    if (is(Tok::RBrace)) break;
    if (!accept(Tok::Comma) && !block_body)
      fail("Expecting ',' to separate the items of this switch block", cur().pos);
  }
  take();
  return n;
}

// patterns := pattern {"|" pattern}
// pattern  := literal [(".." | "..=") literal]     (a range of integers)
// literal  := constant | array or map literal of literals
void Parser::parse_switch_patterns(SwitchCase& c) {
  for (;;) {
    Position cp = cur().pos;
    NodePtr v = parse_unary();
    if (is(Tok::DotDot) || is(Tok::DotDotEq)) {
      bool incl = take().kind == Tok::DotDotEq;
      NodePtr e = parse_unary();
      if (v->kind != NK::Const || e->kind != NK::Const || !v->value.is_int() || !e->value.is_int())
        fail("Expecting a constant range", cp);
      c.ranges.push_back(Dynamic::range(v->value.as_int(), e->value.as_int(), incl));
    } else {
      Dynamic value;
      if (!literal_value(*v, value)) fail("Expecting a constant", cp);
      c.values.push_back(std::move(value));
    }
    if (!accept(Tok::Pipe)) break;
  }
}

// The value of a constant, or of an array or map literal made of constants only.
bool Parser::literal_value(const Node& n, Dynamic& out) {
  switch (n.kind) {
    case NK::Const: out = n.value; return true;
    case NK::ArrayLit: {
      Array a;
      for (const NodePtr& k : n.kids) {
        if (!literal_value(*k, out)) return false;
        a.push_back(std::move(out));
      }
      out = Dynamic(std::move(a));
      return true;
    }
    case NK::MapLit: {
      Map m;
      for (std::size_t i = 0; i < n.kids.size(); ++i) {
        if (!literal_value(*n.kids[i], out)) return false;
        m.emplace(n.names[i], std::move(out));
      }
      out = Dynamic(std::move(m));
      return true;
    }
    default: return false;
  }
}

}  // namespace rhai::detail
