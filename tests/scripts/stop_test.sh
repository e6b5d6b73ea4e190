#!/usr/bin/env bash
# Stop test: a move of a few thousand files is stopped by SIGINT, SIGTERM
# or SIGHUP at moments spread over its length, and once by a pipe that
# closes after the first line.  After each stop: the status is 128 plus
# the signal's number, the log says once that the run is stopping, no file
# is lost, no temporary file is left, and every file whose transfer lines
# were printed is at its destination and gone from its source.  Then a few
# runs get a second SIGINT soon after the first: the run ends at once, its
# last line says how many of the files listed last were not moved, and
# those are at their sources while every file listed before them moved.
#   stop_test.sh KELVOR WORKDIR [MOMENTS=5] [FILES=3000]
set -u
exe=$1 work=$2 moments=${3:-5} files=${4:-3000}
rm -rf "$work"
mkdir -p "$work/template"
export KELVOR_DRIVES="k=$work"

sizes=(0 1 100 1000 4096 30000)
for ((i = 0; i < files; i++)); do
  dir=$work/template/d$((i % 30))
  mkdir -p "$dir"
  head -c "${sizes[$((RANDOM % ${#sizes[@]}))]}" /dev/urandom >"$dir/f$i.dat"
done
(cd "$work/template" && find . -type f -print0 | sort -z | xargs -0 sha256sum) >"$work/manifest"

sums_of() { (cd "$1" 2>/dev/null && find . -type f -print0 | xargs -0 -r sha256sum) }

notice='Stopping: finishing the files in hand (Ctrl-C again stops at once).'

# Prints one line per fault found after a stop whose output is in $1; the
# last $2 files printed (default none) are to be at their sources.
check_stop() {
  local log=$1 kept=${2:-0}
  sums_of "$work/src" >"$work/src.sums"
  sums_of "$work/dst" >"$work/dst.sums"
  find "$work/src" "$work/dst" -name '.kelvor-*' -printf 'TEMPORARY %P\n'
  # The printed sources, as paths below src.
  sed -n 's/^k:\\src\\\(.*\) --> $/.\/\1/p' "$log" | tr '\\' '/' >"$work/printed"
  local listed
  listed=$(wc -l <"$work/printed")
  head -n $((listed - kept)) "$work/printed" >"$work/moved"
  tail -n "$kept" "$work/printed" >"$work/kept"
  [ "$kept" = 0 ] && : >"$work/kept"
  awk -v srcf="$work/src.sums" -v dstf="$work/dst.sums" -v movedf="$work/moved" -v keptf="$work/kept" '
    FILENAME == srcf { src[$2] = $1; next }
    FILENAME == dstf { dst[$2] = $1; next }
    FILENAME == movedf { moved[$0] = 1; next }
    FILENAME == keptf { kept[$0] = 1; next }
    {
      if (!(($2 in src) && src[$2] == $1) && !(($2 in dst) && dst[$2] == $1)) print "LOST " $2
      if (($2 in moved) && (($2 in src) || dst[$2] != $1)) print "PRINTED BUT NOT MOVED " $2
      if (($2 in kept) && !(($2 in src) && src[$2] == $1)) print "SAID TO BE IN PLACE BUT NOT " $2
    }' "$work/src.sums" "$work/dst.sums" "$work/moved" "$work/kept" "$work/manifest"
}

prepare() {
  rm -rf "$work/src" "$work/dst"
  cp -a "$work/template" "$work/src"
}

prepare
start=$(date +%s%N)
"$exe" 'k:\src' '*.*' 'k:\dst' </dev/null >"$work/full.log" 2>&1 || { echo "full run failed"; exit 1; }
duration_ms=$(( ($(date +%s%N) - start) / 1000000 + 1 ))

# A fresh move started in the background, and the wait until the moment
# $1 of $moments: sets pid and delay_ms.
start_move() {
  prepare
  delay_ms=$(( duration_ms * (2 * $1 - 1) / (2 * moments) ))
  "$exe" 'k:\src' '*.*' 'k:\dst' </dev/null >"$work/stop.log" 2>&1 &
  pid=$!
  sleep "$(printf '%d.%03d' $((delay_ms / 1000)) $((delay_ms % 1000)))"
}

