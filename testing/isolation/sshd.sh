#!/bin/bash
# OpenSSH's sshd on 127.0.0.1 only, with its own host key, pid file and log
# under DIR, for tests that log in over real ssh.
#
#   sshd.sh start DIR [CONFIG]   CONFIG's lines follow the loopback settings
#                                (no Port or ListenAddress of its own); prints the port
#   sshd.sh stop DIR
#
# Env: PORT (default: a free one).
set -euo pipefail

die() {
  echo "sshd.sh: $*" >&2
  exit 1
}
[ $# -ge 2 ] || die "usage: $0 start|stop DIR [CONFIG]"
cmd=$1
dir=$(readlink -m "$2")

stop() {
  local p
  if [ -f "$dir/sshd.pid.own" ]; then
    p=$(cat "$dir/sshd.pid.own")
    kill -TERM "$p" 2> /dev/null || true
    for _ in $(seq 50); do kill -0 "$p" 2> /dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2> /dev/null || true
    rm -f "$dir/sshd.pid.own"
  fi
  # sshd's privilege separation folder, made by start when it was missing
  if [ -f "$dir/made-run-sshd" ]; then
    rmdir /run/sshd 2> /dev/null || true
    rm -f "$dir/made-run-sshd"
  fi
}

start() {
  local extra=${1:-} port p
  [ -x /usr/sbin/sshd ] || die "no /usr/sbin/sshd (openssh-server)"
  if [ -n "$extra" ]; then
    [ -r "$extra" ] || die "cannot read $extra"
    # Each of these adds an address: one line could open sshd to every interface.
    if grep -qiE '^[[:space:]]*(Port|ListenAddress)[[:space:]]' "$extra"; then
      die "$extra names a Port or ListenAddress; this sshd listens on 127.0.0.1 only"
    fi
  fi
  mkdir -p "$dir"
  trap 'rc=$?; [ $rc = 0 ] || stop' EXIT
  [ -f "$dir/host_ed25519" ] || ssh-keygen -q -t ed25519 -N '' -f "$dir/host_ed25519"
  if [ ! -d /run/sshd ]; then
    mkdir -m 0755 /run/sshd
    : > "$dir/made-run-sshd"
  fi
  port=${PORT:-$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')}
  {
    echo "Port $port"
    echo "ListenAddress 127.0.0.1"
    echo "HostKey $dir/host_ed25519"
    echo "PidFile $dir/sshd.pid"
    echo "PasswordAuthentication no"
    echo "KbdInteractiveAuthentication no"
    [ -n "$extra" ] && cat "$extra"
  } > "$dir/sshd_config"
  /usr/sbin/sshd -t -f "$dir/sshd_config" || die "sshd refuses $dir/sshd_config"
  : > "$dir/sshd.log"
  setsid /usr/sbin/sshd -D -E "$dir/sshd.log" -f "$dir/sshd_config" < /dev/null > /dev/null 2>&1 &
  p=$!
  echo "$p" > "$dir/sshd.pid.own"
  for _ in $(seq 100); do
    kill -0 "$p" 2> /dev/null || die "sshd exited: $(cat "$dir/sshd.log")"
    if (exec 3<> "/dev/tcp/127.0.0.1/$port") 2> /dev/null; then
      trap - EXIT
      echo "$port"
      return
    fi
    sleep 0.1
  done
  die "sshd did not listen on 127.0.0.1:$port within 10 s"
}

case "$cmd" in
  start) start "${3:-}" ;;
  stop) stop ;;
  *) die "unknown command $cmd" ;;
esac
