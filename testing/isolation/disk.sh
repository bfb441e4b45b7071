#!/bin/bash
# ext4 scratch disks on loop devices, made the way the agent makes them.
#
#   disk.sh make IMG MIB MNT   sparse IMG of MIB MiB (0600), ext4, mounted on MNT
#                              with loop,nosuid,nodev; MNT is 0777 for any job uid
#   disk.sh drop MNT [IMG]     unmount (waits up to 10 s for a busy mount),
#                              remove MNT and IMG
set -euo pipefail

die() {
  echo "disk.sh: $*" >&2
  exit 1
}

make_disk() {
  local img=$1 mib=$2 mnt=$3
  case "$mib" in '' | *[!0-9]*) die "size must be a whole number of MiB, not '$mib'" ;; esac
  [ -e "$img" ] && die "$img exists"
  (umask 077 && : > "$img")
  if ! truncate -s $((mib * 1048576)) "$img" || ! mkfs.ext4 -q -F -m 0 "$img"; then
    rm -f "$img"
    die "could not make an ext4 image of $mib MiB at $img"
  fi
  mkdir -p -m 0700 "$mnt"
  if ! mount -o loop,nosuid,nodev "$img" "$mnt"; then
    rmdir "$mnt" 2> /dev/null || true
    rm -f "$img"
    die "could not mount $img on $mnt"
  fi
  rm -rf "$mnt/lost+found"
  chmod 0777 "$mnt"
}

drop_disk() {
  local mnt=$1 img=${2:-}
  if mountpoint -q "$mnt"; then
    local ok=0
    for _ in $(seq 100); do
      if umount "$mnt" 2> /dev/null; then
        ok=1
        break
      fi
      sleep 0.1
    done
    [ $ok = 1 ] || die "$mnt stays busy: $(umount "$mnt" 2>&1)"
  fi
  [ -d "$mnt" ] && rmdir "$mnt"
  [ -n "$img" ] && rm -f "$img"
  return 0
}

case "${1:-}" in
  make)
    [ $# -eq 4 ] || die "usage: $0 make IMG MIB MNT"
    make_disk "$2" "$3" "$4"
    ;;
  drop)
    [ $# -ge 2 ] || die "usage: $0 drop MNT [IMG]"
    drop_disk "$2" "${3:-}"
    ;;
  *) die "usage: $0 make|drop ..." ;;
esac