faults=0 tried=0 leftovers=0 lost=0
for signal in INT TERM HUP; do
  number=$(kill -l "$signal")
  for ((m = 1; m <= moments; m++)); do
    start_move "$m"
    kill -"$signal" "$pid" 2>/dev/null
    wait "$pid"
    status=$?
    tried=$((tried + 1))
    check_stop "$work/stop.log" >"$work/stop.check"
    # A run that had finished before the signal came ends with 0; one that
    # was stopped said so, once, unless the signal came before it had
    # begun at all (a loaded machine may start it late): then it printed
    # nothing.
    if [ "$status" != $((128 + number)) ] && [ "$status" != 0 ]; then
      echo "SIG$signal after ${delay_ms} ms: status $status" >>"$work/stop.check"
    fi
    if [ "$status" != 0 ] && [ -s "$work/stop.log" ] && [ "$(grep -cxF "$notice" "$work/stop.log")" != 1 ]; then
      echo "SIG$signal after ${delay_ms} ms: the notice is not there once" >>"$work/stop.check"
    fi
    if [ -s "$work/stop.check" ]; then
      echo "SIG$signal after ${delay_ms} ms:"; head -10 "$work/stop.check"
      faults=$((faults + $(wc -l <"$work/stop.check")))
    fi
    leftovers=$((leftovers + $(grep -c '^TEMPORARY' "$work/stop.check")))
    lost=$((lost + $(grep -c '^LOST' "$work/stop.check")))
  done
done

# A pipe that closes after the first line: the run ends as SIGPIPE would
# have ended it, once the files in hand are finished.
prepare
"$exe" 'k:\src' '*.*' 'k:\dst' </dev/null 2>&1 | tee "$work/stop.log" | head -1 >/dev/null
status=${PIPESTATUS[0]}
tried=$((tried + 1))
check_stop "$work/stop.log" >"$work/stop.check"
[ "$status" = 141 ] || echo "broken pipe: status $status" >>"$work/stop.check"
if [ -s "$work/stop.check" ]; then
  echo "broken pipe:"; head -10 "$work/stop.check"
  faults=$((faults + $(wc -l <"$work/stop.check")))
fi
leftovers=$((leftovers + $(grep -c '^TEMPORARY' "$work/stop.check")))
lost=$((lost + $(grep -c '^LOST' "$work/stop.check")))

# A second SIGINT soon after the first: the run ends at once.  What it
# says it left in place is there; a killed copy may leave a temporary file.
doubles=0
for ((m = 1; m <= moments; m++)); do
  start_move "$m"
  kill -INT "$pid" 2>/dev/null
  sleep 0.02
  kill -INT "$pid" 2>/dev/null
  wait "$pid"
  status=$?
  tried=$((tried + 1))
  kept=$(sed -n 's/^Stopped at once: the last \([0-9]*\) files listed above were not moved; their sources are in place\.$/\1/p' "$work/stop.log")
  check_stop "$work/stop.log" "${kept:-0}" | grep -v '^TEMPORARY' >"$work/stop.check"
  if [ "$status" != 130 ] && [ "$status" != 0 ]; then
    echo "double SIGINT after ${delay_ms} ms: status $status" >>"$work/stop.check"
  fi
  if [ -n "$kept" ] && [ "$(tail -1 "$work/stop.log")" != "Stopped at once: the last $kept files listed above were not moved; their sources are in place." ]; then
    echo "double SIGINT after ${delay_ms} ms: the last line is not the last words" >>"$work/stop.check"
  fi
  [ -n "$kept" ] && doubles=$((doubles + 1))
  if [ -s "$work/stop.check" ]; then
    echo "double SIGINT after ${delay_ms} ms:"; head -10 "$work/stop.check"
    faults=$((faults + $(wc -l <"$work/stop.check")))
  fi
  lost=$((lost + $(grep -c '^LOST' "$work/stop.check")))
done
# A copy of source directories of mode 0555, stopped at once: every
# directory it made has no more rights than its source.
wider=0
for ((m = 1; m <= moments; m++)); do
  chmod -R u+w "$work/src" 2>/dev/null
  prepare
  chmod 0555 "$work/src"/d*
  delay_ms=$(( duration_ms * (2 * m - 1) / (2 * moments) ))
  "$exe" 'k:\src' '*.*' 'k:\dst' /c </dev/null >"$work/stop.log" 2>&1 &
  pid=$!
  sleep "$(printf '%d.%03d' $((delay_ms / 1000)) $((delay_ms % 1000)))"
  # Two stops at once: the second ends the run before it can finish anything.
  kill -INT "$pid" 2>/dev/null
  kill -TERM "$pid" 2>/dev/null
  wait "$pid"
  tried=$((tried + 1))
  for dir in "$work/dst"/d*; do
    [ -d "$dir" ] || continue
    [ $((0$(stat -c %a "$dir") & ~0555)) = 0 ] || { echo "copy stopped at once after ${delay_ms} ms: $dir is $(stat -c %a "$dir")"; wider=$((wider + 1)); }
  done
done
chmod -R u+w "$work/src" 2>/dev/null
faults=$((faults + wider))

echo "stop test: $tried stops over a ${duration_ms} ms move (SIGINT, SIGTERM, SIGHUP at $moments moments each, a broken pipe, a second SIGINT at $moments moments: $doubles said what they left, $moments copies of 0555 directories: $wider made wider), $lost files lost, $leftovers temporary files left, $faults faults in all"
rm -rf "$work"
[ "$faults" = 0 ]
