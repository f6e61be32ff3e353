// The compiled form of a script: the tree of nodes the parser builds and the evaluator walks,
// the script's function definitions, and the engine settings a compile and a run read. A
// compiled script is immutable once built, so many threads can evaluate it at once; calls are
// resolved to their candidate functions at compile time and stored in the nodes.
#pragma once

#include <rhai/rhai.hpp>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace rhai::detail {

enum class Op : std::uint8_t {
  None,
  Add,
  Sub,
  Mul,
  Div,
  Mod,
  Pow,
  Shl,
  Shr,
  BitAnd,
  BitOr,
  BitXor,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  Neg,
  Plus,
  Not,
};
const char* op_name(Op op);

enum class NK : std::uint8_t {
  // expressions
  Const,
  Local,      // slot
  ScopeVar,   // name looked up in the caller's scope at run time
  GlobalVar,  // global::name
  This,
  Interp,  // kids: parts
  ArrayLit,
  MapLit,  // keys: names, kids: values
  Unary,   // op, kids[0]
  Binary,  // op, kids[0], kids[1]
  TypeIs,  // a Binary == or != of type_of(kids[0].kids[0]) and the string kids[1]
  UnitIs,  // a Binary == or != of kids[0] and ()
  And,
  Or,
  Coalesce,
  In,          // kids[0] in kids[1]; flag: negated
  Range,       // kids[0], kids[1]; flag: inclusive
  Call,        // name, kids: arguments
  MethodCall,  // name, kids[0]: object, rest: arguments
  HasKey,      // a MethodCall of the library's contains with a constant string key, kids[1]
  Prop,        // kids[0] . name; flag: optional (?.)
  Index,       // kids[0] [ kids[1] ]; flag: optional (?[)
  IsDefVar,    // kids[0]: name expression; names: locals visible at the call
  IsShared,    // kids[0]: the value asked about (a variable, for the answer to be true)
  Closure,     // name: the anonymous function; kids: the variables it captures, in order
  // statements (also usable as expressions)
  Block,
  Let,     // slot, kids[0]: value; flag: constant; name
  Assign,  // kids[0]: target, kids[1]: value, op: compound operator or None
  If,      // kids: cond, then, [else]
  Switch,
  While,  // kids: cond, body
  Loop,   // kids: body
  Do,     // kids: body, cond; flag: until
  For,    // slot (item), slot2 (counter or -1), kids: iterable, body
  Break,  // kids: [value]
  Continue,
  Return,  // kids: [value]
  Throw,   // kids: [value]; none inside catch re-throws
  Try,     // kids: body, catch body; slot: error variable or -1
  Nop,
};

struct FnDef;
struct Builtin;
struct NativeEntry;

enum class Special : std::uint8_t { None, Call, Curry };

struct Node;
using NodePtr = std::unique_ptr<Node>;

struct SwitchCase {
  std::vector<Dynamic> values;  // literal alternatives
  std::vector<Dynamic> ranges;  // integer ranges, in the order written
  NodePtr guard;
  NodePtr body;
};

struct SwitchData {
  std::vector<SwitchCase> cases;
  NodePtr default_body;
};

struct Node {
  NK kind;
  Op op = Op::None;
  bool flag = false;
  Special special = Special::None;
  Position pos;
  int slot = -1;
  int slot2 = -1;
  std::string name;
  Dynamic value;
  std::vector<NodePtr> kids;
  std::vector<std::string> names;
  // Call resolution, filled at compile time.
  const FnDef* script_fn = nullptr;
  const std::vector<NativeEntry>* natives = nullptr;
  const std::vector<const Builtin*>* builtins = nullptr;
  std::unique_ptr<SwitchData> sw;

  Node(NK k, Position p) : kind(k), pos(p) {}
};

struct FnDef {
  std::string name;
  // A closure's captured variables come first, then its own parameters.
  std::vector<std::string> params;
  NodePtr body;
  int num_slots = 0;
  bool is_anon = false;
  // A closure's captured variables arrive as its first arguments and live in the slots from
  // capture_base on, after its own parameters and locals.
  std::size_t captures = 0;
  int capture_base = 0;
  Position pos;

  // The frame slot that argument i goes to.
  int slot_of(std::size_t i) const {
    return i < captures ? capture_base + static_cast<int>(i) : static_cast<int>(i - captures);
  }
};

// A top-level variable of the outermost block, handed to the scope after a run.
struct TopVar {
  std::string name;
  int slot;
  bool constant;
};

struct NativeEntry {
  std::vector<ArgType> params;
  NativeFn fn;
  bool mutates;
};

struct NativeRegistry {
  std::unordered_map<std::string, std::vector<NativeEntry>> by_name;
};

struct CompiledScript {
  std::vector<std::unique_ptr<FnDef>> fns;
  // name -> functions of that name (any arity)
  std::unordered_map<std::string, std::vector<const FnDef*>> fn_index;
  NodePtr top;
  int top_slots = 0;
  std::vector<TopVar> top_vars;
  std::shared_ptr<const NativeRegistry> natives;

  const FnDef* find_fn(std::string_view name, std::size_t arity) const;
};

struct EngineState {
  std::size_t max_expr_depth = 64;
  std::size_t max_fn_expr_depth = 32;
  std::size_t max_call_levels = 64;
  std::uint64_t max_operations = 0;
  std::chrono::milliseconds max_run_time{0};
  std::size_t max_string_size = 0;
  std::size_t max_array_size = 0;
  std::size_t max_map_size = 0;
  std::size_t max_memory = 0;
  std::function<void(std::string_view)> print_hook;
  std::function<void(std::string_view)> debug_hook;
  std::shared_ptr<const NativeRegistry> natives = std::make_shared<NativeRegistry>();
};

std::expected<std::shared_ptr<const CompiledScript>, ParseError> parse_script(
    const EngineState& engine, std::string_view src);

}  // namespace rhai::detail
