// Scripts and what the language gives for them, grouped by chapter of the language.
#include "conformance_support.hpp"

namespace {

using rhai_test::Case;

// The fixture holds no state. It exists to tie the parameter type to the suite, so that one test
// body can serve all the tables below.
class Conformance : public ::testing::TestWithParam<Case> {};

TEST_P(Conformance, GivesDocumentedResult) {
  // Built when the first case runs and then reused by the later ones in the same process. The
  // lambda is there because the handlers must be set on a mutable engine before it becomes const.
  // Since cases share it, an expectation must not depend on which other cases ran before.
  static const rhai::Engine engine = [] {
    rhai::Engine e;
    // Both handlers drop their text, so what a script prints does not get mixed into the test log.
    // A case is judged by its value or its error alone.
    e.on_print([](std::string_view) {});
    e.on_debug([](std::string_view) {});
    return e;
  }();
  rhai_test::check_case(engine, GetParam());
}

// GoogleTest needs these names to be unique within one instantiation and made of letters, digits
// and underscores. The same name may appear in two tables, as `properties` does in Numbers and
// Strings, because the chapter name is a prefix of the full test name.
std::string case_name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

#define CHAPTER(name) \
  INSTANTIATE_TEST_SUITE_P(name, Conformance, ::testing::ValuesIn(name##_cases), case_name)

// Mind the two layers of escaping: in an ordinary C++ literal the compiler takes one backslash
// first, so `\\t` reaches the script as a backslash and a `t`. A backtick string keeps those two
// characters, and the debug form doubles the backslash again. A raw string closes only at a quote
// followed by as many hashes as opened it, so `##"x"#y"##` holds `x"#y`. The radix case adds 255 +
// 15 + 5 + 1000 = 1275. The refused integer literal is one above the largest 64-bit signed value.
const Case Lexer_cases[] = {
    Case{"line_and_nested_block_comments", "// c\n 1 /* x /* nested */ y */ + 2", "3"},
    Case{"doc_comments_are_comments", "/// doc\nfn f() { 1 }\n/** more */ f()", "1"},
    Case{"integer_radixes_and_separators", "0xff + 0o17 + 0b101 + 1_000", "1275"},
    Case{"float_forms", "[1.5e3, 2e-3, 1_000.5, 0.25]", "[1500.0, 0.002, 1000.5, 0.25]"},
    Case{"string_escapes", R"("a\tb\n\"q\"\\ \x41\u00e9\U0001F600\'")", R"("a\tb\n\"q\"\\ Aé😀'")"},
    Case{"line_continuation_skips_indentation", "let x = \"hello, \\\n         world\"; x",
         R"("hello, world")"},
    Case{"backtick_string_is_literal", "`a\\tb\"`", R"("a\\tb\"")"},
    Case{"backtick_drops_leading_line_break", "`\nabc\n`", R"("abc\n")"},
    Case{"interpolation", "let x = 42; `x = ${x}, ${x + 1}!`", R"("x = 42, 43!")"},
    Case{"interpolation_is_a_block", "let x = 2; `${let y = x * 3; y}|${}`", R"("6|")"},
    Case{"nested_interpolation", "let x = 1; `a${ `b${x}` }c`", R"("ab1c")"},
    Case{"interpolation_with_map_braces", "`${#{a: 1}.a}`", R"("1")"},
    Case{"raw_strings_take_no_escapes", "[#\"a\\nb\"#, #\"say \"hi\"\"#, #\"\"#]",
         R"(["a\\nb", "say \"hi\"", ""])"},
    Case{"raw_string_holding_its_closing_quote", "##\"x\"#y\"##", R"("x\"#y")"},
    Case{"raw_string_spans_lines", "#\"one\n  two\"#", R"("one\n  two")"},
    Case{"raw_string_in_interpolation", "`<${#\"}\"#}>`", R"("<}>")"},
    Case{"unterminated_raw_string", "##\"abc\"#", "!Parsing"},
    Case{"hash_alone_is_reserved", "#abc", "!Parsing"},
    Case{"doubled_quote_in_string", "\"a\"\"b\"", R"("a\"b")"},
    Case{"doubled_backtick_in_backtick_string", "`a``b`", R"("a`b")"},
    Case{"escaped_interpolation_start", "let x = 1; `\\${x} = ${x}`", R"("${x} = 1")"},
    Case{"character_literals", R"(['a', '\n', '\u2764', '\''])", R"(['a', '\n', '❤', '\''])"},
    Case{"character_of_two_is_refused", "'ab'", "!Parsing"},
    Case{"unterminated_string", "\"abc", "!Parsing"},
    Case{"unterminated_comment", "1 /* x", "!Parsing"},
    Case{"reserved_word_as_variable", "let var = 1;", "!Parsing"},
    Case{"function_keyword_as_variable", "let print = 1;", "!Parsing"},
    Case{"keyword_as_variable", "let if = 1;", "!Parsing"},
    Case{"reserved_symbol", "1 === 1", "!Parsing"},
    Case{"increment_is_reserved", "let x = 1; x++", "!Parsing"},
    Case{"too_large_integer_literal", "9223372036854775808", "!Parsing"},
    Case{"number_glued_to_name", "12abc", "!Parsing"}};
// The refused scripts of this chapter name only the kind, so the wording and position of their
// messages may change without breaking a case.
CHAPTER(Lexer);

// Several scripts are picked so that the wrong grouping would show up as another value. `2 ** 3 **
// 2` is 2 ** 9 = 512, where grouping from the left would give 64. `1 << 2 + 1` is 4 + 1 = 5, not 1
// << 3 = 8, which differs from C++. `|` and `^` share a level and run from the left, so `1 | 2 ^
// 3` is 3 ^ 3 = 0, where a tighter `^` would give 1. `-2 ** 2` squares -2. Integer division drops
// the fraction towards zero, and the remainder takes the sign of its left operand: `-7 % 3` is -1.
const Case Precedence_cases[] = {
    Case{"multiplication_before_addition", "1 + 2 * 3", "7"},
    Case{"parentheses", "(1 + 2) * 3", "9"},
    Case{"power_binds_right", "2 ** 3 ** 2", "512"},
    Case{"unary_minus_binds_tighter_than_power", "-2 ** 2", "4"},
    Case{"power_before_multiplication", "2 * 3 ** 2", "18"},
    Case{"subtraction_binds_left", "10 - 4 - 3", "3"},
    Case{"shift_before_addition", "1 << 2 + 1", "5"},
    Case{"and_before_or", "true || false && false", "true"},
    Case{"comparison_before_equality", "1 < 2 == true", "true"},
    Case{"bit_and_before_bit_or", "6 & 3 | 8", "10"},
    Case{"bit_or_and_xor_share_a_level", "1 | 2 ^ 3", "0"},
    Case{"in_before_equality", "5 in [1, 5] == true", "true"},
    Case{"not_binds_to_operand", "!true || true", "true"},
    Case{"range_before_comparison", "1..3 == 1..3", "true"},
    Case{"integer_division_truncates", "[7 / 2, -7 / 2, 7 % -3, -7 % 3]", "[3, -3, 1, -1]"},
    Case{"coalesce_is_lowest", "() ?? 1 + 2", "3"}};
CHAPTER(Precedence);

// Expectations that contain a closing parenthesis directly followed by a quote, such as the debug
// form of `()` as text, need the `R"~(...)~"` delimiter, because a plain raw literal would end
// there. Two cases pin down evaluation order. In `x + { x = "b"; x }` the left operand is read
// before the block changes `x`, which gives `"ab"`. In the last element of the long locals case,
// `m` is read before its index expression replaces it, so key `a` is looked up in the old map and
// gives `#{"b": 1}`, not 7.
const Case Values_cases[] = {
    Case{
        "type_names",
        "[type_of(()), type_of(1), type_of(1.0), type_of('c'), type_of(\"s\"), type_of([]), "
        "type_of(#{}), type_of(true), type_of(1..2), type_of(1..=2), type_of(Fn(\"f\"))]",
        R"~(["()", "i64", "f64", "char", "string", "array", "map", "bool", "range", "range=", "Fn"])~"},
    Case{
        "type_tests",
        "let x = 1; let f = || x; [type_of(x) == \"i64\", type_of(x) != \"i64\", type_of(#{}) == \"map\", "
        "type_of([]) == \"map\", type_of(()) == \"()\", type_of(x) == 'c', x == (), x != (), () == (), "
        "#{}.a == (), #{}.a != (), type_of(f) == \"Fn\"]",
        "[true, false, true, false, true, false, false, true, true, true, false, true]"},
    Case{"constant_keys",
         "let m = #{a: 1, b: ()}; let u = (); let f = || m.contains(\"a\"); "
         "[m.contains(\"a\"), m.contains(\"b\"), m.contains(\"c\"), \"abc\".contains(\"b\"), "
         "[\"x\"].contains(\"x\"), u?.contains(\"a\"), f.call(), m[\"a\"], m[\"c\"], u?[\"a\"]]",
         "[true, true, false, true, true, (), true, 1, (), ()]"},
    Case{
        "reads_of_locals_see_the_value_at_the_read",
        "let m = #{a: #{b: 1}, c: [1, 2]}; let k = \"a\"; let i = 1; let u = ();\n"
        "let f = || m.a.b;\n"
        "let r = [m.a.b, m[k].b, m[\"c\"][i], m.c[i], u?.a, u?[k], f.call(), m.c.len, \"abc\"[i], 5[0], type_of(m) == \"map\", m != ()];\n"
        "let s = #{x: 1}; let g = || { s.x = 2; s }; let h = g.call();\n"
        "r + [s.x, h.x, m[if true { m = #{a: 7}; \"a\" } else { \"b\" }]]\n",
        R"([1, 1, 2, 2, (), (), 1, 2, 'b', true, true, true, 2, 2, #{"b": 1}])"},
    Case{"operands_of_locals",
         "let x = \"a\"; let y = 2; let m = #{};\n"
         "[x + { x = \"b\"; x }, x == x, y < y, y * y, m == #{}, x + y, () == ()]",
         R"(["ab", true, false, 4, true, "b2", true])"},
    Case{"map_keys_in_order_of_first_bytes",
         "let m = #{\"\u00e9\": 1, z: 2, \"\": 3, ab: 4, a: 5, \"\u0100\": 6, B: 7}; "
         "[m.keys(), m.contains(\"\u00e9\"), m[\"ab\"], m.a, m.b]",
         R"([["", "B", "a", "ab", "z", "é", "Ā"], true, 4, 5, ()])"},
    Case{
        "float_text_forms",
        "[1.0, 1e20, 1.5e-14, 123456.789, 1e13, 1e14, 0.001, -2.5, 0.1 + 0.2].map(|f| f.to_string())",
        R"(["1.0", "1e20", "1.5e-14", "123456.789", "10000000000000.0", "1e14", "0.001", "-2.5", "0.30000000000000004"])"},
    Case{"unit_text_is_empty", "`[${()}]`", R"("[]")"},
    Case{"unit_debug_form", "to_debug(())", R"~("()")~"},
    Case{"array_text_form", "`${[1, \"a\", 'c', 2.0, (), true]}`",
         R"~("[1, \"a\", 'c', 2.0, (), true]")~"},
    Case{"map_text_form_in_key_order", "`${#{b: 1, a: \"x\"}}`", R"("#{\"a\": \"x\", \"b\": 1}")"},
    Case{"map_keys_in_byte_order", "#{b: 1, a: 2, B: 3, \"é\": 4}.keys()",
         R"(["B", "a", "b", "é"])"},
    Case{"string_debug_form", "to_debug(\"a\\\"b\\n\")", R"("\"a\\\"b\\n\"")"},
    Case{"value_semantics_for_arrays", "let a = [1]; let b = a; b.push(2); [a, b]",
         "[[1], [1, 2]]"},
    Case{"value_semantics_for_nested_maps",
         "let m = #{a: #{b: 1}}; let n = m; n.a.b = 5; [m.a.b, n.a.b]", "[1, 5]"},
    Case{"fn_pointer_text", "`${Fn(\"abc\")}`", R"~("Fn(abc)")~"}};
// Map keys sort by their UTF-8 bytes, not by alphabet: `B` (0x42) comes before `a` (0x61), and `é`
// (first byte 0xC3) after `z` but before `Ā` (0xC4). Floats keep a `.0` so that they stay distinct
// from integers, and the switch to exponent form falls between 1e13, printed in full, and 1e14.
CHAPTER(Values);

// Values of unrelated types do not raise an error when compared: `==`, `<` and `>` give false and
// `!=` gives true, as with `1` and `"1"`. Integers with floats, and strings with characters, are
// compared by value instead, and the same rule reaches inside containers, so `#{a: 1} == #{a:
// 1.0}` holds. Two arrays have equality but no ordering, hence the missing function. A non-bool
// under `&&` or in a condition is a type mismatch, while `!1` is a failed function lookup. The
// short-circuit case would end in a division error if its right side ran.
const Case Comparison_cases[] = {
    Case{"int_and_float_compare_by_value", "[1 == 1.0, 1 < 1.5, 2.0 > 1, 3 >= 3.0]",
         "[true, true, true, true]"},
    Case{"different_types_are_unequal", "[1 == \"1\", 1 != \"1\", \"a\" < 1, \"a\" > 1, 'a' == 1]",
         "[false, true, false, false, false]"},
    Case{"unit_comparisons", "[() == (), () != 1, 1 == (), () != ()]",
         "[true, true, false, false]"},
    Case{"containers_compare_by_value",
         "[[1, 2] == [1, 2], #{a: 1} == #{a: 1}, [1] != [2], #{a: 1} == #{a: 1.0}]",
         "[true, true, true, true]"},
    Case{"strings_compare_by_bytes", "[\"abc\" < \"abd\", \"B\" < \"a\", 'a' < 'b', \"a\" == 'a']",
         "[true, true, true, true]"},
    Case{"ordering_arrays_is_not_defined", "[1] < [2]", "!FunctionNotFound"},
    Case{"condition_must_be_bool", "if 1 { 2 }",
         "!MismatchDataType=Data type incorrect: i64 (expecting bool) (line 1, position 4)"},
    Case{"while_condition_must_be_bool", "while \"x\" {}", "!MismatchDataType"},
    Case{"logic_operands_must_be_bool", "1 && true", "!MismatchDataType"},
    Case{"not_needs_a_bool", "!1",
         "!FunctionNotFound=Function not found: ! (i64) (line 1, position 1)"},
    Case{"short_circuit", "false && (1 / 0 == 1)", "false"}};
CHAPTER(Comparison);

// Positions count columns from 1 and point at the operator: in the first script 19 digits and a
// space put `+` at 21. Integers are 64-bit and signed, so 2 ** 62 fits while 2 ** 63, and
// 4611686018427387904 * 2, do not. The smallest integer is built as `-9223372036854775807 - 1`
// because its digits alone are too large for a literal; negating it overflows. One float operand
// is enough to turn the rule around: `1.0 / 0` is `inf`, not an error. The compound chain runs 10,
// 15, 12, 24, 6, 2, 8.
const Case Arithmetic_cases[] = {
    Case{"overflow_is_an_error", "9223372036854775807 + 1",
         "!Arithmetic=Addition overflow: 9223372036854775807 + 1 (line 1, position 21)"},
    Case{"division_by_zero", "1 / 0", "!Arithmetic=Division by zero: 1 / 0 (line 1, position 3)"},
    Case{"modulo_by_zero", "5 % 0", "!Arithmetic"},
    Case{"multiplication_overflow", "4611686018427387904 * 2", "!Arithmetic"},
    Case{"negation_overflow", "let x = -9223372036854775807 - 1; -x", "!Arithmetic"},
    Case{"negative_exponent", "2 ** -1", "!Arithmetic"},
    Case{"power_limits", "2 ** 62", "4611686018427387904"},
    Case{"power_overflow", "2 ** 63", "!Arithmetic"},
    Case{"float_rules", "[1.0 / 0, 2.0 ** 3, 4 ** 0.5, 1 + 2.5, 7.5 % 2, -(0.5)]",
         "[inf, 8.0, 2.0, 3.5, 1.5, -0.5]"},
    Case{"string_joins_any_value",
         "[\"a\" + 1, 1 + \"a\", \"x\" + (), \"v\" + [1], 'a' + 'b', \"f\" + 1.0]",
         R"(["a1", "1a", "x", "v[1]", "ab", "f1.0"])"},
    Case{"no_operator_for_these_types", "1 + true",
         "!FunctionNotFound=Function not found: + (i64, bool) (line 1, position 3)"},
    Case{"bit_operators", "[17 >> 1, 1 << 4, 0xF0 & 0x3C, 5 ^ 3, 5 | 2, true ^ true, true & false]",
         "[8, 16, 48, 6, 7, false, false]"},
    Case{"shift_too_far", "1 << 64", "!Arithmetic"},
    Case{"compound_assignment", "let x = 10; x += 5; x -= 3; x *= 2; x /= 4; x %= 4; x **= 3; x",
         "8"}};
CHAPTER(Arithmetic);

// Results are compared as debug text, so `3` and `3.0` are different answers and the tables also
// check the type. `min` and `max` give a float as soon as one argument is a float: `max(3, 1.5)`
// is 3.0, but `min(3, 1)` is 1. `round` moves halves away from zero, so -2.5 becomes -3.0, while
// `to_int` cuts towards zero, so -2.9 becomes -2. `sign` returns an integer even for floats.
// `sqrt(16)` is not found because an integer argument is not converted to a float on its own.
const Case Numbers_cases[] = {
    Case{
        "rounding_and_roots",
        "[abs(-3), abs(-2.5), min(3, 1), max(3, 1.5), floor(2.7), ceiling(2.1), round(2.5), round(-2.5), sqrt(16.0), 2.0.sqrt()]",
        "[3, 2.5, 1, 3.0, 2.0, 3.0, 3.0, -3.0, 4.0, 1.4142135623730951]"},
    Case{"conversions",
         "[to_int(2.9), to_int(-2.9), to_int('A'), 3.7.to_int(), to_float(3), 2.to_float()]",
         "[2, -2, 65, 3, 3.0, 2.0]"},
    Case{"float_to_int_overflow", "to_int(1e20)", "!Arithmetic"},
    Case{
        "tests_and_radix_text",
        "[is_odd(3), is_even(3), is_zero(0), is_zero(0.5), to_hex(255), to_binary(5), sign(-5), sign(0.5)]",
        R"([true, false, true, false, "ff", "101", -1, 1])"},
    Case{"properties",
         "[3.is_odd, 4.is_even, 0.is_zero, 2.5.floor, 2.5.fraction, (0.0 / 0.0).is_nan, 2.5.int]",
         "[true, true, true, 2.0, 0.5, true, 2.0]"},
    Case{
        "more_trigonometry",
        "[hypot(3.0, 4.0), atan(1.0, 1.0) == PI() / 4.0, atan(1.0, -1.0) > 2.0, asinh(0.0), acosh(1.0), atanh(0.0)]",
        "[5.0, true, true, 0.0, 0.0, 0.0]"},
    Case{"abs_overflow", "abs(-9223372036854775807 - 1)", "!Arithmetic"},
    Case{"no_implicit_conversion", "sqrt(16)", "!FunctionNotFound"},
    Case{"min_and_max_mix_integers_and_floats",
         "[min(1, 2.5), max(1, 2.5), min(2.5, 1), max(3, 1), type_of(min(1, 2.5))]",
         R"([1.0, 2.5, 1.0, 3, "f64"])"},
    Case{"signs_and_zeros_of_floats",
         "[sign(-1.5), sign(0.0), sign(2.0), is_zero(0.0), 0.0.is_zero, abs(-1.5)]",
         "[-1, 0, 1, true, true, 1.5]"},
    Case{
        "float_functions",
        "[sin(0.0), cos(0.0), tan(0.0), sinh(0.0), cosh(0.0), tanh(0.0), asin(0.0), acos(1.0), atan(0.0), exp(0.0), ln(1.0), log(100.0), log(8.0, 2.0), to_degrees(PI()), to_radians(180.0) == PI(), E() > 2.71]",
        "[0.0, 1.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 2.0, 3.0, 180.0, true, true]"},
    Case{"rounding_as_properties",
         "let x = 1.5; [x.round, x.int, x.fraction, x.ceiling, x.floor, int(-1.5), fraction(-1.5)]",
         "[2.0, 1.0, 0.5, 2.0, 1.0, -1.0, -0.5]"},
    Case{
        "float_tests",
        "let inf = 1.0 / 0.0; [1.0.is_finite, inf.is_infinite, is_finite(inf), is_nan(1.0), inf.is_nan]",
        "[true, true, false, false, false]"},
    Case{
        "parse_with_a_radix",
        "[parse_int(\"110\", 2), parse_int(\"ab\", 16), parse_int(\"42\", 10), parse_int(\"z\", 36), parse_int(\"-ff\", 16)]",
        "[6, 171, 42, 35, -255]"},
    Case{"radix_out_of_range", "parse_int(\"12\", 37)", "!Arithmetic"},
    Case{"integer_text_forms", "[to_binary(5), to_octal(8), 8.to_octal(), to_hex(255), to_hex(-1)]",
         R"(["101", "10", "10", "ff", "ffffffffffffffff"])"},
    Case{
        "floats_work_with_integers",
        "[41.0 + 1, 21 * 2.0, 2.0 ** 3, 7.5 % 2, 7 % 2.5, 42 == 42.0, 42.0 > 42, 10 < 42.0, type_of(41.0 + 1)]",
        R"([42.0, 42.0, 8.0, 1.5, 2.0, true, false, true, "f64"])"},
    Case{"negative_shift_goes_the_other_way", "let x = 10; x <<= -1; [42 << -1, 42 >> -1, x]",
         "[21, 84, 5]"},
    Case{"character_codes", "let c = 'X'; [c.to_int(), to_int(c)]", "[88, 88]"}};
CHAPTER(Numbers);

// In `let x = x + 1` the right side still sees the old `x`, so the new one is 2. Assigning to a
// constant is refused while parsing, before any statement runs. A script function sees neither the
// variables nor the bare names around its definition: reading the outer `y` fails, and the failure
// comes wrapped as `InFunctionCall` instead of `VariableNotFound`. Global constants are the way
// in, through the `global::` prefix, as in 40 + 2 = 42. `is_def_var` takes the name as text, so
// asking about an unknown variable gives false instead of an error.
const Case Variables_cases[] = {
    Case{"block_scope", "let x = 1; { let x = 2; } x", "1"},
    Case{"shadowing", "let x = 1; let x = x + 1; x", "2"},
    Case{"unknown_variable", "x", "!VariableNotFound=Variable not found: x (line 1, position 1)"},
    Case{"constant_cannot_change", "const X = 1; X = 2;", "!Parsing"},
    Case{"let_without_value_is_unit", "let x; x", "()"},
    Case{"is_def_var", "let x = 1; [is_def_var(\"x\"), is_def_var(\"zz\")]", "[true, false]"},
    Case{"global_constant_in_function", "const X = 40; fn f() { global::X + 2 } f()", "42"},
    Case{"functions_do_not_see_outer_variables", "let y = 1; fn f() { y } f()", "!InFunctionCall"}};
CHAPTER(Variables);

const Case ControlFlow_cases[] = {
    Case{"if_expression", "let x = if false { 1 } else if true { 2 } else { 3 }; x", "2"},
    Case{"if_without_else_is_unit", "if false { 1 }", "()"},
    Case{"while_with_continue",
         "let s = 0; let i = 0; while i < 5 { i += 1; if i == 3 { continue; } s += i; } s", "12"},
    Case{"loop_with_break", "let i = 0; loop { i += 1; if i > 4 { break; } } i", "5"},
    Case{"break_with_value", "let v = loop { break 42; }; v", "42"},
    Case{"do_while", "let i = 0; do { i += 1; } while i < 3; i", "3"},
    Case{"do_until", "let i = 10; do { i += 1; } until i >= 3; i", "11"},
    Case{"for_over_array", "let s = 0; for x in [1, 2, 3] { s += x; } s", "6"},
    Case{"for_over_string", "let s = \"\"; for c in \"abc\" { s = c + s; } s", R"("cba")"},
    Case{"for_over_ranges", "let s = 0; for i in 1..=4 { s += i } for i in 0..2 { s += 10 } s",
         "30"},
    Case{"for_with_counter", "let s = []; for (x, i) in [\"a\", \"b\"] { s.push(`${i}${x}`); } s",
         R"(["0a", "1b"])"},
    Case{"for_over_keys", "let m = #{a: 1, b: 2}; let s = 0; for k in m.keys() { s += m[k]; } s",
         "3"},
    Case{"for_over_map_is_an_error", "for x in #{a: 1} {}", "!For"},
    Case{"for_over_number_is_an_error", "for x in 42 {}", "!For"},
    Case{"break_outside_loop", "break;", "!Parsing"},
    Case{"break_inside_a_condition",
         "let i = 0; loop { i += 1; if { if i > 2 { break; } true } { continue; } } i", "3"},
    Case{"block_value_is_last_statement", "{ 1; 2; }", "2"},
    Case{"block_expression", "let x = { let a = 2; a * 3 }; x", "6"},
    Case{"missing_semicolon", "let x = 1 x", "!Parsing"},
    Case{"return_at_top_level", "return 5; 6", "5"},
    Case{"continue_as_the_alternative",
         "let r = []; for x in [1, (), 3] { r.push(x ?? continue); } r", "[1, 3]"},
    Case{"break_with_value_as_the_alternative", "let r = loop { let v = () ?? break 7; }; r", "7"},
    Case{
        "return_and_throw_as_values",
        "fn f(x) { let y = x ?? return -1; y * 2 } let e = (); try { let z = () ?? throw \"none\"; } catch (err) { e = err; } [f(2), f(()), e]",
        R"([4, -1, "none"])"},
    Case{"break_as_a_switch_case",
         "let r = 0; for i in 0..5 { switch i { 3 => break, _ => { r += i; } } } r", "3"},
    Case{"break_value_outside_a_loop", "let y = [1, break];", "!Parsing"},
    Case{"loop_body_sees_changed_array_copy", "let a = [1, 2]; for x in a { a.push(x); } a",
         "[1, 2, 1, 2]"}};
// `for` walks the array as it was when the loop started: pushing to `a` inside the loop adds two
// items and the loop still ends after two rounds. In the `continue` case the sum leaves out 3, so
// 1 + 2 + 4 + 5 = 12. A map is not iterable itself, so going over one means going over `keys()`.
CHAPTER(ControlFlow);

// Functions are told apart by name and parameter count, so `f(x)` and `f(x, y)` coexist while two
// `f()` are refused. Script functions get copies of their arguments: `f(a)` leaves `a` empty. The
// object before the dot is different, because `this` refers to it, and a change is written back
// even through `m.a[1]`. Library functions such as `push` change their first argument in both call
// styles. A failed lookup lists the argument types, with a string shown as three alternatives, and
// an error inside a function keeps its own position and adds the call's on a second line.
const Case Functions_cases[] = {
    Case{"overload_by_arity", "fn f(x) { x * 2 } fn f(x, y) { x + y } [f(2), f(2, 3)]", "[4, 5]"},
    Case{"callable_before_definition", "let r = g(1); fn g(x) { x + 1 } r", "2"},
    Case{"explicit_return", "fn f() { return 1; 2 } f()", "1"},
    Case{"arguments_by_value", "fn f(x) { x.push(1); x } let a = []; let b = f(a); [a, b]",
         "[[], [1]]"},
    Case{
        "not_found_signature", "fn f(x) { x } f(1, \"a\")",
        "!FunctionNotFound=Function not found: f (i64, &str | ImmutableString | String) (line 1, position 15)"},
    Case{
        "error_in_function_wraps_inner", "fn f(x) {\n  x / 0\n}\nf(1)",
        "!InFunctionCall=Division by zero: 1 / 0 (line 2, position 5)\nin call to function 'f' (line 4, position 1)"},
    Case{"recursion", "fn fib(n) { if n < 2 { n } else { fib(n - 1) + fib(n - 2) } } fib(15)",
         "610"},
    Case{"method_call_binds_this", "fn double() { this * 2 } let x = 21; x.double()", "42"},
    Case{"this_changes_the_object", "fn inc(n) { this += n; } let x = 1; x.inc(5); x", "6"},
    Case{"this_in_nested_object", "fn inc() { this += 1; } let m = #{a: [1, 2]}; m.a[1].inc(); m",
         R"(#{"a": [1, 3]})"},
    Case{"unbound_this", "fn f() { this } f()", "!InFunctionCall"},
    Case{"method_style_native_call", "let a = [1]; a.push(2); push(a, 3); a", "[1, 2, 3]"},
    Case{"method_on_temporary_leaves_variable", "let a = [[1]]; let b = a[0]; b.push(2); a",
         "[[1]]"},
    Case{"duplicate_parameter", "fn f(a, a) {}", "!Parsing"},
    Case{"duplicate_function", "fn f() {} fn f() {}", "!Parsing"},
    Case{"function_inside_block", "if true { fn f() {} }", "!Parsing"},
    Case{"is_def_fn", "fn f(x) {} [is_def_fn(\"f\", 1), is_def_fn(\"f\", 2), is_def_fn(\"g\", 0)]",
         "[true, false, false]"},
    Case{"anonymous_function", "let f = |x| x + 1; [f.call(2), call(f, 3)]", "[3, 4]"},
    Case{"named_function_pointer", "fn g(x) { x * 10 } let f = Fn(\"g\"); f.call(2)", "20"},
    Case{"pointer_to_library_function", "Fn(\"abs\").call(-3)", "3"},
    Case{"closure_capture", "let k = 3; [1].map(|x| x + k)", "[4]"},
    Case{"curry", "let f = |a, b| a + b; f.curry(1).call(2)", "3"},
    Case{
        "pointer_to_a_library_function_by_text",
        "let f = Fn(\"len\"); let g = Fn(\"to_\" + \"upper\"); [f.call(\"hello\"), g.call(\"ab\")]",
        R"([5, "AB"])"},
    Case{
        "function_name_is_a_pointer",
        "fn foo(x) { 41 + x } fn bar() { foo } let f = foo; let g = bar(); let h = || foo.call(2); "
        "[f.call(1), g.name, h.call(), [1, 2].map(foo), type_of(f), is_def_var(\"foo\")]",
        R"([42, "foo", 43, [42, 43], "Fn", false])"},
    Case{"variable_comes_before_a_function_of_its_name", "fn foo() { 1 } let foo = 5; foo", "5"},
    Case{"library_function_name_is_not_a_variable", "let f = abs;",
         "!VariableNotFound=Variable not found: abs (line 1, position 9)"},
    Case{"pointer_to_a_missing_function", "let h = Fn(\"hello\" + \"_world\"); h.call(0)",
         "!FunctionNotFound=Function not found: hello_world (i64) (line 1, position 35)"}};
// A bare function name works as a pointer only for functions defined in the script, and a variable
// of that name is found first. Library functions need `Fn("abs")`; plain `abs` is an unknown
// variable. Making a pointer does not check that its target exists: with `hello_world` the error
// comes from the call, not from `Fn`.
CHAPTER(Functions);

// Capturing turns a variable into a shared one, used by the closure and the surrounding code
// alike: after `x = 40`, `f.call(2)` gives 42. What counts is how many variables there are. A
// `for` variable is a single one, so ten closures all read its last value, 9, while a `let` inside
// the body makes a new one each round, giving 0, 10, 20. Each `counter` call likewise has its own
// `count`: 11, 12, then 1 for the other, then 13. Names are bound when the closure is made, so a
// `y` declared afterwards is not seen.
const Case Closures_cases[] = {
    Case{
        "captured_variable_is_shared",
        "let x = 1; let before = x.is_shared(); let f = |y| x + y; let after = x.is_shared(); "
        "let first = f.call(2); x = 40; [before, after, first, f.call(2), is_shared(x), is_shared(1)]",
        "[false, true, 3, 42, true, false]"},
    Case{"closure_changes_are_seen_after_the_call",
         "let x = 1; let f = || x += 1; f.call(); f.call(); x", "3"},
    Case{
        "closure_returned_from_a_function_keeps_its_variable",
        "fn counter(n) { let count = n; || { count += 1; count } } let c = counter(10); let d = counter(0); "
        "[c.call(), c.call(), d.call(), c.call()]",
        "[11, 12, 1, 13]"},
    Case{
        "loop_variable_is_one_variable",
        "let list = []; for i in 0..10 { list.push(|| i); } [list.len(), type_of(list[0]), list.map(|f| f.call())]",
        R"([10, "Fn", [9, 9, 9, 9, 9, 9, 9, 9, 9, 9]])"},
    Case{"let_in_a_loop_is_a_new_variable_each_round",
         "let list = []; for i in 0..3 { let y = i * 10; list.push(|| y); } list.map(|f| f.call())",
         "[0, 10, 20]"},
    Case{
        "a_later_loop_does_not_reach_earlier_captures",
        "let fs = []; for i in 0..3 { fs.push(|| i); } for j in 10..12 { } let k = 5; fs.map(|f| f.call())",
        "[2, 2, 2]"},
    Case{"nested_closures_share_the_variable",
         "let x = 1; let f = || { let g = || x * 10; x += 1; g.call() }; x = 5; [f.call(), x]",
         "[60, 6]"},
    Case{
        "recursive_closure",
        "let fib = (); fib = |n| if n < 2 { n } else { fib.call(n - 1) + fib.call(n - 2) }; fib.call(15)",
        "610"},
    Case{"closure_stored_in_the_variable_it_captures",
         "let f = 0; f = || f; type_of(f.call().call())", R"("Fn")"},
    Case{
        "variable_missing_when_the_closure_is_made", "let f = || y; let y = 1; f.call()",
        "!InFunctionCall=Variable not found: y (line 1, position 12)\nin closure call (line 1, position 28)"},
    Case{"captured_constant_stays_constant", "const C = 5; let f = || C = 1;", "!Parsing"},
    Case{"captured_constant_is_read", "const C = 5; let f = || C + 1; f.call()", "6"},
    Case{"body_is_a_statement", "let t = 0; let add = |x| t += x; add.call(2); add.call(3); t",
         "5"},
    Case{"functions_stay_pure", "let y = 1; fn f() { let g = || y; g.call() } f()",
         "!InFunctionCall"},
    Case{
        "curry_forms",
        "fn mul(x, y) { x * y } let func = Fn(\"mul\"); let a = func.curry(21); let b = curry(func, 2); "
        "[func.call(21, 2), a.call(2), b.call(5), call(a, 3), a.curry(2).call()]",
        "[42, 42, 10, 63, 42]"},
    Case{"curried_closure",
         "let k = 10; let f = |a, b| a * k + b; let g = f.curry(4); k = 100; g.call(2)", "402"},
    Case{"pointer_properties",
         "let f = |x| x; [Fn(\"abs\").name, f.is_anonymous, Fn(\"abs\").is_anonymous, f == f]",
         R"(["abs", true, false, true])"},
    Case{"this_bound_by_call_as_a_method",
         "fn add(x) { this += x; } let func = Fn(\"add\"); let x = 41; x.call(func, 1); x", "42"},
    Case{"this_is_not_bound_in_function_style",
         "fn add(x) { this += x; } let func = Fn(\"add\"); let x = 41; call(func, x, 1)",
         "!FunctionNotFound=Function not found: add (i64, i64) (line 1, position 60)"},
    // A function of the name that takes the map comes first (obj.len()).
    Case{
        "method_held_by_a_map_property",
        "let obj = #{ data: 40, action: |x| this.data += x, get: || this.data, len: || this.data += 1 }; "
        "obj.action(2); [obj.data, obj.get(), obj.len(), obj.call(obj.action, 1), obj.data]",
        "[42, 42, 4, (), 43]"},
    Case{"missing_method_on_a_map", "let obj = #{ data: 1 }; obj.action(2)",
         "!FunctionNotFound=Function not found: action (map, i64) (line 1, position 29)"},
    Case{"this_in_for_each",
         "let a = [42, 123, 99]; a.for_each(|| this *= 2); a.for_each(|i| this += i); a",
         "[84, 247, 200]"},
    Case{
        "this_in_callbacks_taking_no_item",
        "let a = [42, 123, 99]; [a.map(|| this + 1), a.filter(|| this > 50), a.reduce(|sum| sum + this, 0), "
        "a.reduce_rev(|sum| sum + this, 0), a.some(|| this > 100), a.all(|| this > 50)]",
        "[[43, 124, 100], [123, 99], 264, 264, true, false]"},
    Case{"closure_over_a_loop_total", "let t = 0; [1, 2, 3].for_each(|| t += this); t", "6"}};
// Currying stores the argument but not the captured value: with `k` raised to 100 before the call,
// `g.call(2)` is 4 * 100 + 2 = 402. `x.call(func, 1)` binds `this` to `x`, whereas `call(func, x,
// 1)` passes `x` as an ordinary argument, so a two-argument `add` is looked up and not found. In
// the map with closures, `obj.len()` counts the 4 properties and leaves `data` at 42. Callbacks
// can reach the item through `this`: 42, 123, 99 are doubled, then the index is added, giving 84,
// 247, 200.
CHAPTER(Closures);

// Positions and lengths count characters, not bytes: `héllo` has length 5 but 6 bytes. Negative
// positions count from the end. Reading past the end with brackets is an error, while `get` gives
// `()` and `set` does nothing. The type of the argument decides what `split` does: text or a
// character is a separator, an integer is a position to cut at. `trim`, `replace`, `pad`, `crop`
// and `truncate` change the variable itself, so the scripts read it again afterwards, whereas
// `to_upper` and `sub_string` return a new value. The second number of `sub_string` is a length,
// not an end.
const Case Strings_cases[] = {
    Case{"length_counts_characters", "[\"hello\".len(), \"héllo\".len(), \"héllo\".len]",
         "[5, 5, 5]"},
    Case{"indexing", "[\"héllo\"[1], \"abc\"[-1]]", "['é', 'c']"},
    Case{
        "index_out_of_bounds", "\"abc\"[3]",
        "!StringBounds=String index 3 out of bounds: only 3 characters in string (line 1, position 6)"},
    Case{"set_character", "let s = \"abc\"; s[1] = 'X'; s", R"("aXc")"},
    Case{"split",
         "[\"a,b,,c\".split(\",\"), \"a b  c\".split(), \"a-b\".split('-'), \"abc\".split(1)]",
         R"([["a", "b", "", "c"], ["a", "b", "c"], ["a", "b"], ["a", "bc"]])"},
    Case{"trim_in_place", "let s = \"  x \\n\"; s.trim(); s", R"("x")"},
    Case{
        "sub_string",
        "[\"hello\".sub_string(1, 3), \"hello\".sub_string(-3), \"hello\".sub_string(10), \"hello\".sub_string(1, -1), \"hello\".sub_string(-9, 2)]",
        R"(["ell", "llo", "", "", "he"])"},
    Case{
        "index_of",
        "[\"hello\".index_of('l'), \"hello\".index_of(\"lo\"), \"hello\".index_of(\"z\"), \"hello\".index_of('l', 3), \"héllo\".index_of('l')]",
        "[2, 3, -1, 3, 2]"},
    Case{"case_mapping", "[\"Hello\".to_upper(), \"Hello\".to_lower(), 'x'.to_upper()]",
         R"(["HELLO", "hello", 'X'])"},
    Case{
        "full_unicode_case_mapping",
        "let s = \"ὈΔΥΣΣΕΎΣ\"; s.make_lower(); [s, \"straße\".to_upper(), \"ǅ\".to_lower(), 'ǆ'.to_upper()]",
        R"(["ὀδυσσεύς", "STRASSE", "ǆ", 'Ǆ'])"},
    Case{"replace_in_place", "let s = \"aXbX\"; s.replace(\"X\", \"-\"); s.replace('a', 'A'); s",
         R"("A-b-")"},
    Case{
        "tests",
        "[\"abc\".starts_with(\"ab\"), \"abc\".ends_with(\"bc\"), \"abc\".contains('b'), \"b\" in \"abc\", 'z' !in \"abc\", \"\".is_empty()]",
        "[true, true, true, true, true, true]"},
    Case{"append_any_value", "let s = \"x\"; s += 1; s += 'y'; s += (); s", R"("x1y")"},
    Case{"subtract_text", "\"abcb\" - \"b\"", R"("ac")"},
    Case{"to_string_and_debug",
         "[to_string(42), 42.to_string(), to_debug(\"ab\"), to_string(true)]",
         R"(["42", "42", "\"ab\"", "true"])"},
    Case{"parse_int", "[\"42\".parse_int() + 1, parse_int(\"ff\", 16), parse_int(\" -7 \")]",
         "[43, 255, -7]"},
    Case{"parse_int_error", "parse_int(\"x\")", "!Arithmetic"},
    Case{"parse_float", "[parse_float(\"2.5\"), parse_float(\" 1e3 \"), parse_float(\"-0.5\")]",
         "[2.5, 1000.0, -0.5]"},
    Case{"parse_float_error", "parse_float(\"x\")", "!Arithmetic"},
    Case{"properties", "let s = \"héllo\"; [s.len, s.bytes, s.is_empty, \"\".is_empty, s.chars]",
         "[5, 6, false, true, ['h', 'é', 'l', 'l', 'o']]"},
    Case{
        "unknown_property", "\"abc\".size",
        "!DotExpr=Unknown property 'size' - a getter is not registered for type 'string' (line 1, position 7)"},
    Case{
        "pop_characters",
        "let s = \"héllo\"; let p = s.pop(); let t = \"héllo\"; let q = t.pop(2); let u = \"ab\"; let r = u.pop(9); "
        "let v = \"ab\"; let n = v.pop(0); let e = \"\"; [p, s, q, t, r, u, n, v, e.pop()]",
        R"(['o', "héll", "lo", "hél", "ab", "", "", "ab", ()])"},
    Case{"set_a_character", "let w = \"abc\"; w.set(-1, 'Z'); w.set(5, 'Q'); w.set(0, 'é'); w",
         R"("ébZ")"},
    Case{
        "split_in_reverse",
        "[\"a,b,,c\".split_rev(\",\"), \"a,b,c\".split_rev(\",\", 2), \"a-b\".split_rev('-', -1), \"abc\".split_rev(\"\"), \"abc\".split_rev(\"bc\")]",
        R"([["c", "", "b", "a"], ["c", "a,b"], ["a-b"], ["", "c", "b", "a", ""], ["", "a"]])"},
    Case{"split_into_at_least_one_part", "[\"a,b\".split(\",\", 0), \"a,b,c\".split(\",\", 2)]",
         R"([["a,b"], ["a", "b,c"]])"},
    Case{
        "index_of_from_a_position",
        "let s = \"Bob C. Davis$$$\"; let n = s.index_of('$'); [n, s.index_of(\"$$\", n + 1), s.index_of('B', -3), s.index_of('s', 99), s.sub_string(n..n+3)]",
        R"([12, 13, -1, -1, "$$$"])"},
    Case{"pad_and_truncate", "let s = \"ab\"; s.pad(5, '.'); let t = s; t.truncate(3); [s, t]",
         R"(["ab...", "ab."])"},
    Case{"characters_by_position",
         "[\"abc\".get(1), \"abc\".get(-1), \"abc\".get(5), \"abc\".get(-4)]",
         "['b', 'c', (), ()]"},
    Case{
        "characters_change_case_in_place",
        "let c = 'a'; c.make_upper(); let d = 'Ä'; d.make_lower(); let e = 'ß'; e.make_upper(); [c, d, e]",
        "['A', 'ä', 'ß']"},
    Case{
        "pad_remove_append_clear",
        "let s = \"ab\"; s.pad(5, \"xy\"); let t = \"banana\"; t.remove('a'); let u = \"banana\"; u.remove(\"an\"); let v = \"v\"; v.append(1); v.append('c'); v.append(()); let w = \"w\"; w.clear(); [s, t, u, v, w]",
        R"(["abxyx", "bnn", "ba", "v1c", ""])"},
    Case{
        "split_at_a_position",
        "[\"hello world\".split(5), \"hello\".split(-2), \"hello\".split(99), \"hello\".split(-99)]",
        R"([["hello", " world"], ["hel", "lo"], ["hello", ""], ["", "hello"]])"},
    Case{
        "replace_characters_and_strings",
        "let s = \"hello\"; s.replace('l', \"LL\"); let t = \"hello\"; t.replace(\"ll\", 'L'); let u = \"a.b\"; u.replace('.', '/'); [s, t, u]",
        R"(["heLLLLo", "heLo", "a/b"])"},
    Case{
        "operators_between_strings_and_characters",
        "['a' + \"b\", \"a\" + 'b', \"b\" > 'a', 'a' == \"a\", \"a\" != 'b', \"abcb\" - 'b', 'a' <= 'b', \"ab\" < \"b\"]",
        R"(["ab", "ab", true, true, true, "ac", true, true])"},
    Case{"subtract_assign", "let s = \"abcb\"; s -= 'b'; let t = \"abcbc\"; t -= \"bc\"; [s, t]",
         R"(["ac", "a"])"},
    Case{
        "a_name_walked_through",
        "let n = \" Bob C. Davis \"; let a = n.len; n.trim(); let b = n.len; n.pad(15, '$'); let i = n.index_of('$'); let p = n.sub_string(i, 3); n.truncate(6); let c = n; n.replace(\"Bob\", \"John\"); let d = n; let has = [n.contains('C'), n.contains(\"John\")]; n.crop(5); let e = n; n.crop(0, 1); let f = n; n.clear(); [a, b, i, p, c, d, has, e, f, n.len]",
        R"([14, 12, 12, "$$$", "Bob C.", "John C.", [true, true], "C.", "C", 0])"},
    Case{
        "indexing_and_in",
        "let r = \"Bob C. Davis: age 42\"; let first = [r[4], \"foo\"[0], (\"foo\" + \"bar\")[5]]; r += \" \\u2764\"; r[4] = '\\x58'; [first, r, \"Davis\" in r, 'X' in r, 'C' in r]",
        R"([['C', 'f', 'r'], "Bob X. Davis: age 42 ❤", true, true, false])"}};
// The name walk goes from 14 characters to 12 after `trim`, then `pad(15, '$')` adds three, so the
// first `$` is at 12. Then `truncate(6)` leaves `Bob C.`, the replacement makes `John C.`, and
// `crop(5)` keeps `C.`. Case mapping of a string may change its length, as `straße` becomes
// `STRASSE`, but a single character has no room for two, so `ß` stays as it is. Padding with text
// is cut to the exact length: `ab` padded to 5 with `xy` is `abxyx`.
CHAPTER(Strings);

// Methods are lenient where brackets are strict: `[1, 2][5]` is an error, but `remove(5)` and
// `get(9)` give `()`, `set(9, 0)` does nothing and `insert(99, 0)` appends. `insert(-1, 9)` puts
// the item before the last one. `dedup` compares neighbours only, so `[1, 1, 2, 2, 1]` keeps its
// final 1. `extract` copies a part, while `splice` replaces it in place. `drain` and `retain` both
// return the removed items, although one is told what to remove and the other what to keep.
// `chop(3)` keeps the last three, `truncate(2)` the first two.
const Case Arrays_cases[] = {
    Case{"negative_index", "let a = [1, 2, 3]; a[-1]", "3"},
    Case{"out_of_bounds", "[1, 2][5]",
         "!ArrayBounds=Array index 5 out of bounds: only 2 elements in array (line 1, position 7)"},
    Case{"empty_out_of_bounds", "[][0]",
         "!ArrayBounds=Array index 0 out of bounds: array is empty (line 1, position 3)"},
    Case{"nested_assignment", "let a = [1, [2, 3]]; a[1][0] = 9; a", "[1, [9, 3]]"},
    Case{"plus_assign", "let a = [1, 2]; a += 3; a += [4, 5]; a", "[1, 2, 3, 4, 5]"},
    Case{"concatenation", "[1, 2] + [3]", "[1, 2, 3]"},
    Case{"pop_and_shift",
         "let a = [1, 2, 3]; let x = a.pop(); let y = a.shift(); [x, y, a, [].pop()]",
         "[3, 1, [2], ()]"},
    Case{"insert", "let a = [1, 3]; a.insert(1, 2); a.insert(-1, 9); a.insert(99, 0); a",
         "[1, 2, 9, 3, 0]"},
    Case{"remove", "let a = [1, 2, 3]; let x = a.remove(0); let y = a.remove(5); [x, y, a]",
         "[1, (), [2, 3]]"},
    Case{"sort", "let a = [3, 1, 2]; a.sort(); let b = [\"b\", \"a\"]; b.sort(); [a, b]",
         R"([[1, 2, 3], ["a", "b"]])"},
    Case{"sort_with_comparer", "let a = [3, 1, 2]; a.sort(|x, y| y - x); a", "[3, 2, 1]"},
    Case{"dedup", "let a = [1, 1, 2, 2, 1]; a.dedup(); a", "[1, 2, 1]"},
    Case{"reverse", "let a = [1, 2, 3]; a.reverse(); a", "[3, 2, 1]"},
    Case{
        "map_filter_reduce",
        "[[1, 2, 3].map(|x| x * 2), [5, 6].map(|x, i| x + i), [1, 2, 3, 4].filter(|x| x % 2 == 0), [1, 2, 3].reduce(|s, x| s + x, 0), [1, 2, 3].reduce(|s, x| if s == () { x } else { s + x })]",
        "[[2, 4, 6], [5, 7], [2, 4], 6, 6]"},
    Case{
        "predicates",
        "[[1, 2, 3].some(|x| x > 2), [1, 2, 3].all(|x| x > 1), [1, 2, 3].find(|x| x > 1), [1].find(|x| x > 5)]",
        "[true, false, 2, ()]"},
    Case{"function_name_as_callback", "[1, 2].map(\"to_string\")", R"(["1", "2"])"},
    Case{
        "splice_and_extract",
        "let a = [1, 2, 3, 4, 5]; let b = a.extract(1, 2); let c = a.extract(-2); a.splice(1, 2, [9]); [a, b, c]",
        "[[1, 9, 4, 5], [2, 3], [4, 5]]"},
    Case{"contains_and_index_of",
         "[2 in [1, 2, 3], [1, 2, 3].contains(4), [1, 2, 3].index_of(2), [\"a\"].index_of(\"b\")]",
         "[true, false, 1, -1]"},
    Case{"length", "let a = []; [a.len(), a.is_empty(), [1, 2].len, [3].is_empty]",
         "[0, true, 2, false]"},
    Case{
        "searches_from_a_position",
        "let a = [1, 2, 3, 2]; [a.index_of(2, 2), a.index_of(2, -1), a.index_of(2, 9), a.index_of(|x| x > 1, 2), "
        "a.find(|x| x > 1, 2), a.find(|x| x > 5, 0), a.find_map(|x| if x > 2 { x * 10 }, 1), [\"a\", \"b\"].index_of(\"b\")]",
        "[3, 3, -1, 2, 3, (), 30, 1]"},
    Case{"index_of_a_function_pointer_tests_items",
         "fn big(x) { x > 1 } [1, 2].index_of(Fn(\"big\"))", "1"},
    Case{"zip", "[[1, 2, 3].zip([4, 5], |a, b| a + b), [1, 2].zip([4, 5], |a, b, i| i)]",
         "[[5, 7], [0, 1]]"},
    Case{"append", "let a = [1]; a.append([2, 3]); a", "[1, 2, 3]"},
    Case{
        "slices_of_the_widest_ranges",
        "let r = -9223372036854775807 - 1..9223372036854775807; let b = 9223372036854775807..-9223372036854775807 - 1; "
        "[\"hello\".sub_string(r), [1, 2].extract(r), r.len(), \"hello\".sub_string(b), [1, 2].extract(b), b.len()]",
        R"(["hello", [1, 2], 9223372036854775807, "", [], 0])"},
    Case{
        "get_and_set_by_position",
        "let a = [1, 2, 3]; let g = [a.get(0), a.get(-1), a.get(9)]; a.set(0, 9); a.set(-1, 8); a.set(9, 0); [g, a]",
        "[[1, 3, ()], [9, 2, 8]]"},
    Case{
        "grow_and_cut",
        "let y = [2, 3,]; y.insert(0, 1); y.insert(999, 4); let l = y.len; y.chop(3); let c = y; y.pad(5, \"h\"); let p = y; y.truncate(2); let t = y; y.clear(); [l, c, p, t, y]",
        R"([4, [2, 3, 4], [2, 3, 4, "h", "h"], [2, 3], []])"},
    Case{
        "split_at_a_position",
        "let a = [1, 2, 3, 4]; let b = a.split(1); let c = [1, 2, 3, 4]; let d = c.split(-1); let e = [1, 2]; let f = e.split(9); [a, b, c, d, e, f]",
        "[[1], [2, 3, 4], [1, 2, 3], [4], [1, 2], []]"},
    Case{
        "callbacks_take_the_index",
        "let a = [42, 123, 99]; [a.map(|v, i| v + i), a.filter(|v, i| i == 1), a.some(|v, i| v < i), a.all(|v, i| v > i), a.find(|v, i| i == 2), a.index_of(|v, i| i > 0)]",
        "[[42, 124, 101], [123], false, true, 99, 1]"},
    Case{
        "callbacks_by_name",
        "let a = [42, 123, 99]; [a.filter(\"is_odd\"), a.filter(Fn(\"is_odd\")), a.some(\"is_even\"), a.all(\"is_odd\"), a.map(\"to_string\")]",
        R"([[123, 99], [123, 99], true, false, ["42", "123", "99"]])"},
    Case{
        "reduce_with_the_index",
        "let a = [42, 123, 99]; [a.reduce(|sum, v| if sum.type_of() == \"()\" { v } else { sum + v }), a.reduce(|sum, v, i| if i == 0 { v } else { sum + v }), a.reduce_rev(|sum, v, i| if i == 2 { v } else { sum + v }), a.reduce_rev(|sum, v| sum + v, 0)]",
        "[264, 264, 264, 264]"},
    Case{
        "remove_by_a_predicate",
        "let a = [1, 2, 3, 42, 99]; let d1 = a.drain(|v| v <= 1); let d2 = a.drain(|v, i| i >= 3); let r1 = a.retain(|v| v > 10); let b = [7, 8, 9]; let r2 = b.retain(|v, i| i > 0); let c = [1, 2, 3]; let d3 = c.drain(|| this == 2); [a, d1, d2, r1, b, r2, c, d3]",
        "[[42], [1], [99], [2, 3], [8, 9], [7], [1, 3], [2]]"},
    Case{"dedup_with_a_predicate",
         "let a = [1, 2, 11, 12, 3, 3]; a.dedup(|x, y| x / 10 == y / 10); a", "[1, 11, 3]"},
    Case{
        "sort_other_types",
        "let b = [true, false]; b.sort(); let c = ['b', 'a']; c.sort(); let f = [2.5, -1.5]; f.sort(); let s = [\"b\", \"B\", \"a\"]; s.sort(); [b, c, f, s]",
        R"([[false, true], ['a', 'b'], [-1.5, 2.5], ["B", "a", "b"]])"},
    Case{"callback_not_found_names_the_fullest_call", "[1].map(\"nosuch\")",
         "!FunctionNotFound=Function not found: nosuch (i64, i64) (line 1, position 5)"}};
// Callbacks may take the item, the item and its index, or nothing and use `this`. When no function
// fits, the error names the form with the most arguments, hence `nosuch (i64, i64)` for a one-item
// array. `reduce` without a start value begins from `()`, which the callback has to handle itself.
// `index_of` treats a function pointer as a test, not as a value to search for, and `find_map`
// gives the first result that is not `()`: starting at index 1, the item 2 gives nothing and 3
// gives 30. The length of the widest range is capped at the largest integer instead of
// overflowing.
CHAPTER(Arrays);

// Negative range ends mean different things in two places. In brackets they count from the end, so
// `s[-3..]` of `héllo` is `llo`. A range passed to a library function starts at the beginning
// instead, so `sub_string(-2..2)` is `he`. Both clamp ends that lie too far out. Assigning to a
// bracket range replaces the part with text of any length: `s[1..3] = "XY"` gives `hXYlo`,
// `w[1..1]` inserts, and `u[5..]` on three characters appends. A compound assignment reads the
// part, applies the operator and writes it back, so `él` becomes `él!` and the string `hél!lo`,
// before the last `o` is taken away.
const Case Ranges_cases[] = {
    Case{"string_by_ranges",
         "let s = \"héllo\"; [s[1..3], s[1..=3], s[..], s[..2], s[2..], s[..=2]]",
         R"(["él", "éll", "héllo", "hé", "llo", "hél"])"},
    Case{
        "negative_and_clamped_ends_in_brackets",
        "let s = \"héllo\"; [s[-3..], s[1..-1], s[..99], s[-99..2], s[3..1], s[..=-1], s[-2..=-1], s[9..]]",
        R"(["llo", "éll", "héllo", "hé", "", "héllo", "lo", ""])"},
    Case{
        "assign_to_a_range_of_characters",
        "let s = \"héllo\"; s[1..3] = \"XY\"; let t = \"abcdef\"; t[-2..] = 'Z'; let u = \"abc\"; u[5..] = \"!\"; "
        "let w = \"ab\"; w[1..1] = \"é-\"; [s, t, u, w]",
        R"(["hXYlo", "abcdZ", "abc!", "aé-b"])"},
    Case{"range_assignment_takes_text", "let s = \"abc\"; s[0..1] = 1;", "!MismatchDataType"},
    Case{"compound_assignment_to_a_range", "let s = \"héllo\"; s[1..3] += \"!\"; s[..1] *= 2;",
         "!FunctionNotFound"},
    Case{"compound_assignment_to_a_range_of_text",
         "let s = \"héllo\"; s[1..3] += \"!\"; s[-1..] -= \"o\"; s", R"("hél!l")"},
    Case{"range_of_a_range_expression", "let s = \"abcdef\"; let n = 2; s[n - 1..n * 2]",
         R"("bcd")"},
    Case{"open_ranges_are_ranges", "[(..3) == (0..3), (2..).start, type_of(..=2), (..).end > 1000]",
         R"([true, 2, "range=", true])"},
    Case{"inclusive_range_needs_an_end", "\"abc\"[1..=]", "!Parsing"},
    Case{
        "range_properties",
        "let r = 1..5; let q = 1..=5; [r.start, r.end, r.is_inclusive, q.is_inclusive, r.is_exclusive, r.len(), q.len()]",
        "[1, 5, false, true, true, 4, 5]"},
    Case{"in_a_range", "[42 in -100..100, 5 in 1..5, 5 in 1..=5, 0 !in 1..5]",
         "[true, false, true, true]"},
    Case{
        "library_ranges_start_at_the_beginning",
        "[\"hello\".sub_string(-2..2), \"hello\".sub_string(3..99), [1, 2, 3].extract(-5..=1), \"hello\".sub_string(4..=2)]",
        R"(["he", "lo", [1, 2], ""])"},
    Case{
        "characters_of_a_part",
        "let s = \"héllo\"; [s.chars(1..3), s.chars(-2), s.chars(1, 2), s.chars(..=0), s.chars.len()]",
        "[['é', 'l'], ['l', 'o'], ['é', 'l'], ['h'], 5]"},
    Case{"crop_to_a_range",
         "let s = \"abcdef\"; s.crop(2..4); let t = \"abc\"; t.crop(1..=9); [s, t]",
         R"(["cd", "bc"])"},
    Case{
        "array_parts_by_range",
        "let a = [42, 99]; a.splice(1..=1, [1, 3, 2]); let b = a.extract(1..=3); let c = [1, 2, 3, 4, 5]; "
        "let d = c.drain(1..3); let e = [1, 2, 3, 4, 5]; let f = e.retain(1..=2); [a, b, c, d, e, f]",
        "[[42, 1, 3, 2], [1, 3, 2], [1, 4, 5], [2, 3], [2, 3], [1, 4, 5]]"},
    Case{
        "range_function_with_steps",
        "[range(0, 10, 3), range(10, 0, -4), range(0, 10, -1), range(50..0, -15), range(0..=9, 3), range(10..=0, -5)]",
        "[[0, 3, 6, 9], [10, 6, 2], [], [50, 35, 20, 5], [0, 3, 6, 9], [10, 5, 0]]"},
    Case{"float_ranges", "[range(1.0, 10.0, 2.0), range(5.0, 0.0, -2.0), range(0.0, 1.0, -0.5)]",
         "[[1.0, 3.0, 5.0, 7.0, 9.0], [5.0, 3.0, 1.0], []]"},
    Case{"float_range_in_a_loop", "let s = 0.0; for x in range(5.0, 0.0, -2.0) { s += x; } s",
         "9.0"},
    Case{"zero_step", "range(1.0, 2.0, 0.0)",
         "!Arithmetic=step value cannot be zero (line 1, position 1)"},
    Case{
        "array_parts_by_position",
        "let c = [1, 2, 3, 4, 5]; let d = c.drain(-2, 9); let e = [1, 2, 3, 4]; let f = e.retain(1, 2); "
        "let g = [1, 2]; g.drain(0, 0); [c, d, e, f, g]",
        "[[1, 2, 3], [4, 5], [2, 3], [1, 4], [1, 2]]"},
    Case{
        "range_contains",
        "let r = 1..5; [r.contains(3), r.contains(5), (1..=5).contains(5), r.start(), r.end(), r.is_inclusive(), r.is_exclusive()]",
        "[true, false, true, 1, 5, false, true]"},
    Case{
        "stepping_in_a_loop",
        "let up = 0; for x in range(0, 50, 3) { up += x; } let down = []; for x in range(50, 0, -15) { down.push(x); } [up, down]",
        "[408, [50, 35, 20, 5]]"}};
// Stepping leaves out the end unless the range is inclusive: `range(0, 10, 3)` stops at 9, and
// `range(10..=0, -5)` reaches 0. A step that points away from the end gives an empty sequence, but
// a step of zero is an error, since it would not advance. The rising loop adds 0, 3, up to 48,
// which is 3 * 136 = 408. Two plain integers given to `drain` or `retain` are a start and a count,
// so `drain(-2, 9)` takes the last two items.
CHAPTER(Ranges);

// An integer acts as 64 bits, with bit 0 the lowest and negative positions counted from the top,
// so `x[-1]` is bit 63. Bits 2 to 5 of `1011_0110` are `1101`, which is 13; `get_bits(2, 4)` reads
// the same part as a start and a count. A single bit takes and gives a bool, a range of bits an
// integer, so `x[2] = 1` is a mismatch. The written value adds 8 for bit 3, 3840 for bits 8 to 11,
// 1 for bit 0 and 48 for bits 4 and 5, which makes 3897. Position 64 is reported in the wording
// used for arrays.
const Case BitFields_cases[] = {
    Case{
        "read_bits",
        "let x = 0b1011_0110; [x[1], x[0], x[-1], x[2..=5], x[2..6], x.get_bits(2, 4), x.get_bits(2..6), "
        "x.get_bits(-4), x.get_bit(7), x.get_bits(0, 99) == x]",
        "[true, false, false, 13, 13, 13, 13, 0, true, true]"},
    Case{"write_bits",
         "let y = 0; y[3] = true; y[8..=11] = 0xF; y.set_bit(0, true); y.set_bits(4, 2, 3); "
         "let z = -1; z[63] = false; z.set_bits(0..62, 0); [y, z]",
         "[3897, 4611686018427387904]"},
    Case{
        "iterate_bits",
        "let n = 0b101; let c = 0; for b in 0b1011.bits() { if b { c += 1 } } [n.bits(0, 4), n.bits(0..=2), n.bits(-1), c, 5.bits.len()]",
        "[[true, false, true, false], [true, false, true], [false], 3, 64]"},
    Case{
        "bit_out_of_range", "let x = 1; x[64]",
        "!ArrayBounds=Array index 64 out of bounds: only 64 elements in array (line 1, position 13)"},
    Case{"bit_takes_a_bool", "let x = 1; x[2] = 1;", "!MismatchDataType"}};
// For `z`, clearing bit 63 of -1 and then bits 0 to 61 leaves only bit 62, which is
// 4611686018427387904.
CHAPTER(BitFields);

// A missing key reads as `()`, so only `contains` or `in` can tell it from a key that holds `()`.
// That also explains `.len` without parentheses: it is a property lookup and gives `()`, while
// `len()` counts. `mixin` overwrites keys that already exist, `fill_with` adds only those that are
// missing. Repeating a key in a literal is refused while parsing. A nested property needs its
// parent to exist first, which is why `m.a = #{}` comes before `m.a.b = 1`. Indexing with a number
// is an indexing error, whereas setting a property on a number is a property error.
const Case Maps_cases[] = {
    Case{"set_by_property_and_index", "let m = #{a: 1}; m.b = 2; m[\"c\"] = 3; m",
         R"(#{"a": 1, "b": 2, "c": 3})"},
    Case{"missing_property_is_unit", "[#{a: 1}.zz, #{a: 1}[\"zz\"]]", "[(), ()]"},
    Case{"remove",
         "let m = #{a: 1, b: 2}; let x = m.remove(\"a\"); let y = m.remove(\"q\"); [x, y, m]",
         R"([1, (), #{"b": 2}])"},
    Case{"contains",
         "[#{a: 1}.contains(\"a\"), \"a\" in #{a: 1}, \"z\" !in #{a: 1}, #{a: ()}.contains(\"a\")]",
         "[true, true, true, true]"},
    Case{"values_in_key_order", "#{b: 2, a: 1}.values()", "[1, 2]"},
    Case{"len_is_a_method_not_a_property", "[#{a: 1}.len(), #{a: 1}.len]", "[1, ()]"},
    Case{
        "mixin_and_fill_with",
        "let m = #{a: 1}; m.mixin(#{a: 2, b: 3}); let n = #{a: 1}; n.fill_with(#{a: 2, b: 3}); [m, n]",
        R"([#{"a": 2, "b": 3}, #{"a": 1, "b": 3}])"},
    Case{"plus", "let m = #{a: 1}; m += #{c: 3}; [#{a: 1} + #{b: 2}, m]",
         R"([#{"a": 1, "b": 2}, #{"a": 1, "c": 3}])"},
    Case{"duplicate_key", "#{a: 1, a: 2}", "!Parsing"},
    Case{"quoted_keys", "#{\"x y\": 1, `z`: 2}[\"x y\"]", "1"},
    Case{"get_and_set", "let m = #{}; m.set(\"k\", 5); [m.get(\"k\"), m.get(\"j\")]", "[5, ()]"},
    Case{"to_json", "#{a: 1, b: \"x\", c: (), d: #{e: true}, f: 1.5}.to_json()",
         R"("{\"a\":1,\"b\":\"x\",\"c\":null,\"d\":{\"e\":true},\"f\":1.5}")"},
    Case{"to_json_is_compact", "#{list: [1, [2.5, \"x\"], #{}], e: []}.to_json()",
         R"("{\"e\":[],\"list\":[1,[2.5,\"x\"],{}]}")"},
    Case{"to_json_of_an_array", "[1, (), true, 'c', #{a: [1, 2]}].to_json()",
         R"("[1,null,true,\"c\",{\"a\":[1,2]}]")"},
    Case{"to_json_escapes_strings", "#{\"k\\\"q\": \"a\\nb\\t\\u0001\\\\é\"}.to_json()",
         R"("{\"k\\\"q\":\"a\\nb\\t\\u0001\\\\é\"}")"},
    Case{"to_json_numbers",
         "[1e20, -0.5, 1.0 / 0.0, 0.0 / 0.0, -9223372036854775807 - 1].to_json()",
         R"("[1e20,-0.5,null,null,-9223372036854775808]")"},
    Case{"nested_creation", "let m = #{}; m.a = #{}; m.a.b = 1; m", R"(#{"a": #{"b": 1}})"},
    Case{"property_on_number", "let x = 5; x.a = 1;", "!DotExpr"},
    Case{"index_map_with_number", "#{a: 1}[0]", "!IndexingType"},
    Case{
        "get_set_clear_and_compare",
        "let m = #{a: 1}; let g = [m.get(\"a\"), m.get(\"b\")]; m.set(\"b\", 2); let s = m; m.clear(); [g, s, m, m.len(), #{a: 1} == #{a: 1}, #{a: 1} != #{a: 2}]",
        R"([[1, ()], #{"a": 1, "b": 2}, #{}, 0, true, true])"},
    Case{
        "any_text_as_a_key",
        "let y = #{a: 1, \"baz!$@\": 2, \"\": false}; y[\"baz!$@\"] = 42; [y[\"\"], \"\" in y, y[\"baz!$@\"], \"z\" in y]",
        "[false, true, 42, false]"}};
// `to_json` writes no spaces and keeps the key order of the map. JSON has no form for `()`,
// infinity or NaN, so all three become `null`, and a character becomes a string. Control
// characters are escaped, but `é` is written as it is. The expectations carry one more layer of
// backslashes than the JSON itself, because the result is a string shown in its debug form.
CHAPTER(Maps);

const Case Optional_cases[] = {
    Case{"coalesce", "[() ?? 5, 1 ?? 5, false ?? true]", "[5, 1, false]"},
    Case{"optional_property", "let m = #{}; [m.a?.b, m?.x, #{a: #{b: 1}}?.a?.b]", "[(), (), 1]"},
    Case{"optional_index", "let x = (); [x?[0], [7]?[0]]", "[(), 7]"},
    Case{"optional_method", "let x = (); x?.len()", "()"},
    Case{"optional_ends_the_chain", "let x = (); x?.a.b[0].len()", "()"},
    Case{"plain_access_on_unit_fails", "let x = (); x.a", "!DotExpr"}};
CHAPTER(Optional);

// Cases are tried in the order written, and a guard that fails passes on to the next one. With 42
// the guarded `0..50` needs more than 45 and `-10..20` does not hold it, so the plain `0..50`
// gives 6 before `30..100` is reached. The end of a range is left out unless it is written `..=`,
// so 10 is not in `0..10`. Matching is stricter than `==`: 1.0 does not match the case 1. A switch
// on a range value looks for an equal range of the same kind, not for one that contains it, so
// `2..4` falls past `1..5`.
const Case Switch_cases[] = {
    Case{"alternatives_and_default",
         "let x = 3; switch x { 1 => \"a\", 2 | 3 => \"b\", _ => \"c\" }", R"("b")"},
    Case{"ranges",
         "[switch 7 { 0..5 => 1, 5..=10 => 2, _ => 3 }, switch 10 { 0..10 => 1, _ => 2 }]",
         "[2, 2]"},
    Case{"guards", "switch 4 { 4 if false => 1, 4 => 2, _ => 3 }", "2"},
    Case{"strings", "switch \"b\" { \"a\" => 1, \"b\" => { let x = 2; x } }", "2"},
    Case{"no_match_is_unit", "switch 9 { 1 => 1 }", "()"},
    Case{"types_must_match", "switch 1.0 { 1 => \"int\", _ => \"other\" }", R"("other")"},
    Case{"as_statement", "let r = 0; switch 2 { 2 => { r = 5; } } r", "5"},
    Case{
        "range_cases_in_order",
        "let x = 42; switch x { 'x' => 1, 1 => 2, 2 => 3, 0..50 if x > 45 => 4, -10..20 => 5, 0..50 => 6, 30..100 => 7 }",
        "6"},
    Case{
        "range_value_matches_an_equal_range_case",
        "[switch 1..3 { 1..3 => \"yes\", _ => \"no\" }, switch 1..=3 { 1..3 => \"excl\", 1..=3 => \"incl\" }, switch 2..4 { 1..5 => 1, _ => 0 }]",
        R"(["yes", "incl", 0])"},
    Case{
        "array_and_map_literal_cases",
        "[switch [\"hello\", 42] { [\"hello\", 41] => 1, [\"hello\", 42] => 2, _ => 3 }, switch #{a: 1, b: [2]} { #{a: 1} => 1, #{a: 1, b: [2]} => 2 }]",
        "[2, 2]"},
    Case{"case_must_be_a_literal", "let y = 1; switch 1 { y => 1 }", "!Parsing"},
    Case{"wildcard_must_be_last", "switch 1 { _ => 1, 1 => 2 }", "!Parsing"}};
// Array and map cases match as a whole: `#{a: 1}` does not match a map that also has `b`. With no
// match and no `_` the result is `()`.
CHAPTER(Switch);

// The catch variable receives a thrown value unchanged, but for other errors it gets the message
// as a string, without the position that an uncaught error carries. A function call in between
// makes no difference: `throw "x"` inside `f` arrives as `"x"`, not wrapped in the text about the
// call. A bare `throw;` inside a catch raises the original error again, with its first position,
// 7, and not that of the rethrow. The catch variable lives only in its block, so `e += 10` leaves
// the outer `e` at 1 while `seen` keeps the caught 2.
const Case Errors_cases[] = {
    Case{"catch_thrown_value", "try { throw \"oops\" } catch (e) { e }", R"("oops")"},
    Case{"catch_other_error_as_message", "try { 1 / 0 } catch (e) { e }",
         R"("Division by zero: 1 / 0")"},
    Case{"catch_without_variable", "try { 1 / 0 } catch { 5 }", "5"},
    Case{"throw_any_value", "throw 42", "!Runtime=Runtime error: 42 (line 1, position 1)"},
    Case{"throw_nothing", "throw", "!Runtime=Runtime error (line 1, position 1)"},
    Case{"rethrow", "try { throw 1 } catch (e) { throw; }",
         "!Runtime=Runtime error: 1 (line 1, position 7)"},
    Case{"catch_missing_variable", "try { undefined_var } catch (e) { e }",
         R"("Variable not found: undefined_var")"},
    Case{"catch_bounds", "try { [1][3] } catch (e) { e }",
         R"("Array index 3 out of bounds: only 1 element in array")"},
    Case{"catch_through_function", "fn f() { throw \"x\" } try { f() } catch (e) { e }", R"("x")"},
    Case{"catch_error_inside_function", "fn f() { 1 / 0 } try { f() } catch (e) { e }",
         R"("Division by zero: 1 / 0")"},
    Case{"catch_type_mismatch", "try { if 1 {} } catch (e) { type_of(e) }", R"("string")"},
    Case{"catch_variable_shadows_only_inside",
         "let e = 1; let seen = 0; try { throw 2 } catch (e) { seen = e; e += 10; } [e, seen]",
         "[1, 2]"},
    Case{
        "catch_variable_in_a_function",
        "fn f() { let e = \"outer\"; let r = (); try { throw 1 } catch (e) { let e = 5; r = e; } [e, r] } f()",
        R"(["outer", 5])"},
    Case{"catch_value_in_block_scope", "try { throw 1 } catch (e) { } is_def_var(\"e\")", "false"}};
CHAPTER(Errors);

// Deliberately left for later.
const Case Later_cases[] = {
    Case{"import_module", "import \"m\" as m; m::f()", "?modules and import"},
    Case{"eval_text", "eval(\"1 + 1\")", "?eval"},
    Case{"timestamps", "let t = timestamp(); t.elapsed >= 0.0", "?timestamps"},
    Case{"blobs", "let b = blob(4, 0); b.len()", "?blobs"},
    Case{"decimals", "parse_decimal(\"1.5\") + 1", "?Decimal numbers"},
    Case{"value_tags", "let x = 42; x.tag = 7; x.tag", "?value tags"}};
// These cases show up as skipped, with the text after `?` as the reason, so the gaps stay visible
// in each run. Their scripts are not executed; replacing the `?` text with a real expectation is
// what puts a case into force.
CHAPTER(Later);

#undef CHAPTER

}  // namespace
