#!/usr/bin/env bash
# Power-cut matrix: kelvor moves a tree inside a small virtual machine, the
# machine loses its power at a moment inside the move, and the disks are
# checked: every original file must be complete in the source or in the
# destination, and no destination name may hold other bytes while its source
# is gone.
#
# Cells: the destination on a disk of its own formatted as ext4, xfs, btrfs,
# vfat (FAT32), exfat or ntfs (ntfs-3g in the guest), the source on a second
# disk (ext4, commit=1, so that its deletes become durable within a second);
# and "same-ext4", source and destination on one ext4 disk.
# Two models of a cut:
#   page  the emulator is killed: the guest's page cache is lost, whatever the
#         guest has sent to a disk stays (it is in the host's page cache);
#   disk  the destination disk (the one disk of same-ext4) is served by nbdkit
#         through its writeback cache, killed with the emulator: what no flush
#         reached is lost too, as in a disk's volatile write cache.
# Each cell and model is timed by an uncut move first; its cuts fall at
# uniformly spread moments inside that length (a move that ends before its
# cut does not count: it is run again, its moment scaled to that move's
# length, three times at most, and reported).  A control moves the same tree by
# cp and rm with no flush, cut in the second half of its move; unless it
# loses files under the same model, the cell proves nothing and is marked so.
# A self-test of each model comes first: a flushed write survives a cut, a
# write in the guest's page cache does not, and a write the disk received
# without a flush survives the page model only.
#
#   bench/powercut/run.sh [options] [CUTS [FILES]]
#     CUTS              cuts per cell under the disk model (20)
#     FILES             files in the tree (1500)
#     --page-cuts N     cuts per cell under the page model (5)
#     --control-cuts N  cuts of the control per cell and model (5, at most the cuts)
#     --cells LIST      comma-separated cells (all)
#     --models LIST     disk,page (both)
#     --resume          carry on in the work directory: runs with a result are
#                       not run again; the tree, the disks and the program are
#                       the ones of the first part
#     --report          print the table of the results so far, run nothing
#     --slice           the bounded run of the test suite: one cut per cell
#                       and model disk, 300 files, no flush measurement
#     --no-flushes      skip the measurement of each file system's flushes
#     --states          the crash states of a move instead of cuts (see
#                       states.sh): run.sh --states [options] [FILES], with
#                       --cells, --resume, --report and --slice as above, and
#                       --prefixes N, --subsets N, --seed N
# Environment: POWERCUT_WORK (work directory, default /tmp/kelvor-powercut),
# POWERCUT_JOBS (machines at once), KELVOR_BINARY (the kelvor to test, its
# libraries go with it, instead of a static one built from this tree),
# POWERCUT_KEEP=1 (keep the work directory of a run that passed).
# Exits 77 where the emulator, its kernel, nbdkit or a static busybox are
# missing; a cell whose mkfs or fsck is missing is left out and reported so.
set -u
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
work=${POWERCUT_WORK:-/tmp/kelvor-powercut}
all_cells=(ext4 xfs btrfs vfat exfat ntfs same-ext4)
cuts_disk='' cuts_page='' cuts_control='' files=''
cells=("${all_cells[@]}") models=(disk page)
resume=0 report_only=0 measure_flushes=1 positional=() states=0 cells_given=0 prefixes=64 subsets=20 seed=1
# The longest a check machine may read the disks: a reader that hangs on a
# damaged file system (kernel exFAT has been seen to) is an error of that
# run, and the slice must end within its test's time.
check_seconds=1200
# The slice's one cut of a control may miss what the control leaves
# unflushed: it says so, but only the whole matrix fails on it.
slice=0
while [ $# -gt 0 ]; do
  case $1 in
    --page-cuts) cuts_page=$2; shift ;;
    --control-cuts) cuts_control=$2; shift ;;
    --cells) IFS=, read -r -a cells <<<"$2"; cells_given=1; shift ;;
    --models) IFS=, read -r -a models <<<"$2"; shift ;;
    --resume) resume=1 ;;
    --report) report_only=1 resume=1 ;;
    --slice) cuts_disk=1 cuts_page=0 cuts_control=1 files=300 models=(disk) measure_flushes=0 check_seconds=240
             slice=1 ;;
    --no-flushes) measure_flushes=0 ;;
    --states) states=1 work=${POWERCUT_WORK:-/tmp/kelvor-powercut-states} ;;
    --prefixes) prefixes=$2; shift ;;
    --subsets) subsets=$2; shift ;;
    --seed) seed=$2; shift ;;
    -*) echo "unknown option $1"; exit 2 ;;
    *) positional+=("$1") ;;
  esac
  shift
