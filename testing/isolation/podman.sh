#!/bin/bash
# Rootful podman with all of its state under one folder, and a registry of its
# own on 127.0.0.1, so an image pinned by digest can be pulled with nothing
# from outside the machine.
#
#   podman.sh up DIR              configuration; the registry on 127.0.0.1:PORT
#                                 (PORT from the environment, else a free one);
#                                 prints KEY=VALUE lines (see env)
#   podman.sh env DIR             CONTAINERS_CONF, CONTAINERS_STORAGE_CONF,
#                                 CONTAINERS_REGISTRIES_CONF, TARNWICK_ISO_REGISTRY
#   podman.sh image DIR NAME:TAG [TREE]
#                                 a busybox image pushed to the registry; prints
#                                 its pinned reference 127.0.0.1:PORT/NAME@sha256:...
#                                 With TREE (a Debian root, / for the host's
#                                 own), its python3 and standard library too
#   podman.sh down DIR            containers, images, registry, storage, leftovers
#
# Env: PORT, RUNTIME (runc: crun refuses cgroups v1 hybrid hosts).
set -euo pipefail

die() {
  echo "podman.sh: $*" >&2
  exit 1
}
[ $# -ge 2 ] || die "usage: $0 up|env|image|down DIR ..."
cmd=$1
dir=$(readlink -m "$2")
shift 2

# What rootful podman and the OCI runtimes create whatever the configuration
# says; down removes those that were not there before up.
GLOBAL_LEFTOVERS="/run/runc /run/crun /run/libpod /var/lib/containers/cache /var/lib/containers"

env_lines() {
  echo "CONTAINERS_CONF=$dir/containers.conf"
  echo "CONTAINERS_STORAGE_CONF=$dir/storage.conf"
  echo "CONTAINERS_REGISTRIES_CONF=$dir/registries.conf"
  echo "TARNWICK_ISO_REGISTRY=127.0.0.1:$(cat "$dir/port")"
}

use_env() {
  [ -f "$dir/port" ] || die "not set up: $dir"
  local l
  while read -r l; do export "${l?}"; done < <(env_lines)
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

registry_answers() { curl -fsS --max-time 2 "http://127.0.0.1:$1/v2/" > /dev/null 2>&1; }

stop_registry() {
  [ -f "$dir/registry.pid" ] || return 0
  local p
  p=$(cat "$dir/registry.pid")
  kill -TERM "$p" 2> /dev/null || true
  for _ in $(seq 50); do kill -0 "$p" 2> /dev/null || break; sleep 0.1; done
  kill -KILL "$p" 2> /dev/null || true
  rm -f "$dir/registry.pid"
}

# Starts docker-registry on 127.0.0.1:$1; fails if it does not answer, so the
# caller can try another port.
start_registry() {
  local port=$1 p
  # Debian's own config listens on every interface: this one only on loopback.
  cat > "$dir/registry.yml" << EOF
version: 0.1
log:
  level: warn
storage:
  filesystem:
    rootdirectory: $dir/registry
  delete:
    enabled: true
http:
  addr: 127.0.0.1:$port
EOF
  setsid docker-registry serve "$dir/registry.yml" > "$dir/registry.log" 2>&1 < /dev/null &
  p=$!
  echo "$p" > "$dir/registry.pid"
  for _ in $(seq 100); do
    # Someone else's server on the port would answer too: ours must be alive.
    kill -0 "$p" 2> /dev/null || break
    if registry_answers "$port"; then
      kill -0 "$p" 2> /dev/null && return 0
    fi
    sleep 0.1
  done
  stop_registry
  return 1
}

up() {
  local nofile nproc port tries l
  command -v podman > /dev/null || die "podman is not installed (scripts/setup)"
  command -v docker-registry > /dev/null || die "docker-registry is not installed (scripts/setup)"
  mkdir -p "$dir/registry"
  : > "$dir/leftovers"
  for l in $GLOBAL_LEFTOVERS; do [ -e "$l" ] || echo "$l" >> "$dir/leftovers"; done
  trap 'rc=$?; [ $rc = 0 ] || down' EXIT
  # Rootful podman asks for RLIMIT_NOFILE 1048576, which root without
  # CAP_SYS_RESOURCE can't set, and podman itself caps NPROC at 32768.
  nofile=$(ulimit -Hn)
  nproc=$(ulimit -Hu)
  if [ "$nproc" = unlimited ] || [ "$nproc" -gt 32768 ]; then nproc=32768; fi
  if [ "$nofile" = unlimited ] || [ "$nofile" -gt 1048576 ]; then nofile=1048576; fi
  cat > "$dir/containers.conf" << EOF
[containers]
default_ulimits = ["nofile=$nofile:$nofile", "nproc=$nproc:$nproc"]
[engine]
cgroup_manager = "cgroupfs"
events_logger = "file"
events_logfile_path = "$dir/events.log"
tmp_dir = "$dir/libpod-tmp"
runtime = "${RUNTIME:-runc}"
[network]
network_config_dir = "$dir/net"
EOF
  cat > "$dir/storage.conf" << EOF
[storage]
driver = "overlay"
runroot = "$dir/run"
graphroot = "$dir/graph"
EOF
  tries=5
  [ -n "${PORT:-}" ] && tries=1
  for _ in $(seq "$tries"); do
    port=${PORT:-$(free_port)}
    if start_registry "$port"; then
      echo "$port" > "$dir/port"
      break
    fi
  done
  [ -f "$dir/port" ] || {
    cat "$dir/registry.log" >&2
    die "the registry did not start"
  }
  cat > "$dir/registries.conf" << EOF
unqualified-search-registries = []
[[registry]]
location = "127.0.0.1:$port"
insecure = true
EOF
  trap - EXIT
  env_lines
}

# A busybox root: every applet, /tmp 1777 (--tmpfs /tmp copies the image's
# mode), a nobody account.
busybox_root() {
  local root=$1
  rm -rf "$root"
  mkdir -p "$root/bin" "$root/etc" "$root/job" "$root/tmp"
  chmod 1777 "$root/tmp"
  cp /bin/busybox "$root/bin/busybox"
  # Every applet's link from one process: a program started for each of
  # them took most of a minute on a loaded machine.
  "$root/bin/busybox" --list | python3 -c '
import os, sys
for a in sys.stdin.read().split():
    link = os.path.join(sys.argv[1], a)
    if not os.path.exists(link):
        os.symlink("busybox", link)
' "$root/bin"
  printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/sh\n' > "$root/etc/passwd"
  printf 'root:x:0:\nnogroup:x:65534:\n' > "$root/etc/group"
}

# The shared libraries the ELF files name, one a line; the loader is not one.
needed() {
  { readelf -d "$@" 2> /dev/null || true; } | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' |
    { grep -v '^ld-linux' || true; } | sort -u
}

# The tree's python3 with its standard library and the libraries it links.
python_into() {
  local tree=${1%/} root=$2 real lib py libs more found
  real=$(readlink -f "$tree/usr/bin/python3")
  real=${real#"$tree"}
  mkdir -p "$root/usr/bin" "$root/usr/lib" "$root/lib64" "$root/lib/x86_64-linux-gnu"
  cp -a "$tree$real" "$root$real"
  ln -sf "$(basename "$real")" "$root/usr/bin/python3"
  # The standard library alone: no static libpython for embedding
  # (libpython3-dev) and no packages that were installed into it.
  py=$(basename "$real")
  tar -C "$tree/usr/lib" --exclude="$py/config-*" --exclude="$py/dist-packages" -cf - "$py" |
    tar -C "$root/usr/lib" -xf -
  # What they need, and what that needs, from one readelf per round: ldd
  # starts a loader for each of the fifty files, a minute on a loaded machine.
  libs=$(needed "$tree$real" "$root/usr/lib/$py"/lib-dynload/*.so)
  for _ in $(seq 10); do
    found=()
    for lib in $libs; do
      [ ! -e "$tree/lib/x86_64-linux-gnu/$lib" ] || found+=("$tree/lib/x86_64-linux-gnu/$lib")
    done
    more=$({
      printf '%s\n' "$libs"
      needed "${found[@]}"
    } | sed '/^$/d' | sort -u)
    [ "$more" != "$libs" ] || break
    libs=$more
  done
  cp -aL "${found[@]}" "$root/lib/x86_64-linux-gnu/"
  cp -aL "$tree/lib64/ld-linux-x86-64.so.2" "$root/lib64/"
}

image() {
  local name=${1:?NAME:TAG} tree=${2:-} port
  use_env
  port=$(cat "$dir/port")
  case "$name" in *:*) ;; *) die "image needs NAME:TAG, not $name" ;; esac
  [ -x /bin/busybox ] || die "no /bin/busybox (busybox-static)"
  busybox_root "$dir/image-root"
  [ -z "$tree" ] || python_into "$tree" "$dir/image-root"
  # podman writes an "oom" file into its working directory when a container
  # is OOM-killed: keep it out of the caller's folder.
  cd "$dir"
  tar --numeric-owner -C "$dir/image-root" -cf - . |
    podman import --quiet --change 'CMD ["/bin/sh"]' - "localhost/$name" > /dev/null
  podman push --quiet --digestfile "$dir/digest" "localhost/$name" "127.0.0.1:$port/$name"
  # The pull a test makes must come from the registry, not the local store.
  podman rmi --force "localhost/$name" > /dev/null
  echo "127.0.0.1:$port/${name%%:*}@$(cat "$dir/digest")"
}

down() {
  local m l h left
  if [ -f "$dir/containers.conf" ] && [ -f "$dir/port" ]; then
    use_env
    (cd "$dir" && timeout 60 podman rm --all --force --time 2 > /dev/null 2>&1) || true
    (cd "$dir" && timeout 60 podman rmi --all --force > /dev/null 2>&1) || true
  fi
  stop_registry
  # overlay layers still mounted under dir would block its removal
  { grep -F " $dir/" /proc/mounts || true; } | awk '{print $2}' | sort -r |
    while read -r m; do umount "$m" 2> /dev/null || umount -l "$m" || true; done
  # cgroupfs manager: containers sit under /libpod_parent of each hierarchy's
  # root; conmon may take a moment to leave after rm.
  for _ in $(seq 50); do
    left=0
    for h in /sys/fs/cgroup/*/libpod_parent /sys/fs/cgroup/libpod_parent; do
      [ -d "$h" ] || continue
      find "$h" -depth -type d -exec rmdir {} \; 2> /dev/null || true
      [ -d "$h" ] && left=1
    done
    [ $left = 0 ] && break
    sleep 0.1
  done
  # podman's own folders are the machine's: while another fixture's registry
  # still runs (a second suite beside this one), its containers use them.
  if [ -f "$dir/leftovers" ] && ! pgrep -f "^docker-registry serve .*/registry.yml$" > /dev/null; then
    while read -r l; do rm -rf "$l"; done < "$dir/leftovers"
  fi
  rm -rf "$dir"
}

case "$cmd" in
  up) up ;;
  env) env_lines ;;
  image) image "$@" ;;
  down) down ;;
  *) die "unknown command $cmd" ;;
esac
