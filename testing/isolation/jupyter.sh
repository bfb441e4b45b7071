#!/bin/bash
# A Jupyter server (Debian's jupyter-server) on 127.0.0.1 with a token, its
# configuration, runtime and data folders under DIR.
#
#   jupyter.sh start DIR TOKEN   prints the port once /api/status answers
#   jupyter.sh stop DIR
#
# Env: PORT (default: a free one). The token goes through the environment,
# not the command line other users can read.
set -euo pipefail

die() {
  echo "jupyter.sh: $*" >&2
  exit 1
}
[ $# -ge 2 ] || die "usage: $0 start|stop DIR [TOKEN]"
cmd=$1
dir=$(readlink -m "$2")

stop() {
  local p
  [ -f "$dir/jupyter.pid" ] || return 0
  p=$(cat "$dir/jupyter.pid")
  kill -TERM -- "-$p" 2> /dev/null || kill -TERM "$p" 2> /dev/null || true
  for _ in $(seq 100); do kill -0 "$p" 2> /dev/null || break; sleep 0.1; done
  kill -KILL -- "-$p" 2> /dev/null || true
  rm -f "$dir/jupyter.pid"
}

start() {
  local token=${1:-} port p code
  [ -n "$token" ] || die "start needs a TOKEN"
  [ -x /usr/bin/jupyter ] || die "no /usr/bin/jupyter (jupyter-server)"
  mkdir -p "$dir/config" "$dir/data" "$dir/runtime" "$dir/notebooks"
  trap 'rc=$?; [ $rc = 0 ] || stop' EXIT
  port=${PORT:-$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')}
  # The host's own interpreter may be another one: Debian's jupyter runs on
  # /usr/bin/python3 whatever PATH says.
  (cd "$dir/notebooks" && JUPYTER_TOKEN="$token" JUPYTER_CONFIG_DIR="$dir/config" \
    JUPYTER_DATA_DIR="$dir/data" JUPYTER_RUNTIME_DIR="$dir/runtime" \
    exec setsid /usr/bin/jupyter server --no-browser --allow-root --ServerApp.ip=127.0.0.1 \
    --port "$port" --ServerApp.port_retries=0 --ServerApp.root_dir="$dir/notebooks" \
    < /dev/null > "$dir/jupyter.log" 2>&1) &
  p=$!
  echo "$p" > "$dir/jupyter.pid"
  for _ in $(seq 300); do
    kill -0 "$p" 2> /dev/null || die "the server exited: $(tail -5 "$dir/jupyter.log")"
    code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 -H "Authorization: token $token" \
      "http://127.0.0.1:$port/api/status" 2> /dev/null || true)
    if [ "$code" = 200 ]; then
      trap - EXIT
      echo "$port"
      return
    fi
    sleep 0.1
  done
  die "the server did not answer on 127.0.0.1:$port within 30 s"
}

case "$cmd" in
  start) start "${3:-}" ;;
  stop) stop ;;
  *) die "unknown command $cmd" ;;
esac