done
[ ${#positional[@]} -ge 1 ] && cuts_disk=${positional[0]}
[ ${#positional[@]} -ge 2 ] && files=${positional[1]}
# A part carries on with the tree of the first part, and with its counts
# of cuts unless told others.
if [ "$resume" = 1 ] && [ -e "$work/params" ]; then
  for name in cuts_disk cuts_page cuts_control; do
    [ -n "${!name}" ] || declare "$name=$(sed -n "s/^$name=//p" "$work/params")"
  done
  files=$(sed -n 's/^files=//p' "$work/params")
fi
: "${cuts_disk:=20}" "${cuts_page:=5}" "${cuts_control:=5}" "${files:=1500}"
jobs=${POWERCUT_JOBS:-$(( ($(nproc) + 1) / 2 ))}
[ "$jobs" -gt 8 ] && [ -z "${POWERCUT_JOBS:-}" ] && jobs=8
results=$work/results

skip() { echo "power cut test skipped: $*"; exit 77; }

cuts_of() {  # cuts_of MODEL MODE: how many cuts that pair gets
  local n=$cuts_disk
  [ "$1" = page ] && n=$cuts_page
  [ "$2" = control ] && [ "$cuts_control" -lt "$n" ] && n=$cuts_control
  echo "$n"
}

fs_of() { [ "$1" = same-ext4 ] && echo ext4 || echo "$1"; }
layout_of() { [ "$1" = same-ext4 ] && echo one || echo two; }

# ---- what the machine needs ------------------------------------------------

check_host() {
  local tool
  for tool in qemu-system-x86_64 busybox cpio readelf mkfs.ext4 e2fsck modprobe nbdkit; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
  nbdkit --filter=cache null --dump-plugin >/dev/null 2>&1 || skip "nbdkit has no cache filter"
  kernel=$(ls /boot/vmlinuz-* 2>/dev/null | sort -V | tail -1)
  [ -n "$kernel" ] && [ -r "$kernel" ] || skip "no readable kernel in /boot (linux-image-amd64)"
  version=${kernel#/boot/vmlinuz-}
  [ -d "/lib/modules/$version" ] || skip "no modules for $version"
  busybox_bin=$(command -v busybox)
  readelf -l "$busybox_bin" 2>/dev/null | grep -q INTERP && skip "busybox is not static (busybox-static)"
  # KVM only where the processor offers it: a /dev/kvm without it boots nothing.
  accel=(-accel tcg)
  [ -w /dev/kvm ] && grep -qw 'vmx\|svm' /proc/cpuinfo && accel=(-accel kvm)
  # qboot starts a kernel faster than SeaBIOS.
  [ -e /usr/share/qemu/qboot.rom ] && accel+=(-bios /usr/share/qemu/qboot.rom)
}

# The tools each file system needs on the host: its mkfs and its checker.
fs_tools() {
  case $1 in
    ext4) echo mkfs.ext4 e2fsck ;;
    xfs) echo mkfs.xfs xfs_repair ;;
    btrfs) echo mkfs.btrfs btrfs ;;
    vfat) echo mkfs.fat fsck.fat minfo ;;
    exfat) echo mkfs.exfat fsck.exfat ;;
    ntfs) echo mkntfs ntfsfix ntfs-3g ldd ;;
  esac
}

# Leaves out the file systems this host cannot make or check, and their cells.
usable_cells() {
  local cell fs tool kept=()
  usable_fs=()
  for fs in ext4 xfs btrfs vfat exfat ntfs; do
    for tool in $(fs_tools "$fs"); do
      command -v "$tool" >/dev/null || { echo "   $fs left out: $tool is not installed"; continue 2; }
    done
    usable_fs+=("$fs")
  done
  for cell in "${cells[@]}"; do
    case " ${all_cells[*]} " in *" $cell "*) ;; *) echo "unknown cell $cell"; exit 2 ;; esac
    case " ${usable_fs[*]} " in *" $(fs_of "$cell") "*) kept+=("$cell") ;; esac
  done
  cells=("${kept[@]}")
}

# Ends this run's machines and servers.
cleanup() {
  local pidfile
  for pidfile in "$work"/runs/*/*.pid; do
    [ -e "$pidfile" ] && kill -9 "$(cat "$pidfile")" 2>/dev/null
  done
}

# ---- what the machine runs -------------------------------------------------

get_kelvor() {
  if [ -n "${KELVOR_BINARY:-}" ]; then
    cp "$KELVOR_BINARY" "$work/kelvor" || exit 1
  else
    echo "== building a static kelvor in $work/build"
    cmake -S "$top" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DKELVOR_STATIC=ON -DKELVOR_TESTS=OFF \
      >"$work/build.log" 2>&1 &&
      cmake --build "$work/build" --target kelvor -j "$(nproc)" >>"$work/build.log" 2>&1 ||
      { cat "$work/build.log"; echo "build failed"; exit 1; }
    cp "$work/build/kelvor" "$work/kelvor"
  fi
}

# add_libraries ROOT PROGRAM: the libraries a dynamic PROGRAM loads, and
# their loader, at the same paths in the guest's root.
add_libraries() {
  local lib
  readelf -l "$2" 2>/dev/null | grep -q INTERP || return 0
  for lib in $(ldd "$2" | grep -o '/[^ ]*'); do
    cp --parents -L "$lib" "$1/"
  done
}

# The drivers of a destination's file system, besides the disks' and ext4's.
fs_modules() {
  case $1 in
    xfs) echo xfs ;;
    btrfs) echo btrfs xxhash_generic ;;
    vfat) echo vfat nls_cp437 nls_ascii nls_iso8859-1 nls_utf8 ;;
    exfat) echo exfat nls_utf8 ;;
    ntfs) echo fuse ;;
  esac
}

# The guest's root: busybox, init, kelvor, and the drivers from the host's
# linux-image-amd64 with their dependencies, listed in load order for each
# destination's file system in modules/order-FS, so that a machine loads
# only what it mounts.
make_initramfs() {
  local root=$work/initramfs path name fs
  rm -rf "$root"
  mkdir -p "$root"/{bin,dev,proc,sys,mnt,modules}
  cp "$busybox_bin" "$root/bin/busybox"
  cp "$here/init" "$root/init"
  cp "$work/kelvor" "$root/kelvor"
  chmod +x "$root/init" "$root/kelvor"
  [ -e "$work/marks" ] && cp "$work/marks" "$root/marks"
  for fs in ext4 xfs btrfs vfat exfat ntfs; do
    : >"$root/modules/order-$fs"
    while read -r path; do
      name=$(basename "$path")
      name=${name%%.ko*}
      grep -qx "$name" "$root/modules/order-$fs" && continue
      echo "$name" >>"$root/modules/order-$fs"
      [ -e "$root/modules/$name.ko" ] && continue
      case $path in
        *.ko.xz) xz -dc "$path" >"$root/modules/$name.ko" ;;
        *.ko.zst) zstd -qdc "$path" >"$root/modules/$name.ko" ;;
        *.ko.gz) gzip -dc "$path" >"$root/modules/$name.ko" ;;
        *) cp "$path" "$root/modules/$name.ko" ;;
      esac
    done < <(modprobe -S "$version" --show-depends -a virtio_pci virtio_blk crc32c_generic ext4 \
               $(fs_modules "$fs") 2>/dev/null | sed -n 's/^insmod \([^ ]*\).*/\1/p')
    grep -qx ext4 "$root/modules/order-$fs" || skip "the modules of $version cannot be resolved"
  done
  add_libraries "$root" "$work/kelvor"
  if command -v ntfs-3g >/dev/null; then
    mkdir -p "$root/usr/bin"
    cp "$(command -v ntfs-3g)" "$root/usr/bin/ntfs-3g"
    add_libraries "$root" "$root/usr/bin/ntfs-3g"
  fi
  # Uncompressed: the emulator loads it faster than the guest inflates it.
  (cd "$root" && find . | cpio -o -H newc --quiet) >"$work/initramfs.cpio"
}

