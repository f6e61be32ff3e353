// An interpreter of the Rhai scripting language: compile once, evaluate from many threads.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rhai {

using INT = std::int64_t;
using FLOAT = double;

class Dynamic;
using Array = std::vector<Dynamic>;
// Keys compare as unsigned bytes (char_traits<char>), so iteration is in key byte order. Keys
// mostly differ in their first byte, which is compared before calling memcmp.
struct KeyLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    if (!a.empty() && !b.empty() && a[0] != b[0])
      return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
    return a < b;
  }
};
using Map = std::map<std::string, Dynamic, KeyLess>;

enum class Type : std::uint8_t {
  Unit,
  Bool,
  Int,
  Float,
  Char,
  // Kinds below live on the heap, shared by reference count and copied on write.
  String,
  Array,
  Map,
  FnPtr,
  Range,
  RangeInclusive,
  // A variable captured by a closure: the variable and the closure hold the same cell. Cells
  // live in variables and in closures' curried arguments only; reading a variable gives the
  // value inside.
  Shared,
};

namespace detail {
struct Obj;
struct Accounting;
struct CellList;
}  // namespace detail

// A script value. Strings, arrays and maps are shared between copies and copied when one of the
// sharers writes, which gives Rhai's value semantics without eager copies.
class Dynamic {
 public:
  Dynamic() noexcept : type_(Type::Unit) { u_.i = 0; }
  Dynamic(bool v) noexcept : type_(Type::Bool) {
    u_.i = 0;
    u_.b = v;
  }
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char32_t> && !std::same_as<T, char>)
      Dynamic(T v)
  noexcept : type_(Type::Int) { u_.i = static_cast<INT>(v); }
  Dynamic(FLOAT v) noexcept : type_(Type::Float) { u_.f = v; }
  Dynamic(char32_t v) noexcept : type_(Type::Char) {
    u_.i = 0;
    u_.c = v;
  }
  Dynamic(std::string v);
  Dynamic(std::string_view v) : Dynamic(std::string(v)) {}
  Dynamic(const char* v) : Dynamic(std::string(v)) {}
  Dynamic(Array v);
  Dynamic(Map v);
  // A function pointer, with the arguments curried into it (passed first on every call).
  static Dynamic fn_ptr(std::string name, Array curried = {});
  // A new cell holding the value (Type::Shared).
  static Dynamic shared(Dynamic value);
  static Dynamic range(INT start, INT end, bool inclusive);

  Dynamic(const Dynamic& o) noexcept : u_(o.u_), type_(o.type_) { retain(); }
  Dynamic(Dynamic&& o) noexcept : u_(o.u_), type_(o.type_) {
    o.type_ = Type::Unit;
    o.u_.i = 0;
  }
  Dynamic& operator=(const Dynamic& o) noexcept {
    if (this != &o) {
      Dynamic tmp(o);
      swap(tmp);
    }
    return *this;
  }
  Dynamic& operator=(Dynamic&& o) noexcept {
    if (this != &o) {
      Dynamic tmp(std::move(o));
      swap(tmp);
    }
    return *this;
  }
  ~Dynamic() {
    if (type_ >= Type::String) release();
  }
  void swap(Dynamic& o) noexcept {
    std::swap(u_, o.u_);
    std::swap(type_, o.type_);
  }

  Type type() const noexcept { return type_; }
  bool is_unit() const noexcept { return type_ == Type::Unit; }
  bool is_bool() const noexcept { return type_ == Type::Bool; }
  bool is_int() const noexcept { return type_ == Type::Int; }
  bool is_float() const noexcept { return type_ == Type::Float; }
  bool is_char() const noexcept { return type_ == Type::Char; }
  bool is_string() const noexcept { return type_ == Type::String; }
  bool is_array() const noexcept { return type_ == Type::Array; }
  bool is_map() const noexcept { return type_ == Type::Map; }
  bool is_fn_ptr() const noexcept { return type_ == Type::FnPtr; }
  bool is_range() const noexcept { return type_ == Type::Range || type_ == Type::RangeInclusive; }
  bool is_shared() const noexcept { return type_ == Type::Shared; }

  // Accessors: the caller checks the type first.
  bool as_bool() const noexcept { return u_.b; }
  INT as_int() const noexcept { return u_.i; }
  FLOAT as_float() const noexcept { return u_.f; }
  char32_t as_char() const noexcept { return u_.c; }
  const std::string& as_string() const noexcept;
  const Array& as_array() const noexcept;
  const Map& as_map() const noexcept;
  const std::string& fn_name() const noexcept;
  const Array& fn_curried() const noexcept;
  // The value inside a shared cell, and whether the cell stands for a variable that did not
  // exist when the closure was made.
  Dynamic& shared_value() const noexcept;
  bool shared_unbound() const noexcept;
  INT range_start() const noexcept;
  INT range_end() const noexcept;

  // Writable access; copies the shared payload first when another value shares it.
  std::string& string_mut();
  Array& array_mut();
  Map& map_mut();

  // The type name as `type_of` gives it: "()", "bool", "i64", "f64", "char", "string", ...
  std::string_view type_name() const noexcept;
  // The text form used by `print`, `to_string` and string building.
  std::string to_string() const;
  // The form used by `debug` and `to_debug`: strings quoted, unit as "()".
  std::string to_debug() const;

 private:
  friend struct detail::Accounting;  // charges heap values to the run that built them
  void retain() const noexcept;
  void release() noexcept;
  union {
    bool b;
    INT i;
    FLOAT f;
    char32_t c;
    detail::Obj* p;
  } u_;
  Type type_;
};

