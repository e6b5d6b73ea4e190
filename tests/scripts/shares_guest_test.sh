#!/usr/bin/env bash
# Moves onto and from network shares that the host's kernel cannot mount:
# a QEMU guest (the power-cut harness's machine, bench/powercut/machine.sh)
# serves a directory of its own disk through the kernel's NFS server and
# through Samba's smbd, both on its loopback (127.0.0.1), mounts them with the
# kernel's NFSv4 and CIFS clients, and runs kelvor there; shares_guest_init
# does the work in the guest and prints one "SHARES RESULT" line per trial on
# its console, and this script holds each line to what the trial must show.
#
#   shares_guest_test.sh KELVOR [WORK]
#
# WORK (default: a new directory below /tmp) gets the guest's initramfs, its
# disk (the servers and their libraries, the trees) and its console.
# SHARES_GUEST_CASES and SHARES_GUEST_SHARES (comma-separated) narrow the run,
# e.g. SHARES_GUEST_CASES=full SHARES_GUEST_SHARES=nfs.  Exits 77 where the
# emulator, the kernel's modules, nfs-kernel-server, samba or cifs-utils are
# missing.
set -u
here=$(cd "$(dirname "$0")" && pwd)
machine=$here/../../bench/powercut/machine.sh
export PATH=$PATH:/usr/sbin:/sbin
skip() { echo "shares guest test skipped: $*"; exit 77; }
die() { echo "shares guest test: $*" >&2; exit 1; }

program=${1:?usage: shares_guest_test.sh KELVOR [WORK]}
[ -x "$program" ] || die "no program at $program"
work=${2:-$(mktemp -d /tmp/shares-guest.XXXXXX)}
cases=${SHARES_GUEST_CASES:-move,daily,full,serverkill,kill9,twin,times}
shares=${SHARES_GUEST_SHARES:-nfs,smb}

out=$("$machine" host 2>&1)
[ $? = 77 ] && skip "${out#power cut test skipped: }"
for tool in rpc.nfsd rpc.mountd exportfs mount.nfs smbd smbpasswd mount.cifs mkfs.ext4 ldd; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (nfs-kernel-server, nfs-common, samba, cifs-utils)"
done
kernel=$(ls /boot/vmlinuz-* 2>/dev/null | sort -V | tail -1)
version=${kernel#/boot/vmlinuz-}
# The guest's drivers beyond the disk's: the NFS server and client, the
# CIFS client and what SMB3's signing and UTF-8 names ask for.
modules="virtio_pci virtio_blk crc32c_generic ext4 nfsd nfsv4 cifs cmac sha512_generic ccm gcm ghash-generic ctr ecb nls_utf8"
depends=$(modprobe -S "$version" --show-depends -a $modules 2>/dev/null) || skip "the modules of $version lack one of: $modules"

rm -rf "$work"
mkdir -p "$work"
cp "$program" "$work/kelvor"
"$machine" guest "$work" >"$work/guest.log" 2>&1 || { cat "$work/guest.log"; die "machine.sh guest failed"; }
root=$work/initramfs
cp "$here/shares_guest_init" "$root/init"
chmod +x "$root/init"
: >"$root/modules/order-shares"
while read -r path; do
  name=$(basename "$path")
  name=${name%%.ko*}
  grep -qx "$name" "$root/modules/order-shares" && continue
  echo "$name" >>"$root/modules/order-shares"
  [ -e "$root/modules/$name.ko" ] && continue
  case $path in
    *.ko.xz) xz -dc "$path" >"$root/modules/$name.ko" ;;
    *.ko.zst) zstd -qdc "$path" >"$root/modules/$name.ko" ;;
    *.ko.gz) gzip -dc "$path" >"$root/modules/$name.ko" ;;
    *) cp "$path" "$root/modules/$name.ko" ;;
  esac
done < <(sed -n 's/^insmod \([^ ]*\).*/\1/p' <<<"$depends")
mkdir -p "$root/etc" "$root/var/lib/nfs" "$root/usr"
cat >"$root/etc/passwd" <<'EOF'
root:x:0:0:root:/root:/bin/sh
nobody:x:65534:65534:nobody:/nonexistent:/bin/false
EOF
cat >"$root/etc/group" <<'EOF'
root:x:0:
nogroup:x:65534:
EOF
printf 'passwd: files\ngroup: files\nhosts: files\n' >"$root/etc/nsswitch.conf"
printf '127.0.0.1 localhost guest\n' >"$root/etc/hosts"
# libtirpc (rpc.mountd, mount.nfs) finds its transports there.
cp /etc/netconfig "$root/etc/netconfig"
(cd "$root" && find . | cpio -o -H newc --quiet) >"$work/initramfs.cpio"

