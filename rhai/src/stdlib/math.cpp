// Arithmetic beyond the operators: abs, min, rounding, roots, logarithms, trigonometry, tests.
#include "library.hpp"

#include <algorithm>
#include <cmath>

namespace rhai::detail {

namespace {

// The result keeps the argument's kind: a float goes through fabs, an integer is negated only when
// below zero.
FN(f_abs) {
  if (a[0].is_float()) {
    out = Dynamic(std::fabs(a[0].as_float()));
    return true;
  }
  INT v = a[0].as_int();
  // INT64_MIN has no positive counterpart in 64 bits, so negating it would overflow; it has to be
  // refused before the line below.
  if (v == INT64_MIN) return c.fail_arith("Negation overflow: -" + std::to_string(v));
  out = Dynamic(v < 0 ? -v : v);
  return true;
}
// Gives an integer for floats too, so -0.5 becomes -1 and both zeros become 0.
FN(f_sign) {
  if (a[0].is_float()) {
    double f = a[0].as_float();
    // NaN fails both comparisons below and would come out as 0, so it is turned into an error
    // first.
    if (std::isnan(f)) return c.fail_arith("Sign of NaN is undefined");
    out = Dynamic(static_cast<INT>(f > 0 ? 1 : f < 0 ? -1 : 0));
    return true;
  }
  INT v = a[0].as_int();
  out = Dynamic(static_cast<INT>(v > 0 ? 1 : v < 0 ? -1 : 0));
  return true;
}
// Integers join floats here as the float of the same value.
double as_f(const Dynamic& d) {
  return d.is_int() ? static_cast<double>(d.as_int()) : d.as_float();
}
// Two integers are compared as integers, which stays exact beyond 2^53. With a float on either
// side both go through as_f and the result is a float: min(2, 3.5) is 2.0.
FN(f_min) {
  if (a[0].is_int() && a[1].is_int())
    out = Dynamic(std::min(a[0].as_int(), a[1].as_int()));
  else
    out = Dynamic(std::min(as_f(a[0]), as_f(a[1])));
  return true;
}
FN(f_max) {
  if (a[0].is_int() && a[1].is_int())
    out = Dynamic(std::max(a[0].as_int(), a[1].as_int()));
  else
    out = Dynamic(std::max(as_f(a[0]), as_f(a[1])));
  return true;
}

// Float functions; F wraps the std one, whose overloads cannot be named as one pointer.
template <double (*F)(double)>
FN(f_math) {
  out = Dynamic(F(as_f(a[0])));
  return true;
}
// Rounds towards negative infinity, so -2.5 gives -3, where d_trunc gives -2.
double d_floor(double x) { return std::floor(x); }
double d_ceil(double x) { return std::ceil(x); }
// Halves go away from zero: 2.5 gives 3 and -2.5 gives -3.
double d_round(double x) { return std::round(x); }
double d_trunc(double x) { return std::trunc(x); }
// Keeps the sign of x, so -2.75 gives -0.75.
double d_fract(double x) { return x - std::trunc(x); }
// A negative x gives NaN, not a script error, since f_math reports no failure.
double d_sqrt(double x) { return std::sqrt(x); }
double d_exp(double x) { return std::exp(x); }
// Zero gives negative infinity and a negative x gives NaN.
double d_ln(double x) { return std::log(x); }
double d_log10(double x) { return std::log10(x); }
double d_sin(double x) { return std::sin(x); }
double d_cos(double x) { return std::cos(x); }
double d_tan(double x) { return std::tan(x); }
// Outside -1 to 1 the result is NaN; d_acos has the same domain.
double d_asin(double x) { return std::asin(x); }
double d_acos(double x) { return std::acos(x); }
double d_atan(double x) { return std::atan(x); }
double d_sinh(double x) { return std::sinh(x); }
double d_cosh(double x) { return std::cosh(x); }
double d_tanh(double x) { return std::tanh(x); }
double d_asinh(double x) { return std::asinh(x); }
// Defined from 1 upwards; below that the result is NaN.
double d_acosh(double x) { return std::acosh(x); }
double d_atanh(double x) { return std::atanh(x); }
double d_deg(double x) { return x * 180.0 / M_PI; }
double d_rad(double x) { return x * M_PI / 180.0; }

// Functions of two floats.
template <double (*F)(double, double)>
FN(f_math2) {
  out = Dynamic(F(a[0].as_float(), a[1].as_float()));
  return true;
}
// std::hypot avoids the overflow that squaring large sides by hand could cause.
double d_hypot(double x, double y) { return std::hypot(x, y); }
// The angle of x over y, in the quadrant their signs give.
double d_atan2(double x, double y) { return std::atan2(x, y); }

// Change of base: log(8) / log(2) is about 3. The quotient is rounded, so an exact power may not
// give an exact whole number.
FN(f_log_base) {
  out = Dynamic(std::log(as_f(a[0])) / std::log(as_f(a[1])));
  return true;
}
FN(f_pi) {
  out = Dynamic(M_PI);
  return true;
}
FN(f_e) {
  out = Dynamic(M_E);
  return true;
}
FN(f_is_nan) {
  out = Dynamic(std::isnan(a[0].as_float()));
  return true;
}
// NaN counts as neither finite nor infinite, so this and f_is_infinite are both false for it.
FN(f_is_finite) {
  out = Dynamic(std::isfinite(a[0].as_float()));
  return true;
}
FN(f_is_infinite) {
  out = Dynamic(std::isinf(a[0].as_float()));
  return true;
}
// Tests the lowest bit because the remainder of a negative odd number is -1, not 1; -3 & 1 is 1.
FN(f_is_odd) {
  out = Dynamic((a[0].as_int() & 1) != 0);
  return true;
}
FN(f_is_even) {
  out = Dynamic((a[0].as_int() & 1) == 0);
  return true;
}
// Negative zero equals 0.0 and so counts as zero; NaN does not.
FN(f_is_zero) {
  out = Dynamic(a[0].is_int() ? a[0].as_int() == 0 : a[0].as_float() == 0.0);
  return true;
}

// Entries sharing a name, such as the two for log and for atan, differ in arity. None changes its
// arguments, hence false throughout. "int" uses d_trunc and so still returns a float.
const Builtin kMath[] = {
    {"abs", 1, {T_NUM}, false, f_abs},
    {"sign", 1, {T_NUM}, false, f_sign},
    {"min", 2, {T_NUM, T_NUM}, false, f_min},
    {"max", 2, {T_NUM, T_NUM}, false, f_max},
    {"floor", 1, {T_FLOAT}, false, f_math<d_floor>},
    {"ceiling", 1, {T_FLOAT}, false, f_math<d_ceil>},
    {"round", 1, {T_FLOAT}, false, f_math<d_round>},
    {"int", 1, {T_FLOAT}, false, f_math<d_trunc>},
    {"fraction", 1, {T_FLOAT}, false, f_math<d_fract>},
    {"sqrt", 1, {T_FLOAT}, false, f_math<d_sqrt>},
    {"exp", 1, {T_FLOAT}, false, f_math<d_exp>},
    {"ln", 1, {T_FLOAT}, false, f_math<d_ln>},
    {"log", 1, {T_FLOAT}, false, f_math<d_log10>},
    {"log", 2, {T_FLOAT, T_FLOAT}, false, f_log_base},
    {"sin", 1, {T_FLOAT}, false, f_math<d_sin>},
    {"cos", 1, {T_FLOAT}, false, f_math<d_cos>},
    {"tan", 1, {T_FLOAT}, false, f_math<d_tan>},
    {"asin", 1, {T_FLOAT}, false, f_math<d_asin>},
    {"acos", 1, {T_FLOAT}, false, f_math<d_acos>},
    {"atan", 1, {T_FLOAT}, false, f_math<d_atan>},
    {"sinh", 1, {T_FLOAT}, false, f_math<d_sinh>},
    {"cosh", 1, {T_FLOAT}, false, f_math<d_cosh>},
    {"tanh", 1, {T_FLOAT}, false, f_math<d_tanh>},
    {"asinh", 1, {T_FLOAT}, false, f_math<d_asinh>},
    {"acosh", 1, {T_FLOAT}, false, f_math<d_acosh>},
    {"atanh", 1, {T_FLOAT}, false, f_math<d_atanh>},
    {"atan", 2, {T_FLOAT, T_FLOAT}, false, f_math2<d_atan2>},
    {"hypot", 2, {T_FLOAT, T_FLOAT}, false, f_math2<d_hypot>},
    {"to_degrees", 1, {T_FLOAT}, false, f_math<d_deg>},
    {"to_radians", 1, {T_FLOAT}, false, f_math<d_rad>},
    {"PI", 0, {}, false, f_pi},
    {"E", 0, {}, false, f_e},
    {"is_nan", 1, {T_FLOAT}, false, f_is_nan},
    {"is_finite", 1, {T_FLOAT}, false, f_is_finite},
    {"is_infinite", 1, {T_FLOAT}, false, f_is_infinite},
    {"is_odd", 1, {T_INT}, false, f_is_odd},
    {"is_even", 1, {T_INT}, false, f_is_even},
    {"is_zero", 1, {T_NUM}, false, f_is_zero},
};

}  // namespace

// The registry keeps pointers to the entries, so the span must cover storage that lives as long as
// the program, as kMath does.
std::span<const Builtin> math_library() { return kMath; }

}  // namespace rhai::detail
