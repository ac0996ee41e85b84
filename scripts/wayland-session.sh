#!/usr/bin/env bash
# A private headless GNOME desktop for trying the host's Wayland route by
# hand: a session bus, PipeWire, WirePlumber and mutter with virtual
# monitors, each in a process group of its own.
#
#   bash scripts/wayland-session.sh up DIR [WxH ...]   # start; prints nothing on success
#   . DIR/env                                          # point a shell at it
#   bash scripts/wayland-session.sh down DIR           # end every part, by process group
#
# Monitors default to one 1920x1080, placed left to right. Logs are in
# DIR/log. The runtime folder must be an absolute path with mode 0700, or
# mutter stops at once.
set -euo pipefail

cmd=${1:?usage: wayland-session.sh up|down DIR [WxH ...]}
dir=$(realpath -m "${2:?DIR}")
shift 2

# Waits up to $1 tenths of a second for the command after it to succeed.
wait_until() {
  local tries=$1
  shift
  for _ in $(seq "$tries"); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

# Starts a part in a new session (so a process group of its own) and notes
# its group for "down".
start_part() {
  local name=$1
  shift
  setsid "$@" >"$dir/log/$name.log" 2>&1 < /dev/null &
  echo "$! $name" >>"$dir/groups"
}

gave_up() {
  echo "wayland-session: $1; the compositor said:" >&2
  tail -n 15 "$dir/log/mutter.log" >&2 2>/dev/null || true
  down
  exit 1
}

down() {
  [[ -f $dir/groups ]] || return 0
  # The compositor first, the bus last: clients see their server leave.
  tac "$dir/groups" | while read -r pid _; do kill -TERM -- "-$pid" 2>/dev/null || true; done
  sleep 0.3
  tac "$dir/groups" | while read -r pid _; do kill -KILL -- "-$pid" 2>/dev/null || true; done
  rm -f "$dir/groups"
}

up() {
  local monitors=("$@")
  [[ ${#monitors[@]} -gt 0 ]] || monitors=(1920x1080)
  mkdir -p "$dir/run" "$dir/home" "$dir/log"
  chmod 700 "$dir/run"
  : >"$dir/groups"
  export XDG_RUNTIME_DIR=$dir/run HOME=$dir/home
  export XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=GNOME
  export DBUS_SESSION_BUS_ADDRESS=unix:path=$dir/run/bus
  export WAYLAND_DISPLAY=wayland-qel
  unset DISPLAY

  start_part bus dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS"
  wait_until 50 test -S "$dir/run/bus" || gave_up "no session bus"
  # Without PipeWire the compositor cannot start a screencast; without
  # WirePlumber a stream starts but never delivers a frame.
  start_part pipewire pipewire
  wait_until 50 test -S "$dir/run/pipewire-0" || gave_up "no PipeWire"
  start_part wireplumber wireplumber
  # With XWayland, as GNOME runs it: the host's window goes through it
  # (placed in the corner and kept above, which a native window cannot be).
  local args=(--headless --wayland --wayland-display="$WAYLAND_DISPLAY")
  command -v Xwayland >/dev/null || args+=(--no-x11)
  for m in "${monitors[@]}"; do args+=(--virtual-monitor "$m"); done
  start_part mutter mutter "${args[@]}"
  wait_until 150 busctl --user status org.gnome.Mutter.RemoteDesktop ||
    gave_up "the compositor's remote-desktop service did not appear"
  local x11="" auth=""
  if command -v Xwayland >/dev/null; then
    # The compositor picks the display number and says it in its log; the
    # cookie is a file of its own in the runtime folder.
    wait_until 150 grep -q "Using public X11 display" "$dir/log/mutter.log" ||
      gave_up "the compositor did not start XWayland"
    x11=$(sed -n 's/.*Using public X11 display \([^,]*\),.*/\1/p' "$dir/log/mutter.log" | tail -n 1)
    wait_until 150 compgen -G "$dir/run/.mutter-Xwaylandauth.*" >/dev/null ||
      gave_up "no XWayland cookie"
    auth=$(compgen -G "$dir/run/.mutter-Xwaylandauth.*" | head -n 1)
  fi

  {
    for v in XDG_RUNTIME_DIR HOME XDG_SESSION_TYPE XDG_CURRENT_DESKTOP DBUS_SESSION_BUS_ADDRESS \
      WAYLAND_DISPLAY; do
      printf 'export %s=%q\n' "$v" "${!v}"
    done
    if [[ -n $x11 ]]; then
      printf 'export DISPLAY=%q XAUTHORITY=%q\n' "$x11" "$auth"
    else
      echo "unset DISPLAY"
    fi
  } >"$dir/env"
}

case $cmd in
  up) up "$@" ;;
  down) down ;;
  *) echo "usage: wayland-session.sh up|down DIR [WxH ...]" >&2; exit 2 ;;
esac
