#!/bin/sh
# The two release packages the package tests install, made once for all of
# them by the packaging script from the built programs: 0.2.0, also unpacked,
# and 0.3.0 signed with a minisign key made here, with its release feed.
# Making them is most of the work (hundreds of megabytes of sanitizer-built
# programs, packed twice), so it is a fixture of its own. `up` writes FILE,
# the folder's path, before it makes anything, and the mark `made` in the
# folder once all of it is made; `down` removes the folder, also after a
# failed or interrupted `up`.
#
#   packages.sh up FILE DESKTOP AGENT
#   packages.sh down FILE
#
# The folder: programs/, key.pub, key.sec, first/tarnwick.tar.gz and
# first/tarnwick/ (0.2.0), second/tarnwick-0.3.0.tar.gz with its .minisig
# and latest.json (its address is the tests' to replace), made.
set -eu

die() {
  echo "packages: $*" >&2
  exit 1
}
[ $# -ge 2 ] || die "usage: $0 up FILE DESKTOP AGENT | down FILE"
here=$(cd "$(dirname "$0")" && pwd -P)
make_package=$here/../../../package/make-package
file=$2

down() {
  if [ -f "$file" ]; then
    folder=$(cat "$file")
    case $folder in */tarnwick-packages.*) rm -rf "$folder" ;; esac
    rm -f "$file"
  fi
}

case $1 in
  down) down; exit 0 ;;
  up) [ $# -eq 4 ] || die "usage: $0 up FILE DESKTOP AGENT" ;;
  *) die "usage: $0 up FILE DESKTOP AGENT | down FILE" ;;
esac
desktop=$3 agent=$4
for program in "$desktop" "$agent"; do
  [ -x "$program" ] || die "$program is not built"
done

# In memory where there is room, so that a busy disk does not set the pace.
parent=${TMPDIR:-/tmp}
if [ "$(df --output=avail -B1 /dev/shm 2>/dev/null | tail -1)" -ge $((4 << 30)) ] 2>/dev/null; then
  parent=/dev/shm
fi
down
folder=$(mktemp -d "$parent/tarnwick-packages.XXXXXX")
printf '%s\n' "$folder" > "$file.part"
mv "$file.part" "$file"
trap 'down; exit 1' INT TERM HUP
started=$(date +%s)

mkdir "$folder/programs" "$folder/first" "$folder/second" "$folder/tmp"
ln -s "$desktop" "$folder/programs/tarnwick-desktop"
ln -s "$agent" "$folder/programs/tarnwick-agent"
minisign -G -W -f -p "$folder/key.pub" -s "$folder/key.sec" >/dev/null
# Side by side, each packing its copy beside the packages rather than in /tmp.
TMPDIR=$folder/tmp sh "$make_package" --bin "$folder/programs" --version 0.3.0 \
  --out "$folder/second/tarnwick-0.3.0.tar.gz" --fast --key "$folder/key.sec" \
  --url http://127.0.0.1/tarnwick-0.3.0.tar.gz &
second=$!
TMPDIR=$folder/tmp sh "$make_package" --bin "$folder/programs" --version 0.2.0 \
  --out "$folder/first/tarnwick.tar.gz" --fast || { wait "$second" || true; die "0.2.0 was not made"; }
tar -C "$folder/first" -xzf "$folder/first/tarnwick.tar.gz"
wait "$second" || die "0.3.0 was not made"
[ -s "$folder/second/latest.json" ] || die "0.3.0 has no release feed"
rmdir "$folder/tmp"
: > "$folder/made"
echo "packages: made in $folder in $(($(date +%s) - started)) s"
