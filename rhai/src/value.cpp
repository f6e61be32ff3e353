/*
 * Makes, charges and frees the heap objects behind script values, and turns values and errors into
 * text. New objects pass through charge_new, which bills them to the budget ActiveBudget has put
 * on the thread, and destroy hands the charge back through free_one and refund. The string, array
 * and map accessors copy an object with other holders before giving out a reference, so growth
 * through that reference reaches the budget only at the next recharge. Printing goes through
 * format_value, which recurses under a depth and a length bound. Scope is a stack of named entries
 * searched from the newest back.
 */
#include "value.hpp"

#include "utf8.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <type_traits>

namespace rhai {

namespace detail {

namespace {

// The budget of the run active on this thread, or null.
thread_local MemoryBudget* t_budget = nullptr;

// A map entry: the tree node's links and colour, its key and its value.
constexpr std::size_t kMapEntryBytes =
    4 * sizeof(void*) + sizeof(std::pair<const std::string, Dynamic>);

// What a heap value holds: its object and the payload it owns (not the values inside it, which
// are objects of their own).
std::size_t bytes_of(const StrObj* o) noexcept { return sizeof(*o) + o->value.capacity(); }
// Reserved slots count even when unused: an array of 5 values with capacity 8 is charged for 8
// slots.
std::size_t bytes_of(const ArrObj* o) noexcept {
  return sizeof(*o) + o->value.capacity() * sizeof(Dynamic);
}
// Reads the running key_bytes count, so recharging a large map does not walk its keys.
std::size_t bytes_of(const MapObj* o) noexcept {
  return sizeof(*o) + o->value.size() * kMapEntryBytes + o->key_bytes;
}
std::size_t bytes_of(const FnObj* o) noexcept {
  return sizeof(*o) + o->name.capacity() + o->curried.capacity() * sizeof(Dynamic);
}
std::size_t bytes_of(const SharedObj* o) noexcept { return sizeof(*o); }
std::size_t bytes_of(const RangeObj* o) noexcept { return sizeof(*o); }
std::size_t bytes_of(const Obj* o) noexcept {
  switch (o->kind) {
    case Type::String: return bytes_of(static_cast<const StrObj*>(o));
    case Type::Array: return bytes_of(static_cast<const ArrObj*>(o));
    case Type::Map: return bytes_of(static_cast<const MapObj*>(o));
    case Type::FnPtr: return bytes_of(static_cast<const FnObj*>(o));
    case Type::Shared: return bytes_of(static_cast<const SharedObj*>(o));
    default: return bytes_of(static_cast<const RangeObj*>(o));
  }
}

// Sets the charge of a value the caller alone holds; a value of another run, or of none, is
// taken over.
void charge(MemoryBudget& b, Obj* o, std::size_t bytes) noexcept {
  // The old charge went to another budget, or to none, so it is cleared first; otherwise the
  // subtraction below would take bytes from this budget that were never added to it.
  if (o->run != b.run) {
    o->run = b.run;
    o->charged = 0;
  }
  // Replaces the old charge instead of adding to it: with used 1000, a charge of 200 and a new
  // size of 260, used becomes 1060.
  b.used = b.used - o->charged + bytes;
  o->charged = bytes;
  if (b.over() && b.trip) *b.trip = 0;
}

// A value just made, when a budget is active on the thread. Only then are a map's keys counted.
template <typename T>
void charge_new(T* o) noexcept {
  MemoryBudget* b = t_budget;
  if (!b) return;
  if constexpr (std::is_same_v<T, MapObj>)
    for (const auto& entry : o->value) o->key_bytes += entry.first.size();
  o->run = b->run;
  // Must follow the key loop above, since bytes_of reads key_bytes for a map.
  o->charged = bytes_of(o);
  b->used += o->charged;
  if (b->over() && b->trip) *b->trip = 0;
}

// Run tags can repeat after 2^32 runs; an old value freed under a repeated tag must not take
// more than the budget holds.
void refund(const Obj* o) noexcept {
  MemoryBudget* b = t_budget;
  // The clamp keeps the unsigned count from wrapping: with used 50 and a charge of 80, used drops
  // to 0.
  if (b && o->run == b->run) b->used -= std::min(b->used, o->charged);
}

}  // namespace

// Gives the free functions here the object pointer inside a Dynamic. The value must be of a heap
// type, as nothing here checks it.
struct Accounting {
  static Obj* object(const Dynamic& v) noexcept { return v.u_.p; }
};

// Tag 0 marks an object no run was charged for, and free_one skips the refund for it. When the
// counter wraps, the first increment gives 0 and the second gives 1. Relaxed order is enough
// because only the number itself matters.
std::uint32_t next_run_tag() noexcept {
  static std::atomic<std::uint32_t> last{0};
  std::uint32_t tag = last.fetch_add(1, std::memory_order_relaxed) + 1;
  return tag != 0 ? tag : last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The previous budget is saved even when the new one is null, so the destructor can restore it
// without a test. Nested instances must end in reverse order of their making.
ActiveBudget::ActiveBudget(MemoryBudget* budget) noexcept : saved_(t_budget) {
  if (budget) t_budget = budget;
}

ActiveBudget::~ActiveBudget() { t_budget = saved_; }

void recharge(Dynamic& v) noexcept {
  MemoryBudget* b = t_budget;
  // Relies on the order of the Type enum: the types from String on keep an object on the heap, and
  // the ones before it have nothing to charge.
  if (!b || v.type() < Type::String) return;
  Obj* o = Accounting::object(v);
  if (o->refs.load(std::memory_order_acquire) != 1) return;
  charge(*b, o, bytes_of(o));
}

// Takes a positive count for keys added and a negative one for keys removed. A negative count
// becomes a large unsigned number whose addition wraps round to a subtraction: 10 key bytes and -4
// leave 6.
void count_map_keys(Dynamic& map, std::ptrdiff_t bytes) noexcept {
  if (!map.is_map()) return;
  auto* m = static_cast<MapObj*>(Accounting::object(map));
  if (m->refs.load(std::memory_order_acquire) != 1) return;
  if (bytes < 0 && static_cast<std::size_t>(-bytes) > m->key_bytes)
    m->key_bytes = 0;  // keys a native function added are not counted
  else
    m->key_bytes += static_cast<std::size_t>(bytes);
}

Dynamic unbound_cell() {
  Dynamic d = Dynamic::shared(Dynamic());
  // The flag tells this cell from one whose variable exists and really holds the unit value.
  static_cast<SharedObj*>(Accounting::object(d))->unbound = true;
  return d;
}

namespace {
// The cell must be in a list, as a cell with no predecessor is taken for the head and its list is
// written to. Clearing the links matters too: a null list is how track_cell and free_cell know
// that a cell is not linked.
void unlink(SharedObj* c) noexcept {
  if (c->prev)
    c->prev->next = c->next;
  else
    c->list->first = c->next;
  if (c->next) c->next->prev = c->prev;
  c->list = nullptr;
  c->prev = c->next = nullptr;
}
}  // namespace

// Adds the cell at the head without taking a hold on it, so the list does not keep cells alive. A
// cell already in a list stays where it is. The cell keeps a pointer to the list, so the list must
// outlive its cells or be emptied first.
void track_cell(CellList& list, const Dynamic& cell) noexcept {
  auto* c = static_cast<SharedObj*>(Accounting::object(cell));
  if (c->list) return;
  c->list = &list;
  c->next = list.first;
  if (list.first) list.first->prev = c;
  list.first = c;
}

void empty_cells(CellList& list) noexcept {
  // The head is read afresh each round, because dropping one value can free other cells, which
  // then unlink themselves.
  while (SharedObj* c = list.first) {
    unlink(c);
    // Held while its value goes: that value may be all that keeps the cell alive.
    c->refs.fetch_add(1, std::memory_order_relaxed);
    { Dynamic old = std::move(c->value); }
    // Suppose a closure sits in a cell that only the closure holds. The extra hold makes the count
    // 2, dropping the closure brings it to 1, and this step finds the last hold and frees the
    // cell.
    if (c->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(c);
  }
}

}  // namespace detail

// Every heap value is charged to the run active on its thread, if any, as it is made.
Dynamic::Dynamic(std::string v) : type_(Type::String) {
  auto* o = new detail::StrObj(std::move(v));
  u_.p = o;
  detail::charge_new(o);
}
Dynamic::Dynamic(Array v) : type_(Type::Array) {
  auto* o = new detail::ArrObj(std::move(v));
  u_.p = o;
  detail::charge_new(o);
}
Dynamic::Dynamic(Map v) : type_(Type::Map) {
  auto* o = new detail::MapObj(std::move(v));
  u_.p = o;
  detail::charge_new(o);
}

Dynamic Dynamic::fn_ptr(std::string name, Array curried) {
  Dynamic d;
  d.type_ = Type::FnPtr;
  auto* o = new detail::FnObj(std::move(name), std::move(curried));
  d.u_.p = o;
  detail::charge_new(o);
  return d;
}

Dynamic Dynamic::shared(Dynamic value) {
  Dynamic d;
  d.type_ = Type::Shared;
  auto* o = new detail::SharedObj(std::move(value), false);
  d.u_.p = o;
  detail::charge_new(o);
  return d;
}

// Stores the bounds as given, without checking that start comes before end.
Dynamic Dynamic::range(INT start, INT end, bool inclusive) {
  Dynamic d;
  d.type_ = inclusive ? Type::RangeInclusive : Type::Range;
  auto* o = new detail::RangeObj(start, end, inclusive);
  d.u_.p = o;
  detail::charge_new(o);
  return d;
}

// Needs a value of type String. The reference points into this value's own object, so it must not
// be used once the value is reassigned or gone.
std::string& Dynamic::string_mut() {
  if (u_.p->refs.load(std::memory_order_acquire) != 1) {
    Dynamic copy(as_string());
    swap(copy);
  }
  return static_cast<detail::StrObj*>(u_.p)->value;
}

// With two holders, the array is copied and this value swaps to the copy; the temporary then lets
// go of the old object, which stays with the other holder.
Array& Dynamic::array_mut() {
  if (u_.p->refs.load(std::memory_order_acquire) != 1) {
    Dynamic copy(as_array());
    swap(copy);
  }
  return static_cast<detail::ArrObj*>(u_.p)->value;
}

// A copy made here is a new map, so under a budget charge_new counts its keys again from the
// start.
Map& Dynamic::map_mut() {
  if (u_.p->refs.load(std::memory_order_acquire) != 1) {
    Dynamic copy(as_map());
    swap(copy);
  }
  return static_cast<detail::MapObj*>(u_.p)->value;
}

namespace detail {

namespace {
// Containers freed while another container is being freed wait here, so that freeing a deeply
// nested value takes a loop instead of deep recursion.
thread_local std::vector<Obj*>* t_pending = nullptr;

// The cell leaves its list before it is deleted, or its neighbours and the list head would keep
// pointing at freed memory.
[[gnu::noinline]] void free_cell(SharedObj* c) noexcept {
  if (c->list) unlink(c);
  delete c;
}

// The refund comes first because it reads the object. The cast by kind makes the right destructor
// run; that destructor drops the values inside, which can come back into destroy.
void free_one(Obj* o) noexcept {
  if (o->run != 0) refund(o);
  switch (o->kind) {
    case Type::String: delete static_cast<StrObj*>(o); break;
    case Type::Array: delete static_cast<ArrObj*>(o); break;
    case Type::Map: delete static_cast<MapObj*>(o); break;
    case Type::FnPtr: delete static_cast<FnObj*>(o); break;
    case Type::Shared: free_cell(static_cast<SharedObj*>(o)); break;
    default: delete static_cast<RangeObj*>(o); break;
  }
}
}  // namespace

// Values that hold other values (arrays, maps, curried arguments, cells) wait their turn, so a
// long chain of them is freed without deep recursion.
void destroy(Obj* o) noexcept {
  // These kinds hold no other values, so freeing them cannot recurse and they need no place in the
  // queue.
  if (o->kind == Type::String || o->kind == Type::Range || o->kind == Type::RangeInclusive) {
    free_one(o);
    return;
  }
  // A queue exists only while an outer destroy is running on this thread; that call will free what
  // is added here.
  if (t_pending) {
    try {
      t_pending->push_back(o);
      return;
    } catch (...) {
      // Without room to defer, free it now.
      free_one(o);
      return;
    }
  }
  // The outermost call owns the queue. For an array in an array in an array, freeing the first
  // queues the second, and freeing the second in the loop queues the third, so the stack stays
  // equally shallow at any nesting.
  std::vector<Obj*> pending;
  t_pending = &pending;
  free_one(o);
  while (!pending.empty()) {
    // Taken off before it is freed, as free_one may push more objects onto this same vector.
    Obj* next = pending.back();
    pending.pop_back();
    free_one(next);
  }
  // Cleared before the vector goes out of scope, so that the next destroy starts a queue of its
  // own.
  t_pending = nullptr;
}

namespace {

// Only the quote that would end the literal is escaped: a double quote inside a string, a single
// quote inside a character.
void debug_char(std::string& out, char32_t c, bool in_string) {
  switch (c) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\0': out += "\\0"; return;
    case '\\': out += "\\\\"; return;
    case '"': out += in_string ? "\\\"" : "\""; return;
    case '\'': out += in_string ? "'" : "\\'"; return;
    default: break;
  }
  if (c < 0x20 || c == 0x7F) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
    out += buf;
    return;
  }
  append_utf8(out, c);
}

// Works on bytes. Those from 0x80 up are parts of multi-byte UTF-8 sequences and are copied as
// they are, so a sequence stays whole.
void debug_string(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80)
      debug_char(out, b, true);
    else
      out += static_cast<char>(b);
  }
  out += '"';
}

}  // namespace

