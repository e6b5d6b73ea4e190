# Helpers of filesystems_test.sh: file systems made from image files, the
# check of what a move left at both ends, and the line each case prints.
# Expects exe (the program), scratch (a tmpfs of the test's own) and failed.

declare -A fs_kind fs_dev fs_pid fs_img
fuse_magic=65735546

# Names fold case on these, in the whole file system or, for ext4-casefold,
# in the directory that make_fs hands out as root.
folds() { case $1 in exfat-fuse | fusefat | ntfs-3g-ignore-case | ext4-casefold | vfat | exfat) echo 1 ;; *) echo 0 ;; esac }

# Why a kind cannot be made here, if it cannot: the kernel's own vfat and
# exfat, and ext4's casefold, are not in every kernel.
unavailable() {
  case $1 in
    ext4-casefold) [ -e /sys/fs/ext4/features/casefold ] || echo "the kernel's ext4 has no casefold" ;;
    vfat | exfat)
      grep -qw "$1" /proc/filesystems || modinfo "$1" >/dev/null 2>&1 ||
        echo "the kernel has no $1 (the power-cut guest of bench/powercut has)" ;;
  esac
}

wait_mounted() {
  local i
  for ((i = 0; i < 100; i++)); do
    [ "$(stat -f -c %t "$1" 2>/dev/null)" = "$fuse_magic" ] && return 0
    sleep 0.05
  done
  return 1
}

# make_fs KIND NAME: a new file system of KIND (exfat-fuse fusefat ntfs-3g
# ntfs-3g-ignore-case ext4 ext4-casefold, and the kernel's vfat and exfat)
# on a fresh image, mounted at $scratch/NAME; sets mnt, and root: where the
# case puts its trees (a casefold directory on ext4-casefold, else the
# mount point).
make_fs() {
  local kind=$1 img=$scratch/$2.img dev="" pid=""
  mnt=$scratch/$2 root=$scratch/$2
  rm -f "$img"
  truncate -s 96M "$img"
  mkdir -p "$mnt"
  case $kind in
    exfat-fuse | exfat) mkfs.exfat "$img" >/dev/null ;;
    fusefat | vfat) mkfs.vfat -F 32 "$img" >/dev/null ;;
    ntfs-3g*) mkntfs -F -q -f "$img" >/dev/null 2>&1 ;;
    ext4) mkfs.ext4 -q -F "$img" ;;
    ext4-casefold) mkfs.ext4 -q -F -O casefold "$img" ;;
  esac || return 1
  # fusefat works on the image itself; the others get a block device, so
  # that unmounting waits for the file system's last write.
  if [ "$kind" = fusefat ]; then
    fusefat -f -o rw+ "$img" "$mnt" >"$img.log" 2>&1 &
    pid=$!
  else
    dev=$(losetup -f --show "$img") || return 1
  fi
  fs_kind[$mnt]=$kind fs_dev[$mnt]=$dev fs_pid[$mnt]=$pid fs_img[$mnt]=$img
  case $kind in
    fusefat) wait_mounted "$mnt" ;;
    exfat-fuse) mount.exfat-fuse "$dev" "$mnt" >/dev/null 2>&1 ;;
    ntfs-3g) ntfs-3g "$dev" "$mnt" ;;
    ntfs-3g-ignore-case) lowntfs-3g -o ignore_case "$dev" "$mnt" ;;
    ext4 | vfat | exfat) mount -t "$kind" "$dev" "$mnt" ;;
    ext4-casefold) mount "$dev" "$mnt" && mkdir "$mnt/folds" && chattr +F "$mnt/folds" && root=$mnt/folds ;;
  esac
}

# The mount still answers (a FUSE daemon that died leaves "Transport
# endpoint is not connected").
alive() { ls "$1" >/dev/null 2>&1; }

# unmount_fs MNT: unmounts, frees the loop device and checks the image;
# false when the check finds faults (its output in $scratch/fsck.log).
unmount_fs() {
  local m=$1 img=${fs_img[$1]} i
  umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null
  if [ -n "${fs_pid[$m]}" ]; then
    for ((i = 0; i < 100; i++)); do kill -0 "${fs_pid[$m]}" 2>/dev/null || break; sleep 0.05; done
    wait "${fs_pid[$m]}" 2>/dev/null
  fi
  [ -z "${fs_dev[$m]}" ] || losetup -d "${fs_dev[$m]}" 2>/dev/null
  local kind=${fs_kind[$m]}
  unset "fs_kind[$m]" "fs_dev[$m]" "fs_pid[$m]" "fs_img[$m]"
  case $kind in
    exfat-fuse | exfat) fsck.exfat -n "$img" ;;
    fusefat | vfat) fsck.vfat -n "$img" ;;
    ntfs-3g*) ntfsfix -n "$img" ;;
    ext4*) e2fsck -fn "$img" ;;
  esac >"$scratch/fsck.log" 2>&1
}

unmount_all() {
  local m
  for m in "${!fs_kind[@]}"; do unmount_fs "$m"; done
}

