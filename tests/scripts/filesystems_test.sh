#!/usr/bin/env bash
# Moves on the file systems people carry, each made from an image file:
# exFAT through exfat-fuse, FAT32 through fusefat, NTFS through ntfs-3g (and
# through lowntfs-3g with ignore_case, where names fold), ext4 on a loop
# device, and ext4 with a casefold directory where the kernel has that
# feature; and moves while other programs rewrite or replace the sources.
# Every case checks that each file exists complete at its source or its
# destination and that no name at either end holds bytes that none of its
# sources had, then what the case itself is about, and prints one line
# with its trials and what went wrong.  The kernel's own vfat and exfat
# are tried where the kernel has them; the rows say when it has not.
# Needs root, /dev/fuse, loop devices and the tools below; skipped (77)
# otherwise.
#   filesystems_test.sh KELVOR WORKDIR [CASE...]
# CASE: folding variants rerun unheld names leftovers modes writers rights fifos waits (all by default)
set -u
exe=$1 work=$2
shift 2
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(folding variants rerun unheld names leftovers modes writers rights fifos waits)
here=$(cd "$(dirname "$0")" && pwd)

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "mounting needs root"
[ -c /dev/fuse ] || skip "no /dev/fuse"
for tool in losetup mount.exfat-fuse mkfs.exfat fsck.exfat fusefat mkfs.vfat fsck.vfat ntfs-3g lowntfs-3g \
  mkntfs ntfsfix mkfs.ext4 e2fsck chattr setfacl setpriv mkfifo timeout strace; do
  command -v "$tool" >/dev/null || skip "$tool is missing"
done
losetup -f >/dev/null 2>&1 || skip "no free loop device"

# What a run that was killed left mounted here goes first.
grep -o " $work/[^ ]*" /proc/mounts | sort -r | while read -r stale; do umount -l "$stale"; done
rm -rf "$work"
scratch=$work/t
mkdir -p "$scratch"
mount -t tmpfs -o size=1g tmpfs "$scratch" || skip "cannot mount a tmpfs"
. "$here/filesystems_lib.sh"
trap 'unmount_all; umount "$scratch"; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP PIPE
for kind in exfat-fuse fusefat ntfs-3g ext4; do
  make_fs "$kind" probe && unmount_fs "$mnt" || skip "cannot mount $kind from an image here"
done
shopt -s nullglob
: >"$scratch/none"
printf 'n%.0s' {1..2000} >"$scratch/noes"   # "no" to every question: overwrite nothing, stop nothing

