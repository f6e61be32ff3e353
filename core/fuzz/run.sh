#!/bin/sh
# Builds and runs the gateway input fuzz target.
#   core/fuzz/run.sh OUT_DIR SECONDS
set -eu
here=$(cd "$(dirname "$0")" && pwd)
fuzz_root=$(cd "$here/../.." && pwd)
. "$fuzz_root/scripts/fuzz-build.sh"
out=${1:?output directory}
secs=${2:-60}
fuzz_build "$out" gateway_input_fuzz "-I$fuzz_root/core/include -I$fuzz_root/utils/include" -licuuc \
    "$fuzz_root/core/src/entity/claim/params.cpp" "$fuzz_root/core/src/text/case.cpp" \
    "$fuzz_root/core/src/server/routes/gate/utils/sse.cpp" "$fuzz_root/utils/src/utf8.cpp" \
    "$here/gateway_input_fuzz.cpp"
printf '/p_12-c_chat-f_openai/v1/chat/completions' > "$out/corpus/path"
printf 'data: {"a":"\303\251"}\r\n\r\nevent: ping\n\ndata: x\ndata: y\n\n' > "$out/corpus/events"
fuzz_run "$out" gateway_input_fuzz "$secs"