# The kernel the machine boots: the image's uncompressed ELF where it has
# one with a PVH entry (no boot loader, nothing to inflate), else the image.
find_kernel() {
  local offset
  boot_kernel=$kernel
  offset=$(grep -abo $'\xfd7zXZ\x00' "$kernel" 2>/dev/null | head -1 | cut -d: -f1)
  [ -n "$offset" ] && command -v xz >/dev/null || return 0
  tail -c +$((offset + 1)) "$kernel" | xz -dc >"$work/vmlinux" 2>/dev/null
  if readelf -n "$work/vmlinux" 2>/dev/null | grep -q 'Unknown note type: (0x00000012)'; then
    boot_kernel=$work/vmlinux
  else
    rm -f "$work/vmlinux"
  fi
}

# The source disk: a tree of varied sizes, from empty to a few MiB, with a
# manifest of its checksums; and an empty destination disk of each type.
make_disks() {
  local tree=$work/tree i dir size mib fs img
  local sizes=(0 1 100 1000 4096 30000 100000 300000)
  echo "== making the disks: $files files"
  rm -rf "$tree"
  for ((i = 0; i < files; i++)); do
    dir=$tree/src/d$((i % 20))/e$((i % 3))
    [ -d "$dir" ] || mkdir -p "$dir"
    size=${sizes[$((RANDOM % ${#sizes[@]}))]}
    [ $((i % 300)) = 7 ] && size=3000000
    head -c "$size" /dev/urandom >"$dir/f$i.dat"
  done
  (cd "$tree/src" && find . -type f -print0 | sort -z | xargs -0 sha256sum) >"$work/manifest"
  mib=$(( $(du -sm "$tree" | cut -f1) * 5 / 2 + 64 ))
  [ "$mib" -lt 512 ] && mib=512
  truncate -s "${mib}M" "$work/src.img"
  mkfs.ext4 -q -F -d "$tree" "$work/src.img" || { echo "mkfs.ext4 failed"; exit 1; }
  rm -rf "$tree"
  for fs in "${usable_fs[@]}"; do
    img=$work/dst-$fs.img
    truncate -s "${mib}M" "$img"
    case $fs in
      ext4) mkfs.ext4 -q -F "$img" ;;
      xfs) mkfs.xfs -q -f "$img" ;;
      btrfs) mkfs.btrfs -q -f "$img" >/dev/null ;;
      vfat) mkfs.fat -F 32 "$img" >/dev/null && minfo -i "$img" :: | grep -q 'disk type="FAT32' ;;
      exfat) mkfs.exfat "$img" >/dev/null ;;
      ntfs) mkntfs -F -Q -q "$img" 2>/dev/null ;;
    esac || { echo "mkfs of $fs failed"; exit 1; }
  done
  total=$(wc -l <"$work/manifest")
  echo "   $total files, $(( $(du -sk "$work/src.img" | cut -f1) / 1024 )) MiB of a ${mib} MiB source disk"
}

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# start_cache DIR NAME IMAGE: serves IMAGE through nbdkit's writeback cache
# at DIR/NAME.sock; its cache lives in DIR and dies with the server.
start_cache() {
  local i
  # Started from a shell of its own, whose stderr takes the news of its death.
  {
    TMPDIR=$1 nbdkit -f -U "$1/$2.sock" --filter=cache file "file=$3" cache=writeback \
      </dev/null >"$1/$2.nbdkit.log" 2>&1 &
    echo $! >"$1/$2.nbdkit.pid"
    wait
  } 2>/dev/null &
  echo $! >"$1/$2.shell"
  for ((i = 0; i < 200; i++)); do
    [ -S "$1/$2.sock" ] && [ -s "$1/$2.nbdkit.pid" ] && return 0
    sleep 0.05
  done
  return 1
}

