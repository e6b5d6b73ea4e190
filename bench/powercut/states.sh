# The crash states of a move: run.sh --states, sourced by run.sh.
#
# A cut at a moment tests one state of the disk; a disk that loses its power
# may have written any part of what it was sent since its last flush.  So
# each cell's move is recorded once, uncut, its logged disk (the
# destination's; the one disk of same-ext4) behind the emulator's
# blklogwrites driver, and the tracer marks.cpp writing into the same log
# where each flush call returned and each name is given or deleted.  Then
# replay.py rebuilds the disk as a cut could leave it at every flush point:
# each prefix of the writes in flight there (PREFIXES at most) and SUBSETS
# seeded random subsets, the last write of each torn; and checks each state
# as the matrix checks a cut.  The control (cp then rm, no flush) is
# recorded and replayed the same way; unless some of its states lose files,
# the cell proves nothing.
#
# The tree: FILES files (124; 24 for --slice) of 0 bytes to 1.5 MB: a third
# in a directory a, a third in b, the rest spread over c/c0..c9 (c/c0 alone
# for --slice); every fourth one (but the empty ones) is at the destination
# already, older, with other bytes, and is replaced; four files at the
# destination are not in the tree and must stay as they are.  The move runs
# with at most NOFILE (160) open files, which makes its batches 40 files
# long: 124 files are three batches of 40 and one of 4, so that both ways
# of flushing a batch's data (one syncfs, or each file's fdatasync) and of
# its names (one syncfs, or each directory's fsync) are taken.
#
# Per flush point at most PREFIXES + 1 prefixes and SUBSETS subsets: a cell
# has at most (flush points + 1) * (PREFIXES + 1 + SUBSETS) states.
# --slice: 24 files unless FILES says otherwise (one batch in three
# directories), prefixes only, cell ext4 unless --cells names others.
# Results: $work/cells/CELL/MODE/results; --resume carries on where a run
# stopped (a recording, a plan or a batch of states is done once), --report
# prints the table.  Exits 1 when kelvor lost a file in some state, or a
# control lost none.

nofile=160

# make_state_disks: the tree with its manifests, the source disk (the tree,
# the older destination files in /old) and an empty destination disk of
# each type.
make_state_disks() {
  local tree=$work/tree i dir size mib fs img spread=10
  local sizes=(0 1 100 1000 4096 30000 100000 300000)
  echo "== making the disks: $files files"
  [ "$slice" = 1 ] && spread=1
  rm -rf "$tree"
  for ((i = 0; i < files; i++)); do
    dir=c/c$((i % spread))
    [ $((i * 3)) -lt $((files * 2)) ] && dir=b
    [ $((i * 3)) -lt "$files" ] && dir=a
    mkdir -p "$tree/src/$dir" "$tree/old/$dir"
    size=${sizes[$((RANDOM % ${#sizes[@]}))]}
    [ $((i % 50)) = 7 ] && size=1500000
    head -c "$size" /dev/urandom >"$tree/src/$dir/f$i.dat"
    [ $((i % 4)) = 1 ] && [ "$size" -gt 0 ] && head -c "$size" /dev/urandom >"$tree/old/$dir/f$i.dat"
  done
  mkdir -p "$tree/old/keep"
  for i in 0 1 2 3; do head -c 1000 /dev/urandom >"$tree/old/keep/k$i.dat"; done
  (cd "$tree/src" && find . -type f -print0 | sort -z | xargs -0 sha256sum) >"$work/manifest"
  (cd "$tree/old" && find . -type f ! -path './keep/*' -print0 | sort -z | xargs -0 sha256sum) >"$work/old"
  (cd "$tree/old" && find ./keep -type f -print0 | sort -z | xargs -0 sha256sum) >"$work/kept"
  mib=$(( $(du -sm "$tree" | cut -f1) * 3 + 64 ))
  truncate -s "${mib}M" "$work/src.img"
  mkfs.ext4 -q -F -d "$tree" "$work/src.img" || { echo "mkfs.ext4 failed"; exit 1; }
  rm -rf "$tree"
  for fs in "${usable_fs[@]}"; do
    img=$work/dst-$fs.img
    case $fs in
      xfs) truncate -s 320M "$img" ;;
      btrfs) truncate -s 160M "$img" ;;
      *) truncate -s "${mib}M" "$img" ;;
    esac
    case $fs in
      ext4) mkfs.ext4 -q -F "$img" ;;
      xfs) mkfs.xfs -q -f "$img" ;;
      btrfs) mkfs.btrfs -q -f "$img" >/dev/null ;;
      vfat) mkfs.fat -F 32 "$img" >/dev/null && minfo -i "$img" :: | grep -q 'disk type="FAT32' ;;
      exfat) mkfs.exfat "$img" >/dev/null ;;
      ntfs) mkntfs -F -Q -q "$img" 2>/dev/null ;;
    esac || { echo "mkfs of $fs failed"; exit 1; }
  done
  echo "   $(wc -l <"$work/manifest") files, $(wc -l <"$work/old") of them to replace, a ${mib} MiB source disk"
}

