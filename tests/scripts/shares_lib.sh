# Shares the system mounts through FUSE, for tests that move onto and from
# them: sshfs and rclone's sftp remote of an sshd of the test's own, rclone
# mounts of a local directory, davfs2 onto rclone's WebDAV server, and
# bindfs.  Everything listens on 127.0.0.1 only and keeps its keys and
# configuration below the directory given to shares_init; the system's own
# sshd, its keys and its configuration are never read or changed.
#
#   shares_init DIR            keys and configurations below DIR
#   sshd_start / sshd_stop     the sshd on $ssh_port
#   share_mount KIND NAME [SERVER_DIR]
#                              mounts a share of SERVER_DIR (by default
#                              DIR/srv/NAME, made empty) at DIR/mnt/NAME;
#                              sets mnt and srv
#   share_unmount MNT          unmounts and waits for its daemon; false
#                              when it had to be unmounted lazily
#   share_remount MNT          unmounts and mounts the same share again
#   server_kill MNT / server_start MNT
#                              kills (SIGKILL) and starts again the server
#                              process behind a share: the sshd and its
#                              sessions, or the rclone WebDAV server
#   shares_cleanup             unmounts every share and stops every server
#
# KIND: sshfs rclone-local-off rclone-local-writes rclone-sftp-off
# rclone-sftp-writes davfs davfs-locks bindfs (davfs with use_locks 0,
# davfs-locks with davfs2's default locks).  Every mount and every server start is
# bounded by timeout.

share_kinds=(sshfs rclone-local-off rclone-local-writes rclone-sftp-off rclone-sftp-writes davfs davfs-locks bindfs)
declare -A share_kind share_srv share_pid share_web share_port
fuse_magic=65735546

# The tools each kind needs.
share_tools() {
  case $1 in
    sshfs) echo "sshfs /usr/sbin/sshd ssh-keygen fusermount3" ;;
    rclone-local-*) echo "rclone fusermount3" ;;
    rclone-sftp-*) echo "rclone /usr/sbin/sshd ssh-keygen fusermount3" ;;
    davfs*) echo "mount.davfs rclone" ;;
    bindfs) echo "bindfs fusermount3" ;;
  esac
}

# A TCP port on 127.0.0.1 that nothing listens on.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 30000))
    (: </dev/tcp/127.0.0.1/$p) 2>/dev/null || { echo "$p"; return; }
  done
}

