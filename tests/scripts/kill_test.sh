#!/usr/bin/env bash
# Kill test: moves a tree of a few thousand files of varied sizes, kills the
# mover with SIGKILL at a random moment, and checks that every original file
# is complete in the source or in the destination, and that no file under
# its own name at either end holds anything but its original bytes.
#   kill_test.sh KELVOR WORKDIR [ROUNDS=50] [FILES=2000]
set -u
exe=$1 work=$2 rounds=${3:-50} files=${4:-2000}
rm -rf "$work"
mkdir -p "$work/template"
export KELVOR_DRIVES="k=$work"

# The template tree: 20 directories, sizes from empty to a few MiB.
sizes=(0 1 100 1000 4096 30000 100000)
for ((i = 0; i < files; i++)); do
  dir=$work/template/d$((i % 20))/e$((i % 3))
  mkdir -p "$dir"
  size=${sizes[$((RANDOM % ${#sizes[@]}))]}
  [ $((i % 500)) = 7 ] && size=3000000
  head -c "$size" /dev/urandom >"$dir/f$i.dat"
done
(cd "$work/template" && find . -type f -print0 | sort -z | xargs -0 sha256sum) >"$work/manifest"
total=$(wc -l <"$work/manifest")

sums_of() { (cd "$1" 2>/dev/null && find . -type f ! -name '.kelvor-*' -print0 | xargs -0 -r sha256sum) }

check_round() {
  sums_of "$work/src" >"$work/src.sums"
  sums_of "$work/dst" >"$work/dst.sums"
  awk -v srcf="$work/src.sums" -v dstf="$work/dst.sums" '
    FILENAME == srcf { src[$2] = $1; next }
    FILENAME == dstf { dst[$2] = $1; next }
    { want[$2] = $1; if (!(($2 in src) && src[$2] == $1) && !(($2 in dst) && dst[$2] == $1)) { print "LOST " $2; lost++ } }
    END {
      for (f in src) if (src[f] != want[f]) { print "DAMAGED AT SOURCE " f; lost++ }
      for (f in dst) if (dst[f] != want[f]) { print "PARTIAL AT DESTINATION " f; lost++ }
      exit lost > 0
    }' "$work/src.sums" "$work/dst.sums" "$work/manifest"
}

prepare() {
  rm -rf "$work/src" "$work/dst"
  cp -a "$work/template" "$work/src"
}

# A whole run first: it must move everything, and it sets the time scale.
prepare
start=$(date +%s%N)
"$exe" 'k:\src' '*.*' 'k:\dst' </dev/null >"$work/full.log" 2>&1 || { echo "full run failed"; cat "$work/full.log"; exit 1; }
duration_ms=$(( ($(date +%s%N) - start) / 1000000 + 1 ))
check_round || { echo "the full run lost files"; exit 1; }
left=$(find "$work/src" -type f | wc -l)
[ "$left" = 0 ] || { echo "the full run left $left source files"; exit 1; }

failed=0 checked=0
for ((round = 1; round <= rounds; round++)); do
  prepare
  delay_ms=$((RANDOM * RANDOM % duration_ms))
  "$exe" 'k:\src' '*.*' 'k:\dst' </dev/null >"$work/round.log" 2>&1 &
  pid=$!
  sleep "$(printf '%d.%03d' $((delay_ms / 1000)) $((delay_ms % 1000)))"
  kill -9 "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  checked=$((checked + total))
  if ! check_round >"$work/round.check"; then
    echo "round $round (killed after ${delay_ms} ms):"; head -20 "$work/round.check"
    cp "$work/round.log" "$work/../kill-test-failed-round.log" 2>/dev/null
    failed=$((failed + $(wc -l <"$work/round.check")))
  fi
done
echo "kill test: $rounds moments tried over a ${duration_ms} ms move, $checked files checked, $failed files lost"
rm -rf "$work"
[ "$failed" = 0 ]