# The servers and the mount helpers with their libraries (Samba's alone are
# some 75 MB, too much for a guest of 256 MiB to hold in its initramfs) go
# onto the guest's disk, below sys/usr, which the guest mounts on /usr:
# a library's /lib path is read as /usr/lib there.
sys=$work/disk/sys
for tool in rpc.nfsd rpc.mountd exportfs mount.nfs smbd smbpasswd mount.cifs; do
  path=$(command -v "$tool")
  rel=${path#/usr}
  install -D "$path" "$sys/usr$rel"
  for lib in $(ldd "$path" | grep -o '/[^ ]*'); do
    rel=${lib#/usr}
    [ -e "$sys/usr$rel" ] || install -D -m 0755 "$(readlink -f "$lib")" "$sys/usr$rel"
  done
done
mkdir -p "$work/disk/nfs" "$work/disk/smb"
truncate -s 1G "$work/disk.img"
mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 -d "$work/disk" "$work/disk.img" || die "mkfs.ext4 failed"
rm -rf "$work/disk"

started=$(date +%s)
timeout 720 "$machine" boot "$work" "$work" "shares=$shares cases=$cases" "file:$work/disk.img"
elapsed=$(($(date +%s) - started))
tr -d '\r' <"$work/console" >"$work/console.txt"
echo "guest ran ${elapsed}s; console: $work/console.txt"

# Each line "SHARES RESULT CASE SHARE TRIAL key=value..." against its case's
# demands; every case asked for must have reported for every share.
failed=0
declare -A seen
fail() { echo "FAIL $case $share $trial: $*"; bad=1; }
while read -r _ _ case share trial fields; do
  declare -A v=()
  for kv in $fields; do v[${kv%%=*}]=${kv#*=}; done
  seen[$case.$share]=1
  bad=0
  [ "${v[lost]:-x}" = 0 ] || fail "${v[lost]:-?} of ${v[files]:-?} files lost"
  [ "${v[partial]:-x}" = 0 ] || fail "${v[partial]:-?} destination names hold other data than their file"
  case $case.$trial in
    move.*)
      [ "${v[status]}" = 0 ] || fail "status ${v[status]}, not 0"
      [ "${v[at_dst]}" = "${v[files]}" ] || fail "${v[at_dst]} of ${v[files]} files complete at the destination"
      [ "${v[leftover]}" = 0 ] || fail "${v[leftover]} .kelvor-* files left" ;;
    daily.first | daily.changed)
      [ "${v[status]}" = 0 ] || fail "status ${v[status]}, not 0"
      [ "${v[at_dst]}" = "${v[files]}" ] || fail "${v[at_dst]} of ${v[files]} files complete at the destination"
      [ "$trial" = first ] || [ "${v[rewritten]}" = 1 ] || fail "${v[rewritten]} files written, not the one changed" ;;
    daily.again)
      [ "${v[status]}" = 0 ] || fail "status ${v[status]}, not 0"
      [ "${v[rewritten]}" = 0 ] || fail "${v[rewritten]} equal files copied again after the remount" ;;
    full.*)
      [ "${v[status]}" = 4 ] || fail "status ${v[status]}, not 4"
      [ "${v[kept]}" -gt 0 ] || fail "every file moved onto a share too small for them"
      [ "${v[named]}" = "${v[kept]}" ] || fail "${v[kept]} sources kept but ${v[named]} named as not transferred" ;;
    kill9.*-rerun)
      [ "${v[status]}" = 0 ] || fail "the run after the kill: status ${v[status]}, not 0"
      [ "${v[at_dst]}" = "${v[files]}" ] || fail "the run after the kill: ${v[at_dst]} of ${v[files]} files at the destination"
      [ "${v[leftover]}" = 0 ] || fail "the run after the kill left ${v[leftover]} .kelvor-* files" ;;
    twin.*)
      [ "${v[status]}" = 4 ] || fail "status ${v[status]}, not 4"
      [ "${v[kept]}" = "${v[files]}" ] || fail "${v[kept]} of ${v[files]} files whole at their place" ;;
    times.*)
      [ "${v[keeps]}" = 1 ] && [ "${v[mtime_bad]}" != 0 ] && fail "${v[mtime_bad]} mtimes not kept"
      if [ $((8#${v[mode]} & 077)) != 0 ] || [ $((8#${v[smode]} & 077)) != 0 ]; then
        [ "${v[said]}" != 0 ] || fail "the 0700 directory is ${v[mode]} (server ${v[smode]}) and the run did not say so"
      fi ;;
  esac
  printf '%-4s %-10s %-4s %-14s %s\n' "$([ $bad = 0 ] && echo ok || echo FAIL)" "$case" "$share" "$trial" "$fields"
  [ $bad = 0 ] || failed=1
done < <(grep '^SHARES RESULT ' "$work/console.txt")
grep '^SHARES DOWN ' "$work/console.txt" && failed=1
for case in ${cases//,/ }; do
  for share in ${shares//,/ }; do
    [ -n "${seen[$case.$share]:-}" ] || { echo "FAIL $case $share: no result"; failed=1; }
  done
done
grep -q '^SHARES END' "$work/console.txt" || { echo "FAIL the guest did not reach its end"; failed=1; }
if [ $failed != 0 ]; then
  echo "--- console tail"
  grep -v '^SHARES RESULT ' "$work/console.txt" | tail -40
  exit 1
fi
echo "all shares cases passed"
