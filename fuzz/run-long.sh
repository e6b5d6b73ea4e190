#!/bin/sh
# Longer fuzz run: builds the libFuzzer targets with clang in a build
# directory of their own and runs each for a few minutes on a corpus kept
# between runs.
#   fuzz/run-long.sh [seconds-per-target] [build-dir]
set -eu
seconds=${1:-300}
build=${2:-/tmp/kelvor-fuzz-long}
source_dir=$(cd "$(dirname "$0")/.." && pwd)

CC=clang CXX=clang++ cmake -S "$source_dir" -B "$build" -DKELVOR_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
for src in "$source_dir"/fuzz/*_fuzz.cpp; do
    name=$(basename "$src" .cpp)
    cmake --build "$build" --target "$name" -j"$(nproc)"
    corpus="$build/long-corpus-${name%_fuzz}"
    mkdir -p "$corpus"
    echo "== $name for ${seconds}s, corpus $corpus"
    # Crash inputs land beside the corpus, named crash-*.
    "$build/fuzz/$name" -max_total_time="$seconds" -artifact_prefix="$build/" \
        -print_final_stats=1 "$corpus"
done
