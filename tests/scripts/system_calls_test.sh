#!/usr/bin/env bash
# Every system call of the POSIX back-end goes through its table, where the
# test build's fault seam can fail it: no object of the back-end but the
# table's own may call one directly.
#   system_calls_test.sh OBJECT_DIR
set -eu
export LC_ALL=C
dir=$1
table=/usr/include/x86_64-linux-gnu/asm/unistd_64.h
[ -r "$table" ] || table=$(ls /usr/include/*/asm/unistd_64.h 2>/dev/null | head -1)
[ -r "$table" ] || { echo "no system call list (linux-libc-dev)"; exit 77; }
# The kernel's names, and the library's wrappers whose names differ.
calls=$( (sed -n 's/^#define __NR_\([a-z0-9_]*\) .*/\1/p' "$table"
          printf '%s\n' open64 openat64 creat64 stat lstat fstat64 fstatat64 lseek64 ftruncate64 \
            fdopendir opendir readdir readdir64 closedir scandir sigaction signal tcgetattr tcsetattr isatty \
            fstatfs64 statfs64 getrlimit64 setrlimit64 pread64 pwrite64 sendfile64 fallocate64 posix_fallocate \
            mkstemp mkostemp tmpfile remove rename realpath posix_fadvise posix_fadvise64) | grep -vx -e exit -e exit_group | sort -u)
status=0
count=0
for object in "$dir"/*.o; do
  [ "$(basename "$object")" = syscalls.cpp.o ] && continue
  count=$((count + 1))
  direct=$(nm -u "$object" | awk '{print $2}' | sort -u | comm -12 - <(echo "$calls"))
  if [ -n "$direct" ]; then
    echo "$(basename "$object") calls the system outside the table: $(echo $direct)"
    status=1
  fi
done
[ "$count" -gt 0 ] || { echo "no objects in $dir"; exit 1; }
[ $status = 0 ] && echo "$count objects of the back-end make every system call through the table"
exit $status