build_marks() {
  g++ -std=c++20 -O2 -Wall -static -o "$work/marks" "$here/marks.cpp" >"$work/marks.log" 2>&1 ||
    { cat "$work/marks.log"; echo "the tracer did not build"; exit 1; }
}

cell_failed() {  # cell_failed CELL_DIR TEXT
  mkdir -p "$1"
  echo "$2" >"$1/error"
  echo "   $(basename "$1"): $2"
}

# prepare_cell CELL: the cell's logged disk as the move finds it, the
# older files in place, at cells/CELL/base.img.
prepare_cell() {
  local cell=$1 fs layout dir image
  fs=$(fs_of "$cell") layout=$(layout_of "$cell") dir=$work/runs/prepare-$1
  rm -rf "$dir"
  mkdir -p "$dir"
  cp --sparse=always "$work/src.img" "$dir/src.img"
  if [ "$layout" = one ]; then
    boot "$dir" "powercut=prepare fs=ext4 layout=one" "file:$dir/src.img"
    image=$dir/src.img
  else
    cp --sparse=always "$work/dst-$fs.img" "$dir/dst.img"
    boot "$dir" "powercut=prepare fs=$fs layout=two" "file:$dir/src.img" "file:$dir/dst.img"
    image=$dir/dst.img
  fi
  if ! end_machine "$dir" 600 || grep -q 'POWERCUT FAIL' "$dir/console"; then
    cell_failed "$work/cells/$cell" "the older files were not put in place: $(grep POWERCUT "$dir/console" | tail -1)"
    return 1
  fi
  mv "$image" "$work/cells/$cell/base.img"
  rm -rf "$dir"
}

# record_move CELL MODE: the move (or the control) once, uncut, its logged
# disk's log at cells/CELL/MODE/log, the disk it left at final.img.
record_move() {
  local cell=$1 mode=$2 fs layout dir out disks
  fs=$(fs_of "$cell") layout=$(layout_of "$cell") dir=$work/runs/$1-$2 out=$work/cells/$1/$2
  rm -rf "$dir" "$out"
  mkdir -p "$dir" "$out"
  cp --sparse=always "$work/cells/$cell/base.img" "$dir/disk.img"
  # The tracer's marks go to a sector past the file system's end.
  truncate -s +1M "$dir/disk.img"
  : >"$dir/log"
  disks=("log:$dir/disk.img:$dir/log")
  if [ "$layout" = two ]; then
    cp --sparse=always "$work/src.img" "$dir/src.img"
    disks=("file:$dir/src.img" "${disks[@]}")
  fi
  boot "$dir" "powercut=$mode fs=$fs layout=$layout trace=1 nofile=$nofile" "${disks[@]}"
  if ! end_machine "$dir" 3600; then
    cell_failed "$out" "the recorded $mode did not end: $(grep POWERCUT "$dir/console" | tail -1)"
    return 1
  fi
  if [ "$mode" = kelvor ] && ! grep -q 'POWERCUT EXIT 0' "$dir/console"; then
    cp "$dir/console" "$out/console"
    cell_failed "$out" "the recorded move failed: $(grep 'POWERCUT EXIT' "$dir/console")"
    return 1
  fi
  mv "$dir/log" "$dir/console" "$out/"
  mv "$dir/disk.img" "$out/final.img"
  rm -rf "$dir"
}

# record_cell CELL: what a cell's states are made from, done once.
record_cell() {
  local mode
  mkdir -p "$work/cells/$1"
  [ -e "$work/cells/$1/base.img" ] || prepare_cell "$1" || return
  for mode in kelvor control; do
    [ -e "$work/cells/$1/$mode/final.img" ] || record_move "$1" "$mode"
  done
}

# plan_move CELL MODE: the states of a recording, planned once; prints the
# number of batches.
plan_move() {
  local out=$work/cells/$1/$2 bytes
  if [ ! -e "$out/plan.json" ]; then
    bytes=$(stat -c %s "$work/cells/$1/base.img")
    python3 "$here/replay.py" plan "$work/cells/$1" "$2" --fs "$(fs_of "$1")" --layout "$(layout_of "$1")" \
      --fs-bytes "$bytes" --prefixes "$prefixes" --subsets "$subsets" --seed "$seed" >/dev/null || return 1
  fi
  if [ ! -e "$out/verified" ]; then
    python3 "$here/replay.py" verify "$work/cells/$1" "$2" >"$out/verified.tmp" || { cat "$out/verified.tmp"; return 1; }
    mv "$out/verified.tmp" "$out/verified"
  fi
  python3 -c 'import json, sys; p = json.load(open(sys.argv[1])); print(-(-len(p["states"]) // p["batch"]))' \
    "$out/plan.json"
}