# boot DIR APPEND DISK...: starts the machine with the disks in order
# (vda, vdb, ...); a disk is "file:IMAGE", "nbd:SOCKET", "log:IMAGE:LOG"
# (every write, flush and discard the disk receives goes to the file LOG
# too, in the dm-log-writes format, one entry per request of the guest) or
# "state:IMAGE:SERIAL" (a disk to read, its serial in the guest's
# /sys/block/vdX/serial, nothing kept).  The console goes to DIR/console.
# An emulated guest on a loaded host can miss the kernel's check of its
# timer through the IO-APIC, and panic at boot: the check is left out.
boot() {
  local dir=$1 append=$2 disk drives=() n=0 image
  shift 2
  for disk in "$@"; do
    n=$((n + 1))
    case $disk in
      file:*) drives+=(-drive "file=${disk#file:},if=none,id=disk$n,format=raw,cache=writeback"
        -device "virtio-blk-pci,drive=disk$n") ;;
      nbd:*) drives+=(-drive "driver=raw,file.driver=nbd,file.server.type=unix,file.server.path=${disk#nbd:},if=none,id=disk$n,cache=writeback"
        -device "virtio-blk-pci,drive=disk$n") ;;
      log:*)
        image=${disk#log:}
        drives+=(-blockdev "driver=file,filename=${image%%:*},node-name=image$n"
          -blockdev "driver=file,filename=${image#*:},node-name=log$n"
          -blockdev "driver=blklogwrites,node-name=logged$n,file=image$n,log=log$n,log-sector-size=512"
          -device "virtio-blk-pci,drive=logged$n,write-cache=on,request-merging=off,discard=off")
        ;;
      state:*)
        image=${disk#state:}
        drives+=(-drive "file=${image%:*},if=none,id=state$n,format=raw,cache=unsafe"
          -device "virtio-blk-pci,drive=state$n,serial=${image##*:}")
        ;;
    esac
  done
  qemu-system-x86_64 "${accel[@]}" -cpu max -m 256 -nodefaults -no-user-config -display none -serial stdio \
    -no-reboot -kernel "$boot_kernel" -initrd "$work/initramfs.cpio" \
    -append "console=ttyS0 panic=-1 no_timer_check quiet $append" "${drives[@]}" </dev/null >"$dir/console" 2>&1 &
  echo $! >"$dir/qemu.pid"
}

# wait_for DIR TEXT SECONDS: until the console shows TEXT or the machine stops.
wait_for() {
  local deadline=$(( $(now_ms) + $3 * 1000 )) pid
  pid=$(cat "$1/qemu.pid")
  while ! grep -q -- "$2" "$1/console"; do
    kill -0 "$pid" 2>/dev/null || grep -q -- "$2" "$1/console" || return 1
    [ "$(now_ms)" -lt "$deadline" ] || return 1
    sleep 0.02
  done
}