# Where the destination folds letter case, two sources that land on one
# name ("a.txt" and "Backup of A.txt", which lands as "A.txt"; "Sub/f.txt"
# and "sub/f.txt"): one arrives, the other stays at its source, and the
# file system is intact.  Status 0, or 4 for files left behind.  The
# empty files b0000.dat ... b1099.dat, listed between "a.txt" and "Backup of
# A.txt", put the two into different batches of copies (not on fusefat,
# which takes minutes to fill a directory with a thousand files).
case_folding() {
  local kind trial why tree i
  local trees=(
    "a.txt|Backup of A.txt|Notes.txt|Backup of notes.TXT"
    "a.txt|Backup of A.txt"
    "Sub/f.txt|sub/f.txt"
    "Sub/f.txt|sub/f.txt|a.txt|Backup of A.txt"
  )
  for kind in exfat-fuse fusefat ntfs-3g-ignore-case ntfs-3g ext4-casefold vfat exfat; do
    why=$(unavailable "$kind")
    [ -z "$why" ] || { row_skip "folding, $kind" "$why"; continue; }
    row_begin "folding, $kind"
    for ((trial = 1; trial <= ${#trees[@]}; trial++)); do
      [ "$trial" = 2 ] && [ "$kind" = fusefat ] && continue
      trials=$((trials + 1))
      rm -rf "$scratch/src"
      IFS='|' read -r -a tree <<<"${trees[$((trial - 1))]}"
      random_files "$scratch/src" "${tree[@]}"
      [ "$trial" != 2 ] || for ((i = 0; i < 1100; i++)); do : >"$(printf '%s/b%04d.dat' "$scratch/src" "$i")"; done
      wanted "$scratch/src" >"$scratch/want"
      make_fs "$kind" fold || { fault "mount failed"; continue; }
      move "$scratch/log" "$scratch/none" "$scratch/src" '*' "$root/dest/"
      expect_status 0 4
      alive "$mnt" || fault "mount died"
      check "$(folds "$kind")" "$scratch/want" "$scratch/none" "$scratch/src" "$root/dest"
      unmount_fs "$mnt" || { fault "fsck unclean"; keep "fsck" "$scratch/fsck.log"; }
    done
    row_end
  done
}

# Two source directories whose names differ only in letter case, moved
# where names fold: the file system lives on and nothing is lost.
case_variants() {
  local kind trial why
  for kind in exfat-fuse fusefat ntfs-3g-ignore-case vfat exfat; do
    why=$(unavailable "$kind")
    [ -z "$why" ] || { row_skip "case variants of a directory, $kind" "$why"; continue; }
    row_begin "case variants of a directory, $kind"
    for ((trial = 1; trial <= 3; trial++)); do
      trials=$trial
      rm -rf "$scratch/src"
      random_files "$scratch/src" Data/p1.txt Data/p2.txt Data/In/p3.txt data/q1.txt data/q2.txt data/in/q3.txt
      wanted "$scratch/src" >"$scratch/want"
      make_fs "$kind" variants || { fault "mount failed"; continue; }
      move "$scratch/log" "$scratch/none" "$scratch/src" '*' "$root/dest/"
      expect_status 0 4
      alive "$mnt" || fault "mount died"
      check 1 "$scratch/want" "$scratch/none" "$scratch/src" "$root/dest"
      unmount_fs "$mnt" || { fault "fsck unclean"; keep "fsck" "$scratch/fsck.log"; }
    done
    row_end
  done
}

# Sources whose names differ only in letter case ("FAQ.html" and
# "faq.html", "Sub/x.txt" and "sub/x.txt"), moved where names fold, then
# moved again twice as the first run's last line invites, the emptied
# "Sub" gone: the file held back stays each time, named beside the file
# that has its name, and nothing is asked about it.  From a source on the
# same file system, which folds too, the same spellings are one name and
# the file moves over the older one as any newer file does.  (Not on NTFS
# through lowntfs-3g's ignore_case, which lists every name in lower case:
# there no spelling but the shown one can be seen.)
case_rerun() {
  local kind trial run why
  for kind in exfat-fuse fusefat vfat exfat; do
    why=$(unavailable "$kind")
    [ -z "$why" ] || { row_skip "case variants moved again, $kind" "$why"; continue; }
    row_begin "case variants moved again, $kind"
    for ((trial = 1; trial <= 2; trial++)); do
      trials=$trial
      rm -rf "$scratch/src"
      random_files "$scratch/src" FAQ.html faq.html Sub/x.txt sub/x.txt
      wanted "$scratch/src" >"$scratch/want"
      make_fs "$kind" rerun || { fault "mount failed"; continue; }
      move "$scratch/log" "$scratch/none" "$scratch/src" '*' "$root/dest/"
      expect_status 4
      find "$scratch/src" -mindepth 1 -type d -empty -delete
      for run in 2 3; do
        move "$scratch/log" "$scratch/none" "$scratch/src" '*' "$root/dest/"
        expect_status 4
        grep -q 'Type y for Yes' "$scratch/log" && { fault "asked on run $run"; keep "run $run" "$scratch/log"; }
        [ "$(grep -c ': ITS NAME AT TARGET IS TAKEN BY ' "$scratch/log")" = 2 ] ||
          { fault "not named beside the other file on run $run"; keep "run $run" "$scratch/log"; }
      done
      alive "$mnt" || fault "mount died"
      check 1 "$scratch/want" "$scratch/none" "$scratch/src" "$root/dest"
      # The same spellings from a source that folds as well: one name.
      mkdir -p "$root/again"
      head -c 12000 /dev/urandom >"$root/again/fAQ.html"
      sums "$root/again" >"$scratch/again.sums"
      move "$scratch/log" "$scratch/none" "$root/again" '*' "$root/dest/"
      expect_status 0
      # Read under the name listed: the kernel may still hold what a lookup
      # under another spelling found before the move.
      sums "$root/dest" >"$scratch/dest.sums"
      [ "$(cut -f1 "$scratch/again.sums")" = "$(grep -i -P '\tfaq\.html$' "$scratch/dest.sums" | cut -f1)" ] ||
        { fault "a folding source's file did not move over its name"; keep "from a folding source" "$scratch/log" "$scratch/again.sums" "$scratch/dest.sums"; }
      unmount_fs "$mnt" || { fault "fsck unclean"; keep "fsck" "$scratch/fsck.log"; }
    done
    row_end
  done
}

# Names a destination refuses ("10:30 notes.txt", "what?.txt", a directory
# "d:x") and symbolic links, moved onto file systems that hold neither:
# each is reported in its turn (a refused name as the failed copy of that
# destination, a link in one line), with no question, and stays; only the
# files that arrived count as moved.  A listing says which names it could
# not give.
case_unheld() {
  local kind trial why
  for kind in exfat-fuse fusefat vfat exfat; do
    why=$(unavailable "$kind")
    [ -z "$why" ] || { row_skip "names and links the destination cannot hold, $kind" "$why"; continue; }
    row_begin "names and links the destination cannot hold, $kind"
    for ((trial = 1; trial <= 2; trial++)); do
      trials=$trial
      rm -rf "$scratch/src"
      random_files "$scratch/src" "10:30 notes.txt" "what?.txt" "d:x/in.txt" plain.txt
      ln -s plain.txt "$scratch/src/link.txt"
      ln -s nowhere "$scratch/src/dangling.txt"
      wanted "$scratch/src" >"$scratch/want"
      make_fs "$kind" unheld || { fault "mount failed"; continue; }
      mkdir "$root/dest"
      : >"$root/dest/known.txt"
      printf '%s\tknown.txt\n' "$(sha256sum </dev/null | cut -d' ' -f1)" >"$scratch/allow"
      move "$scratch/log" "$scratch/none" "$scratch/src" '*' "$root/dest/" /l
      [ "$(grep -c 'cannot hold this name!! \*\**SKIPPING!!$' "$scratch/log")" = 3 ] ||
        { fault "the listing did not name the refused names"; keep "the listing" "$scratch/log"; }
      move "$scratch/log" "$scratch/none" "$scratch/src" '*' "$root/dest/"
      expect_status 4
      grep -q 'Type y for Yes' "$scratch/log" && { fault "asked"; keep "the run" "$scratch/log"; }
      grep -E -q -- '--> .*(10:30|what\?|d:x)' "$scratch/log" && { fault "a refused name printed as moved"; keep "the run" "$scratch/log"; }
      [ "$(grep -c '^E005: File copy failed for ' "$scratch/log")" = 3 ] && grep -q '^Error: 123 at location 5$' "$scratch/log" ||
        { fault "refused names not reported as failed copies"; keep "the run" "$scratch/log"; }
      [ "$(grep -c 'the destination cannot hold links' "$scratch/log")" = 2 ] ||
        { fault "links not named"; keep "the run" "$scratch/log"; }
      grep -q ', 1 files with .* were moved\.$' "$scratch/log" && grep -q '^Not transferred: 5 files, each named above\.$' "$scratch/log" ||
        { fault "wrong counts"; keep "the run" "$scratch/log"; }
      [ -L "$scratch/src/link.txt" ] && [ -L "$scratch/src/dangling.txt" ] || fault "a link gone from the source"
      alive "$mnt" || fault "mount died"
      check 1 "$scratch/want" "$scratch/allow" "$scratch/src" "$root/dest"
      unmount_fs "$mnt" || { fault "fsck unclean"; keep "fsck" "$scratch/fsck.log"; }
    done
    row_end
  done
}

# A user's file whose name looks like the program's temporary files, in
# directories a move writes into, is the user's: it stays as it was.
case_names() {
  local kind trial why dir user=.kelvor-0123456789abcdef.tmp
  for kind in ext4 exfat-fuse ext4-casefold vfat exfat; do
    why=$(unavailable "$kind")
    [ -z "$why" ] || { row_skip "a user's .kelvor- file, $kind" "$why"; continue; }
    row_begin "a user's .kelvor- file at the destination, $kind"
    for ((trial = 1; trial <= 2; trial++)); do
      trials=$trial
      rm -rf "$scratch/src" "$scratch/users"
      random_files "$scratch/src" x.txt sub/y.txt
      random_files "$scratch/users" "$user" "sub/$user"
      wanted "$scratch/src" >"$scratch/want"
      make_fs "$kind" names || { fault "mount failed"; continue; }
      cp -r "$scratch/users" "$root/dest"
      move "$scratch/log" "$scratch/none" "$scratch/src" '*' "$root/dest/"
      expect_status 0
      for dir in . sub; do
        files=$((files + 1))
        cmp -s "$scratch/users/$dir/$user" "$root/dest/$dir/$user" || { lost=$((lost + 1)); keep "$dir/$user gone" "$scratch/log"; }
      done
      check "$(folds "$kind")" "$scratch/want" "$scratch/none" "$scratch/src" "$root/dest"
      unmount_fs "$mnt" || { fault "fsck unclean"; keep "fsck" "$scratch/fsck.log"; }
    done
    row_end
  done
}

# A move killed while its copies are still unnamed, onto a file system
# without unnamed files, leaves hidden temporary files beside the files the
# user had there.  A run that moves that tree on skips them without a line
# and moves the real files; a later move into those directories removes
# them.  Nothing is lost over the three runs.
case_leftovers() {
  local kind why i names=() had=()
  rm -rf "$scratch/tree" "$scratch/had"
  for ((i = 0; i < 600; i++)); do names+=("d$((i % 6))/f$i.dat"); done
  for ((i = 0; i < 6; i++)); do had+=("d$i/had$i.dat"); done
  random_files "$scratch/tree" "${names[@]}"
  random_files "$scratch/had" "${had[@]}"
  { wanted "$scratch/tree"; wanted "$scratch/had"; } >"$scratch/want"
  for kind in exfat-fuse vfat exfat; do
    why=$(unavailable "$kind")
    [ -z "$why" ] || { row_skip "leftovers of a killed move, $kind" "$why"; continue; }
    row_begin "leftovers of a killed move, $kind"
    leftovers_on "$kind"
    row_end
  done
}

leftovers_on() {
  local kind=$1 trial pid i left=0 d names
  for ((trial = 1; trial <= 2; trial++)); do
    trials=$trial
    rm -rf "$scratch/src" "$scratch/third"
    cp -r "$scratch/tree" "$scratch/src"
    make_fs "$kind" leftovers || { fault "mount failed"; continue; }
    cp -r "$scratch/had" "$mnt/dst"
    "$exe" "$scratch/src" '*' "$mnt/dst/" </dev/null >"$scratch/log1" 2>&1 &
    pid=$!
    # Killed once its copies have begun to pile up.
    for ((i = 0; i < 20000; i++)); do
      names=("$mnt"/dst/*/.kelvor-*)
      [ ${#names[@]} -lt 40 ] && kill -0 "$pid" 2>/dev/null || break
    done
    { kill -9 "$pid"; wait "$pid"; } 2>/dev/null
    names=("$mnt"/dst/*/.kelvor-*)
    left=$((left + ${#names[@]}))

    move "$scratch/log" "$scratch/none" "$mnt/dst" '*' "$scratch/third/"
    expect_status 0
    grep 'Not moving system file .*\.kelvor-' "$scratch/log" >"$scratch/lines" &&
      { fault "leftovers reported one line each"; keep "lines for leftovers" "$scratch/lines"; }
    [ -z "$(find "$mnt/dst" -type f ! -name '.kelvor-*' 2>/dev/null)" ] || fault "real files not moved from the tree"

    move "$scratch/log" "$scratch/none" "$scratch/src" '*' "$mnt/dst/"
    expect_status 0
    for d in "$mnt"/dst/*/; do
      names=("$d".kelvor-*)
      [ ${#names[@]} = 0 ] || [ -z "$(find "$d" -maxdepth 1 -type f ! -name '.kelvor-*')" ] ||
        { fault "leftovers kept by a later move into their directory"; break; }
    done
    alive "$mnt" || fault "mount died"
    check 1 "$scratch/want" "$scratch/none" "$scratch/src" "$mnt/dst" "$scratch/third"
    unmount_fs "$mnt" || { fault "fsck unclean"; keep "fsck" "$scratch/fsck.log"; }
  done
  note "$left leftovers after the kills"
}

# fusefat keeps no modes (fchmod answers ENOSYS): a move onto it still
# moves every file.
case_modes() {
  local trial
  row_begin "a destination without modes, fusefat"
  for ((trial = 1; trial <= 2; trial++)); do
    trials=$trial
    rm -rf "$scratch/src"
    random_files "$scratch/src" a.txt b.dat sub/c.txt
    chmod 600 "$scratch/src/b.dat"
    wanted "$scratch/src" >"$scratch/want"
    make_fs fusefat modes || { fault "mount failed"; continue; }
    move "$scratch/log" "$scratch/none" "$scratch/src" '*' "$mnt/dst/"
    expect_status 0
    grep -q '^E[0-9][0-9][0-9]:' "$scratch/log" && { fault "error lines"; keep "errors" "$scratch/log"; }
    [ -z "$(find "$scratch/src" -type f)" ] || fault "sources left"
    check 1 "$scratch/want" "$scratch/none" "$scratch/src" "$mnt/dst"
    unmount_fs "$mnt" || { fault "fsck unclean"; keep "fsck" "$scratch/fsck.log"; }
  done
  row_end
}

# writer HOW SRC SIDE LOG: for 0.4 s, rewrites random files of the list
# $scratch/paths below SRC with the blobs of $scratch/blobs, each blob once:
# "in-place" writes over the file's bytes (same size), "rename" writes the
# blob beside, in SIDE, and renames it over the file.  LOG gets
# "path<TAB>blob<TAB>sure" for each version that stood under the file's
# name, "maybe" for one not found there right after (written into a file
# that was being deleted).
writer() {
  local how=$1 src=$2 side=$3 log=$4 n=0 path paths
  mapfile -t paths <"$scratch/paths"
  local end=$((${EPOCHREALTIME/./} + 400000))
  while [ "${EPOCHREALTIME/./}" -lt "$end" ]; do
    n=$((n + 1)) path=${paths[$((RANDOM % ${#paths[@]}))]}
    [ -e "$scratch/blobs/$n" ] || break
    if [ "$how" = in-place ]; then
      dd if="$scratch/blobs/$n" of="$src/$path" bs=4096 count=1 conv=notrunc,nocreat status=none 2>/dev/null || continue
      if cmp -s "$scratch/blobs/$n" "$src/$path"; then printf '%s\t%s\tsure\n' "$path" "$n"; else printf '%s\t%s\tmaybe\n' "$path" "$n"; fi
    else
      cp "$scratch/blobs/$n" "$side/new" && mv -f "$side/new" "$src/$path" && printf '%s\t%s\tsure\n' "$path" "$n"
    fi
  done >"$log"
}

# What a writer's log means for each file: WANT holds the last version
# that surely stood under its name and those written after it, ALLOW every
# version it ever had.
writer_verdicts() {
  awk -F'\t' -v OFS='\t' -v want="$scratch/want" -v allow="$scratch/allow" '
    FILENAME ~ /blob.sums$/ { blob[$2] = $1; next }
    FILENAME ~ /tree.sums$/ { set[$2] = $1; order[++n] = $2; print $1, $2 >allow; next }
    { sha = blob[$2]; print sha, $1 >allow; set[$1] = ($3 == "sure" ? "" : set[$1] " ") sha }
    END { for (i = 1; i <= n; i++) { p = order[i]; k = split(set[p], s, " "); for (j = 1; j <= k; j++) print s[j], p, p >want } }
  ' "$scratch/blob.sums" "$scratch/tree.sums" "$scratch/writes"
}

# Another program rewrites sources while they are moved: on exfat-fuse as
# the source (whole seconds, change time equal to write time) in place,
# on ext4 by writing beside and renaming over.  Each file's last version
# is complete at its source or its destination afterwards.
case_writers() {
  local how kind trial i writes names=() path pid
  rm -rf "$scratch/tree" "$scratch/blobs"
  mkdir -p "$scratch/blobs"
  for ((i = 0; i < 200; i++)); do names+=("d$((i % 4))/f$i.dat"); done
  printf '%s\n' "${names[@]}" >"$scratch/paths"
  for path in "${names[@]}"; do mkdir -p "$scratch/tree/${path%/*}"; head -c 4096 /dev/urandom >"$scratch/tree/$path"; done
  for ((i = 1; i <= 400; i++)); do head -c 4096 /dev/urandom >"$scratch/blobs/$i"; done
  sums "$scratch/blobs" >"$scratch/blob.sums"
  sums "$scratch/tree" >"$scratch/tree.sums"
  for how in in-place rename; do
    kind=exfat-fuse
    [ "$how" = rename ] && kind=ext4
    row_begin "a writer during the move ($how), $kind source"
    writes=0
    for ((trial = 1; trial <= 5; trial++)); do
      trials=$trial
      make_fs "$kind" writers || { fault "mount failed"; continue; }
      # Written just now, as a writer's files are: within the clock's tick.
      cp -r "$scratch/tree" "$root/src"
      mkdir -p "$root/side"
      rm -rf "$scratch/dst"
      writer "$how" "$root/src" "$root/side" "$scratch/writes" &
      pid=$!
      move "$scratch/log" "$scratch/noes" "$root/src" '*' "$scratch/dst/"
      wait "$pid"
      [ "$st" -lt 128 ] || { fault "status $st"; keep "status $st" "$scratch/log"; }
      writes=$((writes + $(wc -l <"$scratch/writes")))
      writer_verdicts
      alive "$mnt" || fault "mount died"
      check 0 "$scratch/want" "$scratch/allow" "$root/src" "$scratch/dst"
      unmount_fs "$mnt" || { fault "fsck unclean"; keep "fsck" "$scratch/fsck.log"; }
    done
    note "$writes rewrites"
    row_end
  done
}

# may USER GROUPS TEST PATH: what a user of those groups (none: "") may do.
may() {
  local groups=--clear-groups
  [ -z "$2" ] || groups=--groups=$2
  setpriv --reuid="$1" --regid="$1" "$groups" -- test "$3" "$4"
}

# The directories a move makes give no one more than their source
# directories do: no wider mode, the same owner and group, an ACL that
# shuts a user out kept shut; a directory that existed is left as it was.
case_rights() {
  local entry dir mode owner group acl who test
  local table=(
    # directory     mode  owner  group  ACL
    "private        0700  1234   1234   -"
    "private/deep   0750  1234   99     -"
    "sealed         0500  1234   1234   -"
    "guarded        0755  0      0      u:5000:---"
    "kept           0700  1234   1234   -"
  )
  row_begin "rights of the directories made, ext4"
  trials=1
  make_fs ext4 rights || { fault "mount failed"; row_end; return; }
  for entry in "${table[@]}"; do
    read -r dir mode owner group acl <<<"$entry"
    random_files "$mnt/src" "$dir/a.txt"
    chmod 644 "$mnt/src/$dir/a.txt"
    chown "$owner:$group" "$mnt/src/$dir/a.txt"
  done
  for entry in "${table[@]}"; do
    read -r dir mode owner group acl <<<"$entry"
    chown "$owner:$group" "$mnt/src/$dir"
    chmod "$mode" "$mnt/src/$dir"
    [ "$acl" = - ] || setfacl -m "$acl" "$mnt/src/$dir"
  done
  mkdir -p "$mnt/dst/kept"
  chown 4321:4321 "$mnt/dst/kept"
  chmod 0751 "$mnt/dst/kept"
  wanted "$mnt/src" >"$scratch/want"
  move "$scratch/log" "$scratch/none" "$mnt/src" '*' "$mnt/dst/"
  expect_status 0
  for entry in "${table[@]}"; do
    read -r dir mode owner group acl <<<"$entry"
    if [ "$dir" = kept ]; then
      [ "$(stat -c '%a %u %g' "$mnt/dst/kept")" = "751 4321 4321" ] || fault "an existing directory changed"
      continue
    fi
    [ $((0$(stat -c %a "$mnt/dst/$dir") & ~mode)) = 0 ] || fault "wider mode"
    [ "$(stat -c '%u %g' "$mnt/dst/$dir")" = "$owner $group" ] || fault "another owner or group"
    for who in 5000: 5001:99 5002:1234; do
      for test in -r -w -x; do
        may "${who%:*}" "${who#*:}" "$test" "$mnt/dst/$dir" && ! may "${who%:*}" "${who#*:}" "$test" "$mnt/src/$dir" &&
          fault "more access for another user"
      done
    done
  done
  stat -c '%n %a %u:%g' "$mnt/src"/* "$mnt/src"/*/* "$mnt/dst"/* "$mnt/dst"/*/* >"$scratch/stats" 2>&1
  [ ${#faults[@]} = 0 ] || keep "modes at both ends" "$scratch/stats"
  check 0 "$scratch/want" "$scratch/none" "$mnt/src" "$mnt/dst"
  unmount_fs "$mnt" || { fault "fsck unclean"; keep "fsck" "$scratch/fsck.log"; }
  row_end
}

# Files that a move has listed but not yet opened are replaced by FIFOs.
# The run asks about its first file (older than its destination), and
# while it waits for the key the last ten files become FIFOs; it ends by
# itself, the FIFOs stay, nothing else is lost.
case_fifos() {
  local trial pid i names
  for ((i = 0; i < 100; i++)); do names+=("$(printf 'f%03d.dat' "$i")"); done
  row_begin "sources replaced by FIFOs, ext4"
  for ((trial = 1; trial <= 2; trial++)); do
    trials=$trial
    make_fs ext4 fifos || { fault "mount failed"; continue; }
    random_files "$mnt/src" "${names[@]}"
    random_files "$mnt/dst" f000.dat
    touch -d '+1 hour' "$mnt/dst/f000.dat"
    sums "$mnt/dst" >"$scratch/allow"
    wanted "$mnt/src" >"$scratch/all"
    grep -v -P '\tf09\d\.dat\t' "$scratch/all" >"$scratch/want"
    grep -P '\tf09\d\.dat\t' "$scratch/all" | cut -f1,2 >>"$scratch/allow"
    rm -f "$scratch/gate"
    mkfifo "$scratch/gate"
    "$exe" "$mnt/src" '*' "$mnt/dst/" <"$scratch/gate" >"$scratch/log" 2>&1 &
    pid=$!
    exec 7>"$scratch/gate"
    for ((i = 0; i < 400; i++)); do
      grep -qs 'Type y for Yes or n for No' "$scratch/log" && break
      sleep 0.05
    done
    [ "$i" -lt 400 ] || fault "no question about the older source"
    for i in 090 091 092 093 094 095 096 097 098 099; do
      rm "$mnt/src/f$i.dat"
      mkfifo "$mnt/src/f$i.dat"
    done
    cat "$scratch/noes" >&7
    exec 7>&-
    for ((i = 0; i < 600; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -0 "$pid" 2>/dev/null && { fault "still running after 30 s"; kill -9 "$pid"; }
    { wait "$pid"; st=$?; } 2>/dev/null
    [ "$st" -lt 128 ] || fault "status $st"
    for i in 090 091 092 093 094 095 096 097 098 099; do
      [ -p "$mnt/src/f$i.dat" ] || { fault "a FIFO gone"; break; }
    done
    check 0 "$scratch/want" "$scratch/allow" "$mnt/src" "$mnt/dst"
    [ ${#faults[@]} = 0 ] || keep "the run" "$scratch/log"
    unmount_fs "$mnt" || { fault "fsck unclean"; keep "fsck" "$scratch/fsck.log"; }
  done
  row_end
}

# Where directories are rewritten in place with no journal (ntfs-3g, and
# any FUSE disk), a cut while a later batch names its copies could take an
# earlier batch's names with it: there no source goes before the last copy
# has its name; on ext4 the sources of each batch go before the next batch
# is named.  160 open files at most make batches of 40: 100 files in one
# directory are three batches.  The order is read off the system calls:
# the copies are named by renameat2 or linkat in the destination, a
# source leaves its name by renameat2 (set aside) or unlinkat.
case_waits() {
  local kind i names first_delete last_name
  for kind in ntfs-3g exfat-fuse ext4; do
    row_begin "sources wait for the last batch's names, $kind"
    trials=1
    rm -rf "$scratch/src"
    names=()
    for ((i = 0; i < 100; i++)); do names+=("d/f$i.dat"); done
    random_files "$scratch/src" "${names[@]}"
    wanted "$scratch/src" >"$scratch/want"
    make_fs "$kind" waits || { fault "mount failed"; row_end; continue; }
    mkdir "$root/src" "$root/dest"
    cp -r "$scratch/src/." "$root/src/"
    # LeakSanitizer cannot work under ptrace: a sanitized build checks no leaks here.
    (ulimit -n 160 && ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 \
      timeout -s KILL 60 strace -f -qq -y -e trace=renameat2,linkat,unlinkat -o "$scratch/trace" \
      "$exe" "$root/src" '*' "$root/dest/" </dev/null >"$scratch/log" 2>&1)
    st=$?
    expect_status 0
    first_delete=$(grep -n -E "(renameat2|unlinkat)\([0-9]+<$root/src[/>]" "$scratch/trace" | head -1 | cut -d: -f1)
    last_name=$(grep -n -E "(renameat2|linkat)\(.*, [0-9]+<$root/dest[/>][^,]*, \"f[0-9]+\.dat\"" "$scratch/trace" | tail -1 | cut -d: -f1)
    if [ -z "$first_delete" ] || [ -z "$last_name" ]; then
      fault "no delete or no name in the trace"
      keep "the trace" "$scratch/trace"
    elif [ "$kind" = ext4 ] && [ "$first_delete" -gt "$last_name" ]; then
      fault "sources waited on ext4"
    elif [ "$kind" != ext4 ] && [ "$first_delete" -lt "$last_name" ]; then
      fault "a source deleted before the last name"
      keep "the trace" "$scratch/trace"
    fi
    note "first source delete at call $first_delete, last name at $last_name"
    check 0 "$scratch/want" "$scratch/none" "$root/src" "$root/dest"
    unmount_fs "$mnt" || { fault "fsck unclean"; keep "fsck" "$scratch/fsck.log"; }
    row_end
  done
}

failed=0
for name in "${cases[@]}"; do
  case $name in
    folding | variants | rerun | unheld | names | leftovers | modes | writers | rights | fifos | waits) "case_$name" ;;
    *) echo "unknown case $name"; failed=1 ;;
  esac
done
[ "$failed" = 0 ] && echo "file systems: nothing lost" || echo "file systems: FAILED"
exit "$failed"
