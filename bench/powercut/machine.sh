#!/usr/bin/env bash
# The machines of the power-cut harness: what the host needs, the guest's
# root and kernel, and the three acts on a machine: boot it, serve one of
# its disks through a write cache that dies with it, cut its power.
# powercut.py drives it; whatever is counted, checked or reported is there.
#
#   machine.sh host                    exits 77, saying why, where the host cannot run a machine
#   machine.sh guest WORK              WORK/initramfs.cpio (busybox, init, WORK/kelvor, WORK/marks
#                                      where it exists, drivers, libraries) and WORK/vmlinux
#   machine.sh boot WORK DIR APPEND DISK...
#                                      becomes the emulator, its console in DIR/console
#   machine.sh cache DIR NAME IMAGE    becomes nbdkit serving IMAGE at DIR/NAME.sock through
#                                      its writeback cache, which lives in DIR
#   machine.sh cut DIR                 the power goes: DIR's cache servers and emulator
#                                      (DIR/*.nbdkit.pid, DIR/qemu.pid) are killed at once
set -u
here=$(cd "$(dirname "$0")" && pwd)

skip() { echo "power cut test skipped: $*"; exit 77; }

host_kernel() {
  kernel=$(ls /boot/vmlinuz-* 2>/dev/null | sort -V | tail -1)
  version=${kernel#/boot/vmlinuz-}
}

host() {
  local tool
  for tool in qemu-system-x86_64 busybox cpio readelf mkfs.ext4 e2fsck modprobe nbdkit; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
  nbdkit --filter=cache null --dump-plugin >/dev/null 2>&1 || skip "nbdkit has no cache filter"
  host_kernel
  [ -n "$kernel" ] && [ -r "$kernel" ] || skip "no readable kernel in /boot (linux-image-amd64)"
  [ -d "/lib/modules/$version" ] || skip "no modules for $version"
  readelf -l "$(command -v busybox)" 2>/dev/null | grep -q INTERP && skip "busybox is not static (busybox-static)"
  return 0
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
# only what it mounts.  Then the kernel the machine boots: the image's
# uncompressed ELF where it has one with a PVH entry (no boot loader,
# nothing to inflate), else the image.
guest() {
  local work=$1 root=$1/initramfs path name fs offset
  host_kernel
  rm -rf "$root"
  mkdir -p "$root"/{bin,dev,proc,sys,mnt,modules}
  cp "$(command -v busybox)" "$root/bin/busybox"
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
  offset=$(grep -abo $'\xfd7zXZ\x00' "$kernel" 2>/dev/null | head -1 | cut -d: -f1)
  [ -n "$offset" ] && command -v xz >/dev/null || return 0
  tail -c +$((offset + 1)) "$kernel" | xz -dc >"$work/vmlinux" 2>/dev/null
  readelf -n "$work/vmlinux" 2>/dev/null | grep -q 'Unknown note type: (0x00000012)' || rm -f "$work/vmlinux"
  return 0
}

# boot WORK DIR APPEND DISK...: the machine with the disks in order (vda,
# vdb, ...); a disk is "file:IMAGE", "nbd:SOCKET", "log:IMAGE:LOG" (every
# write, flush and discard the disk receives goes to the file LOG too, in
# the dm-log-writes format, one entry per request of the guest) or
# "state:IMAGE:SERIAL" (a disk to read, its serial in the guest's
# /sys/block/vdX/serial, nothing kept).  An emulated guest on a loaded host
# can miss the kernel's check of its timer through the IO-APIC, and panic at
# boot: the check is left out.
boot() {
  local work=$1 dir=$2 append=$3 disk drives=() n=0 image accel=(-accel tcg)
  shift 3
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
  # KVM only where the processor offers it: a /dev/kvm without it boots nothing.
  [ -w /dev/kvm ] && grep -qw 'vmx\|svm' /proc/cpuinfo && accel=(-accel kvm)
  # qboot starts a kernel faster than SeaBIOS.
  [ -e /usr/share/qemu/qboot.rom ] && accel+=(-bios /usr/share/qemu/qboot.rom)
  host_kernel
  [ -e "$work/vmlinux" ] && kernel=$work/vmlinux
  exec qemu-system-x86_64 "${accel[@]}" -cpu max -m 256 -nodefaults -no-user-config -display none -serial stdio \
    -no-reboot -kernel "$kernel" -initrd "$work/initramfs.cpio" \
    -append "console=ttyS0 panic=-1 no_timer_check quiet $append" "${drives[@]}" </dev/null >"$dir/console" 2>&1
}

cache() {
  TMPDIR=$1 exec nbdkit -f -U "$1/$2.sock" --filter=cache file "file=$3" cache=writeback \
    </dev/null >"$1/$2.nbdkit.log" 2>&1
}

cut() {
  local pidfile
  for pidfile in "$1"/*.nbdkit.pid "$1/qemu.pid"; do
    [ -e "$pidfile" ] && kill -9 "$(cat "$pidfile")" 2>/dev/null
  done
  return 0
}

case ${1:-} in
  host | guest | boot | cache | cut) "$@" ;;
  *) echo "usage: machine.sh host | guest WORK | boot WORK DIR APPEND DISK... | cache DIR NAME IMAGE | cut DIR" >&2
     exit 2 ;;
esac
