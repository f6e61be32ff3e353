// Array functions: reading and changing arrays, and the ones that call a function pointer per
// item (map, filter, reduce, sort with a comparer, ...). Functions that change the array in place
// are declared mutating in the table.
#include "library.hpp"
#include "ops.hpp"

#include <algorithm>

namespace rhai::detail {

namespace {

FN(f_arr_len) {
  out = Dynamic(to_i(a[0].as_array().size()));
  return true;
}
FN(f_arr_is_empty) {
  out = Dynamic(a[0].as_array().empty());
  return true;
}
FN(f_push) {
  Array& v = a[0].array_mut();
  if (!c.check_array_size(v.size() + 1)) return false;
  v.push_back(std::move(a[1]));
  out = unit();
  return true;
}
// An array argument is appended item by item, anything else as one item.
FN(f_append) {
  Array& v = a[0].array_mut();
  if (a[1].is_array()) {
    const Array& w = a[1].as_array();
    if (!c.check_array_size(v.size() + w.size())) return false;
    v.insert(v.end(), w.begin(), w.end());
  } else {
    if (!c.check_array_size(v.size() + 1)) return false;
    v.push_back(std::move(a[1]));
  }
  out = unit();
  return true;
}
FN(f_pop) {
  Array& v = a[0].array_mut();
  if (v.empty()) {
    out = unit();
  } else {
    out = std::move(v.back());
    v.pop_back();
  }
  return true;
}
FN(f_shift) {
  Array& v = a[0].array_mut();
  if (v.empty()) {
    out = unit();
  } else {
    out = std::move(v.front());
    v.erase(v.begin());
  }
  return true;
}
FN(f_insert) {
  Array& v = a[0].array_mut();
  if (!c.check_array_size(v.size() + 1)) return false;
  std::size_t at = clamp_position(a[1].as_int(), v.size());
  v.insert(v.begin() + static_cast<std::ptrdiff_t>(at), std::move(a[2]));
  out = unit();
  return true;
}
FN(f_arr_remove) {
  std::size_t i = 0;
  if (!normalize_index(a[1].as_int(), a[0].as_array().size(), i)) {
    out = unit();
    return true;
  }
  Array& v = a[0].array_mut();
  out = std::move(v[i]);
  v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
  return true;
}
FN(f_reverse) {
  Array& v = a[0].array_mut();
  std::reverse(v.begin(), v.end());
  out = unit();
  return true;
}
FN(f_arr_clear) {
  a[0].array_mut().clear();
  out = unit();
  return true;
}
FN(f_arr_truncate) {
  INT n = a[1].as_int();
  Array& v = a[0].array_mut();
  if (n <= 0)
    v.clear();
  else if (static_cast<std::uint64_t>(n) < v.size())
    v.resize(static_cast<std::size_t>(n));
  out = unit();
  return true;
}
// Keeps the last n items.
FN(f_chop) {
  INT n = a[1].as_int();
  Array& v = a[0].array_mut();
  if (n <= 0)
    v.clear();
  else if (static_cast<std::uint64_t>(n) < v.size())
    v.erase(v.begin(), v.end() - n);
  out = unit();
  return true;
}
FN(f_arr_pad) {
  INT n = a[1].as_int();
  if (n > 0) {
    if (!c.check_array_size(static_cast<std::size_t>(n))) return false;
    Array& v = a[0].array_mut();
    if (static_cast<std::uint64_t>(n) > v.size()) v.resize(static_cast<std::size_t>(n), a[2]);
  }
  out = unit();
  return true;
}
// The items [begin, end) of the array, as a new array.
Array items(const Array& v, Span span) {
  return Array(v.begin() + static_cast<std::ptrdiff_t>(span.begin),
               v.begin() + static_cast<std::ptrdiff_t>(span.end));
}
template <SliceArgs Args>
FN(f_extract) {
  const Array& v = a[0].as_array();
  out = Dynamic(items(v, Args(a, v.size())));
  return true;
}
// Replaces a part with the items of another array, given last.
template <SliceArgs Args, int With>
FN(f_splice) {
  Array& v = a[0].array_mut();
  Span span = Args(a, v.size());
  const Array& w = a[With].as_array();
  if (!c.check_array_size(v.size() - (span.end - span.begin) + w.size())) return false;
  v.erase(v.begin() + static_cast<std::ptrdiff_t>(span.begin),
          v.begin() + static_cast<std::ptrdiff_t>(span.end));
  v.insert(v.begin() + static_cast<std::ptrdiff_t>(span.begin), w.begin(), w.end());
  out = unit();
  return true;
}
// drain takes a part out and gives it; retain keeps only the part and gives the rest.
template <SliceArgs Args>
FN(f_drain_part) {
  Array& v = a[0].array_mut();
  Span span = Args(a, v.size());
  out = Dynamic(items(v, span));
  v.erase(v.begin() + static_cast<std::ptrdiff_t>(span.begin),
          v.begin() + static_cast<std::ptrdiff_t>(span.end));
  return true;
}
template <SliceArgs Args>
FN(f_retain_part) {
  Array& v = a[0].array_mut();
  Span span = Args(a, v.size());
  Array kept = items(v, span);
  v.erase(v.begin() + static_cast<std::ptrdiff_t>(span.begin),
          v.begin() + static_cast<std::ptrdiff_t>(span.end));
  out = Dynamic(std::move(v));
  a[0].array_mut() = std::move(kept);
  return true;
}
// Cuts the array at a position and gives the part after it.
FN(f_arr_split) {
  Array& v = a[0].array_mut();
  std::size_t at = clamp_position(a[1].as_int(), v.size());
  Array tail(v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
  v.resize(at);
  out = Dynamic(std::move(tail));
  return true;
}
FN(f_arr_get) {
  const Array& v = a[0].as_array();
  std::size_t i = 0;
  out = normalize_index(a[1].as_int(), v.size(), i) ? v[i] : unit();
  return true;
}
FN(f_arr_set) {
  std::size_t i = 0;
  if (normalize_index(a[1].as_int(), a[0].as_array().size(), i))
    a[0].array_mut()[i] = std::move(a[2]);
  out = unit();
  return true;
}
// Where a search starts: at the start position given as third argument (counting from the end
// when negative, nothing found when past the end), else at the first item.
template <bool WithStart>
std::size_t search_start(const Dynamic* a) {
  if constexpr (WithStart) return clamp_position(a[2].as_int(), a[0].as_array().size());
  return 0;
}

// The position of the first item from `from` on equal to the value, or -1.
bool find_equal(Ctx& c, const Array& v, const Dynamic& x, INT& at, std::size_t from = 0) {
  at = -1;
  for (std::size_t i = from; i < v.size(); ++i) {
    bool eq = false;
    if (!c.equals(v[i], x, eq)) return false;
    if (eq) {
      at = to_i(i);
      return true;
    }
  }
  return true;
}
FN(f_arr_contains) {
  INT at = -1;
  if (!find_equal(c, a[0].as_array(), a[1], at)) return false;
  out = Dynamic(at >= 0);
  return true;
}
template <bool WithStart>
FN(f_arr_index_of) {
  INT at = -1;
  if (!find_equal(c, a[0].as_array(), a[1], at, search_start<WithStart>(a))) return false;
  out = Dynamic(at);
  return true;
}

// ---- functions that call a function pointer per item ----

bool truthy_result(Ctx& c, const Dynamic& r, bool& v) {
  if (!r.is_bool()) return c.fail(EvalError::mismatch("bool", std::string(r.type_name())));
  v = r.as_bool();
  return true;
}

// A function may be given by name as well as by pointer.
Dynamic fn_arg(const Dynamic& f) { return f.is_string() ? Dynamic::fn_ptr(f.as_string()) : f; }

// Calls the function in a[1] with (item, index) for each item of the array a[0] from `from` on,
// with (item) when it takes one parameter, or with the item as `this` when it takes none, and
// hands `on` the index and the result until `on` says stop. The loop runs over a copy: the
// array given may be changed meanwhile (by retain, say).
template <typename On>
bool each_result(Ctx& c, Dynamic* a, On on, std::size_t from = 0) {
  Dynamic fp = fn_arg(a[1]);
  const Array v = a[0].as_array();
  for (std::size_t i = from; i < v.size(); ++i) {
    Dynamic args[2] = {v[i], Dynamic(to_i(i))};
    Dynamic r;
    if (!c.call_fn_ptr_flex(fp, args, 2, r, Position{}, &args[0], 1)) return false;
    if (on(v, i, r)) return true;
  }
  return true;
}
// As each_result, for a function that must answer true or false.
template <typename On>
bool each_test(Ctx& c, Dynamic* a, On on, std::size_t from = 0) {
  bool failed = false;
  bool done = each_result(
      c, a,
      [&](const Array& v, std::size_t i, const Dynamic& r) {
        bool hit = false;
        if (!truthy_result(c, r, hit)) {
          failed = true;
          return true;
        }
        return on(v, i, hit);
      },
      from);
  return done && !failed;
}

template <bool WithStart>
FN(f_arr_index_of_fn) {
  INT at = -1;
  if (!each_test(
          c, a,
          [&](const Array&, std::size_t i, bool hit) {
            if (hit) at = to_i(i);
            return hit;
          },
          search_start<WithStart>(a)))
    return false;
  out = Dynamic(at);
  return true;
}
FN(f_map) {
  Array r;
  r.reserve(a[0].as_array().size());
  if (!each_result(c, a, [&](const Array&, std::size_t, Dynamic& x) {
        r.push_back(std::move(x));
        return false;
      }))
    return false;
  out = Dynamic(std::move(r));
  return true;
}
FN(f_filter) {
  Array r;
  if (!each_test(c, a, [&](const Array& v, std::size_t i, bool keep) {
        if (keep) r.push_back(v[i]);
        return false;
      }))
    return false;
  out = Dynamic(std::move(r));
  return true;
}
// retain keeps the items the function accepts and gives the others; drain does the reverse.
bool retain_or_drain(Ctx& c, Dynamic* a, Dynamic& out, bool retain) {
  Array kept, removed;
  if (!each_test(c, a, [&](const Array& v, std::size_t i, bool hit) {
        ((hit == retain) ? kept : removed).push_back(v[i]);
        return false;
      }))
    return false;
  a[0].array_mut() = std::move(kept);
  out = Dynamic(std::move(removed));
  return true;
}
FN(f_retain) { return retain_or_drain(c, a, out, true); }
FN(f_drain) { return retain_or_drain(c, a, out, false); }
// Each item in turn is `this` to the function, which may change it, and gets the index if it
// takes a parameter.
FN(f_for_each) {
  Dynamic fp = fn_arg(a[1]);
  for (std::size_t i = 0; i < a[0].as_array().size(); ++i) {
    Dynamic item = a[0].as_array()[i];
    Dynamic index(to_i(i));
    Dynamic r;
    if (!c.call_fn_ptr_flex(fp, &index, 1, r, Position{}, &item, SIZE_MAX)) return false;
    if (i < a[0].as_array().size()) a[0].array_mut()[i] = std::move(item);
  }
  out = unit();
  return true;
}
bool some_all(Ctx& c, Dynamic* a, Dynamic& out, bool want_all) {
  bool result = want_all;
  if (!each_test(c, a, [&](const Array&, std::size_t, bool hit) {
        if (hit == want_all) return false;
        result = !want_all;
        return true;
      }))
    return false;
  out = Dynamic(result);
  return true;
}
FN(f_some) { return some_all(c, a, out, false); }
FN(f_all) { return some_all(c, a, out, true); }
template <bool WithStart>
FN(f_find) {
  Dynamic found;
  if (!each_test(
          c, a,
          [&](const Array& v, std::size_t i, bool hit) {
            if (hit) found = v[i];
            return hit;
          },
          search_start<WithStart>(a)))
    return false;
  out = std::move(found);
  return true;
}
// The first result of the function that is not unit.
template <bool WithStart>
FN(f_find_map) {
  Dynamic found;
  if (!each_result(
          c, a,
          [&](const Array&, std::size_t, Dynamic& x) {
            if (x.is_unit()) return false;
            found = std::move(x);
            return true;
          },
          search_start<WithStart>(a)))
    return false;
  out = std::move(found);
  return true;
}
// Pairs the items of two arrays by position, as far as the shorter goes, through a function of
// (first item, second item[, index]).
FN(f_zip) {
  Dynamic fp = fn_arg(a[2]);
  const Array v = a[0].as_array();
  const Array w = a[1].as_array();
  Array r;
  for (std::size_t i = 0; i < v.size() && i < w.size(); ++i) {
    Dynamic args[3] = {v[i], w[i], Dynamic(to_i(i))};
    Dynamic x;
    if (!c.call_fn_ptr_flex(fp, args, 3, x, Position{})) return false;
    if (!c.check_array_size(r.size() + 1)) return false;
    r.push_back(std::move(x));
  }
  out = Dynamic(std::move(r));
  return true;
}
// The function gets (accumulated, item, index), or fewer when it takes fewer parameters; with
// the accumulated value alone, the item is its `this`.
bool reduce_impl(Ctx& c, Dynamic* a, Dynamic acc, Dynamic& out, bool reverse) {
  Dynamic fp = fn_arg(a[1]);
  const Array v = a[0].as_array();
  for (std::size_t k = 0; k < v.size(); ++k) {
    std::size_t i = reverse ? v.size() - 1 - k : k;
    Dynamic args[3] = {std::move(acc), v[i], Dynamic(to_i(i))};
    Dynamic r;
    if (!c.call_fn_ptr_flex(fp, args, 3, r, Position{}, &args[1], 2)) return false;
    acc = std::move(r);
  }
  out = std::move(acc);
  return true;
}
FN(f_reduce) { return reduce_impl(c, a, Dynamic(), out, false); }
FN(f_reduce_init) { return reduce_impl(c, a, a[2], out, false); }
FN(f_reduce_rev) { return reduce_impl(c, a, Dynamic(), out, true); }
FN(f_reduce_rev_init) { return reduce_impl(c, a, a[2], out, true); }

// Stable merge sort that stays in bounds whatever the comparer answers.
template <typename Less>
bool merge_sort(Array& v, Less less) {
  std::size_t n = v.size();
  Array tmp(n);
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      std::size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
      std::size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        bool lt = false;
        if (!less(v[j], v[i], lt)) return false;
        tmp[k++] = lt ? v[j++] : v[i++];
      }
      while (i < mid) tmp[k++] = v[i++];
      while (j < hi) tmp[k++] = v[j++];
    }
    v.swap(tmp);
  }
  return true;
}

