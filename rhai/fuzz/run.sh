#!/bin/sh
# Builds the fuzz target with g++ (the library needs std::expected, which this clang lacks) and
# links it with clang's libFuzzer runtime; comparison tracing guides the search.
#   rhai/fuzz/run.sh OUT_DIR SECONDS
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=${1:?output directory}
secs=${2:-60}
mkdir -p "$out/corpus"
fuzzer=$(ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a | head -n1)
flags="-std=c++23 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined -fsanitize-coverage=trace-cmp -I$here/../include -I$here/../src $(pkg-config --cflags icu-uc)"
objs=""
# Sources sit in folders by job; the object name keeps the folder, as two may share a file name.
for f in $(find "$here"/../src -name "*.cpp") "$here"/parse_fuzz.cpp; do
    rel=${f#"$here"/}
    o="$out/$(echo "${rel#../}" | tr / _ | sed 's/[.]cpp$/.o/')"
    g++ $flags -c "$f" -o "$o"
    objs="$objs $o"
done
g++ -fsanitize=address,undefined $objs "$fuzzer" $(pkg-config --libs icu-uc) -lpthread -o "$out/parse_fuzz"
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
"$out/parse_fuzz" -max_total_time="$secs" -use_value_profile=1 -max_len=4096 -timeout=10 \
    -rss_limit_mb=4096 "$out/corpus"
