#!/usr/bin/env bash
# Power-cut test: kelvor moves a tree inside a small virtual machine, the
# emulator is killed at a random moment once the move has begun (the
# guest's unwritten page cache is lost, as in a real cut of power; what the
# emulator already wrote to the image file stays), and the image is
# checked: every original file must be complete in the source or in the
# destination, and no file may stand under its own name at the destination
# with wrong contents.  A control moves the same tree by a plain copy and
# delete that never flushes; it must lose files, or the harness does not
# reproduce a power cut.
#   bench/powercut/run.sh [CUTS=20] [FILES=3000]
# Environment: POWERCUT_WORK (work directory, default /tmp/kelvor-powercut),
# POWERCUT_JOBS (machines run at once), POWERCUT_CONTROL=0 (no control),
# POWERCUT_KEEP=1 (keep the work directory of a run that passed).
# Exits 77 where loop devices, mount or the emulator are not available.
set -u
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
cuts=${1:-20} files=${2:-3000}
work=${POWERCUT_WORK:-/tmp/kelvor-powercut}
jobs=${POWERCUT_JOBS:-$(( ($(nproc) + 1) / 2 ))}
[ "$jobs" -gt 8 ] && [ -z "${POWERCUT_JOBS:-}" ] && jobs=8
modes=(kelvor)
[ "${POWERCUT_CONTROL:-1}" = 1 ] && modes+=(control)
# The drivers between the kernel and a mounted ext4 disk, in load order.
modules=(virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci virtio_blk
         crc16 crc32c_generic libcrc32c mbcache jbd2 ext4)

skip() { echo "power cut test skipped: $*"; exit 77; }

# ---- what the machine needs ------------------------------------------------

