#!/bin/bash
# The tenant account of SSH sessions for tests: "tarnwick-tenant" with a home
# folder and an empty .ssh, a login by key only, and a sudoers rule that lets
# it run exactly AGENT's tenant-box as root, with PATH and the variables in
# ENVFILE (KEY=VALUE lines) set for it. Both are removed by `down`.
#
#   tenant.sh up AGENT PATH ENVFILE
#   tenant.sh down
set -euo pipefail

user=tarnwick-tenant
rule=/etc/sudoers.d/tarnwick-tenant-test
die() {
  echo "tenant.sh: $*" >&2
  exit 1
}
[ "$(id -u)" = 0 ] || die "needs root (useradd, sudoers)"

down() {
  rm -f "$rule"
  if id "$user" > /dev/null 2>&1; then
    userdel -f -r "$user" 2> /dev/null || userdel -f "$user"
  fi
  return 0
}

up() {
  local agent=$1 path=$2 envfile=$3
  [ -x "$agent" ] || die "no program $agent"
  [ -r "$envfile" ] || die "cannot read $envfile"
  command -v sudo > /dev/null || die "no sudo"
  down
  trap 'rc=$?; [ $rc = 0 ] || down' EXIT
  useradd -m -s /bin/sh "$user"
  # A locked password (useradd's default) keeps sshd from letting the key in.
  usermod -p '*' "$user"
  local home
  home=$(getent passwd "$user" | cut -d: -f6)
  install -d -m 0700 -o "$user" -g "$user" "$home/.ssh"
  install -m 0600 -o "$user" -g "$user" /dev/null "$home/.ssh/authorized_keys"
  {
    echo "Defaults:$user secure_path=\"$path\", env_file=\"$envfile\""
    echo "$user ALL=(root) NOPASSWD: $agent tenant-box --session *"
  } > "$rule.partial"
  chmod 0440 "$rule.partial"
  visudo -cq -f "$rule.partial" || die "sudo refuses the rule"
  mv "$rule.partial" "$rule"
  trap - EXIT
  echo "$home/.ssh/authorized_keys"
}

case "${1:-}" in
  up)
    [ $# -eq 4 ] || die "usage: $0 up AGENT PATH ENVFILE"
    up "$2" "$3" "$4"
    ;;
  down) down ;;
  *) die "usage: $0 up|down ..." ;;
esac