# power_cut DIR: the power goes: the disk's cache server and the machine die at once.
power_cut() {
  local pidfile
  for pidfile in "$1"/*.nbdkit.pid "$1/qemu.pid"; do
    [ -e "$pidfile" ] && kill -9 "$(cat "$pidfile")" 2>/dev/null
  done
  for pidfile in "$1"/*.shell "$1/qemu.pid"; do
    [ -e "$pidfile" ] && wait "$(cat "$pidfile")" 2>/dev/null
  done
  rm -f "$1"/*.nbdkit.pid "$1"/*.shell "$1/qemu.pid"
}

# end_machine DIR SECONDS: waits for the machine to power off, then ends its
# cache servers (a clean shutdown has flushed them).
end_machine() {
  local pid found i
  pid=$(cat "$1/qemu.pid")
  wait_for "$1" 'POWERCUT DONE' "$2"
  found=$?
  for ((i = 0; i < 100; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  power_cut "$1"
  return $found
}

# ---- checking the disks after a cut -----------------------------------------

# What a checker says after any unclean stop of a file system without a
# journal: the marks of the stop itself, the free count, the second FAT and
# clusters that no file owns (a temporary file's data whose entry never came).
# Any other line is a repair of a file or a directory.
benign='^fsck\.fat |^exfatprogs version|^Checking |boot sector and its backup|mostly harmless|'\
'^ *[0-9]+:[0-9a-f]+/[0-9a-f]+$|Not automatically fixing|FATs differ but appear to be intact|'\
'Using first FAT|Dirty bit is set|not properly unmounted|Automatically removing dirty bit|'\
'Free cluster summary wrong|Auto-correcting|Reclaimed [0-9]+ unused clusters|files, [0-9]+/[0-9]+ clusters|'\
'^[^ ]+: clean|: files [0-9]+/[0-9]+, clusters|^Mounting volume|^Processing|^Checking the alternate|'\
'^NTFS volume version|was processed successfully|^Going to|^Setting required flags'

# fsck_before DIR FS: the repair run before anything mounts a file system
# whose mount does not recover it: FAT and exFAT have no journal, and
# ntfs-3g does not replay NTFS's log (it refuses a $MFTMirr that differs
# from $MFT).  Prints 1 if it repaired a file or a directory (the whole
# output is kept in DIR/fsck).
fsck_before() {
  local out=$1/fsck log=$1/fsck.before status
  case $2 in
    vfat) fsck.fat -a -w "$1/dst.img" >"$log" 2>&1 ;;
    exfat) fsck.exfat -y "$1/dst.img" >"$log" 2>&1 ;;
    ntfs) ntfsfix "$1/dst.img" >"$log" 2>&1 ;;
    *) echo 0; return ;;
  esac
  status=$?
  cat "$log" >>"$out"
  echo "$2 before mount: status $status" >>"$out"
  if grep -Evq -- "$benign" "$log"; then echo 1; else echo 0; fi
}

# fsck_after DIR FS IMAGE: a full check once the guest's mount has replayed
# the journal.  Prints 1 if it found or repaired something.
fsck_after() {
  local out=$1/fsck status
  case $2 in
    ext4) e2fsck -fy "$3" >>"$out" 2>&1 ;;
    xfs) xfs_repair -n -f "$3" >>"$out" 2>&1 ;;
    btrfs) btrfs check --readonly "$3" >>"$out" 2>&1 ;;
    *) echo 0; return ;;
  esac
  status=$?
  echo "$2 after mount ($(basename "$3")): status $status" >>"$out"
  [ "$status" = 0 ] && echo 0 || echo 1
}

# check DIR FS LAYOUT: repairs the disks as a reboot would, reads both trees
# in a machine of their own, and compares them with the manifest.  Writes
# DIR/faults (one line per file at fault) and prints
# "lost L wrong W stale S odd O temporary T repairs R moved M".
check() {
  local dir=$1 fs=$2 layout=$3 repairs=0 r disks
  : >"$dir/fsck"
  rm -f "$dir"/*.sock
  truncate -s 16M "$dir/result.img"
  disks=("file:$dir/src.img")
  if [ "$layout" = two ]; then
    repairs=$(fsck_before "$dir" "$fs")
    disks+=("file:$dir/dst.img")
  fi
  mv "$dir/console" "$dir/console.move"
  boot "$dir" "powercut=check fs=$fs layout=$layout" "${disks[@]}" "file:$dir/result.img"
  if ! end_machine "$dir" "$check_seconds" || ! tr -d '\000' <"$dir/result.img" | grep -q '^== end'; then
    echo "error the check did not finish: $(grep POWERCUT "$dir/console" | tail -1)"
    return
  fi
  tr -d '\000' <"$dir/result.img" >"$dir/sums"
  r=$(fsck_after "$dir" ext4 "$dir/src.img"); repairs=$((repairs + r))
  if [ "$layout" = two ]; then
    r=$(fsck_after "$dir" "$fs" "$dir/dst.img"); repairs=$((repairs + r))
  fi
  # LOST: complete at neither end; of these WRONG: the destination name
  # holds other bytes.  Not losses: STALE, the destination name holds other
  # bytes while the source is complete; ODD, other bytes in the source while
  # the destination is complete, or a file the tree never had.
  awk -v sums="$dir/sums" '
    FILENAME == sums {
      if ($1 == "==") { part = $2; next }
      if (part == "src") src[$2] = $1
      else if (part == "dst") dst[$2] = $1
      else if (part == "temporary") temporary++
      next
    }
    {
      atSource = ($2 in src) && src[$2] == $1
      atDest = ($2 in dst) && dst[$2] == $1
      if (!atSource && !atDest) print (($2 in dst) ? "WRONG " : "LOST ") $2
      else if (($2 in dst) && !atDest) print "STALE " $2
      else if (($2 in src) && !atSource) print "ODD source holds other bytes, destination complete: " $2
      if (atDest && !($2 in src)) print "MOVED"
      known[$2] = 1
    }
    END {
      for (f in src) if (!(f in known)) print "ODD unknown file in the source: " f
      for (f in dst) if (!(f in known)) print "ODD unknown file at the destination: " f
      for (i = 0; i < temporary; i++) print "TEMPORARY"
    }' "$dir/sums" "$work/manifest" >"$dir/faults"
  echo "lost $(grep -c '^LOST\|^WRONG' "$dir/faults") wrong $(grep -c '^WRONG' "$dir/faults")" \
    "stale $(grep -c '^STALE' "$dir/faults") odd $(grep -c '^ODD' "$dir/faults") temporary $(grep -c '^TEMPORARY' "$dir/faults") repairs $repairs" \
    "moved $(grep -c '^MOVED' "$dir/faults")"
  sed -i '/^MOVED$/d' "$dir/faults"
}

# ---- one run ------------------------------------------------------------------

# prepare DIR CELL MODEL: fresh disks for a run, their list for boot in
# disks; the disk behind the cache under the disk model is the destination's.
prepare() {
  local dir=$1 fs layout
  fs=$(fs_of "$2") layout=$(layout_of "$2")
  rm -rf "$dir"
  mkdir -p "$dir"
  cp --sparse=always "$work/src.img" "$dir/src.img"
  disks=("file:$dir/src.img")
  if [ "$layout" = one ]; then
    [ "$3" = disk ] || return 0
    start_cache "$dir" src "$dir/src.img" && disks=("nbd:$dir/src.sock")
    return
  fi
  cp --sparse=always "$work/dst-$fs.img" "$dir/dst.img"
  if [ "$3" = page ]; then
    disks+=("file:$dir/dst.img")
  else
    start_cache "$dir" dst "$dir/dst.img" && disks+=("nbd:$dir/dst.sock")
  fi
}

# keep DIR NAME: keeps what a faulty kelvor run left, the first image of each
# cell and model as well.
keep() {
  local kept=$work/kept/$2
  mkdir -p "$kept"
  cp "$1/faults" "$1/console.move" "$1/console" "$1/fsck" "$1/sums" "$kept/" 2>/dev/null
  if mkdir "$work/kept/${2%-*}.images" 2>/dev/null; then
    mv "$1"/*.img "$work/kept/${2%-*}.images/"
  fi
}

# start_move DIR CELL MODEL MODE: fresh disks, the machine booted, and the
# move begun (begun: the host's time of its start).  On failure the reason
# is in failure.
start_move() {
  local started
  prepare "$1" "$2" "$3" || { failure="nbdkit did not start"; return 1; }
  started=$(now_ms)
  boot "$1" "powercut=$4 fs=$(fs_of "$2") layout=$(layout_of "$2")" "${disks[@]}"
  if ! wait_for "$1" 'POWERCUT MOVING' 300; then
    power_cut "$1"
    failure="the move never began: $(grep POWERCUT "$1/console" | tail -1)"
    return 1
  fi
  begun=$(now_ms) boot_ms=$(( $(now_ms) - started ))
}

# cut_at DIR DELAY: cuts the power DELAY ms after the move began, unless the
# move ends first (then ended is its length this time, and the status 1).
cut_at() {
  local deadline=$((begun + $2))
  while [ "$(now_ms)" -lt "$deadline" ]; do
    if grep -q 'POWERCUT EXIT' "$1/console"; then
      ended=$(( $(now_ms) - begun ))
      power_cut "$1"
      return 1
    fi
    sleep 0.02
  done
  power_cut "$1"
  ended=$(( $(now_ms) - begun ))
  ! grep -q 'POWERCUT EXIT' "$1/console"
}

# run_move CELL MODEL MODE N: one run, cut at a moment inside the move, or
# (N = full) an uncut move that must move every file and gives the move's
# length.  The result goes to results/CELL-MODEL-MODE-N.result.
run_move() {
  local cell=$1 model=$2 mode=$3 n=$4 name=$1-$2-$3-$4 dir begun boot_ms length delay=0 inside=1 outcome
  local span u count attempt after=0 ended failure disks
  dir=$work/runs/$name
  fail_run() {
    echo "error $failure" >"$results/$name.result"
    [ -e "$dir/console" ] && cp "$dir/console" "$results/$name.console"
    rm -rf "$dir"
  }
  if [ "$n" = full ]; then
    start_move "$dir" "$cell" "$model" "$mode" || { fail_run; return; }
    if ! wait_for "$dir" 'POWERCUT EXIT' 3600; then
      power_cut "$dir"
      failure="the move did not end"
      fail_run
      return
    fi
    echo $(( $(now_ms) - begun )) >"$dir/length"
    end_machine "$dir" 600
  else
    # Stratified: cut n of count falls in the n-th equal part of the span,
    # the second half of the move for the control.
    length=$(cat "$results/$cell-$model-$mode.span" 2>/dev/null || cat "$results/$cell-$model-$mode.length")
    count=$(cuts_of "$model" "$mode")
    span=$length
    [ "$mode" = control ] && span=$((length / 2))
    u=$(( $(od -An -N4 -tu4 /dev/urandom) % 1000 ))
    delay=$(( (length - span) + span * ((n - 1) * 1000 + u) / (count * 1000) ))
    # A move that ends before its cut does not count: it is run again, the
    # moment scaled to the length this move had, three times at most.
    for ((attempt = 1; ; attempt++)); do
      start_move "$dir" "$cell" "$model" "$mode" || { fail_run; return; }
      cut_at "$dir" "$delay" && break
      after=$((after + 1))
      if [ "$attempt" = 3 ]; then
        echo "lost 0 wrong 0 stale 0 odd 0 temporary 0 repairs 0 moved 0 inside 0 delay $delay boot $boot_ms" \
          "after $after exit ended" >"$results/$name.result"
        rm -rf "$dir"
        return
      fi
      delay=$((delay * ended / length * 95 / 100))
      # Moves shorter than the uncut one: the later cuts take the mean of the
      # two lengths as the move's.
      echo $(( (length + ended) / 2 )) >"$results/$name.span"
      mv "$results/$name.span" "$results/$cell-$model-$mode.span"
    done
  fi
  outcome=$(check "$dir" "$(fs_of "$cell")" "$(layout_of "$cell")")
  case $outcome in
    error*)
      failure=${outcome#error }
      fail_run
      return
      ;;
  esac
  echo "$outcome inside $inside delay $delay boot $boot_ms after $after" \
    "exit $(sed -n 's/.*POWERCUT EXIT \([0-9]*\).*/\1/p' "$dir/console.move")" >"$results/$name.tmp"
  if [ "$n" = full ]; then
    cp "$dir/console.move" "$results/$name.console"
    cp "$dir/length" "$results/$cell-$model-$mode.length"
  fi
  if [ "$mode" = kelvor ] && grep -q '^LOST\|^WRONG\|^STALE\|^ODD' "$dir/faults"; then
    keep "$dir" "$name"
  fi
  [ -s "$dir/faults" ] && cp "$dir/faults" "$results/$name.faults"
  case $outcome in *"repairs 0 "*) grep -q 'status [1-9]' "$dir/fsck" ;; esac && cp "$dir/fsck" "$results/$name.fsck"
  mv "$results/$name.tmp" "$results/$name.result"
  rm -rf "$dir"
}

