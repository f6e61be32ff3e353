#include "parser.hpp"

#include "builtins.hpp"

#include <algorithm>

namespace rhai::detail {

const char* op_name(Op op) {
  switch (op) {
    case Op::None: return "";
    case Op::Add: return "+";
    case Op::Sub: return "-";
    case Op::Mul: return "*";
    case Op::Div: return "/";
    case Op::Mod: return "%";
    case Op::Pow: return "**";
    case Op::Shl: return "<<";
    case Op::Shr: return ">>";
    case Op::BitAnd: return "&";
    case Op::BitOr: return "|";
    case Op::BitXor: return "^";
    case Op::Eq: return "==";
    case Op::Ne: return "!=";
    case Op::Lt: return "<";
    case Op::Le: return "<=";
    case Op::Gt: return ">";
    case Op::Ge: return ">=";
    case Op::Neg: return "-";
    case Op::Plus: return "+";
    case Op::Not: return "!";
  }
  return "";
}

const FnDef* CompiledScript::find_fn(std::string_view name, std::size_t arity) const {
  auto it = fn_index.find(std::string(name));
  if (it == fn_index.end()) return nullptr;
  for (const FnDef* f : it->second)
    if (f->params.size() == arity) return f;
  return nullptr;
}

bool is_function_keyword(std::string_view s) {
  return s == "Fn" || s == "call" || s == "curry" || s == "is_def_fn" || s == "is_def_var" ||
         s == "type_of" || s == "print" || s == "debug" || s == "eval" || s == "is_shared";
}

namespace {

// Nesting beyond this is refused whatever the engine allows, so that neither the parser nor the
// evaluator can exhaust the native stack.
constexpr std::size_t kHardDepthLimit = 400;

}  // namespace

// ---- scope guards ----

Parser::FnCtx::FnCtx(const std::vector<std::string>& params, FnCtx* enclosing_ctx)
    : max_slots(static_cast<int>(params.size())), enclosing(enclosing_ctx) {
  for (const std::string& param : params) locals.push_back({param, false});
}

Parser::Depth::Depth(Parser& parser, Position pos) : p_(parser) {
  ++p_.depth_;
  ++p_.total_depth_;
  std::size_t limit = p_.fc_->in_fn ? p_.eng_.max_fn_expr_depth : p_.eng_.max_expr_depth;
  if ((limit != 0 && p_.depth_ > limit) || p_.total_depth_ > kHardDepthLimit)
    p_.fail("Expression exceeds maximum complexity", pos);
}

Parser::Depth::~Depth() {
  --p_.depth_;
  --p_.total_depth_;
}

Parser::FnScope::FnScope(Parser& parser, FnCtx& ctx)
    : p_(parser), saved_fc_(parser.fc_), saved_depth_(parser.depth_) {
  p_.fc_ = &ctx;
  p_.depth_ = 0;
}

Parser::FnScope::~FnScope() {
  p_.fc_ = saved_fc_;
  p_.depth_ = saved_depth_;
}

Parser::LocalScope::LocalScope(Parser& parser, Kind kind)
    : p_(parser), fc_(*parser.fc_), saved_(parser.fc_->locals.size()), block_(kind == Block) {
  if (block_) ++p_.block_level_;
}

Parser::LocalScope::~LocalScope() {
  if (block_) --p_.block_level_;
  fc_.locals.resize(saved_);
}

// ---- driver ----

void Parser::run() {
  FnCtx top;
  top.in_fn = false;
  fc_ = &top;
  auto block = std::make_unique<Node>(NK::Block, cur().pos);
  parse_block_body(*block, Tok::Eof, true);
  out_.top = std::move(block);
  out_.top_slots = top.max_slots;
  for (auto& f : out_.fns) out_.fn_index[f->name].push_back(f.get());
  resolve_calls();
}

// A call may name a script function defined later in the script, so calls are bound once the
// whole script is read: to the script function of that arity, else to the native and library
// functions of that name, among which the evaluator picks by argument types.
void Parser::resolve_calls() {
  const NativeRegistry& reg = *out_.natives;
  for (Node* n : calls_) {
    std::size_t arity = n->kind == NK::MethodCall ? n->kids.size() - 1 : n->kids.size();
    if (n->kind == NK::Call || n->kind == NK::MethodCall)
      n->script_fn = out_.find_fn(n->name, arity);
    if (auto it = reg.by_name.find(n->name); it != reg.by_name.end()) n->natives = &it->second;
    n->builtins = find_builtins(n->name);
  }
  for (Node* n : calls_) specialise_test(*n);
}

// `type_of(x) == "name"` and `x == ()` are the scripts' common type tests: they become nodes
// that compare types without making the type name or the unit, where the outcome is the same.
void Parser::specialise_test(Node& n) {
  if (n.kind == NK::MethodCall && n.name == "contains" && n.kids.size() == 2 &&
      n.kids[1]->kind == NK::Const && n.kids[1]->value.is_string() && !n.script_fn && !n.natives &&
      n.special == Special::None) {
    n.kind = NK::HasKey;
    return;
  }
  if (n.kind != NK::Binary || (n.op != Op::Eq && n.op != Op::Ne)) return;
  const Node& a = *n.kids[0];
  const Node& b = *n.kids[1];
  if (b.kind != NK::Const) return;
  if (b.value.is_unit()) {
    n.kind = NK::UnitIs;
  } else if (b.value.is_string() && a.kind == NK::Call && a.name == "type_of" &&
             a.kids.size() == 1 && !a.script_fn && !a.natives) {
    n.kind = NK::TypeIs;
  }
}

// ---- tokens and names ----

const Token& Parser::peek(std::size_t k) const { return toks_[std::min(p_ + k, toks_.size() - 1)]; }

// The token list ends with Eof, which is never passed.
Token Parser::take() {
  Token t = std::move(toks_[p_]);
  if (p_ + 1 < toks_.size()) ++p_;
  return t;
}

bool Parser::accept(Tok t) {
  if (!is(t)) return false;
  take();
  return true;
}

void Parser::expect(Tok t, const char* why) {
  if (!is(t)) {
    if (is(Tok::Eof)) fail("Script is incomplete", cur().pos);
    fail(std::string("Expecting '") + token_text(t) + "' " + why, cur().pos);
  }
  take();
}

// Tokens that close what holds an expression: after them a `break`, `return` or `throw` has no
// value, and a range no end.
bool Parser::closes_expression() const {
  switch (cur().kind) {
    case Tok::Semi:
    case Tok::RBrace:
    case Tok::RParen:
    case Tok::RBracket:
    case Tok::Comma:
    case Tok::Eof:
    case Tok::InterpMid:
    case Tok::InterpEnd: return true;
    default: return false;
  }
}

NodePtr Parser::constant(Dynamic v, Position p) {
  auto n = node(NK::Const, p);
  n->value = std::move(v);
  return n;
}

// name := identifier that is not a keyword or a built-in function's name
std::string Parser::var_name(const char* what) {
  if (is(Tok::Ident)) {
    if (is_function_keyword(cur().text))
      fail("'" + cur().text + "' is a reserved keyword", cur().pos);
    return take().text;
  }
  if (is(Tok::Reserved)) fail("'" + cur().text + "' is a reserved keyword", cur().pos);
  if (is(Tok::Eof)) fail("Script is incomplete", cur().pos);
  fail(std::string("Expecting name of ") + what, cur().pos);
}

// A new local shadows earlier ones of its name; its slot is its place among the visible locals,
// so slots are reused once a block ends.
int Parser::declare(std::string name, bool constant) {
  fc_->locals.push_back({std::move(name), constant});
  int slot = static_cast<int>(fc_->locals.size()) - 1;
  fc_->max_slots = std::max(fc_->max_slots, slot + 1);
  return slot;
}

// A name as a function context sees it: its innermost local of that name; in a closure, else a
// variable it captures from the contexts it is written in (captured once, however often named);
// else a variable of the caller's scope, looked up at run time.
NodePtr Parser::variable(FnCtx& fc, const std::string& name, Position p) {
  for (std::size_t i = fc.locals.size(); i-- > 0;) {
    if (fc.locals[i].name == name) {
      auto n = node(NK::Local, p);
      n->slot = static_cast<int>(i);
      n->flag = fc.locals[i].constant;
      n->name = name;
      return n;
    }
  }
  for (std::size_t k = 0; k < fc.captures.size(); ++k)
    if (fc.captures[k].name == name) return capture(fc, k, p);
  if (fc.enclosing) {
    NodePtr source = variable(*fc.enclosing, name, p);
    // Only the top level sees the caller's scope: a closure written in a function captures
    // the function's variables only.
    bool scope_seen = !fc.enclosing->in_fn;
    if (source->kind == NK::Local || scope_seen) {
      bool constant = source->kind == NK::Local && source->flag;
      fc.captures.push_back({name, constant, std::move(source), {}});
      return capture(fc, fc.captures.size() - 1, p);
    }
  }
  auto n = node(NK::ScopeVar, p);
  n->name = name;
  return n;
}

// A node naming a captured variable; its slot is set once the closure's body is parsed.
NodePtr Parser::capture(FnCtx& fc, std::size_t index, Position p) {
  Capture& c = fc.captures[index];
  auto n = node(NK::Local, p);
  n->flag = c.constant;
  n->name = c.name;
  c.uses.push_back(n.get());
  return n;
}

std::expected<std::shared_ptr<const CompiledScript>, ParseError> parse_script(
    const EngineState& engine, std::string_view src) {
  auto toks = tokenize(src);
  if (!toks) return std::unexpected(toks.error());
  auto script = std::make_shared<CompiledScript>();
  script->natives = engine.natives;
  try {
    Parser(engine, std::move(*toks), *script).run();
  } catch (const ParseFailure& f) {
    return std::unexpected(f.err);
  } catch (const std::bad_alloc&) {
    return std::unexpected(ParseError{"Out of memory", {}});
  }
  return script;
}

}  // namespace rhai::detail
