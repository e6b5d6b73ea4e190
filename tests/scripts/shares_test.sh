#!/usr/bin/env bash
# Moves onto and from shares that the system mounts through FUSE: sshfs and
# rclone's sftp remote of an sshd of the test's own, rclone mounts of a
# local directory (no cache and the write cache), davfs2 onto rclone's
# WebDAV server, and bindfs as a pass-through control; all on 127.0.0.1,
# each with its keys and configuration below WORKDIR (shares_lib.sh).
# Every case checks that each file exists complete (the same sha256) at its
# source or at its destination, looked at after the share was unmounted,
# in the server's own directory; that no .kelvor-* file is left; and the
# run's status; then what the case itself is about.  Each case prints one
# line per share with its trials, files, losses and other faults.
# Needs root, /dev/fuse and the tools below; skipped (77) otherwise.
#   shares_test.sh KELVOR WORKDIR [--all] [CASE...]
# CASE: move rerun full twice kill server times (all by default).  --all
# adds big files (16 to 64 MiB), every rclone mode and davfs2 to every
# case, and more trials.
set -u
exe=$1 work=$2
shift 2
all=0
[ "${1:-}" = --all ] && { all=1; shift; }
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(move rerun full twice kill server times)
here=$(cd "$(dirname "$0")" && pwd)

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "mounting needs root"
[ -c /dev/fuse ] || skip "no /dev/fuse"
. "$here/filesystems_lib.sh"
. "$here/shares_lib.sh"
for tool in timeout sha256sum ps $(for k in "${share_kinds[@]}"; do share_tools "$k"; done); do
  command -v "$tool" >/dev/null || skip "$tool is missing"
done
getent passwd davfs2 >/dev/null || skip "no user davfs2 (the davfs2 package makes it)"

# What a run that was killed left mounted here goes first.
grep -o " $work/[^ ]*" /proc/mounts | sort -r | while read -r stale; do
  fusermount3 -u -z "$stale" 2>/dev/null || umount -l "$stale"
