#!/bin/sh
# Builds the matcher benchmark in Release and runs it; extra arguments go to
# the benchmark (for example --benchmark_filter=Stars).
#   bench/matcher.sh [benchmark options...]
set -eu
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=${KELVOR_BENCH_BUILD:-$source_dir/build-bench}
cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELVOR_TESTS=OFF -DKELVOR_BENCH=ON >/dev/null
cmake --build "$build" --target matcher_bench -j"$(nproc)"
"$build/bench/matcher_bench" "$@"