# random_files DIR PATH...: a file of random bytes at each PATH below DIR,
# 10,000 to 20,000 of them: no two are so far apart in size that a move
# asks before it puts one over the other.
random_files() {
  local dir=$1 path
  shift
  for path in "$@"; do
    mkdir -p "$(dirname "$dir/$path")"
    head -c $((10000 + RANDOM % 10001)) /dev/urandom >"$dir/$path"
  done
}

# sums DIR: "sha<TAB>path" of each regular file below DIR; the program's
# temporary files (.kelvor-*) are left out.
sums() {
  (cd "$1" 2>/dev/null && find . -type f ! -name '.kelvor-*' -print0 2>/dev/null | xargs -0 -r sha256sum) |
    sed 's/^\([0-9a-f]*\)  \.\//\1\t/'
}

# wanted DIR: "sha<TAB>path<TAB>destination path" of each file below DIR;
# a name "Backup of x" of 12 characters or more lands as "x".
wanted() {
  sums "$1" | awk -F'\t' -v OFS='\t' '{
    dest = $2; n = split(dest, part, "/")
    if (length(part[n]) > 11 && substr(part[n], 1, 10) == "Backup of ") { sub(/[^\/]*$/, "", dest); dest = dest substr(part[n], 11) }
    print $1, $2, dest }'
}

# verdict FOLD WANT ALLOW SRC DST...: one line per fault of a move.
#   WANT   "sha<TAB>source path<TAB>destination path": each source path
#          must hold one of its shas at the source, or at the destination
#          path (letter case aside where FOLD is 1);
#   ALLOW  "sha<TAB>path": contents that may stand at that path besides;
#   SRC, DST...  what sums found at the source and at the destinations.
verdict() {
  awk -F'\t' -v fold="$1" -v wantf="$2" -v allowf="$3" -v srcf="$4" '
    function key(p) { return fold ? tolower(p) : p }
    FILENAME == wantf { alt[$2] = alt[$2] SUBSEP $1; dest[$2] = key($3); atsrc[$2, $1]; atdst[key($3), $1]; next }
    FILENAME == allowf { atsrc[$2, $1]; atdst[key($2), $1]; next }
    FILENAME == srcf { src[$2] = $1; if (!(($2, $1) in atsrc)) print "DAMAGED AT SOURCE " $2; next }
    { found[key($2), $1]; if (!((key($2), $1) in atdst)) print "FOREIGN AT DESTINATION " $2 }
    END {
      for (p in alt) {
        n = split(substr(alt[p], 2), sha, SUBSEP); ok = 0
        for (i = 1; i <= n; i++) if (src[p] == sha[i] || ((dest[p], sha[i]) in found)) ok = 1
        if (!ok) print "LOST " p
      }
    }' "$2" "$3" "$4" "${@:5}" | sort
}

# The line of one case: trials, files checked, files lost, and each other
# fault with the number of times it was seen.
row_begin() {
  row=$1 trials=0 files=0 lost=0 detail="" notes=""
  unset faults
  declare -gA faults=()
}
fault() { faults[$1]=$((${faults[$1]:-0} + 1)); }
note() { notes+="; $*"; }
# keep LABEL FILE...: the first failing trial's evidence, printed with the row.
keep() {
  [ -z "$detail" ] || return 0
  local f
  detail="  first failure, trial $trials: $1"$'\n'
  for f in "${@:2}"; do detail+=$(head -15 "$f" | sed 's/^/    /')$'\n'; done
}
row_end() {
  local line="$row: $trials trials, $files files, $lost lost" k
  for k in "${!faults[@]}"; do line+=", $k: ${faults[$k]}"; done
  echo "$line$notes"
  if [ "$lost" != 0 ] || [ ${#faults[@]} != 0 ]; then
    failed=1
    printf '%s' "$detail"
  fi
}
row_skip() { echo "$1: skipped, $2"; }

# check FOLD WANT ALLOW SRC_DIR DST_DIR...: counts a trial's files and
# losses into the row.
check() {
  local fold=$1 want=$2 allow=$3 src=$4 d
  shift 4
  sums "$src" >"$scratch/src.sums"
  for d in "$@"; do sums "$d"; done >"$scratch/dst.sums"
  verdict "$fold" "$want" "$allow" "$scratch/src.sums" "$scratch/dst.sums" >"$scratch/verdict"
  files=$((files + $(cut -f2 "$want" | sort -u | wc -l)))
  lost=$((lost + $(grep -c '^LOST ' "$scratch/verdict")))
  if [ -s "$scratch/verdict" ]; then
    grep -q -v '^LOST ' "$scratch/verdict" && fault "foreign or damaged files"
    keep "what the move left" "$scratch/verdict" "$scratch/log"
  fi
}

# move LOG INPUT ARGS...: the program with ARGS, input from INPUT, output
# into LOG, killed after 60 s; sets st.
move() {
  local log=$1 input=$2
  shift 2
  timeout -s KILL 60 "$exe" "$@" <"$input" >"$log" 2>&1
  st=$?
}

# expect_status CODE...: a fault unless st is one of them.
expect_status() {
  local code
  for code in "$@"; do [ "$st" = "$code" ] && return 0; done
  fault "status $st"
  keep "status $st" "$scratch/log"
}
