#!/usr/bin/env bash
# Installs what is missing, builds the host and runs it. Without a display it
# starts a private Xvfb; without QEL_SERVER it starts the local signaling
# server on loopback and points the host at it.
#
# With QEL_DESKTOP=wayland it starts a private headless GNOME desktop instead
# of Xvfb (scripts/wayland-session.sh: session bus, PipeWire, WirePlumber,
# mutter; QEL_MONITORS="1920x1080 1280x720" for two monitors) and runs the
# host on it, which then takes the compositor's remote-desktop route.
# Everything started here ends with Ctrl-C.
#
# With QEL_UPDATE_DEMO=1 it shows a self-update end to end instead: it builds
# the ZIP of this version and of the next one (scripts/package.sh), unpacks
# this one into a temporary folder, signs the next one with a key made for
# the demo, serves it at the local server's "/indir/", and starts the host
# from the unpacked folder with that key. The host announces the next
# version, installs it, quits, and the next version starts in the same
# folder (its window shows the new version).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

demo=${QEL_UPDATE_DEMO:-0}
build=${QEL_BUILD_DIR:-build}
pids=()
wayland_dir=""
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [[ -n $wayland_dir ]]; then
    bash scripts/wayland-session.sh down "$wayland_dir"
    rm -rf "$wayland_dir"
  fi
}
trap cleanup EXIT

if [[ $demo != 0 ]]; then
  QEL_PKG_BUILD_DIR=build-pkg bash scripts/package.sh >/dev/null
  current=$(build-pkg/app/temrik-lite --version | awk '{print $3}')
  current=${current%-lite}
  IFS=. read -r major minor patch <<<"$current"
  next="$major.$minor.$((patch + 1))"
  QEL_PKG_BUILD_DIR=build-pkg-next QEL_VERSION=$next bash scripts/package.sh >/dev/null
  work=$(mktemp -d)
  mkdir -p "$work/apps" "$work/indir"
  (cd "$work/apps" && unzip -q "$OLDPWD"/build-pkg/packages/*.zip)
  cp build-pkg-next/packages/*.zip "$work/indir/"
  pub=$(build-pkg/tools/qel-release --new-key="$work/demo-key.pem")
  build-pkg/tools/qel-release --zip="$(ls "$work"/indir/*.zip)" --version="$next" \
    --key="$work/demo-key.pem" >/dev/null
  export QEL_UPDATE_KEY=$pub
  program=$(realpath "$work/apps/temrik-lite/temrik-lite")
  server="build-pkg/server/qel-signal-server"
  server_args=(--indir="$work/indir")
  echo "update demo: $current installed in $work/apps/temrik-lite, $next offered at /indir/" >&2
else
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_TESTS=OFF -DQEL_BENCH=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)" --target temrik-lite
  program="$build/app/temrik-lite"
  server="$build/server/qel-signal-server"
  server_args=()
  if [[ -z "${QEL_SERVER:-}" ]]; then
    cmake --build "$build" -j "$(nproc)" --target qel-signal-server >/dev/null 2>&1 || true
  fi
fi

if [[ ${QEL_DESKTOP:-} == wayland ]]; then
  wayland_dir=$(mktemp -d)
  # shellcheck disable=SC2086 # the monitor list is meant to split
  bash scripts/wayland-session.sh up "$wayland_dir" ${QEL_MONITORS:-1920x1080}
  # shellcheck disable=SC1091
  . "$wayland_dir/env"
  echo "headless GNOME desktop started: WAYLAND_DISPLAY=$WAYLAND_DISPLAY${DISPLAY:+, XWayland on $DISPLAY} (logs in $wayland_dir/log)" >&2
elif [[ -z "${DISPLAY:-}" ]]; then
  num=99
  while [[ -e /tmp/.X$num-lock || -e /tmp/.X11-unix/X$num ]]; do num=$((num + 1)); done
  Xvfb ":$num" -screen 0 1920x1080x24 -noreset -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [[ -e /tmp/.X11-unix/X$num ]] && break; sleep 0.1; done
  export DISPLAY=":$num"
  echo "Xvfb started on $DISPLAY (no display was set)" >&2
fi

if [[ -z "${QEL_SERVER:-}" || $demo != 0 ]] && [[ -x "$server" ]]; then
  port_file=$(mktemp)
  "$server" --port=0 --port-file="$port_file" "${server_args[@]}" &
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

"$program" "$@" &
host=$!
# Ctrl-C and termination reach the host, which ends its session and logs out.
trap 'kill -TERM "$host" 2>/dev/null' INT TERM
wait "$host" || true
wait "$host" 2>/dev/null || true

if [[ $demo != 0 ]]; then
  # The updated host is started by the swap script, not by us: find it by
  # its program's exact path, then stay (with the server) until it ends.
  started=""
  for _ in $(seq 300); do
    for p in /proc/[0-9]*; do
      if [[ "$(readlink "$p/exe" 2>/dev/null)" == "$program" ]]; then started=${p#/proc/}; fi
    done
    [[ -n $started ]] && break
    sleep 0.1
  done
  if [[ -n $started ]]; then
    echo "update demo: $("$program" --version | tr -d '\n') runs as process $started" >&2
    trap 'kill -TERM "$started" 2>/dev/null' INT TERM
    tail --pid="$started" -f /dev/null || true
  else
    echo "update demo: no updated host started (see the log)" >&2
  fi
fi
