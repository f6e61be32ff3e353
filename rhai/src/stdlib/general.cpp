// Functions on any value (type, text forms, printing) and on function pointers.
#include "library.hpp"

namespace rhai::detail {

namespace {

FN(f_type_of) {
  out = Dynamic(std::string(a[0].type_name()));
  return true;
}
FN(f_to_string) {
  std::string s;
  if (!c.text_of(a[0], s)) return false;
  out = Dynamic(std::move(s));
  return true;
}
FN(f_to_debug) {
  std::string s;
  if (!c.debug_of(a[0], s)) return false;
  out = Dynamic(std::move(s));
  return true;
}
FN(f_print) {
  std::string s;
  if (!c.text_of(a[0], s)) return false;
  if (c.eng.print_hook) c.eng.print_hook(s);
  out = unit();
  return true;
}
FN(f_debug) {
  std::string s;
  if (!c.debug_of(a[0], s)) return false;
  if (c.eng.debug_hook) c.eng.debug_hook(s);
  out = unit();
  return true;
}
FN(f_is_def_fn) {
  INT n = a[1].as_int();
  out = Dynamic(n >= 0 && c.script.find_fn(a[0].as_string(), static_cast<std::size_t>(n)));
  return true;
}
// A function pointer must name something a script could call: no empty or numeric names.
FN(f_fn_ctor) {
  const std::string& s = a[0].as_string();
  bool ok = !s.empty() && !(s[0] >= '0' && s[0] <= '9');
  for (char ch : s)
    ok = ok && ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                ch == '_' || ch == '$');
  if (!ok) return c.fail(EvalError::function_not_found(s));
  out = Dynamic::fn_ptr(s);
  return true;
}
FN(f_fn_name) {
  out = Dynamic(a[0].fn_name());
  return true;
}

// Anonymous functions get names no script function can have.
FN(f_fn_is_anonymous) {
  out = Dynamic(a[0].fn_name().starts_with("anon$"));
  return true;
}

const Builtin kGeneral[] = {
    {"type_of", 1, {T_ANY}, false, f_type_of},
    {"to_string", 1, {T_ANY}, false, f_to_string},
    {"to_debug", 1, {T_ANY}, false, f_to_debug},
    {"print", 1, {T_ANY}, false, f_print},
    {"debug", 1, {T_ANY}, false, f_debug},
    {"is_def_fn", 2, {T_STR, T_INT}, false, f_is_def_fn},
    {"Fn", 1, {T_STR}, false, f_fn_ctor},
    {"name", 1, {T_FN}, false, f_fn_name},
    {"is_anonymous", 1, {T_FN}, false, f_fn_is_anonymous},
};

}  // namespace

std::span<const Builtin> general_library() { return kGeneral; }

}  // namespace rhai::detail
