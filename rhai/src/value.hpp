// Text forms of values (display and debug, as print and to_debug give them), the bounds on the
// work any walk over a value may do, and the accounting of the memory a run's values hold.
#pragma once

#include <rhai/rhai.hpp>

#include <cstdint>
#include <string>

namespace rhai::detail {

// Values nested deeper than this are refused by printing, comparison and conversion, which
// recurse over the value.
constexpr int kMaxValueDepth = 256;

// Text forms of values printed through the public to_string/to_debug stop at this size: values
// shared many times over can stand for far more text than memory holds.
constexpr std::size_t kPublicTextLimit = 16u * 1024 * 1024;

enum class FormatStatus { Ok, TooDeep, TooLong };

// Appends the display (debug = false) or debug form, stopping when the value is nested too deep
// or the text grows past `limit` bytes.
FormatStatus format_value(std::string& out, const Dynamic& v, bool debug, int depth,
                          std::size_t limit);
std::string format_float_impl(FLOAT v, bool debug);

// The memory budget of one run. While a run with a budget is active on a thread, every heap
// value made on that thread is charged to it (its object and payload: string bytes, array
// slots, map entries and keys) and tagged with the run; the evaluator charges a value again
// where it grows in place; a tagged value freed on that thread while the run lasts gives its
// charge back. So `used` follows what the run's live values hold without walking values (only
// a new map's keys are summed, once, as it is made), and a value shared by several holders is
// counted once.
struct MemoryBudget {
  std::uint32_t run = 0;  // the tag of the values charged here
  std::size_t used = 0;
  std::size_t limit = 0;  // 0: no budget, nothing is counted
  // Zeroed on going over, so the run's next operation check looks at the budget.
  std::uint64_t* trip = nullptr;
  bool over() const noexcept { return used > limit; }
};

// A new run's tag, never 0.
std::uint32_t next_run_tag() noexcept;

// Makes a budget the thread's active one for its lifetime, then restores the one before: a
// native function may start a run of its own. With null the active budget stays: what a run
// without a budget makes inside another run counts for the outer one.
class ActiveBudget {
 public:
  explicit ActiveBudget(MemoryBudget* budget) noexcept;
  ~ActiveBudget();
  ActiveBudget(const ActiveBudget&) = delete;
  ActiveBudget& operator=(const ActiveBudget&) = delete;

 private:
  MemoryBudget* saved_;
};

// Charges the active run again for a value changed in place (a value the run did not make is
// taken over). Only a value with no other holder can have changed, so a shared one is left be.
void recharge(Dynamic& v) noexcept;
// Maps count their key bytes where keys come and go; the next recharge uses the count.
void count_map_keys(Dynamic& map, std::ptrdiff_t bytes) noexcept;

// A shared cell for a variable a closure names but that did not exist when it was made: reading
// it through the closure fails as the variable would.
Dynamic unbound_cell();

// The live shared cells of one run. A closure stored in a variable it captures makes a cycle
// that counting alone never frees, so the run empties the cells still alive as it ends. A cell
// freed before leaves the list, so the list holds no more than the live cells.
struct CellList {
  SharedObj* first = nullptr;
};
// Puts a cell the run made in its list.
void track_cell(CellList& list, const Dynamic& cell) noexcept;
// Empties every cell still in the list (freeing what only cycles held) and forgets them.
void empty_cells(CellList& list) noexcept;

}  // namespace rhai::detail