// Without a comparer, values sort by type first (integers and floats together), then by `<`.
int type_rank(const Dynamic& d) {
  return d.is_float() ? static_cast<int>(Type::Int) : static_cast<int>(d.type());
}

bool natural_less(Ctx& c, const Dynamic& x, const Dynamic& y, bool& lt) {
  int rx = type_rank(x), ry = type_rank(y);
  if (rx != ry) {
    lt = rx < ry;
    return true;
  }
  Dynamic a = x, b = y, r;
  OpResult res = binary_op(c, Op::Lt, a, b, r);
  if (res == OpResult::Failed) return false;
  lt = res == OpResult::Done && r.is_bool() && r.as_bool();
  return true;
}

// Sorts a copy, so a comparer that fails leaves the array as it was.
template <typename Less>
bool sort_with(Dynamic* a, Dynamic& out, Less less) {
  Array v = a[0].as_array();
  if (!merge_sort(v, less)) return false;
  a[0].array_mut() = std::move(v);
  out = unit();
  return true;
}
FN(f_sort) {
  return sort_with(a, out, [&](const Dynamic& x, const Dynamic& y, bool& lt) {
    return natural_less(c, x, y, lt);
  });
}
// The comparer answers a negative, zero or positive integer.
FN(f_sort_fn) {
  Dynamic fp = fn_arg(a[1]);
  return sort_with(a, out, [&](const Dynamic& x, const Dynamic& y, bool& lt) {
    Dynamic args[2] = {x, y};
    Dynamic r;
    if (!c.call_fn_ptr(fp, args, 2, r, Position{})) return false;
    if (r.is_int()) {
      lt = r.as_int() < 0;
      return true;
    }
    return c.fail(EvalError::mismatch("i64", std::string(r.type_name())));
  });
}

