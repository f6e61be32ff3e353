#!/bin/sh
# Builds and runs the script parser's fuzz target.
#   rhai/fuzz/run.sh OUT_DIR SECONDS
set -eu
here=$(cd "$(dirname "$0")" && pwd)
fuzz_root=$(cd "$here/../.." && pwd)
. "$fuzz_root/scripts/fuzz-build.sh"
out=${1:?output directory}
secs=${2:-60}
fuzz_build "$out" parse_fuzz "-I$here/../include -I$here/../src $(pkg-config --cflags icu-uc)" \
    "$(pkg-config --libs icu-uc)" $(find "$here"/../src -name "*.cpp") "$here"/parse_fuzz.cpp
# Seed with the scripts of the conformance table.
if [ -z "$(ls -A "$out/corpus")" ]; then
    python3 - "$here/../tests/conformance_test.cpp" "$out/corpus" <<'PY'
import re, sys, ast, os
src = open(sys.argv[1]).read()
n = 0
for m in re.finditer(r'Case\{"(\w+)",\s*((?:"(?:[^"\\]|\\.)*"\s*)+),', src):
    parts = re.findall(r'"((?:[^"\\]|\\.)*)"', m.group(2))
    text = "".join(ast.literal_eval('"' + p + '"') for p in parts)
    open(os.path.join(sys.argv[2], m.group(1)), "w").write(text)
    n += 1
print("seeded", n, "scripts")
PY
fi
fuzz_run "$out" parse_fuzz "$secs" -rss_limit_mb=4096