wait_port() {
  local i
  for ((i = 0; i < 200; i++)); do
    (: </dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

wait_fuse() {
  local i
  for ((i = 0; i < 300; i++)); do
    [ "$(timeout 2 stat -f -c %t "$1" 2>/dev/null)" = "$fuse_magic" ] && return 0
    sleep 0.05
  done
  return 1
}

# The process ids below PID (its children, theirs...).
descendants() {
  local c
  for c in $(ps -o pid= --ppid "$1" 2>/dev/null); do
    echo "$c"
    descendants "$c"
  done
}

# stop_pid PID: SIGTERM, then SIGKILL after 5 s.
stop_pid() {
  local i
  [ -n "$1" ] || return 0
  kill "$1" 2>/dev/null || return 0
  for ((i = 0; i < 100; i++)); do kill -0 "$1" 2>/dev/null || break; sleep 0.05; done
  kill -9 "$1" 2>/dev/null
  wait "$1" 2>/dev/null
  return 0
}

shares_init() {
  share_root=$1
  mkdir -p "$share_root/ssh" "$share_root/srv" "$share_root/mnt" "$share_root/cache" "$share_root/davcache"
  local s=$share_root/ssh
  rm -f "$s"/host_key* "$s"/client_key*
  ssh-keygen -q -t ed25519 -N '' -f "$s/host_key" &&
    ssh-keygen -q -t ed25519 -N '' -f "$s/client_key" || return 1
  cp "$s/client_key.pub" "$s/authorized_keys"
  ssh_port=$(free_port)
  cat >"$s/sshd_config" <<EOF
ListenAddress 127.0.0.1
HostKey $s/host_key
PermitRootLogin prohibit-password
AuthorizedKeysFile $s/authorized_keys
StrictModes no
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
PidFile none
Subsystem sftp internal-sftp
EOF
  # rclone checks no host key when no known_hosts_file is given; the shell
  # type is given, so that it runs no command of its own to find it out.
  export RCLONE_CONFIG=$share_root/rclone.conf
  cat >"$RCLONE_CONFIG" <<EOF
[sftp]
type = sftp
host = 127.0.0.1
port = $ssh_port
user = root
key_file = $s/client_key
shell_type = unix
EOF
  # mount.davfs runs as the user davfs2: its cache directory must be the
  # group's.  buf_size 64: with the default, newer kernels answer EINVAL
  # to reading a directory of davfs2.
  chown root:davfs2 "$share_root/davcache" 2>/dev/null
  chmod 775 "$share_root/davcache"
  : >"$share_root/davfs2.secrets"
  chmod 600 "$share_root/davfs2.secrets"
  # use_locks 0, as README asks for moves onto WebDAV; davfs-locks keeps
  # davfs2's default, whose locks refuse to rename a copy not yet sent.
  cat >"$share_root/davfs2-locks.conf" <<EOF
cache_dir $share_root/davcache
secrets $share_root/davfs2.secrets
buf_size 64
EOF
  { cat "$share_root/davfs2-locks.conf"; echo "use_locks 0"; } >"$share_root/davfs2.conf"
  ssh_pid=""
}

sshd_start() {
  # sshd insists on its privilege separation directory.
  [ -d /run/sshd ] || mkdir -p -m 755 /run/sshd
  /usr/sbin/sshd -D -e -f "$share_root/ssh/sshd_config" -p "$ssh_port" >>"$share_root/ssh/sshd.log" 2>&1 &
  ssh_pid=$!
  wait_port "$ssh_port"
}

sshd_stop() {
  local p
  [ -n "$ssh_pid" ] || return 0
  for p in $(descendants "$ssh_pid"); do kill -9 "$p" 2>/dev/null; done
  stop_pid "$ssh_pid"
  ssh_pid=""
}

# A mount that does not come up (davfs2 now and then, on a loaded machine)
# is tried once more.
share_mount() {
  share_mount_once "$@" && return 0
  share_unmount "$share_root/mnt/$2"
  sleep 1
  share_mount_once "$@"
}

share_mount_once() {
  local kind=$1 name=$2 log
  mnt=$share_root/mnt/$name srv=${3:-$share_root/srv/$name}
  if [ -z "${3:-}" ]; then rm -rf "$srv"; mkdir -p "$srv"; fi
  mkdir -p "$mnt"
  log=$share_root/$name.log
  share_kind[$mnt]=$kind share_srv[$mnt]=$srv share_pid[$mnt]="" share_web[$mnt]=""
  case $kind in
    sshfs | rclone-sftp-*) [ -n "$ssh_pid" ] || sshd_start || return 1 ;;
  esac
  case $kind in
    sshfs)
      sshfs -f -o "IdentityFile=$share_root/ssh/client_key,StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,port=$ssh_port" \
        "127.0.0.1:$srv" "$mnt" >"$log" 2>&1 &
      share_pid[$mnt]=$! ;;
    rclone-*)
      local remote=$srv dirs=(--dir-cache-time 1s)
      case $kind in rclone-sftp-*) remote=sftp:$srv dirs=() ;; esac
      # -v and a short poll: the log says when the write cache has sent
      # everything (share_settle).  A local directory is read again after
      # 1 s: tests write into the server directory beside the mount.
      rclone mount -v --vfs-cache-mode "${kind##*-}" --vfs-cache-poll-interval 1s "${dirs[@]}" \
        --cache-dir "$share_root/cache/$name" "$remote" "$mnt" >>"$log" 2>&1 &
      share_pid[$mnt]=$! ;;
    bindfs)
      bindfs -f "$srv" "$mnt" >"$log" 2>&1 &
      share_pid[$mnt]=$! ;;
    davfs*)
      share_port[$mnt]=$(free_port)
      web_start "$mnt" || return 1
      local url=http://127.0.0.1:${share_port[$mnt]}/ conf=$share_root/davfs2.conf
      [ "$kind" = davfs-locks ] && conf=$share_root/davfs2-locks.conf
      printf '%s "" ""\n' "$url" >>"$share_root/davfs2.secrets"
      timeout 30 mount.davfs -o "conf=$conf" "$url" "$mnt" </dev/null >"$log" 2>&1 || return 1
      share_pid[$mnt]=$(cat "/var/run/mount.davfs/$(echo "${mnt#/}" | tr / -).pid" 2>/dev/null) ;;
    *) return 1 ;;
  esac
  wait_fuse "$mnt"
}