// Text appended before a TooDeep or TooLong result stays in `out`, and callers decide how to mark
// the cut.
FormatStatus format_value(std::string& out, const Dynamic& v, bool debug, int depth,
                          std::size_t limit) {
  using enum FormatStatus;
  if (depth > kMaxValueDepth) return TooDeep;
  // Tested on entry and not after appending, so the text can end past the limit by the last piece
  // added.
  if (out.size() > limit) return TooLong;
  switch (v.type()) {
    // A cell prints as its content but uses up a level of depth, which also ends the recursion
    // when cells form a cycle.
    case Type::Shared: return format_value(out, v.shared_value(), debug, depth + 1, limit);
    case Type::Unit:
      if (debug) out += "()";
      return Ok;
    case Type::Bool: out += v.as_bool() ? "true" : "false"; return Ok;
    case Type::Int: {
      // The longest 64-bit integer, -9223372036854775808, takes 20 characters.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.as_int());
      out.append(buf, r.ptr);
      return Ok;
    }
    case Type::Float: out += format_float_impl(v.as_float(), debug); return Ok;
    case Type::Char:
      if (debug) {
        out += '\'';
        debug_char(out, v.as_char(), false);
        out += '\'';
      } else {
        append_utf8(out, v.as_char());
      }
      return Ok;
    case Type::String:
      if (debug)
        debug_string(out, v.as_string());
      else
        out += v.as_string();
      return Ok;
    case Type::Array: {
      out += '[';
      bool first = true;
      for (const Dynamic& e : v.as_array()) {
        if (!first) out += ", ";
        first = false;
        // Elements take the debug form even in display, so an array holding the string a prints as
        // ["a"].
        if (auto st = format_value(out, e, true, depth + 1, limit); st != Ok) return st;
      }
      out += ']';
      return Ok;
    }
    case Type::Map: {
      out += "#{";
      bool first = true;
      for (const auto& [k, e] : v.as_map()) {
        if (!first) out += ", ";
        first = false;
        // Checked here as well because debug_string appends the key without looking at the limit.
        if (out.size() > limit) return TooLong;
        debug_string(out, k);
        out += ": ";
        if (auto st = format_value(out, e, true, depth + 1, limit); st != Ok) return st;
      }
      out += '}';
      return Ok;
    }
    case Type::FnPtr:
      out += "Fn(";
      out += v.fn_name();
      out += ')';
      return Ok;
    case Type::Range:
    case Type::RangeInclusive:
      out += std::to_string(v.range_start());
      out += v.type() == Type::Range ? ".." : "..=";
      out += std::to_string(v.range_end());
      return Ok;
  }
  return Ok;
}

