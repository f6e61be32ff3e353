#!/bin/sh
# Builds the gateway input fuzz target with g++ (std::expected) and links it with clang's
# libFuzzer runtime, then runs it for a bounded time.
#   core/fuzz/run.sh OUT_DIR SECONDS
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root="$here/../.."
out=${1:?output directory}
secs=${2:-60}
mkdir -p "$out/corpus"
fuzzer=$(ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a | head -n1)
flags="-std=c++23 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined -fsanitize-coverage=trace-cmp -I$root/core/include -I$root/utils/include"
objs=""
for f in "$root/core/src/entity/claim/params.cpp" "$root/core/src/text/case.cpp" \
         "$root/core/src/server/routes/gate/utils/sse.cpp" "$root/utils/src/utf8.cpp" \
         "$here/gateway_input_fuzz.cpp"; do
    o="$out/$(basename "$f" .cpp).o"
    g++ $flags -c "$f" -o "$o"
    objs="$objs $o"
done
g++ -fsanitize=address,undefined $objs "$fuzzer" -licuuc -lpthread -o "$out/gateway_input_fuzz"
printf '/p_12-c_chat-f_openai/v1/chat/completions' > "$out/corpus/path"
printf 'data: {"a":"\303\251"}\r\n\r\nevent: ping\n\ndata: x\ndata: y\n\n' > "$out/corpus/events"
"$out/gateway_input_fuzz" -max_total_time="$secs" -use_value_profile=1 -max_len=4096 -timeout=10 "$out/corpus"
