#!/bin/bash
# Starts and stops everything the isolation tests need, as one fixture: the
# systemd box with its shims, podman's configuration and the loopback
# registry with a pinned image. `up` writes ENVFILE (KEY=VALUE lines, written
# whole or not at all); `down` stops all of it, also after a failed or
# interrupted `up`.
#
#   fixture.sh up ENVFILE
#   fixture.sh down ENVFILE
#
# ENVFILE keys:
#   TARNWICK_ISO_ROOT   a folder the box shares at the same path: put the
#                       units' BindPaths= sources and loop-mounted disks here
#   TARNWICK_ISO_SHIMS  a folder with systemd-run and systemctl for the box;
#                       put it first on PATH
#   TARNWICK_ISO_BOX    the box's folder (box.sh exec TARNWICK_ISO_BOX CMD...)
#   TARNWICK_ISO_TOOLS  the folder of box.sh, podman.sh, disk.sh
#   TARNWICK_ISO_IMAGE  the pinned image, 127.0.0.1:PORT/tarnwick/probe@sha256:...
#   TARNWICK_ISO_PYIMAGE  the same with the host's (and so the box's) python3 in it
#   TARNWICK_ISO_REGISTRY, CONTAINERS_CONF, CONTAINERS_STORAGE_CONF,
#   CONTAINERS_REGISTRIES_CONF  what podman needs to use its own state
set -euo pipefail

here=$(dirname "$(readlink -f "$0")")
die() {
  echo "fixture: $*" >&2
  exit 1
}
[ $# -eq 2 ] || die "usage: $0 up|down ENVFILE"
[ "$(id -u)" = 0 ] || die "needs root (systemd-nspawn, podman, loop mounts)"
cmd=$1
envfile=$(readlink -m "$2")
# Written before anything starts, so down finds what an interrupted up left.
statefile=$envfile.state

now() { date +%s.%N; }
since() { printf '%.1f' "$(echo "$(now) - $1" | bc)"; }

down() {
  local state
  rm -f "$envfile"
  [ -f "$statefile" ] || return 0
  state=$(cat "$statefile")
  case "$state" in /tmp/tarnwick-iso.*) ;; *) die "refusing to clean '$state'" ;; esac
  [ -d "$state/box" ] && "$here/box.sh" stop "$state/box"
  [ -d "$state/podman" ] && "$here/podman.sh" down "$state/podman"
  # Disks a test left mounted under the shared root.
  { grep -F " $state/" /proc/mounts || true; } | awk '{print $2}' | sort -r |
    while read -r m; do umount "$m" 2> /dev/null || umount -l "$m" || true; done
  # Never remove across a mount that is still there.
  if grep -qF " $state/" /proc/mounts || grep -qF " $state " /proc/mounts; then
    die "mounts remain under $state: $(grep -F " $state" /proc/mounts | awk '{print $2}' | tr '\n' ' ')"
  fi
  rm -rf "$state"
  rm -f "$statefile"
}

up() {
  local state t0 pinned pypinned
  [ -f "$statefile" ] && down
  rm -f "$envfile"
  mkdir -p "$(dirname "$envfile")"
  state=$(mktemp -d /tmp/tarnwick-iso.XXXXXX)
  chmod 0755 "$state"
  echo "$state" > "$statefile"
  # A failed box waits for the images under way before everything goes.
  images=""
  trap 'rc=$?; if [ $rc != 0 ]; then echo "fixture: up failed, cleaning up" >&2; [ -z "$images" ] || wait "$images" || true; down; fi' EXIT
  mkdir -p "$state/root" "$state/bin"
  t0=$(now)
  # The registry and its images are made while the box boots: they share
  # nothing, and each mostly waits.
  (
    "$here/podman.sh" up "$state/podman" > "$state/podman.env"
    "$here/podman.sh" image "$state/podman" tarnwick/probe:1 > "$state/pinned"
    "$here/podman.sh" image "$state/podman" tarnwick/python:1 / > "$state/pypinned"
    echo "fixture: registry and image ready in $(since "$t0") s: $(cat "$state/pinned")"
  ) &
  images=$!
  # The box is the host's own system: notebook sessions find the host's
  # Jupyter (scripts/setup), and a `jupyter-lab` in the box's /usr/local/bin
  # that serves the plain Jupyter server (Debian 12 has no JupyterLab).
  mkdir -p "$state/box/local-bin"
  install -m 0755 "$here/jupyter-lab" "$state/box/local-bin/jupyter-lab"
  "$here/box.sh" start "$state/box" "$state/root"
  "$here/box.sh" shims "$state/box" "$state/bin"
  echo "fixture: box ready in $(since "$t0") s"
  wait "$images" || die "the registry or its images could not be made"
  images=""
  pinned=$(cat "$state/pinned")
  pypinned=$(cat "$state/pypinned")
  {
    echo "TARNWICK_ISO_ROOT=$state/root"
    echo "TARNWICK_ISO_SHIMS=$state/bin"
    echo "TARNWICK_ISO_BOX=$state/box"
    echo "TARNWICK_ISO_TOOLS=$here"
    echo "TARNWICK_ISO_IMAGE=$pinned"
    echo "TARNWICK_ISO_PYIMAGE=$pypinned"
    cat "$state/podman.env"
  } > "$envfile.partial"
  mv "$envfile.partial" "$envfile"
  trap - EXIT
  echo "fixture: up; environment in $envfile"
}

case "$cmd" in
  up) up ;;
  down) down ;;
  *) die "unknown command $cmd" ;;
esac