check_host() {
  [ "$(id -u)" = 0 ] || skip "needs root for loop devices and mount"
  for tool in qemu-system-x86_64 busybox cpio mkfs.ext4 e2fsck losetup mount cmake readelf; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
  kernel=$(ls /boot/vmlinuz-* 2>/dev/null | sort -V | tail -1)
  [ -n "$kernel" ] && [ -r "$kernel" ] || skip "no kernel in /boot (linux-image-amd64)"
  version=${kernel#/boot/vmlinuz-}
  [ -d "/lib/modules/$version" ] || skip "no modules for $version"
  busybox_bin=$(command -v busybox)
  readelf -l "$busybox_bin" 2>/dev/null | grep -q INTERP && skip "busybox is not static (busybox-static)"
  mkdir -p "$work/probe"
  truncate -s 8M "$work/probe.img" && mkfs.ext4 -q -F "$work/probe.img" || skip "mkfs.ext4 fails"
  local dev
  dev=$(losetup -f --show "$work/probe.img" 2>/dev/null) || skip "no loop device"
  if ! mount "$dev" "$work/probe" 2>/dev/null; then
    losetup -d "$dev"
    skip "cannot mount a loop device"
  fi
  umount "$work/probe"
  losetup -d "$dev"
  rm -rf "$work/probe" "$work/probe.img"
}

# Unmounts and detaches whatever this run left, and ends its emulators.
cleanup() {
  local pidfile target img
  for pidfile in "$work"/*.qemu.pid; do
    [ -e "$pidfile" ] && kill -9 "$(cat "$pidfile")" 2>/dev/null
  done
  while read -r target; do
    umount -l "$target" 2>/dev/null
  done < <(findmnt -rn -o TARGET 2>/dev/null | grep "^$work/")
  for img in "$work"/*.img; do
    [ -e "$img" ] || continue
    losetup -j "$img" 2>/dev/null | cut -d: -f1 | xargs -r -n1 losetup -d 2>/dev/null
  done
}

attach() {  # attach IMAGE: prints the loop device; retries while another job takes the same one
  local i dev
  for ((i = 0; i < 20; i++)); do
    dev=$(losetup -f --show "$1" 2>/dev/null) && { echo "$dev"; return 0; }
    sleep 0.2
  done
  return 1
}

# ---- what the machine runs -------------------------------------------------

build_kelvor() {
  echo "== building a static kelvor in $work/build"
  cmake -S "$top" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DKELVOR_STATIC=ON -DKELVOR_TESTS=OFF \
    >"$work/build.log" 2>&1 &&
    cmake --build "$work/build" --target kelvor -j "$(nproc)" >>"$work/build.log" 2>&1 ||
    { cat "$work/build.log"; echo "build failed"; exit 1; }
  readelf -l "$work/build/kelvor" | grep -q INTERP && { echo "kelvor is not static"; exit 1; }
}

make_initramfs() {
  local root=$work/initramfs module path
  rm -rf "$root"
  mkdir -p "$root"/{bin,dev,proc,sys,mnt,modules}
  cp "$busybox_bin" "$root/bin/busybox"
  cp "$here/init" "$root/init"
  cp "$work/build/kelvor" "$root/kelvor"
  chmod +x "$root/init" "$root/kelvor"
  for module in "${modules[@]}"; do
    path=$(find "/lib/modules/$version" -name "$module.ko*" | head -1)
    [ -n "$path" ] || skip "module $module not found for $version"
    case $path in
      *.ko.xz) xz -dc "$path" >"$root/modules/$module.ko" ;;
      *.ko.zst) zstd -qdc "$path" >"$root/modules/$module.ko" ;;
      *.ko.gz) gzip -dc "$path" >"$root/modules/$module.ko" ;;
      *) cp "$path" "$root/modules/$module.ko" ;;
    esac
  done
  printf '%s\n' "${modules[@]}" >"$root/modules/order"
  (cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initramfs.gz"
}

# The template disk: a source tree of varied sizes, from empty to a few MiB,
# with a manifest of its checksums.
make_template() {
  local img=$work/template.img mnt=$work/template.mnt dev i dir size
  local sizes=(0 1 100 1000 4096 30000 100000 300000)
  echo "== making the template disk: $files files"
  rm -f "$img"
  truncate -s 768M "$img"
  mkfs.ext4 -q -F "$img" || { echo "mkfs.ext4 failed"; exit 1; }
  dev=$(attach "$img") || { echo "no loop device"; exit 1; }
  mkdir -p "$mnt"
  mount "$dev" "$mnt" || { losetup -d "$dev"; echo "mount failed"; exit 1; }
  for ((i = 0; i < files; i++)); do
    dir=$mnt/src/d$((i % 20))/e$((i % 3))
    [ -d "$dir" ] || mkdir -p "$dir"
    size=${sizes[$((RANDOM % ${#sizes[@]}))]}
    [ $((i % 300)) = 7 ] && size=3000000
    head -c "$size" /dev/urandom >"$dir/f$i.dat"
  done
  (cd "$mnt/src" && find . -type f -print0 | sort -z | xargs -0 sha256sum) >"$work/manifest"
  umount "$mnt"
  losetup -d "$dev"
  rmdir "$mnt"
  total=$(wc -l <"$work/manifest")
  echo "   $total files, $(du -sm "$img" | cut -f1) MiB written to the image"
}

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# boot NAME MODE: starts the machine on NAME.img, its console in NAME.console.
boot() {
  qemu-system-x86_64 -m 256 -nographic -no-reboot -kernel "$kernel" -initrd "$work/initramfs.gz" \
    -append "console=ttyS0 panic=-1 quiet powercut=$2" \
    -drive "file=$work/$1.img,if=virtio,format=raw,cache=writeback" \
    </dev/null >"$work/$1.console" 2>&1 &
  echo $! >"$work/$1.qemu.pid"
}

# wait_for NAME TEXT SECONDS: until the console shows TEXT or the machine stops.
wait_for() {
  local deadline=$(( $(now_ms) + $3 * 1000 )) pid
  pid=$(cat "$work/$1.qemu.pid")
  while ! grep -q -- "$2" "$work/$1.console"; do
    kill -0 "$pid" 2>/dev/null || return 1
    [ "$(now_ms)" -lt "$deadline" ] || return 1
    sleep 0.02
  done
}

# check NAME: repairs the image as a reboot would, then compares it with the
# manifest.  Prints one line per file at fault; the fsck result goes to NAME.fsck.
check() {
  local img=$work/$1.img mnt=$work/$1.mnt dev
  e2fsck -fy "$img" >"$work/$1.fsck" 2>&1
  echo "fsck status $?" >>"$work/$1.fsck"
  dev=$(attach "$img") || { echo "ERROR no loop device"; return; }
  mkdir -p "$mnt"
  if ! mount -o ro "$dev" "$mnt"; then
    losetup -d "$dev"
    echo "ERROR image does not mount"
    return
  fi
  sums_of "$mnt/src" >"$work/$1.src.sums"
  sums_of "$mnt/dst" >"$work/$1.dst.sums"
  umount "$mnt"
  losetup -d "$dev"
  rmdir "$mnt"
  # One line for each file at fault, by its worst state: LOST (complete at
  # neither end), WRONG (complete in the source, but its name at the
  # destination holds other bytes), DAMAGED (complete at the destination,
  # other bytes in the source).
  awk -v srcf="$work/$1.src.sums" -v dstf="$work/$1.dst.sums" '
    FILENAME == srcf { src[$2] = $1; next }
    FILENAME == dstf { dst[$2] = $1; next }
    {
      atSource = ($2 in src) && src[$2] == $1
      atDest = ($2 in dst) && dst[$2] == $1
      if (!atSource && !atDest) print "LOST " $2
      else if (($2 in dst) && !atDest) print "WRONG " $2
      else if (($2 in src) && !atSource) print "DAMAGED " $2
      known[$2] = 1
    }
    END {
      for (f in src) if (!(f in known)) print "UNKNOWN " f
      for (f in dst) if (!(f in known)) print "UNKNOWN " f
    }' "$work/$1.src.sums" "$work/$1.dst.sums" "$work/manifest"
}

sums_of() { (cd "$1" 2>/dev/null && find . -type f ! -name '.kelvor-*' -print0 | xargs -0 -r sha256sum) }

# full MODE: a move that is not cut.  It must move everything, and it sets
# the time scale of the cuts (first transfer line to the end of the move).
full() {
  local name=full-$1 begun
  cp --sparse=always "$work/template.img" "$work/$name.img"
  boot "$name" "$1"
  wait_for "$name" ' -->' 300 || { echo "FAIL $1: the move never began"; return; }
  begun=$(now_ms)
  wait_for "$name" 'POWERCUT DONE' 1200 || { echo "FAIL $1: the move did not end"; return; }
  echo "duration $(( $(now_ms) - begun + 1 ))"
  wait "$(cat "$work/$name.qemu.pid")" 2>/dev/null
  rm -f "$work/$name.qemu.pid"
  grep -q 'POWERCUT EXIT 0' "$work/$name.console" || echo "FAIL $1: the move's status was not 0"
  check "$name" | sed "s/^/FAIL $1: /"
  [ -s "$work/$name.dst.sums" ] && [ ! -s "$work/$name.src.sums" ] ||
    echo "FAIL $1: $(wc -l <"$work/$name.src.sums") files left in the source"
  rm -f "$work/$name.img"
}

# cut_once MODE N DURATION_MS: one cut from a fresh image; the result goes to
# MODE-N.result as "lost L wrong W boot B delay D check C finished F".
cut_once() {
  local name=$1-$2 started begun delay check_start finished=0 pid
  cp --sparse=always "$work/template.img" "$work/$name.img"
  delay=$(( $(od -An -N4 -tu4 /dev/urandom) % $3 ))
  started=$(now_ms)
  boot "$name" "$1"
  pid=$(cat "$work/$name.qemu.pid")
  if ! wait_for "$name" ' -->' 300; then
    kill -9 "$pid" 2>/dev/null
    echo "error the move never began" >"$work/$name.result"
    return
  fi
  begun=$(now_ms)
  sleep "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))"
  kill -9 "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  rm -f "$work/$name.qemu.pid"
  grep -q 'POWERCUT DONE' "$work/$name.console" && finished=1
  check_start=$(now_ms)
  check "$name" >"$work/$name.faults"
  echo "lost $(grep -c '^LOST' "$work/$name.faults") wrong $(grep -c '^WRONG\|^DAMAGED\|^UNKNOWN' "$work/$name.faults")" \
    "errors $(grep -c '^ERROR' "$work/$name.faults") boot $((begun - started)) delay $delay" \
    "check $(( $(now_ms) - check_start )) finished $finished" >"$work/$name.result"
  # The first image where kelvor left a fault is kept for a closer look.
  if [ "$1" = kelvor ] && [ -s "$work/$name.faults" ] && mkdir "$work/kept" 2>/dev/null; then
    mv "$work/$name.img" "$work/kept/"
  fi
  rm -f "$work/$name.img"
}

# ---- the run ---------------------------------------------------------------

check_host
trap cleanup EXIT
trap 'exit 130' INT TERM
cleanup
rm -rf "$work"
mkdir -p "$work"
build_kelvor
make_initramfs
make_template

echo "== full moves (no cut), to set the time scale"
declare -A duration
for mode in "${modes[@]}"; do
  full "$mode" >"$work/full-$mode.out" &
done
wait
status=0
for mode in "${modes[@]}"; do
  if grep -q '^FAIL' "$work/full-$mode.out"; then
    grep '^FAIL' "$work/full-$mode.out" | head -20
    tail -20 "$work/full-$mode.console"
    exit 1
  fi
  duration[$mode]=$(sed -n 's/^duration //p' "$work/full-$mode.out")
  echo "   $mode: the whole move takes ${duration[$mode]} ms after its first transfer line"
done

echo "== $cuts cuts per mode, $jobs machines at a time"
for ((n = 1; n <= cuts; n++)); do
  for mode in "${modes[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
    # The control is cut in the first three quarters of its move, where an
    # unflushed copy is always at risk, so that a short run shows a loss.
    span=${duration[$mode]}
    [ "$mode" = control ] && span=$((span * 3 / 4))
    cut_once "$mode" "$n" "$span" &
  done
done
wait

for mode in "${modes[@]}"; do
  lost=0 wrong=0 hit=0 finished=0 boot_sum=0 check_sum=0 errors=0
  for ((n = 1; n <= cuts; n++)); do
    name=$mode-$n
    read -r _ l _ w _ e _ b _ d _ c _ f <"$work/$name.result" 2>/dev/null || l=error
    if [ "$l" = error ] || [ "${e:-0}" != 0 ]; then
      echo "   $name: $(cat "$work/$name.result" 2>/dev/null) $(head -3 "$work/$name.faults" 2>/dev/null)"
      errors=$((errors + 1))
      continue
    fi
    echo "   $name: cut ${d} ms after the first transfer line (boot ${b} ms, check ${c} ms):" \
      "$l lost, $w wrong at destination$([ "$f" = 1 ] && echo ', the move had ended')"
    lost=$((lost + l)) wrong=$((wrong + w)) finished=$((finished + f))
    boot_sum=$((boot_sum + b)) check_sum=$((check_sum + c))
    [ $((l + w)) -gt 0 ] && hit=$((hit + 1))
    if [ "$mode" = kelvor ] && [ $((l + w)) -gt 0 ]; then
      head -3 "$work/$name.faults" | sed 's/^/     e.g. /'
      cp "$work/$name.faults" "$work/$name.console" "$work/$name.fsck" "$work/$name".*.sums "$work/kept/"
    fi
  done
  done_cuts=$((cuts - errors))
  declare "lost_$mode=$lost" "hit_$mode=$hit" "wrong_$mode=$wrong"
  echo "power cut, $mode: $cuts cuts, $((done_cuts * total)) files checked, $lost lost," \
    "$wrong wrong at destination (in $hit of $done_cuts cuts); move ${duration[$mode]} ms," \
    "boot $((boot_sum / (done_cuts > 0 ? done_cuts : 1))) ms and check" \
    "$((check_sum / (done_cuts > 0 ? done_cuts : 1))) ms a cut on average; $finished cuts came after the end"
  [ "$errors" = 0 ] || { echo "   $errors cuts of $mode could not be run"; status=1; }
done

line="power cut: $cuts cuts, $((cuts * total)) files checked, kelvor lost $lost_kelvor, $wrong_kelvor wrong at destination"
if [ "${POWERCUT_CONTROL:-1}" = 1 ]; then
  line+=", control lost $((lost_control + wrong_control)) (in $hit_control of $cuts cuts)"
  if [ "$((lost_control + wrong_control))" = 0 ]; then
    echo "the control lost nothing: this harness does not reproduce a power cut"
    status=1
  fi
fi
echo "$line"
if [ $((lost_kelvor + wrong_kelvor)) -gt 0 ]; then
  echo "kelvor left files at fault; the faults, consoles, sums and the first such image are kept in $work/kept"
  status=1
fi
[ "$status" = 0 ] && [ "${POWERCUT_KEEP:-0}" = 0 ] && rm -rf "$work"
exit $status
