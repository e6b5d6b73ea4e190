#!/usr/bin/env bash
# Disk full: a move onto a small tmpfs that cannot hold one of the files.
# The copy that does not fit fails with error 5 and the platform's text,
# leaves no partial file, and its source is not deleted; its two questions
# (stop? retry the copy?) are answered n by the keys typed; the files before
# and after it are moved, and the run ends with the status of one that left
# a file behind.  Needs root to mount; skipped (77) otherwise.
#   disk_full_test.sh KELVOR WORKDIR
set -u
exe=$1 work=$2
rm -rf "$work"
mkdir -p "$work/src" "$work/full"
if ! mount -t tmpfs -o size=256k tmpfs "$work/full" 2>/dev/null; then
  echo "SKIP: cannot mount a tmpfs here"
  exit 77
fi
trap 'umount "$work/full"; rm -rf "$work"' EXIT
head -c 10000 /dev/urandom >"$work/src/a_small.dat"
head -c 1000000 /dev/urandom >"$work/src/b_big.dat"
head -c 10000 /dev/urandom >"$work/src/c_small.dat"
big_sum=$(sha256sum <"$work/src/b_big.dat")
out=$(KELVOR_DRIVES="k=$work" "$exe" 'k:\src' '*.*' 'k:\full\d' <<<"nn" 2>&1)
status=$?
fail() { echo "FAIL: $*"; echo "$out"; ls -la "$work/src" "$work/full/d"; exit 1; }
[ $status = 4 ] || fail "exit status $status"
[ "$(tail -1 <<<"$out")" = "Not transferred: 1 files, each named above." ] || fail "no last line"
grep -qxF 'E005: File copy failed for k:\full\d\b_big.dat.' <<<"$out" || fail "no E005 line"
grep -qxF 'Error: 112 at location 5' <<<"$out" || fail "no disk-full diagnostic"
[ "$(grep -cxF 'Type y for Yes or n for No:  n' <<<"$out")" = 2 ] || fail "the two questions did not take the keys typed"
[ "$(sha256sum <"$work/src/b_big.dat")" = "$big_sum" ] || fail "the big source changed"
[ ! -e "$work/full/d/b_big.dat" ] || fail "a partial destination file stands under its name"
[ -z "$(find "$work/full" -name '.kelvor-*')" ] || fail "a temporary file was left behind"
[ -e "$work/full/d/a_small.dat" ] && [ ! -e "$work/src/a_small.dat" ] || fail "the first file was not moved"
[ -e "$work/full/d/c_small.dat" ] && [ ! -e "$work/src/c_small.dat" ] || fail "the last file was not moved"
echo "disk full: the copy that did not fit failed cleanly, nothing lost"
