# Sourced by the fuzz targets' run.sh: builds a target with g++ (the sources need std::expected,
# which this clang lacks), links it with clang's libFuzzer runtime (comparison tracing guides the
# search) and runs it for a bounded time.
#   fuzz_build OUT NAME "EXTRA_FLAGS" "LIBS" SOURCE...   builds OUT/NAME
#   fuzz_run OUT NAME SECONDS [libFuzzer options...]     runs it over OUT/corpus
fuzz_build() {
    out=$1 name=$2 extra=$3 libs=$4
    shift 4
    mkdir -p "$out/corpus"
    fuzzer=$(ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a | head -n1)
    flags="-std=c++23 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined -fsanitize-coverage=trace-cmp $extra"
    objs=""
    for f in "$@"; do
        # The object keeps the source's folders: two folders may share a file name.
        o="$out/$(realpath --relative-to="$fuzz_root" "$f" | tr / _ | sed 's/[.]cpp$/.o/')"
        g++ $flags -c "$f" -o "$o"
        objs="$objs $o"
    done
    g++ -fsanitize=address,undefined $objs "$fuzzer" $libs -lpthread -o "$out/$name"
}

fuzz_run() {
    out=$1 name=$2 secs=$3
    shift 3
    "$out/$name" -max_total_time="$secs" -use_value_profile=1 -max_len=4096 -timeout=10 "$@" \
        "$out/corpus"
}
