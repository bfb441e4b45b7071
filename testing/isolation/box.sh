#!/bin/bash
# A systemd of its own for transient units (systemd-run, systemctl) on a host
# whose PID 1 is not systemd. A minimal Debian tree boots under
# `systemd-nspawn -b` in its own namespaces (network: loopback only), inside
# child cgroups of the caller's own, capped so a runaway job stays in the box.
#
#   box.sh build DIR           unpack the tree into DIR/rootfs; the first run on a
#                              machine builds it with mmdebstrap into the cache
#   box.sh start DIR ROOT...   boot; each ROOT shows at the same path inside, and
#                              mounts made under it later show inside too
#   box.sh exec  DIR CMD...    run CMD in the box (as its root)
#   box.sh shims DIR OUTDIR    OUTDIR/systemd-run and OUTDIR/systemctl forward to the box
#   box.sh stop  DIR           power off, undo binds and cgroups; safe after a failed start
#
# Env: TARNWICK_CACHE (default ${XDG_CACHE_HOME:-$HOME/.cache}/tarnwick),
#      BOX_INCLUDE (more packages, comma-separated), BOX_SUITE (bookworm),
#      BOX_MIRROR (default: this host's apt sources), BOX_BOOT_TIMEOUT (60 s),
#      BOX_MEMORY_CAP (4G), BOX_PIDS_CAP (4096).
set -euo pipefail