web_start() {
  rclone serve webdav --addr "127.0.0.1:${share_port[$1]}" "${share_srv[$1]}" >>"$share_root/web-${share_port[$1]}.log" 2>&1 &
  share_web[$1]=$!
  wait_port "${share_port[$1]}"
}

# share_settle MNT: waits (20 s at most) until rclone's write cache has
# sent what it holds, as one does before unmounting: rclone keeps in its
# cache, unsent, what is still queued at the unmount.
share_settle() {
  local log=$share_root/${1##*/}.log i from
  case ${share_kind[$1]} in rclone-*-writes) ;; *) return 0 ;; esac
  from=$(wc -l <"$log")
  for ((i = 0; i < 200; i++)); do
    tail -n +"$((from + 1))" "$log" | grep -q 'vfs cache: cleaned: .* to upload 0, uploading 0,' && return 0
    sleep 0.1
  done
  return 1
}

share_unmount() {
  local m=$1 lazy=0 i
  [ -n "${share_kind[$m]:-}" ] || return 0
  share_settle "$m"
  if [ "${share_kind[$m]#davfs}" != "${share_kind[$m]}" ]; then
    # davfs2 sends what it still holds before it lets go.
    timeout 120 umount "$m" >/dev/null 2>&1 || { lazy=1; umount -l "$m" 2>/dev/null; }
  else
    timeout 60 fusermount3 -u "$m" 2>/dev/null || { lazy=1; fusermount3 -u -z "$m" 2>/dev/null; }
  fi
  if [ -n "${share_pid[$m]}" ]; then
    for ((i = 0; i < 400; i++)); do kill -0 "${share_pid[$m]}" 2>/dev/null || break; sleep 0.05; done
    stop_pid "${share_pid[$m]}"
  fi
  [ -z "${share_web[$m]}" ] || stop_pid "${share_web[$m]}"
  unset "share_kind[$m]" "share_srv[$m]" "share_pid[$m]" "share_web[$m]" "share_port[$m]"
  [ "$lazy" = 0 ]
}

share_remount() {
  local m=$1 kind=${share_kind[$1]} srv=${share_srv[$1]}
  share_unmount "$m"
  share_mount "$kind" "${m##*/}" "$srv"
}

server_kill() {
  case ${share_kind[$1]} in
    sshfs | rclone-sftp-*) sshd_stop ;;
    davfs*) kill -9 "${share_web[$1]}" 2>/dev/null; wait "${share_web[$1]}" 2>/dev/null; share_web[$1]="" ;;
    *) return 1 ;;
  esac
}

server_start() {
  case ${share_kind[$1]} in
    sshfs | rclone-sftp-*) sshd_start ;;
    davfs*) web_start "$1" ;;
    *) return 1 ;;
  esac
}

shares_cleanup() {
  local m
  for m in "${!share_kind[@]}"; do share_unmount "$m"; done
  sshd_stop
}