# selftest MODEL: the flushed write must survive a cut; the cached one must
# not; the one sent without a flush must survive the page model only.
selftest() {
  local model=$1 dir=$work/runs/selftest-$1 token disk got want
  token=$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
  rm -rf "$dir"
  mkdir -p "$dir"
  truncate -s 1M "$dir/src.img"
  truncate -s 8M "$dir/dst.img"
  disk=file:$dir/dst.img
  if [ "$model" = disk ]; then
    start_cache "$dir" dst "$dir/dst.img" || { echo "error nbdkit did not start" >"$results/selftest-$model.result"; return; }
    disk=nbd:$dir/dst.sock
  fi
  boot "$dir" "powercut=selftest token=$token" "file:$dir/src.img" "$disk"
  if ! wait_for "$dir" 'POWERCUT WRITTEN' 300; then
    power_cut "$dir"
    echo "error the self-test did not write" >"$results/selftest-$model.result"
    return
  fi
  sleep 1
  power_cut "$dir"
  read_block() { dd if="$dir/dst.img" bs=4096 skip="$1" count=1 2>/dev/null | tr -d '\000'; }
  got="flushed $([ "$(read_block 0)" = "FLUSHED-$token" ] && echo kept || echo lost)"
  got+=" sent $([ "$(read_block 256)" = "SENT-$token" ] && echo kept || echo lost)"
  got+=" cached $([ "$(read_block 512)" = "CACHED-$token" ] && echo kept || echo lost)"
  want="flushed kept sent lost cached lost"
  [ "$model" = page ] && want="flushed kept sent kept cached lost"
  if [ "$got" = "$want" ]; then
    echo "ok $got" >"$results/selftest-$model.result"
  else
    echo "bad $got (expected $want)" >"$results/selftest-$model.result"
  fi
  rm -rf "$dir"
}

