// Test helper, not a product feature: evaluates a script file and prints the result's text
// form, or the error. With a function name and arguments it calls that function instead.
//   rhai_run FILE            -> result of the whole script
//   rhai_run FILE FN ARGS... -> FN called with string arguments after the top level ran
#include <rhai/rhai.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [FUNCTION ARGS...]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 2;
  }
  std::stringstream buf;
  buf << in.rdbuf();
  rhai::Engine engine;
  engine.set_max_expr_depths(128, 32);
  auto ast = engine.compile(buf.str());
  if (!ast) {
    std::cout << "parse error: " << ast.error().to_string() << "\n";
    return 1;
  }
  rhai::Scope scope;
  rhai::EvalResult r;
  if (argc >= 3) {
    std::vector<rhai::Dynamic> args;
    for (int i = 3; i < argc; ++i) args.emplace_back(std::string(argv[i]));
    r = engine.call_fn(scope, *ast, argv[2], std::move(args));
  } else {
    r = engine.eval_ast_with_scope(scope, *ast);
  }
  if (!r) {
    std::cout << "error: " << r.error().to_string() << "\n";
    return 1;
  }
  std::cout << r->to_debug() << "\n";
  return 0;
}
