#!/usr/bin/env bash
# The kill test over many more moments than the test command runs.
#   bench/kill-long.sh [ROUNDS=500] [FILES=3000]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$top/build" --target kelvor -j "$(nproc)" >/dev/null
exec "$top/tests/scripts/kill_test.sh" "$top/build/kelvor" "${TMPDIR:-/tmp}/kelvor-kill-long" "${1:-500}" "${2:-3000}"