done
rm -rf "$work"
scratch=$work/t
mkdir -p "$scratch"
mount -t tmpfs -o size=1500m tmpfs "$scratch" || skip "cannot mount a tmpfs"
full_mounts=()
cleanup() {
  local m
  shares_cleanup
  for m in "${full_mounts[@]}"; do umount -l "$m" 2>/dev/null; done
  umount -l "$scratch" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP PIPE
# The output names files on drive w: (the scratch directory).
export KELVOR_DRIVES="w=$scratch"
shares_init "$scratch/shares" || skip "cannot make the keys"
sshd_start || skip "the test's own sshd does not start"

# The shares of the default run, and of --all.  rclone's sftp remote is
# left to --all: the sshd of the test's own has let its connections hang
# now and then on a loaded machine, past the default run's time.
if [ "$all" = 1 ]; then
  kinds=(sshfs rclone-local-off rclone-local-writes rclone-sftp-off rclone-sftp-writes davfs bindfs)
else
  kinds=(sshfs rclone-local-off rclone-local-writes davfs bindfs)
fi

for kind in "${kinds[@]}" davfs-locks; do
  share_mount "$kind" probe && touch "$mnt/p" && share_unmount "$mnt" || skip "cannot mount $kind here"
done
: >"$scratch/none"

# tree DIR [BIG]: about 200 files of 0 B to 3 MiB, six directories deep, a
# UTF-8 name, names that differ only in letter case in different
# directories; BIG 1 adds files of 24 and 48 MiB.
tree() {
  local dir=$1 big=${2:-0} i d sizes=(0 1 100 1000 4096 30000 100000 400000)
  local levels=(a b c d e f)
  for ((i = 0; i < 190; i++)); do
    d=$dir/top$((i % 3))
    for ((l = 0; l < i % 7; l++)); do d+=/${levels[$l]}$((i % 2)); done
    mkdir -p "$d"
    head -c "${sizes[$((i % ${#sizes[@]}))]}" /dev/urandom >"$d/f$i.dat"
  done
  mkdir -p "$dir/Grüße/日本" "$dir/top0/Photos" "$dir/top1/photos"
  head -c 5000 /dev/urandom >"$dir/Grüße/日本/Ünïcödé – ñame.txt"
  head -c 6000 /dev/urandom >"$dir/top0/Photos/Report.TXT"
  head -c 7000 /dev/urandom >"$dir/top1/photos/report.txt"
  head -c 2500000 /dev/urandom >"$dir/top2/large1.bin"
  head -c 3100000 /dev/urandom >"$dir/top1/a1/large2.bin"
  if [ "$big" = 1 ]; then
    head -c 25165824 /dev/urandom >"$dir/top0/big24.bin"
    head -c 50331648 /dev/urandom >"$dir/top1/a1/b1/big48.bin"
  fi
}

# flat DIR N SIZE: N files of SIZE bytes, an hour old.
flat() {
  local i
  mkdir -p "$1"
  for ((i = 0; i < $2; i++)); do head -c "$3" /dev/urandom >"$(printf '%s/f%02d.dat' "$1" "$i")"; done
  touch -d '-1 hour' "$1"/*
}

# run ARGS...: the program, unattended, its whole output in log.full and
# the lines other than a file's two arrow lines in log.
run() {
  move "$scratch/log.full" "$scratch/none" "$@"
  arrowless
}
arrowless() { grep -v -e ' --> $' -e '^        --> ' "$scratch/log.full" >"$scratch/log"; }

# no_leftovers DIR...: a fault for each directory holding .kelvor-* files.
no_leftovers() {
  local d
  for d in "$@"; do
    if [ -n "$(find "$d" -name '.kelvor-*' 2>/dev/null | head -1)" ]; then
      fault "leftovers"
      find "$d" -name '.kelvor-*' >"$scratch/leftovers"
      keep "leftovers in $d" "$scratch/leftovers"
    fi
  done
}

# named SRC: the files a move left at SRC are the ones its summary counts
# ("Not transferred: N files"), and a run that left files has status 4 (or
# 2, when it did not reach its end and said why in an error line).
named() {
  local left counted
  left=$(find "$1" -type f ! -name '.kelvor-*' 2>/dev/null | wc -l)
  counted=$(sed -n 's/^Not transferred: \([0-9,]*\) files\{0,1\}, each named above\.$/\1/p' "$scratch/log" | tr -d ,)
  if [ "$st" = 2 ]; then
    grep -q '^E[0-9][0-9][0-9]:' "$scratch/log" || { fault "status 2 without an error line"; keep "the run" "$scratch/log"; }
  elif [ "$left" != "${counted:-0}" ]; then
    fault "files left not counted"
    note "$left left, ${counted:-0} counted"
    keep "$left files left at the source, ${counted:-0} counted" "$scratch/log"
  fi
}

# 1. A tree moved onto each share and back: nothing lost, status 0 both
# ways, no source left.
case_move() {
  local kind
  rm -rf "$scratch/tree"
  tree "$scratch/tree" "$all"
  wanted "$scratch/tree" >"$scratch/want"
  for kind in "${kinds[@]}"; do
    row_begin "move onto $kind and back"
    local trial
    for ((trial = 1; trial <= 1 + all; trial++)); do
      trials=$trial
      rm -rf "$scratch/src" "$scratch/back"
      cp -a "$scratch/tree" "$scratch/src"
      share_mount "$kind" move || { fault "mount failed"; continue; }
      run "$scratch/src" '*' "$mnt/dst/"
      expect_status 0
      named "$scratch/src"
      share_unmount "$mnt" || fault "lazy unmount"
      check 0 "$scratch/want" "$scratch/none" "$scratch/src" "$srv/dst"
      no_leftovers "$srv"
      # And back from the share to a local directory.
      share_mount "$kind" move "$srv" || { fault "mount failed"; continue; }
      cp -a "$scratch/src/." "$srv/dst/" 2>/dev/null   # what the first move kept at its source goes back too
      rm -rf "$scratch/src"
      run "$mnt/dst" '*' "$scratch/back/"
      expect_status 0
      named "$mnt/dst"
      share_unmount "$mnt" || fault "lazy unmount"
      check 0 "$scratch/want" "$scratch/none" "$srv/dst" "$scratch/back"
      check 0 "$scratch/want" "$scratch/none" "$scratch/src" "$scratch/back"
      no_leftovers "$scratch/back"
    done
    row_end
  done
  case_move_refused
}

# davfs2 with its default locks refuses to rename a copy it has not yet
# sent (EIO): each copy is a failed copy of its destination, named so, and
# its source stays (status 4).
case_move_refused() {
  local failed
  row_begin "move onto davfs-locks"
  trials=1
  rm -rf "$scratch/src"
  flat "$scratch/src" 10 3000
  wanted "$scratch/src" >"$scratch/want"
  share_mount davfs-locks move || { fault "mount failed"; row_end; return; }
  run "$scratch/src" '*' "$mnt/dst/"
  expect_status 4
  named "$scratch/src"
  failed=$(grep -c '^E005: File copy failed for w:\\shares\\mnt\\move\\dst\\f[0-9]*\.dat\.$' "$scratch/log")
  [ "$failed" = 10 ] || { fault "failed copies not named at the destination"; keep "$failed named" "$scratch/log"; }
  share_unmount "$mnt" || fault "lazy unmount"
  check 0 "$scratch/want" "$scratch/none" "$scratch/src" "$srv/dst"
  [ "$(find "$scratch/src" -type f | wc -l)" = 10 ] || fault "sources not kept"
  row_end
}

# 2. The daily backup, /c /e: a second run after the share was mounted
# again copies nothing and asks nothing; a file changed since is copied.
case_rerun() {
  local kind copied
  for kind in "${kinds[@]}"; do
    row_begin "daily /c /e onto $kind"
    trials=1
    rm -rf "$scratch/src"
    flat "$scratch/src/d1" 15 30000
    flat "$scratch/src/d2/d3" 15 3000
    share_mount "$kind" rerun || { fault "mount failed"; row_end; continue; }
    run "$scratch/src" '*' "$mnt/dst/" /c /e
    expect_status 0
    share_remount "$mnt" || { fault "mount failed"; row_end; continue; }
    run "$scratch/src" '*' "$mnt/dst/" /c /e
    expect_status 0
    copied=$(grep -c '^        --> ' "$scratch/log.full")
    [ "$copied" = 0 ] || { fault "equal files copied again"; note "$copied copied again"; keep "second run" "$scratch/log.full"; }
    grep -q 'Type y for Yes\|No key can be read' "$scratch/log" && { fault "a question"; keep "question" "$scratch/log"; }
    head -c 30000 /dev/urandom >"$scratch/src/d1/f07.dat"
    share_remount "$mnt" || { fault "mount failed"; row_end; continue; }
    run "$scratch/src" '*' "$mnt/dst/" /c /e
    expect_status 0
    copied=$(grep -c '^        --> ' "$scratch/log.full")
    [ "$copied" = 1 ] || { fault "not just the changed file copied"; note "$copied copied after one change"; keep "third run" "$scratch/log.full"; }
    share_unmount "$mnt" || fault "lazy unmount"
    files=30
    cmp -s "$scratch/src/d1/f07.dat" "$srv/dst/d1/f07.dat" || { lost=$((lost + 1)); keep "changed file not at the share" "$scratch/log"; }
    sums "$scratch/src" | sort >"$scratch/a.sums"
    sums "$srv/dst" | sort >"$scratch/b.sums"
    diff "$scratch/a.sums" "$scratch/b.sums" >"$scratch/diff" || { fault "copies differ"; keep "source and share" "$scratch/diff"; }
    no_leftovers "$srv"
    row_end
  done
}

# 3. 40 files of 20,000 bytes onto a share with 300 KiB: those that do not
# fit stay at the source and are counted (status 4), the others are moved.
case_full() {
  local kind trial srvdir
  rm -rf "$scratch/fill"
  flat "$scratch/fill" 40 20000
  wanted "$scratch/fill" >"$scratch/want"
  # rclone's write cache retries its uploads to the full share until the
  # settling gives up (20 s): the sftp remote's is left to --all.
  local kinds3=(sshfs rclone-local-off rclone-local-writes davfs bindfs)
  [ "$all" = 1 ] && kinds3=("${kinds[@]}")
  for kind in "${kinds3[@]}"; do
    row_begin "full share, $kind"
    for ((trial = 1; trial <= 1 + 2 * all; trial++)); do
      trials=$trial
      srvdir=$scratch/shares/srv/full-$kind
      mkdir -p "$srvdir"
      mountpoint -q "$srvdir" || { mount -t tmpfs -o size=300k tmpfs "$srvdir" && full_mounts+=("$srvdir"); } ||
        { fault "no tmpfs"; continue; }
      rm -rf "$srvdir"/* "$scratch/src" "$scratch/shares/cache/full"
      cp -a "$scratch/fill" "$scratch/src"
      share_mount "$kind" full "$srvdir" || { fault "mount failed"; continue; }
      run "$scratch/src" '*' "$mnt/dst/"
      # A mount that takes each copy into a cache of its own finds the
      # share full only after the close: there no copy fails.
      if uploads_later "$kind"; then expect_status 0 4; else expect_status 4; fi
      named "$scratch/src"
      share_unmount "$mnt" || fault "lazy unmount"
      held_by_cache "$kind"
      check 0 "$scratch/want" "$scratch/none" "$scratch/src" "$srvdir/dst" "${held[@]}"
      held_under_other_names "$kind"
      partial_uploads_allowed "$kind"
      # A later run into the directory, once room is made and the share is
      # mounted again, clears what a failed upload left there (rclone
      # without a cache may keep the copy's temporary file on the server
      # after the mount removed it).
      rm -f "$srvdir"/dst/f1*
      rm -rf "$scratch/src2"
      mkdir -p "$scratch/src2"
      echo late >"$scratch/src2/late.txt"
      share_mount "$kind" full "$srvdir" || { fault "mount failed"; continue; }
      run "$scratch/src2" '*' "$mnt/dst/"
      share_unmount "$mnt" || fault "lazy unmount"
      no_leftovers "$srvdir"
    done
    row_end
  done
}

# rclone's write cache and davfs2 take a copy into a cache of their own at
# its close and send it later: what they could not send to a full server
# stays in their cache (rclone's, to be sent again; davfs2's lost+found),
# which is the mount's promise, as a disk's write cache's is the disk's.
uploads_later() { case $1 in rclone-*-writes | davfs*) return 0 ;; *) return 1 ;; esac }

# held_by_cache KIND: there the run must have said so before its first
# delete, and the files in the cache count as held (held).
held_by_cache() {
  held=()
  uploads_later "$1" || return 0
  grep -q 'sends copies to its server after they are closed' "$scratch/log" || fault "upload after the close unsaid"
  case $1 in rclone-*) held=($(find "$scratch/shares/cache/full/vfs" -type d -name dst 2>/dev/null | head -1)) ;; esac
}

# held_under_other_names KIND: davfs2 keeps what it could not send under
# the name the file had when it was written, the copy's temporary name:
# a file counted lost whose data is in its cache is held there.
held_under_other_names() {
  local path sha held_here=0
  case $1 in davfs*) ;; *) return 0 ;; esac
  find "$scratch/shares/davcache" -type f -exec sha256sum {} + 2>/dev/null | cut -d' ' -f1 >"$scratch/cached"
  while read -r path; do
    sha=$(awk -F'\t' -v p="$path" '$2 == p { print $1 }' "$scratch/want")
    grep -qx "$sha" "$scratch/cached" && held_here=$((held_here + 1))
  done < <(sed -n 's/^LOST //p' "$scratch/verdict")
  [ "$held_here" = 0 ] && return 0
  lost=$((lost - held_here))
  sed -i '/^LOST /d' "$scratch/verdict"
  note "$held_here held in davfs2's cache"
}

# partial_uploads_allowed KIND: the files such a mount left at the server
# under their names, cut short by the full share, are its own uploads, not
# bytes the program put there.
partial_uploads_allowed() {
  uploads_later "$1" && [ -n "${faults[foreign or damaged files]:-}" ] || return 0
  grep -q -v '^FOREIGN AT DESTINATION ' "$scratch/verdict" && return 0
  note "$(wc -l <"$scratch/verdict") uploads cut short by the full share"
  unset 'faults[foreign or damaged files]'
  detail=""
}

# 4. One share mounted twice, and a share and its server's own directory:
# moving a directory onto itself through another path loses nothing; the
# sources stay (status 4).  The files are an hour old: files written within
# the last seconds are compared byte for byte, which hides the fault.
case_twice() {
  local pair from to n=0 one two bind rcl
  local pairs=("sshfs sshfs2" "server sshfs" "sshfs server" "server bindfs" "bindfs server" "server rclone")
  [ "$all" = 1 ] && pairs+=("rclone server" "sshfs rclone" "rclone sshfs")
  mkdir -p "$scratch/two"
  local srvdir=$scratch/two
  declare -A side=([server]=$srvdir)
  share_mount sshfs two-a "$srvdir" && side[sshfs]=$mnt &&
    share_mount sshfs two-b "$srvdir" && side[sshfs2]=$mnt &&
    share_mount bindfs two-c "$srvdir" && side[bindfs]=$mnt &&
    share_mount rclone-local-off two-d "$srvdir" && side[rclone]=$mnt ||
    { row_begin "one share by two paths"; fault "mount failed"; row_end; return; }
  for pair in "${pairs[@]}"; do
    read -r from to <<<"$pair"
    row_begin "one share by two paths, $from to $to"
    for ((trial = 1; trial <= 1 + all; trial++)); do
      trials=$trial n=$((n + 1))
      flat "$srvdir/p$n/a" 10 20000
      sleep 1.1   # rclone reads its directories again after 1 s
      wanted "$srvdir/p$n/a" >"$scratch/want"
      run "${side[$from]}/p$n/a" '*' "${side[$to]}/p$n/a/"
      expect_status 4
      named "$srvdir/p$n/a"
      check 0 "$scratch/want" "$scratch/none" "$srvdir/p$n/a"
      no_leftovers "$srvdir/p$n"
    done
    row_end
  done
  for m in "${side[@]}"; do [ "$m" = "$srvdir" ] || share_unmount "$m"; done
}

# 5. kill -9 at random moments of a move onto sshfs: every file complete at
# one end at least; a second move finishes the job and clears the
# leftovers.
case_kill() {
  local trial pid t0 ms delay i
  rm -rf "$scratch/ktree"
  for ((i = 0; i < 300; i++)); do
    mkdir -p "$scratch/ktree/d$((i % 6))"
    head -c $(((i % 5) * 40000 + (i % 37 == 0) * 1500000)) /dev/urandom >"$scratch/ktree/d$((i % 6))/f$i.dat"
  done
  wanted "$scratch/ktree" >"$scratch/want"
  row_begin "kill -9 during a move onto sshfs"
  share_mount sshfs kill || { fault "mount failed"; row_end; return; }
  rm -rf "$scratch/src"
  cp -a "$scratch/ktree" "$scratch/src"
  t0=${EPOCHREALTIME/./}
  run "$scratch/src" '*' "$mnt/whole/"
  ms=$(((${EPOCHREALTIME/./} - t0) / 1000 + 1))
  expect_status 0
  rm -rf "$mnt/whole"
  note "a whole move takes $ms ms"
  for ((trial = 1; trial <= 6 + 10 * all; trial++)); do
    trials=$trial
    rm -rf "$scratch/src" "$mnt/dst"
    cp -a "$scratch/ktree" "$scratch/src"
    delay=$((RANDOM * 32768 + RANDOM))
    delay=$((delay % (ms * 1000)))
    "$exe" "$scratch/src" '*' "$mnt/dst/" </dev/null >"$scratch/log.full" 2>&1 &
    pid=$!
    sleep "$((delay / 1000000)).$(printf %06d $((delay % 1000000)))"
    { kill -9 "$pid"; wait "$pid"; } 2>/dev/null
    arrowless
    check 0 "$scratch/want" "$scratch/none" "$scratch/src" "$mnt/dst"
    run "$scratch/src" '*' "$mnt/dst/"
    expect_status 0
    files=$((files - $(wc -l <"$scratch/want")))
    check 0 "$scratch/want" "$scratch/none" "$scratch/src" "$mnt/dst"
    # A source the kill caught between its setting aside and its delete
    # stays under its .kelvor-*.del name, for a person to look at.
    [ -z "$(find "$scratch/src" -type f ! -name '.kelvor-*')" ] || fault "sources left by the second move"
    no_leftovers "$mnt/dst"
  done
  share_unmount "$mnt" || fault "lazy unmount"
  row_end
}

# 6. The server killed in the middle of a move and started again 2 s
# later: nothing lost, the run does not report success, the files it left
# are counted; a second move, onto the share mounted again, moves them all
# and clears what the first left behind.
case_server() {
  local kind trial pid i kinds6=(sshfs davfs)
  [ "$all" = 1 ] && kinds6+=(rclone-sftp-off rclone-sftp-writes)
  rm -rf "$scratch/stree"
  for ((i = 0; i < 120; i++)); do
    mkdir -p "$scratch/stree/d$((i % 4))"
    head -c $((20000 + (i % 10 == 3) * 600000)) /dev/urandom >"$scratch/stree/d$((i % 4))/f$i.dat"
  done
  touch -d '-1 hour' "$scratch/stree"/*/*
  wanted "$scratch/stree" >"$scratch/want"
  for kind in "${kinds6[@]}"; do
    row_begin "server killed during a move onto $kind"
    for ((trial = 1; trial <= 1 + all; trial++)); do
      trials=$trial
      rm -rf "$scratch/src"
      cp -a "$scratch/stree" "$scratch/src"
      share_mount "$kind" server || { fault "mount failed"; continue; }
      timeout -s KILL 120 "$exe" "$scratch/src" '*' "$mnt/dst/" </dev/null >"$scratch/log.full" 2>&1 &
      pid=$!
      # Killed once a quarter of the files are listed as copied.
      for ((i = 0; i < 600; i++)); do
        [ "$(grep -c '^        --> ' "$scratch/log.full")" -lt 30 ] && kill -0 "$pid" 2>/dev/null || break
        sleep 0.02
      done
      kill -0 "$pid" 2>/dev/null || note "trial $trial: the move ended before the kill"
      server_kill "$mnt"
      sleep 2
      server_start "$mnt" || fault "server did not start again"
      wait "$pid"
      st=$?
      arrowless
      # Status 0 only where the move was done before the server went.
      if [ "$st" = 0 ] && [ -n "$(find "$scratch/src" -type f)" ]; then
        fault "status 0"
        keep "the run" "$scratch/log"
      fi
      [ "$st" != 0 ] || note "trial $trial: the move was done before the server went"
      [ "$st" -lt 128 ] || { fault "status $st"; keep "the run" "$scratch/log"; }
      named "$scratch/src"
      share_remount "$mnt" || { fault "mount failed"; continue; }
      check 0 "$scratch/want" "$scratch/none" "$scratch/src" "$srv/dst"
      run "$scratch/src" '*' "$mnt/dst/"
      expect_status 0
      share_unmount "$mnt" || fault "lazy unmount"
      files=$((files - $(wc -l <"$scratch/want")))
      check 0 "$scratch/want" "$scratch/none" "$scratch/src" "$srv/dst"
      [ -z "$(find "$scratch/src" -type f)" ] || fault "sources left by the second move"
      no_leftovers "$srv"
    done
    row_end
  done
}

# 7. Times and rights: where a share keeps modification times, the files
# arrive with their sources' times; a directory that is 0700 at the source
# is no wider at the destination, or the run names it or says of the mount
# that it gives more rights.
case_times() {
  local kind keeps_time keeps_mode f d when got
  for kind in "${kinds[@]}"; do
    row_begin "times and rights onto $kind"
    trials=1
    share_mount "$kind" times || { fault "mount failed"; row_end; continue; }
    { mkdir "$mnt/probe" && echo probe >"$mnt/probe/p" && touch -d '2001-02-03 04:05:06' "$mnt/probe/p"
      chmod 700 "$mnt/probe"; } 2>/dev/null
    share_remount "$mnt" || { fault "mount failed"; row_end; continue; }
    keeps_time=0 keeps_mode=0
    [ "$(stat -c %Y "$mnt/probe/p" 2>/dev/null)" = "$(date -d '2001-02-03 04:05:06' +%s)" ] && keeps_time=1
    [ "$(stat -c %a "$mnt/probe" 2>/dev/null)" = 700 ] && keeps_mode=1
    rm -rf "$mnt/probe"
    rm -rf "$scratch/src"
    flat "$scratch/src/open" 3 1000
    flat "$scratch/src/private/inner" 3 1000
    flat "$scratch/src/private/more" 2 1000
    chmod 700 "$scratch/src/private" "$scratch/src/private/inner"
    touch -d '2001-02-03 04:05:06' "$scratch/src/open/f00.dat"
    touch -d '2019-07-08 09:10:11.5' "$scratch/src/private/inner/f01.dat"
    (cd "$scratch/src" && find . -type f -printf '%P\t%T@\n') >"$scratch/times"
    wanted "$scratch/src" >"$scratch/want"
    run "$scratch/src" '*' "$mnt/dst/"
    expect_status 0
    share_remount "$mnt" || { fault "mount failed"; row_end; continue; }
    while IFS=$'\t' read -r f when; do
      got=$(stat -c %.9Y "$mnt/dst/$f" 2>/dev/null) || continue
      awk -v a="$when" -v b="$got" 'BEGIN { d = a - b; exit !(d > 2 || d < -2) }' &&
        if [ "$keeps_time" = 1 ]; then fault "a time not kept"; keep "$f: $when at the source, $got at $kind" "$scratch/log"; fi
    done <"$scratch/times"
    for d in private private/inner; do
      [ -d "$mnt/dst/$d" ] || continue
      [ $((0$(stat -c %a "$mnt/dst/$d") & 077)) = 0 ] && continue
      grep -q -F "${d//\//\\}" "$scratch/log" || grep -F "$mnt" "$scratch/log" | grep -q -i 'rights' ||
        { fault "a 0700 directory made wider, unsaid"; note "$d is $(stat -c %a "$mnt/dst/$d")"; }
    done
    [ "$keeps_time" = 1 ] || note "the share keeps no times"
    [ "$keeps_mode" = 1 ] || note "the share keeps no modes"
    share_unmount "$mnt" || fault "lazy unmount"
    check 0 "$scratch/want" "$scratch/none" "$scratch/src" "$srv/dst"
    no_leftovers "$srv"
    row_end
  done
}

failed=0
for name in "${cases[@]}"; do
  case $name in
    move | rerun | full | twice | kill | server | times)
      t0=$SECONDS
      "case_$name"
      echo "($name: $((SECONDS - t0)) s)" ;;
    *) echo "unknown case $name"; failed=1 ;;
  esac
done
[ "$failed" = 0 ] && echo "shares: nothing lost" || echo "shares: FAILED"
exit "$failed"