std::string_view type_name(Type t) noexcept;
// Rhai's text form of a float: 1.0, 0.5, 1e20, 1.5e-14.
std::string format_float(FLOAT v);

namespace detail {
struct Obj {
  explicit Obj(Type k) noexcept : kind(k) {}
  std::atomic<std::uint32_t> refs{1};
  Type kind;
  // The run whose memory budget this value is charged to (0: none), and the bytes charged.
  std::uint32_t run = 0;
  std::size_t charged = 0;
};
struct StrObj : Obj {
  explicit StrObj(std::string v) : Obj(Type::String), value(std::move(v)) {}
  std::string value;
};
struct ArrObj : Obj {
  explicit ArrObj(Array v) : Obj(Type::Array), value(std::move(v)) {}
  Array value;
};
struct MapObj : Obj {
  explicit MapObj(Map v) : Obj(Type::Map), value(std::move(v)) {}
  Map value;
  // Bytes of the keys, counted when a run's budget first charges the map and kept up to date
  // where keys come and go, so that charging the map again never walks it.
  std::size_t key_bytes = 0;
};
struct FnObj : Obj {
  FnObj(std::string n, Array c) : Obj(Type::FnPtr), name(std::move(n)), curried(std::move(c)) {}
  std::string name;
  Array curried;
};
struct SharedObj : Obj {
  SharedObj(Dynamic v, bool u) : Obj(Type::Shared), value(std::move(v)), unbound(u) {}
  Dynamic value;
  bool unbound;
  // The run that made the cell keeps its live cells in a list (see track_cell).
  CellList* list = nullptr;
  SharedObj* prev = nullptr;
  SharedObj* next = nullptr;
};
struct RangeObj : Obj {
  RangeObj(INT s, INT e, bool inclusive)
      : Obj(inclusive ? Type::RangeInclusive : Type::Range), start(s), end(e) {}
  INT start;
  INT end;
};
void destroy(Obj* o) noexcept;
}  // namespace detail

