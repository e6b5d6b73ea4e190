#!/usr/bin/env bash
# Prepares the end-to-end run: the directory that drives t: and s: map to,
# and, for the Windows build, a Wine prefix of this run's own whose drives
# are links in dosdevices/, with a wine server kept up for the whole run.
set -eu
root=$1 prefix=$2 wine=$3 use_wine=$4
mkdir -p "$root"
[ "$use_wine" = 1 ] || exit 0
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES='mscoree=;mshtml='
unset DISPLAY
wineserver=$(dirname "$wine")/wineserver
if [ ! -f "$prefix/system.reg" ]; then
  "$wine" wineboot -i </dev/null >/dev/null 2>&1 || true
  # The registry files are written when the wine server ends.
  "$wineserver" -w </dev/null >/dev/null 2>&1 || true
fi
[ -f "$prefix/system.reg" ] || { echo "could not create the Wine prefix $prefix"; exit 1; }
ln -sfn "$root" "$prefix/dosdevices/t:"
ln -sfn "$root" "$prefix/dosdevices/s:"
# Kept up for the whole run, its output away from the test runner's pipes.
"$wineserver" -p </dev/null >/dev/null 2>&1 || true
# One program started here, so that whatever Wine does on the first start
# in a new prefix is done before any test's own start.
"$wine" cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
echo "Wine prefix ready: $prefix"
