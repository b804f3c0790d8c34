#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/<name>_fuzz.cpp) against the core sources with
# AddressSanitizer and UndefinedBehaviorSanitizer, seeds each from the tile-compressed
# reference files and runs it for FUZZ_SECONDS (default 30), FUZZ_JOBS targets at a time
# (default 4).
#   bash fuzz/run.sh                 # every target
#   bash fuzz/run.sh rice plio       # some of them
# Needs clang 16 or newer with its libFuzzer runtime (Debian: clang-16 libclang-rt-16-dev).
set -euo pipefail
cd "$(dirname "$0")/.."

# $CXX serves only when it is a clang: the build scripts export CXX=g++ for the module.
cxx=${CXX:-}
if [ -n "$cxx" ] && ! "$cxx" --version 2>/dev/null | grep -qi clang; then cxx=; fi
if [ -z "$cxx" ]; then
    for c in clang++-18 clang++-17 clang++-16 clang++; do
        if command -v "$c" >/dev/null; then cxx=$c; break; fi
    done
fi
[ -n "$cxx" ] || { echo "fuzz/run.sh: no clang++ found (apt-get install clang-16 libclang-rt-16-dev)" >&2; exit 1; }

out=build/fuzz
seconds=${FUZZ_SECONDS:-30}
at_once=${FUZZ_JOBS:-4}
targets=("$@")
# Every fuzz/<name>_fuzz.cpp by default.
if [ ${#targets[@]} -eq 0 ]; then
    for f in fuzz/*_fuzz.cpp; do t=${f#fuzz/}; targets+=("${t%_fuzz.cpp}"); done
fi
# libstdc++ 12 offers <expected> only when the compiler announces C++20 concepts in full;
# clang 16 implements what it needs but still announces the older value. Line tables are all
# the debug information a finding's stack trace needs, and compile faster than the whole.
flags=(-std=c++2b -O1 -gline-tables-only -fno-omit-frame-pointer -ffp-contract=off -Isrc
       -U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined
       -fsanitize=address,undefined -fno-sanitize-recover=undefined)

# The core, compiled once with coverage for the fuzzer. An object older than its source or than
# the newest header is compiled again: a changed record layout must not meet stale objects.
mkdir -p "$out/obj"
newest_header=$(find src -name '*.hpp' -printf '%T@ %p\n' | sort -n | tail -1 | cut -d' ' -f2-)
find src -name '*.cpp' -not -path 'src/python/*' | while read -r src; do
    obj="$out/obj/$(echo "$src" | tr / _).o"
    if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ "$newest_header" -nt "$obj" ]; then
        echo "$src $obj"
    fi
done | xargs -r -P "$at_once" -n 2 sh -c \
    "$cxx ${flags[*]} -fsanitize=fuzzer-no-link -c \"\$0\" -o \"\$1\""
rm -f "$out/libcore.a"
ar rcs "$out/libcore.a" "$out"/obj/*.o

# The targets link at once, then run side by side, FUZZ_JOBS at a time, each for its own
# FUZZ_SECONDS and into its own log. Once all have ended each target's summary is shown, and the
# whole log only of a target that failed (libFuzzer's progress lines run to thousands).
printf '%s\n' "${targets[@]}" | xargs -r -P "$at_once" -I{} sh -c \
    "$cxx ${flags[*]} -fsanitize=fuzzer fuzz/{}_fuzz.cpp $out/libcore.a -ldeflate -lz -o $out/{}_fuzz"

fuzz_one() {
    local t=$1 corpus="$out/corpus/$1" artifacts="$out/artifacts/$1"
    python3 fuzz/seeds.py "$t" "$corpus" || return 1
    # Crash, leak and timeout inputs go under the ignored build folder, never into the tree.
    mkdir -p "$artifacts" || return 1
    "$out/${t}_fuzz" -max_total_time="$seconds" -max_len=262144 -rss_limit_mb=4096 \
        -timeout=10 -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus"
}

mkdir -p "$out/logs"
for t in "${targets[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$at_once" ]; do sleep 1; done
    rm -f "$out/logs/$t.failed"
    (fuzz_one "$t" >"$out/logs/$t.log" 2>&1 || touch "$out/logs/$t.failed") &
done
wait

# One line from a target's log: libFuzzer's last status line and its final statistics.
summary() {
    awk '
        $2 == "DONE" { for (i = 1; i < NF; i++) {
                       if ($i == "cov:") cov = $(i + 1)
                       if ($i == "ft:") ft = $(i + 1)
                       if ($i == "corp:") corp = $(i + 1) } }
        /^stat::number_of_executed_units:/ { runs = $2 }
        /^stat::average_exec_per_sec:/ { rate = $2 }
        /^stat::new_units_added:/ { added = $2 }
        /^stat::peak_rss_mb:/ { rss = $2 }
        END { printf "%s runs (%s a second), coverage %s, features %s, corpus %s, %s inputs " \
                     "added, peak memory %s MB\n", runs, rate, cov, ft, corp, added, rss }
    ' "$1"
}

failed=()
for t in "${targets[@]}"; do
    log="$out/logs/$t.log"
    if [ -e "$out/logs/$t.failed" ]; then
        failed+=("$t")
        echo "== $t ($seconds s): FAILED, its whole log ($log):"
        cat "$log"
    else
        echo "== $t ($seconds s): $(summary "$log")"
    fi
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzz/run.sh: failed: ${failed[*]} (inputs under $out/artifacts)" >&2
    exit 1
fi
echo "fuzz/run.sh: every target passed; their whole logs are under $out/logs"