inline void Dynamic::retain() const noexcept {
  if (type_ >= Type::String) u_.p->refs.fetch_add(1, std::memory_order_relaxed);
}
inline void Dynamic::release() noexcept {
  if (u_.p->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) detail::destroy(u_.p);
}
inline const std::string& Dynamic::as_string() const noexcept {
  return static_cast<const detail::StrObj*>(u_.p)->value;
}
inline const Array& Dynamic::as_array() const noexcept {
  return static_cast<const detail::ArrObj*>(u_.p)->value;
}
inline const Map& Dynamic::as_map() const noexcept {
  return static_cast<const detail::MapObj*>(u_.p)->value;
}
inline const std::string& Dynamic::fn_name() const noexcept {
  return static_cast<const detail::FnObj*>(u_.p)->name;
}
inline const Array& Dynamic::fn_curried() const noexcept {
  return static_cast<const detail::FnObj*>(u_.p)->curried;
}
inline Dynamic& Dynamic::shared_value() const noexcept {
  return static_cast<detail::SharedObj*>(u_.p)->value;
}
inline bool Dynamic::shared_unbound() const noexcept {
  return static_cast<const detail::SharedObj*>(u_.p)->unbound;
}
inline INT Dynamic::range_start() const noexcept {
  return static_cast<const detail::RangeObj*>(u_.p)->start;
}
inline INT Dynamic::range_end() const noexcept {
  return static_cast<const detail::RangeObj*>(u_.p)->end;
}

// A place in the script text; line 0 means no position.
struct Position {
  int line = 0;
  int column = 0;
  bool is_none() const noexcept { return line == 0; }
  std::string to_string() const;  // "line 3, position 7"
};

enum class ErrorKind : std::uint8_t {
  Parsing,
  VariableNotFound,
  FunctionNotFound,
  InFunctionCall,
  UnboundThis,
  MismatchDataType,
  IndexingType,
  ArrayBounds,
  StringBounds,
  For,
  AssignmentToConstant,
  NonPureMethodCallOnConstant,
  DotExpr,
  Arithmetic,
  Runtime,
  // Limits and termination: `try` cannot catch these.
  TooManyOperations,
  StackOverflow,
  DataTooLarge,
  Terminated,
};

// A failed evaluation. `to_string` gives Rhai's text, with " (line L, position C)" when known.
struct EvalError {
  ErrorKind kind = ErrorKind::Runtime;
  // Kind-specific text: variable name, function signature or name, message, expected type, ...
  std::string text;
  // Second text: the actual type of a type mismatch.
  std::string text2;
  // Array/string bounds: the length and the index.
  INT length = 0;
  INT index = 0;
  // The thrown value of a runtime error.
  Dynamic value;
  // The error inside a called function.
  std::shared_ptr<const EvalError> inner;
  Position pos;

  std::string to_string() const;
  // The message without the position.
  std::string message() const;
  bool is_catchable() const noexcept { return kind < ErrorKind::TooManyOperations; }
  // The innermost error of a chain of function-call wrappers.
  const EvalError& innermost() const noexcept;

  static EvalError runtime(Dynamic value, Position pos = {});
  static EvalError arithmetic(std::string message, Position pos = {});
  static EvalError mismatch(std::string expected, std::string actual, Position pos = {});
  static EvalError function_not_found(std::string signature, Position pos = {});
};

struct ParseError {
  std::string message;
  Position pos;
  std::string to_string() const;
};

// Named variables handed to a script; lookups search from the most recent.
class Scope {
 public:
  Scope& push(std::string name, Dynamic value);
  Scope& push_constant(std::string name, Dynamic value);
  // The most recent variable of that name, or null.
  const Dynamic* get(std::string_view name) const noexcept;
  Dynamic* get_mut(std::string_view name) noexcept;
  bool is_constant(std::string_view name) const noexcept;
  bool contains(std::string_view name) const noexcept { return get(name) != nullptr; }
  // Changes the most recent variable of that name, or adds it.
  Scope& set(std::string_view name, Dynamic value);
  std::size_t size() const noexcept { return entries_.size(); }
  void rewind(std::size_t size);
  void clear() noexcept { entries_.clear(); }

  struct Entry {
    std::string name;
    Dynamic value;
    bool constant = false;
  };
  const std::vector<Entry>& entries() const noexcept { return entries_; }
  std::vector<Entry>& entries() noexcept { return entries_; }