// Drops each item that is the same as the one kept before it.
template <typename Same>
bool dedup_with(Dynamic* a, Dynamic& out, Same same) {
  const Array v = a[0].as_array();
  Array r;
  for (const Dynamic& e : v) {
    if (!r.empty()) {
      bool is_same = false;
      if (!same(r.back(), e, is_same)) return false;
      if (is_same) continue;
    }
    r.push_back(e);
  }
  a[0].array_mut() = std::move(r);
  out = unit();
  return true;
}
FN(f_dedup) {
  return dedup_with(
      a, out, [&](const Dynamic& x, const Dynamic& y, bool& same) { return c.equals(x, y, same); });
}
FN(f_dedup_fn) {
  Dynamic fp = fn_arg(a[1]);
  return dedup_with(a, out, [&](const Dynamic& x, const Dynamic& y, bool& same) {
    Dynamic args[2] = {x, y};
    Dynamic r;
    return c.call_fn_ptr(fp, args, 2, r, Position{}) && truthy_result(c, r, same);
  });
}

const Builtin kArray[] = {
    {"len", 1, {T_ARRAY}, false, f_arr_len},
    {"is_empty", 1, {T_ARRAY}, false, f_arr_is_empty},
    {"push", 2, {T_ARRAY, T_ANY}, true, f_push},
    {"append", 2, {T_ARRAY, T_ANY}, true, f_append},
    {"pop", 1, {T_ARRAY}, true, f_pop},
    {"shift", 1, {T_ARRAY}, true, f_shift},
    {"insert", 3, {T_ARRAY, T_INT, T_ANY}, true, f_insert},
    {"remove", 2, {T_ARRAY, T_INT}, true, f_arr_remove},
    {"reverse", 1, {T_ARRAY}, true, f_reverse},
    {"clear", 1, {T_ARRAY}, true, f_arr_clear},
    {"truncate", 2, {T_ARRAY, T_INT}, true, f_arr_truncate},
    {"chop", 2, {T_ARRAY, T_INT}, true, f_chop},
    {"pad", 3, {T_ARRAY, T_INT, T_ANY}, true, f_arr_pad},
    {"extract", 2, {T_ARRAY, T_INT}, false, f_extract<from_start>},
    {"extract", 3, {T_ARRAY, T_INT, T_INT}, false, f_extract<start_length>},
    {"extract", 2, {T_ARRAY, T_RANGE}, false, f_extract<in_range>},
    {"splice", 4, {T_ARRAY, T_INT, T_INT, T_ARRAY}, true, f_splice<start_length, 3>},
    {"splice", 3, {T_ARRAY, T_RANGE, T_ARRAY}, true, f_splice<in_range, 2>},
    {"split", 2, {T_ARRAY, T_INT}, true, f_arr_split},
    {"get", 2, {T_ARRAY, T_INT}, false, f_arr_get},
    {"set", 3, {T_ARRAY, T_INT, T_ANY}, true, f_arr_set},
    {"contains", 2, {T_ARRAY, T_ANY}, false, f_arr_contains},
    {"index_of", 2, {T_ARRAY, T_FN}, false, f_arr_index_of_fn<false>},
    {"index_of", 3, {T_ARRAY, T_FN, T_INT}, false, f_arr_index_of_fn<true>},
    {"index_of", 2, {T_ARRAY, T_ANY}, false, f_arr_index_of<false>},
    {"index_of", 3, {T_ARRAY, T_ANY, T_INT}, false, f_arr_index_of<true>},
    {"map", 2, {T_ARRAY, T_FNLIKE}, false, f_map},
    {"filter", 2, {T_ARRAY, T_FNLIKE}, false, f_filter},
    {"retain", 2, {T_ARRAY, T_FNLIKE}, true, f_retain},
    {"retain", 3, {T_ARRAY, T_INT, T_INT}, true, f_retain_part<start_length>},
    {"retain", 2, {T_ARRAY, T_RANGE}, true, f_retain_part<in_range>},
    {"drain", 2, {T_ARRAY, T_FNLIKE}, true, f_drain},
    {"drain", 3, {T_ARRAY, T_INT, T_INT}, true, f_drain_part<start_length>},
    {"drain", 2, {T_ARRAY, T_RANGE}, true, f_drain_part<in_range>},
    {"for_each", 2, {T_ARRAY, T_FNLIKE}, true, f_for_each},
    {"some", 2, {T_ARRAY, T_FNLIKE}, false, f_some},
    {"all", 2, {T_ARRAY, T_FNLIKE}, false, f_all},
    {"find", 2, {T_ARRAY, T_FNLIKE}, false, f_find<false>},
    {"find", 3, {T_ARRAY, T_FNLIKE, T_INT}, false, f_find<true>},
    {"find_map", 2, {T_ARRAY, T_FNLIKE}, false, f_find_map<false>},
    {"find_map", 3, {T_ARRAY, T_FNLIKE, T_INT}, false, f_find_map<true>},
    {"zip", 3, {T_ARRAY, T_ARRAY, T_FNLIKE}, false, f_zip},
    {"reduce", 2, {T_ARRAY, T_FNLIKE}, false, f_reduce},
    {"reduce", 3, {T_ARRAY, T_FNLIKE, T_ANY}, false, f_reduce_init},
    {"reduce_rev", 2, {T_ARRAY, T_FNLIKE}, false, f_reduce_rev},
    {"reduce_rev", 3, {T_ARRAY, T_FNLIKE, T_ANY}, false, f_reduce_rev_init},
    {"sort", 1, {T_ARRAY}, true, f_sort},
    {"sort", 2, {T_ARRAY, T_FNLIKE}, true, f_sort_fn},
    {"dedup", 1, {T_ARRAY}, true, f_dedup},
    {"dedup", 2, {T_ARRAY, T_FNLIKE}, true, f_dedup_fn},
};

}  // namespace

std::span<const Builtin> array_library() { return kArray; }

}  // namespace rhai::detail