# flush_counts FS: the flushes that reach the destination disk for each way
# of syncing, read from the guest's counter of the disk.
flush_counts() {
  local fs=$1 dir=$work/runs/flushes-$1
  rm -rf "$dir"
  mkdir -p "$dir"
  truncate -s 1M "$dir/src.img"
  cp --sparse=always "$work/dst-$fs.img" "$dir/dst.img"
  boot "$dir" "powercut=flushes fs=$fs" "file:$dir/src.img" "file:$dir/dst.img"
  end_machine "$dir" 300
  grep 'POWERCUT FLUSHES' "$dir/console" | sed 's/^.*POWERCUT FLUSHES //' >"$results/flushes-$fs.txt"
  [ -s "$results/flushes-$fs.txt" ] || grep POWERCUT "$dir/console" >"$results/flushes-$fs.txt"
  rm -rf "$dir"
}

# ---- the report ---------------------------------------------------------------

# read_result FILE: the result's "key value" pairs into r.
declare -A r
read_result() {
  local words i
  r=()
  read -r -a words <"$1"
  if [ "${words[0]}" = error ]; then r[error]=${words[*]:1}; return; fi
  for ((i = 0; i + 1 < ${#words[@]}; i += 2)); do r[${words[i]}]=${words[i + 1]}; done
}

# sum_results CELL MODEL MODE: "planned inside lost wrong repairs odd errors after hit stale"
sum_results() {
  local f planned inside=0 lost=0 wrong=0 repairs=0 odd=0 errors=0 after=0 hit=0 stale=0 n
  planned=$(cuts_of "$2" "$3")
  for ((n = 1; n <= planned; n++)); do
    f=$results/$1-$2-$3-$n.result
    [ -e "$f" ] || continue
    read_result "$f"
    if [ -n "${r[error]:-}" ]; then errors=$((errors + 1)); continue; fi
    after=$((after + ${r[after]:-0}))
    [ "${r[inside]}" = 0 ] && continue
    inside=$((inside + 1))
    lost=$((lost + r[lost])) wrong=$((wrong + r[wrong])) odd=$((odd + r[odd])) stale=$((stale + ${r[stale]:-0}))
    [ "${r[repairs]}" -gt 0 ] && repairs=$((repairs + 1))
    [ "${r[lost]}" -gt 0 ] && hit=$((hit + 1))
  done
  echo "$planned $inside $lost $wrong $repairs $odd $errors $after $hit $stale"
}

report() {
  local cell model verdict k c length status=0 f
  echo
  echo "== power-cut matrix: $total files a run, kelvor $(sha256sum "$work/kelvor" | cut -c1-12)"
  for model in disk page; do
    [ -e "$results/selftest-$model.result" ] && echo "   self-test of the $model model: $(cat "$results/selftest-$model.result")"
  done
  printf '%-10s %-5s %8s %7s %6s %6s %8s %6s %5s %6s   %-22s %s\n' cell model cuts files lost wrong repairs stale odd length \
    "control cuts/lost/wrong" verdict
  for cell in "${all_cells[@]}"; do
    for model in disk page; do
      [ -e "$results/$cell-$model-kelvor-full.result" ] || [ -e "$results/$cell-$model-kelvor-1.result" ] || continue
      read -r -a k <<<"$(sum_results "$cell" "$model" kelvor)"
      read -r -a c <<<"$(sum_results "$cell" "$model" control)"
      length=$(cat "$results/$cell-$model-kelvor.length" 2>/dev/null || echo '?')
      f=$results/$cell-$model-kelvor-full.result
      [ -e "$f" ] && read_result "$f"
      if [ ! -e "$f" ]; then
        verdict="no uncut move yet"
      elif [ -n "${r[error]:-}" ] || [ "${r[moved]}" != "$total" ] || [ "${r[exit]}" != 0 ] ||
           [ "${r[temporary]}" != 0 ] || [ "${r[odd]}" != 0 ] || [ "${r[stale]:-0}" != 0 ]; then
        verdict="UNCUT MOVE FAILED: $(cut -c1-80 "$f")"
      elif [ $((k[2] + k[3])) -gt 0 ]; then
        verdict="KELVOR LOST FILES in ${k[8]} cuts"
      elif [ "${c[1]}" -gt 0 ] && [ $((c[2] + c[3])) = 0 ]; then
        verdict="control lost nothing: proves nothing"
      elif [ "${k[1]}" -lt "${k[0]}" ] || [ "${c[1]}" -lt "${c[0]}" ]; then
        verdict="incomplete"
      else
        verdict="ok"
      fi
      [ "${k[6]}" -gt 0 ] || [ "${c[6]}" -gt 0 ] && verdict+=" ($((k[6] + c[6])) runs failed)"
      [ $((k[7] + c[7])) -gt 0 ] && verdict+=" ($((k[7] + c[7])) cuts came after the end, run again)"
      case $verdict in
        ok* | incomplete*) ;;
        "control lost nothing"*) [ "$slice" = 1 ] || status=1 ;;
        *) status=1 ;;
      esac
      printf '%-10s %-5s %4s/%-3s %7s %6s %6s %8s %6s %5s %6s   %-22s %s\n' "$cell" "$model" "${k[1]}" "${k[0]}" \
        "$((k[1] * total))" "${k[2]}" "${k[3]}" "${k[4]}" "${k[9]}" "${k[5]}" "$length" \
        "${c[1]}/${c[0]} ${c[2]} ${c[3]}" "$verdict"
    done
  done
  echo "cuts: inside the move / planned; files: files checked; lost: complete nowhere; wrong: of those,"
  echo "the destination name holds other bytes; repairs: cuts after which a checker repaired or found a fault"
  echo "in a file or directory (not the marks of an unclean stop, free counts or orphaned clusters);"
  echo "stale: the destination name holds other bytes while the source is complete; odd: other bytes in"
  echo "the source while the destination is complete, or unknown files; length: uncut move, ms;"
  echo "control: cuts inside its move, lost, wrong."
  for f in "$results"/flushes-*.txt; do
    [ -e "$f" ] || continue
    echo "   flushes that reached the disk, $(basename "$f" .txt | sed 's/flushes-//'):" \
      "$(awk 'NF == 3 { printf "%s %s=%s", sep, $2, $3; sep = "," } NF != 3 { print }' "$f")"
  done
  cut_details
  return $status
}