std::string format_float_impl(FLOAT v, bool debug) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  double a = std::fabs(v);
  // Handled before the range test, which would otherwise send zero to the scientific form for
  // being below 1e-13.
  if (a == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  // Both forms use the shortest digits that read back as the same number. The lower bound depends
  // on the form: 0.00001 displays as 0.00001 but is 1e-5 in debug.
  if (a > 1e13 || a < 1e-13 || (debug && a < 1e-4)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "1.5e-07" -> "1.5e-7", "1e+20" -> "1e20"
    auto e = s.find('e');
    std::string mant = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    bool neg = false;
    // For "-07" the sign is consumed, one zero is skipped and "7" remains. The loop stops before
    // the last character, so at least one digit is kept.
    std::size_t i = 0;
    if (exp[i] == '+' || exp[i] == '-') neg = exp[i++] == '-';
    while (i + 1 < exp.size() && exp[i] == '0') ++i;
    return mant + "e" + (neg ? "-" : "") + exp.substr(i);
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  // Keeps whole floats apart from integers: 42 prints as 42.0.
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace detail

std::string format_float(FLOAT v) { return detail::format_float_impl(v, false); }

std::string_view type_name(Type t) noexcept {
  switch (t) {
    case Type::Unit: return "()";
    case Type::Bool: return "bool";
    case Type::Int: return "i64";
    case Type::Float: return "f64";
    case Type::Char: return "char";
    case Type::String: return "string";
    case Type::Array: return "array";
    case Type::Map: return "map";
    case Type::FnPtr: return "Fn";
    case Type::Range: return "range";
    case Type::RangeInclusive: return "range=";
    case Type::Shared: return "shared";
  }
  return "?";
}

// Looks through cells, so a shared integer reports i64 and not shared.
std::string_view Dynamic::type_name() const noexcept {
  return is_shared() ? shared_value().type_name() : rhai::type_name(type_);
}

std::string Dynamic::to_string() const {
  // A plain string is returned whole, without the size limit that applies to other values.
  if (type_ == Type::String) return as_string();
  std::string out;
  if (detail::format_value(out, *this, false, 0, detail::kPublicTextLimit) !=
      detail::FormatStatus::Ok)
    out += "...";
  return out;
}

std::string Dynamic::to_debug() const {
  std::string out;
  if (detail::format_value(out, *this, true, 0, detail::kPublicTextLimit) !=
      detail::FormatStatus::Ok)
    out += "...";
  return out;
}

std::string Position::to_string() const {
  return "line " + std::to_string(line) + ", position " + std::to_string(column);
}

std::string ParseError::to_string() const {
  if (pos.is_none()) return message;
  return message + " (" + pos.to_string() + ")";
}

namespace {
// "Array index 5 out of bounds: only 2 elements in array", as the language words it.
std::string bounds_message(std::string_view what, std::string_view item, INT index, INT length) {
  // Lowers the first letter by the ASCII distance between cases, so `what` must start with a
  // capital from A to Z.
  std::string container(1, static_cast<char>(what[0] + ('a' - 'A')));
  container += what.substr(1);
  std::string m = std::string(what) + " index " + std::to_string(index) + " out of bounds: ";
  if (length == 0) return m + container + " is empty";
  m += "only " + std::to_string(length) + " " + std::string(item);
  if (length != 1) m += "s";
  return m + " in " + container;
}
}  // namespace

std::string EvalError::message() const {
  switch (kind) {
    case ErrorKind::Parsing: return text;
    case ErrorKind::VariableNotFound: return "Variable not found: " + text;
    case ErrorKind::FunctionNotFound: return "Function not found: " + text;
    case ErrorKind::InFunctionCall: {
      // The inner error comes first with its own position, so nested calls read from the failure
      // outwards, one line for each call.
      std::string in = inner ? inner->to_string() : std::string();
      if (text.starts_with("anon$")) return in + "\nin closure call";
      return in + "\nin call to function '" + text + "'";
    }
    case ErrorKind::UnboundThis: return "'this' not bound";
    case ErrorKind::MismatchDataType:
      // `text` is the expected type and `text2` the actual one, and either may be empty. With i64
      // and string the result is "Data type incorrect: string (expecting i64)".
      if (text.empty()) return "Data type incorrect: " + text2;
      if (text2.empty()) return "Data type incorrect: " + text;
      return "Data type incorrect: " + text2 + " (expecting " + text + ")";
    case ErrorKind::IndexingType: return "Indexer unavailable: " + text;
    case ErrorKind::ArrayBounds: return bounds_message("Array", "element", index, length);
    case ErrorKind::StringBounds: return bounds_message("String", "character", index, length);
    case ErrorKind::For: return "For loop expects iterable type";
    case ErrorKind::AssignmentToConstant: return "Cannot modify constant: " + text;
    case ErrorKind::NonPureMethodCallOnConstant:
      return "Non-pure method '" + text + "' cannot be called on constant";
    case ErrorKind::DotExpr: return text.empty() ? "Malformed dot expression" : text;
    case ErrorKind::Arithmetic: return text.empty() ? "Arithmetic error" : text;
    case ErrorKind::Runtime:
      if (value.is_unit() || (value.is_string() && value.as_string().empty()))
        return "Runtime error";
      return "Runtime error: " + value.to_string();
    case ErrorKind::TooManyOperations: return "Too many operations";
    case ErrorKind::StackOverflow: return "Stack overflow";
    case ErrorKind::DataTooLarge: return text + " too large";
    case ErrorKind::Terminated: return "Script terminated";
  }
  return text;
}

std::string EvalError::to_string() const {
  std::string m = message();
  if (!pos.is_none()) m += " (" + pos.to_string() + ")";
  return m;
}

// Follows the chain of call errors to the one that started it. A call error without an inner one
// is returned itself. The reference points into this error and lasts no longer than it does.
const EvalError& EvalError::innermost() const noexcept {
  const EvalError* e = this;
  while (e->kind == ErrorKind::InFunctionCall && e->inner) e = e->inner.get();
  return *e;
}

namespace {
EvalError error_of(ErrorKind kind, std::string text, Position pos) {
  EvalError e;
  e.kind = kind;
  e.text = std::move(text);
  e.pos = pos;
  return e;
}
}  // namespace

EvalError EvalError::runtime(Dynamic value, Position pos) {
  EvalError e = error_of(ErrorKind::Runtime, {}, pos);
  e.value = std::move(value);
  return e;
}

EvalError EvalError::arithmetic(std::string message, Position pos) {
  return error_of(ErrorKind::Arithmetic, std::move(message), pos);
}

EvalError EvalError::mismatch(std::string expected, std::string actual, Position pos) {
  EvalError e = error_of(ErrorKind::MismatchDataType, std::move(expected), pos);
  e.text2 = std::move(actual);
  return e;
}

EvalError EvalError::function_not_found(std::string signature, Position pos) {
  return error_of(ErrorKind::FunctionNotFound, std::move(signature), pos);
}

// Adds an entry even if the name exists; the new one hides the older until it is removed.
Scope& Scope::push(std::string name, Dynamic value) {
  entries_.push_back({std::move(name), std::move(value), false});
  return *this;
}

Scope& Scope::push_constant(std::string name, Dynamic value) {
  entries_.push_back({std::move(name), std::move(value), true});
  return *this;
}

const Dynamic* Scope::get(std::string_view name) const noexcept {
  for (std::size_t i = entries_.size(); i-- > 0;)
    if (entries_[i].name == name) return &entries_[i].value;
  return nullptr;
}

// Gives access to constants too, so a caller that must respect them has to ask is_constant first.
Dynamic* Scope::get_mut(std::string_view name) noexcept {
  for (std::size_t i = entries_.size(); i-- > 0;)
    if (entries_[i].name == name) return &entries_[i].value;
  return nullptr;
}

// The newest entry of that name decides: a variable pushed over a constant gives false, as does an
// unknown name.
bool Scope::is_constant(std::string_view name) const noexcept {
  for (std::size_t i = entries_.size(); i-- > 0;)
    if (entries_[i].name == name) return entries_[i].constant;
  return false;
}

// Overwrites the newest entry of that name and leaves its constant flag as it was.
Scope& Scope::set(std::string_view name, Dynamic value) {
  if (Dynamic* d = get_mut(name))
    *d = std::move(value);
  else
    push(std::string(name), std::move(value));
  return *this;
}

// The test keeps resize from ever growing the scope with empty entries when `size` is larger than
// the current count.
void Scope::rewind(std::size_t size) {
  if (size < entries_.size()) entries_.resize(size);
}

}  // namespace rhai