# read_batch DIR CELL MODE BATCH: the batch's states built in DIR/states,
# read by the reader machine and judged.  Status 2 when the machine hung:
# now and then the guest's kernel leaves a reader blocked for good, which
# it tells on the console once a task has waited for 30 seconds.
read_batch() {
  local dir=$1 cell_dir=$work/cells/$2 image disks id
  rm -rf "$dir"
  mkdir -p "$dir"
  python3 "$here/replay.py" build "$cell_dir" "$3" "$4" "$dir/states" || return 1
  truncate -s 16M "$dir/result.img"
  disks=("file:$dir/result.img")
  for image in "$dir"/states/state-*.img; do
    id=${image##*/state-}
    disks+=("state:$image:${id%.img}")
  done
  boot "$dir" "powercut=read fs=$(fs_of "$2") sysctl.kernel.hung_task_timeout_secs=30" "${disks[@]}"
  wait_for "$dir" 'POWERCUT DONE\|blocked for more than' 1800
  if grep -q 'blocked for more than' "$dir/console"; then
    power_cut "$dir"
    return 2
  fi
  end_machine "$dir" 60 &&
    python3 "$here/replay.py" judge "$cell_dir" "$3" "$4" "$dir/states" "$dir/result.img" "$work"
}

# check_states CELL MODE BATCH: one batch of states rebuilt and checked:
# by tools on the host for ext4 and FAT, else by the reader machine (a
# second one where the first hung).
check_states() {
  local cell_dir=$work/cells/$1 dir=$work/runs/read-$1-$2-$3 status
  case $(fs_of "$1") in
    ext4 | vfat)
      python3 "$here/replay.py" check "$cell_dir" "$2" "$3" "$work" ||
        cell_failed "$cell_dir/$2" "batch $3 of the states was not checked"
      return
      ;;
  esac
  read_batch "$dir" "$@"
  status=$?
  if [ "$status" = 2 ]; then
    echo "   $1 $2: the reader machine of batch $3 hung, a second one reads it"
    read_batch "$dir" "$@"
    status=$?
  fi
  [ "$status" = 0 ] ||
    cell_failed "$cell_dir/$2" "batch $3 of the states was not read: $(grep 'POWERCUT\|blocked' "$dir/console" | tail -1)"
  rm -rf "$dir"
}

states_main() {
  local cell mode count batch status
  check_host
  export POWERCUT_BENIGN=$benign
  for tool in python3 g++ debugfs; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
  files=${positional[0]:-124}
  if [ "$slice" = 1 ]; then
    files=${positional[0]:-24} subsets=0
    [ "$cells_given" = 1 ] || cells=(ext4)
  fi
  if [ "$resume" = 1 ]; then
    [ -e "$work/params" ] || { echo "nothing to resume in $work"; exit 2; }
    if [ "$report_only" = 1 ]; then python3 "$here/replay.py" report "$work"; return; fi
  fi
  mkdir -p "$(dirname "$work")"
  exec 9>"${work%/}.lock"
  flock -n 9 || { echo "another run is using $work"; exit 2; }
  trap cleanup EXIT
  trap 'exit 130' INT TERM
  if [ "$resume" = 1 ]; then
    for name in files prefixes subsets seed; do declare "$name=$(sed -n "s/^$name=//p" "$work/params")"; done
    boot_kernel=$kernel
    [ -e "$work/vmlinux" ] && boot_kernel=$work/vmlinux
    cleanup
    rm -rf "$work/runs"
    # What failed is tried again, and says so again if it fails again.
    rm -f "$work"/cells/*/error "$work"/cells/*/*/error
    usable_cells
  else
    cleanup
    rm -rf "$work"
    mkdir -p "$work"
    usable_cells
    [ ${#cells[@]} -gt 0 ] || skip "no cell's file system can be made and checked here"
    get_kelvor
    build_marks
    make_initramfs
    find_kernel
    make_state_disks
    printf 'files=%s\nprefixes=%s\nsubsets=%s\nseed=%s\n' "$files" "$prefixes" "$subsets" "$seed" >"$work/params"
  fi
  mkdir -p "$work/runs"
  echo "== recording the moves and the controls: ${cells[*]}, $jobs machines at a time"
  for cell in "${cells[@]}"; do
    pool record_cell "$cell"
  done
  wait
  echo "== checking the states: at most $((prefixes + 1)) prefixes and $subsets subsets per flush point"
  for cell in "${cells[@]}"; do
    for mode in kelvor control; do
      [ -e "$work/cells/$cell/$mode/final.img" ] || continue
      count=$(plan_move "$cell" "$mode") || { cell_failed "$work/cells/$cell/$mode" "the replay failed"; continue; }
      for ((batch = 0; batch < count; batch++)); do
        [ -e "$work/cells/$cell/$mode/results/batch-$batch.jsonl" ] || pool check_states "$cell" "$mode" "$batch"
      done
    done
  done
  wait
  python3 "$here/replay.py" report "$work"
  status=$?
  [ "$status" = 0 ] && [ "${POWERCUT_KEEP:-0}" = 0 ] && [ "$resume" = 0 ] && rm -rf "$work"
  return $status
}