 private:
  std::vector<Entry> entries_;
};

namespace detail {
struct CompiledScript;
struct EngineState;
}  // namespace detail

// A compiled script: its functions and its top-level statements. Immutable, cheap to copy and safe
// to evaluate from many threads at once.
class AST {
 public:
  AST() = default;
  explicit AST(std::shared_ptr<const detail::CompiledScript> s) : script_(std::move(s)) {}
  const detail::CompiledScript* get() const noexcept { return script_.get(); }
  bool has_fn(std::string_view name, std::size_t arity) const noexcept;
  // Whether anything runs at the top level (function definitions do not count).
  bool has_statements() const noexcept;

 private:
  std::shared_ptr<const detail::CompiledScript> script_;
};

using EvalResult = std::expected<Dynamic, EvalError>;

// A native function's parameter type; Any accepts every value.
enum class ArgType : std::uint8_t { Any, Unit, Bool, Int, Float, Char, String, Array, Map, FnPtr };

// A native function gets its arguments in a writable span; when it is declared as mutating its
// first argument and called in method style (or with a variable as first argument), changes to
// args[0] are written back to the caller's value.
using NativeFn = std::function<EvalResult(std::span<Dynamic> args)>;

class Engine {
 public:
  Engine();
  Engine(const Engine&);
  Engine& operator=(const Engine&);
  ~Engine();

  // Expression nesting allowed at the top level and inside functions; 0 means no limit.
  Engine& set_max_expr_depths(std::size_t top_level, std::size_t in_functions);
  // Depth of nested script function calls.
  Engine& set_max_call_levels(std::size_t levels);
  // Operations (statements, calls, loop rounds) per run; 0 means no limit.
  Engine& set_max_operations(std::uint64_t ops);
  // Wall time per run (eval or call_fn); zero means no limit.
  Engine& set_max_run_time(std::chrono::milliseconds limit);
  // Sizes of values built by scripts, in bytes (strings), elements or entries; 0 means no limit.
  Engine& set_max_string_size(std::size_t bytes);
  Engine& set_max_array_size(std::size_t elements);
  Engine& set_max_map_size(std::size_t entries);
  // Bytes that the values a run builds may hold at once (strings, arrays, maps, their entries
  // and keys), counted as values are made and grow and given back as they are freed; 0 means
  // no limit. A run past it fails with a DataTooLarge error ("Memory use too large").
  Engine& set_max_memory(std::size_t bytes);
  Engine& on_print(std::function<void(std::string_view)> hook);
  Engine& on_debug(std::function<void(std::string_view)> hook);
  // Registers a native function; it takes precedence over a standard-library function of the
  // same name and parameter types, and yields to script functions of the same name and arity.
  Engine& register_fn(std::string name, std::vector<ArgType> params, NativeFn fn,
                      bool mutates_first = false);

  std::size_t max_expr_depth() const noexcept;
  std::size_t max_function_expr_depth() const noexcept;
  std::size_t max_call_levels() const noexcept;
  std::uint64_t max_operations() const noexcept;

  std::expected<AST, ParseError> compile(std::string_view script) const;

  EvalResult eval(std::string_view script) const;
  // Runs a script; the top-level variables it defines stay in the scope afterwards.
  EvalResult eval_with_scope(Scope& scope, std::string_view script) const;
  EvalResult eval_ast(const AST& ast) const;
  EvalResult eval_ast_with_scope(Scope& scope, const AST& ast) const;
  // Runs the top-level statements with the scope, then calls the script function `name` with
  // the arguments; the scope is rewound to its former size afterwards.
  EvalResult call_fn(Scope& scope, const AST& ast, std::string_view name,
                     std::vector<Dynamic> args) const;

  const detail::EngineState& state() const noexcept { return *state_; }

 private:
  std::shared_ptr<detail::EngineState> state_;
};

}  // namespace rhai
