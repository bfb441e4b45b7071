#!/bin/bash
# A systemd of its own for transient units (systemd-run, systemctl) on a host
# whose PID 1 is not systemd. The host's own installed system boots under
# `systemd-nspawn --volatile=overlay -b`: the host's root file system is the
# box's, read-only, and whatever the box writes is kept in a tmpfs that goes
# with it. It runs in its own namespaces (network: loopback only), inside
# child cgroups of the caller's own, capped so a runaway job stays in the
# box. Nothing is downloaded or unpacked: the box has exactly the programs
# and libraries the host has (/usr and /etc must be on the root file system).
#
#   box.sh start DIR ROOT...   boot; each ROOT shows at the same path inside, and
#                              mounts made under it later show inside too; files
#                              the caller put in DIR/local-bin show in the box's
#                              /usr/local/bin
#   box.sh exec  DIR CMD...    run CMD in the box (as its root)
#   box.sh shims DIR OUTDIR    OUTDIR/systemd-run and OUTDIR/systemctl forward to the box
#   box.sh stop  DIR           power off, undo binds and cgroups; safe after a failed start
#
# The box's /etc/systemd/system is a folder of its own: none of the services
# the host's packages enabled (sshd, a registry, a database...) start in it,
# only PID 1's own units, journald, dbus and logind.
#
# Env: BOX_BOOT_TIMEOUT (60 s), BOX_MEMORY_CAP (4G), BOX_PIDS_CAP (4096).
set -euo pipefail

die() {
  echo "box: $*" >&2
  exit 1
}
[ $# -ge 2 ] || die "usage: $0 start|exec|shims|stop DIR ..."
cmd=$1
dir=$(readlink -m "$2")
shift 2
state=$dir/state
self=$(readlink -f "$0")

# One name per box folder: two boxes on one machine get their own cgroups.
box_name() { echo "tarnwick-box-$(printf %s "$dir" | sha256sum | cut -c1-10)"; }

now() { date +%s.%N; }
since() { printf '%.1f' "$(echo "$(now) - $1" | bc)"; }

# The box's /etc/systemd/system: no unit the host enabled, and these masked
# too, wherever they would come from: no getty, no timers, no network daemons.
# Its /etc/systemd/system-generators masks every generator, so none turns the
# host's fstab, crypttab, init scripts or database clusters into units.
units_dir() {
  local u g
  rm -rf "$dir/units" "$dir/generators"
  mkdir -p "$dir/units" "$dir/generators"
  for u in systemd-networkd.service systemd-timesyncd.service apt-daily.timer \
    apt-daily-upgrade.timer console-getty.service systemd-resolved.service; do
    ln -s /dev/null "$dir/units/$u"
  done
  for g in /usr/lib/systemd/system-generators/* /lib/systemd/system-generators/* \
    /usr/local/lib/systemd/system-generators/* /etc/systemd/system-generators/*; do
    if [ -e "$g" ]; then ln -sfn /dev/null "$dir/generators/${g##*/}"; fi
  done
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
  local name b npid l t0 timeout_s st p
  [ -x /lib/systemd/systemd ] || die "no systemd on this host (scripts/setup installs it)"
  command -v systemd-nspawn > /dev/null || die "no systemd-nspawn on this host (systemd-container)"
  # The box sees the root file system alone, not what is mounted on it.
  for p in /usr /etc; do
    [ "$(stat -c %d "$p")" = "$(stat -c %d /)" ] || die "$p is not on the root file system: the box would not have it"
  done
  [ $# -ge 1 ] || die "start needs at least one ROOT folder to share with the box"
  mkdir -p "$state"
  if [ -f "$state/nspawn.pid" ] && kill -0 "$(cat "$state/nspawn.pid")" 2> /dev/null; then
    die "already running"
  fi
  name=$(box_name)
  # Whatever fails from here on, nothing stays behind.
  trap 'rc=$?; if [ $rc != 0 ]; then echo "box: start failed; console:" >&2; tail -20 "$state/console.log" >&2 2>/dev/null; stop; fi' EXIT
  units_dir
  # Its own /etc/systemd units and generators, and its own /var.
  local binds=("--bind-ro=$dir/units:/etc/systemd/system"
    "--bind-ro=$dir/generators:/etc/systemd/system-generators" "--tmpfs=/var:mode=0755") f
  # The writable overlay lets the mount point be made over the host's file.
  for f in "$dir"/local-bin/*; do
    if [ -f "$f" ]; then binds+=("--bind-ro=$f:/usr/local/bin/${f##*/}"); fi
  done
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
  # The launcher moves itself into the fresh cgroups, then becomes nspawn in
  # a mount namespace of its own (see boot).
  setsid bash -c '
    while read -r d; do echo $$ > "$d/cgroup.procs"; done < "$1/state/cgroups"
    exec unshare --mount --propagation slave -- "$0" boot "$1" "${@:2}"
  ' "$self" "$dir" "${binds[@]}" < /dev/null > "$state/console.log" 2>&1 &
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

# Run by start, as its launcher. nspawn boots no tree at "/" with a
# writable overlay: the host's root file system is bound read-only at
# DIR/host instead, in the launcher's own mount namespace, so the bind never
# shows on the host and nothing can remove the host's files through it. That
# namespace is the host's slave: a mount made under a ROOT later still
# reaches the box. The tree is never written, so it needs no lock.
boot() {
  # Never in the caller's own namespace: the bind would stay on the host.
  [ "$(readlink /proc/self/ns/mnt)" != "$(readlink "/proc/$PPID/ns/mnt")" ] ||
    die "boot is start's launcher, run in a mount namespace of its own"
  mkdir -p "$dir/host"
  mount --bind -o ro / "$dir/host"
  SYSTEMD_NSPAWN_LOCK=0 exec systemd-nspawn --quiet --register=no --keep-unit --private-network \
    --console=pipe --machine="$(box_name)" -D "$dir/host" --volatile=overlay "$@" -b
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
  start) start "$@" ;;
  boot) boot "$@" ;;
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
