// The parser: turns the lexer's tokens into the tree the evaluator runs (ast.hpp), binding what
// it can at compile time: local variables to frame slots, calls to the functions that may take
// them. Its work is split by job:
//   parser.cpp       the driver, token helpers and variable declarations
//   statements.cpp   blocks, function definitions and statements
//   expressions.cpp  expressions by precedence climbing, literals, calls and closures
// Each parse_* function states the grammar rule it parses. A syntax error throws ParseFailure,
// which parse_script turns into the ParseError it returns; the scope guards below put the
// parser's state back while the failure unwinds, as they do on success.
#pragma once

#include "ast.hpp"
#include "lexer.hpp"

#include <vector>

namespace rhai::detail {

struct ParseFailure {
  ParseError err;
};

// Names of built-in functions: callable, but never a variable or a script function.
bool is_function_keyword(std::string_view s);

class Parser {
 public:
  Parser(const EngineState& eng, std::vector<Token> toks, CompiledScript& out)
      : eng_(eng), toks_(std::move(toks)), out_(out) {}

  // script := { fn_def | statement }
  void run();

 private:
  struct Local {
    std::string name;
    bool constant;
  };
  // A variable of an enclosing function (or of the top level or the caller's scope) that a
  // closure names: `source` reads it where the closure is made; inside the closure it lives in
  // a slot numbered once the body is parsed, so the nodes naming it are kept in `uses`.
  struct Capture {
    std::string name;
    bool constant;
    NodePtr source;
    std::vector<Node*> uses;
  };
  // What the parser knows of the function being parsed (or the top level).
  struct FnCtx {
    FnCtx() = default;
    // A function body: its parameters are its first locals. A closure's body also sees the
    // variables of the context it is written in.
    explicit FnCtx(const std::vector<std::string>& params, FnCtx* enclosing = nullptr);
    std::vector<Local> locals;  // visible now, innermost last; a local's slot is its index
    int max_slots = 0;
    int loop_depth = 0;
    bool in_fn = true;
    FnCtx* enclosing = nullptr;  // for closures only
    std::vector<Capture> captures;
  };

  // One level of expression nesting, refused past the engine's limit for the top level or for
  // functions, and past a hard limit that keeps the native stack safe whatever the engine says.
  class Depth {
   public:
    Depth(Parser& parser, Position pos);
    ~Depth();
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;

   private:
    Parser& p_;
  };

  // A function body parsed with its own locals and its own expression depth; the enclosing
  // context comes back when the body is done or the parse fails inside it.
  class FnScope {
   public:
    FnScope(Parser& parser, FnCtx& ctx);
    ~FnScope();
    FnScope(const FnScope&) = delete;
    FnScope& operator=(const FnScope&) = delete;

   private:
    Parser& p_;
    FnCtx* saved_fc_;
    std::size_t saved_depth_;
  };

  // Locals declared while it lives go out of scope with it. A block also counts a block level:
  // a `let` inside a block does not make a top-level variable.
  class LocalScope {
   public:
    enum Kind { Names, Block };
    LocalScope(Parser& parser, Kind kind);
    ~LocalScope();
    LocalScope(const LocalScope&) = delete;
    LocalScope& operator=(const LocalScope&) = delete;

   private:
    Parser& p_;
    FnCtx& fc_;
    std::size_t saved_;
    bool block_;
  };

  // parser.cpp: tokens and names
  [[noreturn]] void fail(std::string msg, Position p) { throw ParseFailure{{std::move(msg), p}}; }
  const Token& cur() const { return toks_[p_]; }
  const Token& peek(std::size_t k = 1) const;
  bool is(Tok t) const { return cur().kind == t; }
  Token take();
  bool accept(Tok t);
  void expect(Tok t, const char* why);
  NodePtr node(NK k, Position p) { return std::make_unique<Node>(k, p); }
  NodePtr constant(Dynamic v, Position p);
  std::string var_name(const char* what);
  int declare(std::string name, bool constant);
  NodePtr variable(FnCtx& fc, const std::string& name, Position p);
  NodePtr capture(FnCtx& fc, std::size_t index, Position p);
  void resolve_calls();
  void specialise_test(Node& n);

  // statements.cpp
  void parse_block_body(Node& block, Tok end, bool top_level);
  NodePtr parse_block();
  void parse_fn_def();
  NodePtr parse_stmt();
  NodePtr parse_jump();
  bool closes_expression() const;
  void check_assign_target(const Node& t, Position p);
  NodePtr parse_let();
  NodePtr parse_block_expr();
  NodePtr parse_if();
  NodePtr loop_body();
  NodePtr parse_while();
  NodePtr parse_loop();
  NodePtr parse_do();
  NodePtr parse_for();
  NodePtr parse_try();
  NodePtr parse_switch();
  void parse_switch_patterns(SwitchCase& c);
  static bool literal_value(const Node& n, Dynamic& out);

  // expressions.cpp
  NodePtr parse_expr();
  NodePtr parse_binary(int min_prec, NodePtr lhs);
  NodePtr make_binary(Tok t, Position p, NodePtr a, NodePtr b);
  NodePtr parse_unary();
  NodePtr parse_open_range();
  std::vector<NodePtr> parse_args(Tok close);
  NodePtr parse_postfix(NodePtr e);
  NodePtr parse_primary();
  NodePtr parse_ident();
  NodePtr parse_map();
  NodePtr parse_interpolation();
  NodePtr parse_anon_fn();

  const EngineState& eng_;
  std::vector<Token> toks_;
  std::size_t p_ = 0;
  CompiledScript& out_;
  FnCtx* fc_ = nullptr;
  std::size_t depth_ = 0;
  // Nesting across anonymous function bodies too, which restart depth_.
  std::size_t total_depth_ = 0;
  int block_level_ = 0;
  int anon_counter_ = 0;
  // Call and operator nodes, resolved once every function is known.
  std::vector<Node*> calls_;
};

}  // namespace rhai::detail
