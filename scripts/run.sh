#!/usr/bin/env bash
# Installs what is missing, builds the host and runs it. Without a display it
# starts a private Xvfb; without QEL_SERVER it starts the local signaling
# server on loopback and points the host at it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=${QEL_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_TESTS=OFF -DQEL_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target temrik-lite

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

if [[ -z "${DISPLAY:-}" ]]; then
  num=99
  while [[ -e /tmp/.X$num-lock || -e /tmp/.X11-unix/X$num ]]; do num=$((num + 1)); done
  Xvfb ":$num" -screen 0 1920x1080x24 -noreset -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [[ -e /tmp/.X11-unix/X$num ]] && break; sleep 0.1; done
  export DISPLAY=":$num"
  echo "Xvfb started on $DISPLAY (no display was set)" >&2
fi

server="$build/server/qel-signal-server"
if [[ -z "${QEL_SERVER:-}" ]]; then
  if cmake --build "$build" -j "$(nproc)" --target qel-signal-server >/dev/null 2>&1 && [[ -x "$server" ]]; then
    port_file=$(mktemp)
    "$server" --port=0 --port-file="$port_file" &
    pids+=($!)
    for _ in $(seq 50); do [[ -s "$port_file" ]] && break; sleep 0.1; done
    port=$(cat "$port_file")
    export QEL_SERVER="ws://127.0.0.1:$port/ws"
    # The log then shows the ID the local server registered.
    export QEL_DEBUG=${QEL_DEBUG:-1}
    rm -f "$port_file"
    echo "local signaling server: $QEL_SERVER" >&2
    echo "technician's console: http://127.0.0.1:$port/" >&2
  fi
fi

"$build/app/temrik-lite" "$@" &
host=$!
# Ctrl-C and termination reach the host, which ends its session and logs out.
trap 'kill -TERM "$host" 2>/dev/null' INT TERM
wait "$host" || true
wait "$host" 2>/dev/null || true