# cut_details: each cut where kelvor left a file at fault, and each run that failed.
cut_details() {
  local f name
  for f in "$results"/*-kelvor-*.result "$results"/*-control-*.result; do
    [ -e "$f" ] || continue
    name=$(basename "$f" .result)
    read_result "$f"
    if [ -n "${r[error]:-}" ]; then
      echo "   $name failed: ${r[error]}"
      continue
    fi
    case $name in *-control-full) ;; *-control-*) continue ;; esac
    if [ $((r[lost] + r[odd] + ${r[stale]:-0})) -gt 0 ]; then
      echo "   $name: cut ${r[delay]} ms after the move began: ${r[lost]} lost, ${r[wrong]} wrong," \
        "${r[stale]:-0} stale, ${r[odd]} odd, e.g. $(grep -m1 '^LOST\|^WRONG\|^STALE\|^ODD' "$results/$name.faults" 2>/dev/null)"
    fi
  done
}

# pool COMMAND...: runs COMMAND in the background once a slot is free.
pool() {
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  "$@" &
}

# ---- the run ---------------------------------------------------------------------

if [ "$states" = 1 ]; then
  . "$here/states.sh"
  states_main
  exit $?
fi
check_host
if [ "$resume" = 1 ]; then
  [ -e "$work/params" ] || { echo "nothing to resume in $work"; exit 2; }
  total=$(wc -l <"$work/manifest")
  if [ "$report_only" = 1 ]; then report; exit $?; fi
fi
# One run at a time in a work directory: a second would end the first's machines.
mkdir -p "$(dirname "$work")"
exec 9>"${work%/}.lock"
flock -n 9 || { echo "another run is using $work"; exit 2; }
trap cleanup EXIT
trap 'exit 130' INT TERM
if [ "$resume" = 1 ]; then
  boot_kernel=$kernel
  [ -e "$work/vmlinux" ] && boot_kernel=$work/vmlinux
  [ -z "${KELVOR_BINARY:-}" ] || cmp -s "$KELVOR_BINARY" "$work/kelvor" ||
    { echo "KELVOR_BINARY differs from the program of the first part; use a fresh POWERCUT_WORK"; exit 2; }
  cleanup
  rm -rf "$work/runs"
  usable_cells
  for cell in "${cells[@]}"; do
    [ "$(layout_of "$cell")" = one ] || [ -e "$work/dst-$(fs_of "$cell").img" ] ||
      { echo "no empty $(fs_of "$cell") disk in $work: start a fresh work directory"; exit 2; }
  done
else
  cleanup
  rm -rf "$work"
  mkdir -p "$work"
  usable_cells
  get_kelvor
  make_initramfs
  find_kernel
  make_disks
  printf 'files=%s\ncuts_disk=%s\ncuts_page=%s\ncuts_control=%s\n' "$files" "$cuts_disk" "$cuts_page" \
    "$cuts_control" >"$work/params"
fi
mkdir -p "$results" "$work/runs"

echo "== self-tests, flushes and uncut moves: ${#cells[@]} cells, models ${models[*]}, $jobs machines at a time"
for model in "${models[@]}"; do
  [ -e "$results/selftest-$model.result" ] || pool selftest "$model"
done
if [ "$measure_flushes" = 1 ]; then
  for fs in "${usable_fs[@]}"; do
    [ -e "$results/flushes-$fs.txt" ] || pool flush_counts "$fs"
  done
fi
for cell in "${cells[@]}"; do
  for model in "${models[@]}"; do
    for mode in kelvor control; do
      [ -e "$results/$cell-$model-$mode-full.result" ] || pool run_move "$cell" "$model" "$mode" full
    done
  done
done
wait
status=0
for model in "${models[@]}"; do
  echo "   self-test of the $model model: $(cat "$results/selftest-$model.result")"
  grep -q '^ok' "$results/selftest-$model.result" || status=1
done
[ "$status" = 0 ] || { echo "the self-test failed: this harness does not model a cut"; exit 1; }

echo "== cuts: disk model $cuts_disk, page model $cuts_page per cell, control at most $cuts_control"
for ((n = 1; ; n++)); do
  more=0
  for cell in "${cells[@]}"; do
    for model in "${models[@]}"; do
      for mode in kelvor control; do
        [ "$n" -le "$(cuts_of "$model" "$mode")" ] || continue
        more=1
        [ -e "$results/$cell-$model-$mode.length" ] || continue
        [ -e "$results/$cell-$model-$mode-$n.result" ] || pool run_move "$cell" "$model" "$mode" "$n"
      done
    done
  done
  [ "$more" = 1 ] || break
done
wait

report
status=$?
if [ -d "$work/kept" ]; then
  echo "kelvor left files at fault; faults, consoles, sums and the first image of each cell are in $work/kept"
fi
[ "$status" = 0 ] && [ "${POWERCUT_KEEP:-0}" = 0 ] && [ "$resume" = 0 ] && rm -rf "$work"
exit $status