die() {
  echo "box: $*" >&2
  exit 1
}
[ $# -ge 2 ] || die "usage: $0 build|start|exec|shims|stop DIR ..."
cmd=$1
dir=$(readlink -m "$2")
shift 2
state=$dir/state
self=$(readlink -f "$0")

# One name per box folder: two boxes on one machine get their own cgroups.
box_name() { echo "tarnwick-box-$(printf %s "$dir" | sha256sum | cut -c1-10)"; }

cache_dir() { echo "${TARNWICK_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tarnwick}/isolation"; }

packages() { echo "systemd,systemd-sysv,libnss-systemd,dbus,python3-minimal${BOX_INCLUDE:+,$BOX_INCLUDE}"; }

# The tarball's name carries what went into it, so a changed package list
# builds a new one instead of reusing a stale tree.
tarball() {
  local key
  key=$(printf '%s %s' "${BOX_SUITE:-bookworm}" "$(packages)" | sha256sum | cut -c1-12)
  echo "$(cache_dir)/box-${BOX_SUITE:-bookworm}-$key.tar"
}

host_sources() {
  local f
  for f in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list; do
    if [ -s "$f" ]; then
      echo "$f"
      return
    fi
  done
  die "no apt sources file on this host; set BOX_MIRROR"
}

now() { date +%s.%N; }
since() { printf '%.1f' "$(echo "$(now) - $1" | bc)"; }

build() {
  local tar t0 tmp
  tar=$(tarball)
  mkdir -p "$(cache_dir)"
  # One builder at a time; a second caller waits and then finds the tarball.
  exec 9> "$(cache_dir)/build.lock"
  flock -w 600 9 || die "timed out waiting for another build of the tree"
  if [ ! -s "$tar" ]; then
    t0=$(now)
    # What a killed build left; no other builder runs while we hold the lock.
    rm -f "$tar".partial.*.tar
    tmp="$tar.partial.$$.tar"
    echo "box: building the tree with mmdebstrap (first run on this machine)"
    # A partial tarball never takes the real name.
    if ! mmdebstrap --quiet --variant=essential --include="$(packages)" \
      "${BOX_SUITE:-bookworm}" "$tmp" "${BOX_MIRROR:-$(host_sources)}"; then
      rm -f "$tmp"
      die "mmdebstrap failed"
    fi
    mv "$tmp" "$tar"
    echo "box: built the tree in $(since "$t0") s (cold), cached at $tar"
  fi
  exec 9>&-
  t0=$(now)
  rm -rf "$dir/rootfs"
  mkdir -p "$dir/rootfs"
  tar -C "$dir/rootfs" -xpf "$tar"
  local r=$dir/rootfs
  # The essential variant writes no /etc/hosts: "localhost" would not resolve.
  [ -e "$r/etc/hosts" ] || printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' > "$r/etc/hosts"
  # Only PID 1's own units: no getty, no timers, no network daemons.
  local u
  for u in systemd-networkd.service systemd-timesyncd.service apt-daily.timer \
    apt-daily-upgrade.timer console-getty.service systemd-resolved.service; do
    ln -sf /dev/null "$r/etc/systemd/system/$u"
  done
  echo "box: tree unpacked in $(since "$t0") s"
}

# The container's PID 1 is nspawn's only child.
leader() {
  local npid l
  npid=$(cat "$state/nspawn.pid" 2> /dev/null) || die "not started"
  kill -0 "$npid" 2> /dev/null || die "nspawn $npid is gone"
  l=$(ps -o pid= --ppid "$npid" | head -1 | tr -d ' ' || true)
  [ -n "$l" ] || die "no init under nspawn $npid"
  echo "$l"
}

# A child cgroup under each cgroup this script is in, listed in $state/cgroups.
cgroups_make() {
  local id ctrls path base d name
  name=$(box_name)
  : > "$state/cgroups"
  while IFS=: read -r id ctrls path; do
    if [ -z "$ctrls" ]; then
      if [ "$(stat -f -c %T /sys/fs/cgroup)" = cgroup2fs ]; then base=/sys/fs/cgroup; else base=/sys/fs/cgroup/unified; fi
    elif [ "$ctrls" = name=systemd ]; then
      base=/sys/fs/cgroup/systemd
    else
      base=/sys/fs/cgroup/$ctrls
    fi
    [ -d "$base" ] || continue
    path=${path%/}
    d=$base$path/$name
    echo "$d" >> "$state/cgroups"
    mkdir -p "$d"
    if [ -f "$d/cpuset.cpus" ]; then
      cat "$base$path/cpuset.cpus" > "$d/cpuset.cpus"
      cat "$base$path/cpuset.mems" > "$d/cpuset.mems"
    fi
    # The cap: a job that escapes its own limit would otherwise take the
    # whole machine into a global OOM.
    [ -f "$d/memory.limit_in_bytes" ] && echo "${BOX_MEMORY_CAP:-4G}" > "$d/memory.limit_in_bytes"
    [ -f "$d/memory.max" ] && echo "${BOX_MEMORY_CAP:-4G}" > "$d/memory.max"
    [ -f "$d/pids.max" ] && echo "${BOX_PIDS_CAP:-4096}" > "$d/pids.max"
  done < "/proc/$$/cgroup"
  : "$id"
}

cgroups_remove() {
  [ -f "$state/cgroups" ] || return 0
  local d left=0
  # The box's last processes may take a moment to leave after nspawn exits.
  for _ in $(seq 50); do
    left=0
    while read -r d; do
      [ -d "$d" ] || continue
      find "$d" -depth -type d -exec rmdir {} \; 2> /dev/null || true
      [ -d "$d" ] && left=1
    done < "$state/cgroups"
    [ $left = 0 ] && break
    sleep 0.1
  done
  [ $left = 0 ] || echo "box: some cgroups are still busy: $(cat "$state/cgroups")" >&2
  rm -f "$state/cgroups"
}

stop() {
  local npid name b
  name=$(box_name)
  if [ -f "$state/nspawn.pid" ]; then
    npid=$(cat "$state/nspawn.pid")
    if kill -0 "$npid" 2> /dev/null; then
      # The first TERM asks the box's systemd to power off, a second one is immediate.
      kill -TERM "$npid" 2> /dev/null || true
      for _ in $(seq 100); do kill -0 "$npid" 2> /dev/null || break; sleep 0.1; done
      kill -TERM "$npid" 2> /dev/null || true
      for _ in $(seq 30); do kill -0 "$npid" 2> /dev/null || break; sleep 0.1; done
      kill -KILL "$npid" 2> /dev/null || true
    fi
    rm -f "$state/nspawn.pid"
  fi
  cgroups_remove
  if [ -f "$state/selfbinds" ]; then
    while read -r b; do
      umount -R "$b" 2> /dev/null || umount -l "$b" || echo "box: could not unmount $b" >&2
    done < <(tac "$state/selfbinds")
    rm -f "$state/selfbinds"
  fi
  # nspawn leaves these behind where /run is not a tmpfs.
  rmdir "/run/systemd/nspawn/propagate/$name" 2> /dev/null || true
  rm -f /run/systemd/nspawn/locks/*"$name"* 2> /dev/null || true
  rmdir /run/systemd/nspawn/propagate /run/systemd/nspawn/locks /run/systemd/nspawn 2> /dev/null || true
  rmdir /run/systemd 2> /dev/null || true
}

start() {
  local name b npid l t0 timeout_s st
  [ -x "$dir/rootfs/lib/systemd/systemd" ] || die "no tree in $dir/rootfs (run build)"
  [ $# -ge 1 ] || die "start needs at least one ROOT folder to share with the box"
  mkdir -p "$state"
  if [ -f "$state/nspawn.pid" ] && kill -0 "$(cat "$state/nspawn.pid")" 2> /dev/null; then
    die "already running"
  fi
  name=$(box_name)
  # Whatever fails from here on, nothing stays behind.
  trap 'rc=$?; if [ $rc != 0 ]; then echo "box: start failed; console:" >&2; tail -20 "$state/console.log" >&2 2>/dev/null; stop; fi' EXIT
  local binds=()
  : > "$state/selfbinds"
  for b in "$@"; do
    b=$(readlink -e "$b") || die "no folder $b"
    # The host's / is private: a disk mounted under b after the boot would
    # not reach the box. A shared self-bind makes later mounts propagate.
    if ! mountpoint -q "$b"; then
      mount --bind "$b" "$b"
      echo "$b" >> "$state/selfbinds"
    fi
    mount --make-shared "$b"
    binds+=("--bind=$b")
  done
  t0=$(now)
  cgroups_make
  # The launcher moves itself into the fresh cgroups, then becomes nspawn.
  setsid bash -c '
    while read -r d; do echo $$ > "$d/cgroup.procs"; done < "$1/state/cgroups"
    exec systemd-nspawn --quiet --register=no --keep-unit --private-network \
      --console=pipe --machine="$0" -D "$1/rootfs" "${@:2}" -b
  ' "$name" "$dir" "${binds[@]}" < /dev/null > "$state/console.log" 2>&1 &
  npid=$!
  echo "$npid" > "$state/nspawn.pid"
  timeout_s=${BOX_BOOT_TIMEOUT:-60}
  l=""
  local deadline=$(($(date +%s) + timeout_s))
  while :; do
    l=$(ps -o pid= --ppid "$npid" 2> /dev/null | head -1 | tr -d ' ' || true)
    [ -n "$l" ] && [ -S "/proc/$l/root/run/systemd/private" ] && break
    kill -0 "$npid" 2> /dev/null || die "nspawn exited during boot"
    [ "$(date +%s)" -lt "$deadline" ] || die "no systemd in the box after ${timeout_s}s"
    sleep 0.1
  done
  st=$(timeout "$timeout_s" nsenter -t "$l" -a systemctl is-system-running --wait 2>&1 || true)
  case "$st" in
    running | degraded) ;;
    *) die "the box's systemd did not finish booting: $st" ;;
  esac
  # nspawn mounts the v1 controllers read-only, so systemd would silently
  # ignore MemoryMax=, TasksMax= and CPUQuota=. The box's cgroup namespace is
  # rooted at our own child cgroups, so making them writable reaches nothing
  # of the host. systemd decides what it may use when it starts: re-exec it.
  local c
  for c in memory pids cpu cpuacct cpu,cpuacct; do
    [ -d "/proc/$l/root/sys/fs/cgroup/$c" ] || continue
    nsenter -t "$l" -a mount -o remount,bind,rw,nosuid,nodev,noexec "/sys/fs/cgroup/$c" 2> /dev/null || true
  done
  timeout "$timeout_s" nsenter -t "$l" -a systemctl daemon-reexec
  timeout "$timeout_s" nsenter -t "$l" -a systemctl is-system-running --wait > /dev/null 2>&1 || true
  trap - EXIT
  echo "box: $name up in $(since "$t0") s (init pid $l, $st)"
}

shims() {
  local out t l
  out=$(readlink -m "${1:?OUTDIR}")
  l=$(leader)
  mkdir -p "$out"
  # The box's init is named in the shim: looking it up at every call would
  # cost more than many of the calls themselves.
  for t in systemd-run systemctl; do
    printf '#!/bin/sh\n# Forwards to the systemd of the box in %s (init %s).\nexec nsenter -t %s -a env PATH=/usr/sbin:/usr/bin:/sbin:/bin %s "$@"\n' \
      "$dir" "$l" "$l" "$t" > "$out/$t"
    chmod 0755 "$out/$t"
  done
}

case "$cmd" in
  build) build ;;
  start) start "$@" ;;
  exec)
    l=$(leader)
    [ $# -ge 1 ] || die "exec needs a command"
    # The box's own PATH: the caller's may name host-only folders.
    exec nsenter -t "$l" -a env PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"
    ;;
  shims) shims "$@" ;;
  stop) stop ;;
  *) die "unknown command $cmd" ;;
esac
